/*
 * Lays out the fixed record of a tick and fills its fields from typed source columns. build_fields
 * sets each field's name, type, scale and packed byte offset. fill_fields copies each job's source
 * column into the records one block of rows at a time through fill_scaled. fill_scaled divides
 * each value by the job's scale, converts it to the field's type, and reports the first row that
 * does not fit. zero_field clears a field's bytes, and split_datetime64 turns nanosecond stamps
 * into date and time numbers.
 */
#include "core/tick_record.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/element_type.hpp"
#include "core/epoch_time.hpp"

namespace morvane::core::ticks {

namespace {

// The largest uint32 value as a double, which is the upper bound a scaled quotient must not
// exceed.
constexpr double kMaxUint32 = 4294967295.0;

std::string from_template(std::string_view text, int level) {
    std::string name(text);
    // Replaces the template's first {}, which the template must contain, so a{} at level 2 becomes
    // a2.
    name.replace(name.find("{}"), 2, std::to_string(level));
    return name;
}

// Quotients of a float64 field, divided in double whatever the stored type
// (a float32 price divided in float32 would carry its rounding into the
// price). Division by 1 is the identity and is skipped; otherwise a chunk at
// a time, the values are gathered into a contiguous buffer, divided there (a
// loop the compiler turns into packed divisions) and scattered to the
// records.
template <typename T>
void fill_float64(ByteColumn src, std::size_t rows, double scale, MutableByteColumn dst) {
    constexpr std::size_t kChunk = 64;
    double buffer[kChunk];
    const std::byte* in = src.data;
    std::byte* out = dst.data;
    // With no division to do, each value is only widened to double and written directly, without
    // the buffer.
    if (scale == 1.0) {
        for (std::size_t i = 0; i < rows; ++i, in += src.stride, out += dst.stride) {
            T value;
            std::memcpy(&value, in, sizeof(T));
            const auto quotient = static_cast<double>(value);
            std::memcpy(out, &quotient, sizeof(double));
        }
        return;
    }
    for (std::size_t first = 0; first < rows; first += kChunk) {
        const std::size_t count = std::min(kChunk, rows - first);
        for (std::size_t i = 0; i < count; ++i, in += src.stride) {
            T value;
            std::memcpy(&value, in, sizeof(T));
            buffer[i] = static_cast<double>(value);
        }
        for (std::size_t i = 0; i < count; ++i)
            buffer[i] /= scale;
        for (std::size_t i = 0; i < count; ++i, out += dst.stride) {
            std::memcpy(out, &buffer[i], sizeof(double));
        }
    }
}

// Returns the index of the first row that cannot be stored as the target type, or nothing when all
// rows fit. Rows before that index are already written. A float64 target never fails.
template <typename T>
std::optional<std::size_t> fill_typed(ByteColumn src, double scale, FieldType type,
                                      MutableByteColumn dst, std::size_t rows) {
    if (type == FieldType::float64) {
        fill_float64<T>(src, rows, scale, dst);
        return std::nullopt;
    }
    const StridedView<const T> in(src.data, src.stride, rows);
    const StridedView<std::uint32_t> out(dst.data, dst.stride, rows);
    for (std::size_t i = 0; i < rows; ++i) {
        if constexpr (std::is_integral_v<T>) {
            // With a scale of 1, integers are checked against the uint32 range directly instead of
            // going through double, which cannot hold every 64-bit integer exactly.
            if (scale == 1.0) {  // exact, whatever the width of T
                const T value = in[i];
                if constexpr (std::is_signed_v<T>) {
                    if (value < 0) return i;
                }
                if (static_cast<std::uint64_t>(value) > 4294967295ULL) return i;
                out.store(i, static_cast<std::uint32_t>(value));
                continue;
            }
        }
        const double quotient = static_cast<double>(in[i]) / scale;
        // NaN fails every comparison below.
        if (!(quotient >= 0.0 && quotient <= kMaxUint32 && std::trunc(quotient) == quotient)) {
            // Returns at the first quotient that does not fit, such as 1234.5 or -1. Only whole
            // quotients from 0 to 4294967295 are stored.
            return i;
        }
        out.store(i, static_cast<std::uint32_t>(quotient));
    }
    return std::nullopt;
}

}  // namespace

std::vector<Field> build_fields(int dish_count) {
    std::vector<Field> out{
        {"date", FieldType::uint32, 1},
        {"time", FieldType::uint32, 1},
        {"last", FieldType::float64, kPriceScale},
        {"high", FieldType::float64, kPriceScale},
        {"low", FieldType::float64, kPriceScale},
        {"volume", FieldType::float64, 1},
        {"open_interest", FieldType::float64, 1},
        {"total_turnover", FieldType::float64, 1},
    };
    for (int level = 1; level <= dish_count; ++level) {
        for (const char* text : {"a{}", "b{}"})
            out.push_back({from_template(text, level), FieldType::float64, kPriceScale});
    }
    for (int level = 1; level <= dish_count; ++level) {
        for (const char* text : {"a{}_v", "b{}_v"})
            out.push_back({from_template(text, level), FieldType::float64, 1});
    }
    // Offsets are packed with no padding: date at 0, time at 4, last at 8, and each later field 8
    // bytes on. A record therefore takes 56 + 32 * dish_count bytes.
    std::size_t offset = 0;
    for (Field& field : out) {
        field.offset = offset;
        offset += field.type == FieldType::uint32 ? 4 : 8;
    }
    return out;
}

const std::vector<Field>& fields() {
    // The vector is built only on the first call. A function-local static is initialised once,
    // even when several threads call at the same time.
    static const std::vector<Field> built = build_fields(kDishCount);
    return built;
}

std::optional<std::size_t> fill_scaled(TypedColumn src, double scale, FieldType type,
                                       MutableByteColumn dst, std::size_t rows) {
    // fill_typed is instantiated for the type of the value that visit_type passes to the lambda,
    // which is the source column's element type.
    return visit_type(src.type, [&](auto zero) {
        return fill_typed<decltype(zero)>(src.data, scale, type, dst, rows);
    });
}

std::optional<BadRow> fill_fields(std::span<const FieldJob> jobs, std::size_t rows) {
    // 256 records of 216 bytes and as many source records: within L2.
    constexpr std::size_t kBlock = 256;
    for (std::size_t first = 0; first < rows; first += kBlock) {
        const std::size_t count = std::min(kBlock, rows - first);
        // Each job's source and target start first rows into their own columns, each scaled by its
        // own stride. Every job runs over one block before the next block starts, so the rows just
        // read stay in cache.
        const auto at = static_cast<std::ptrdiff_t>(first);
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            const FieldJob& job = jobs[j];
            const TypedColumn source{
                job.source.type,
                {job.source.data.data + at * job.source.data.stride, job.source.data.stride}};
            const MutableByteColumn target{job.target.data + at * job.target.stride,
                                           job.target.stride};
            if (const auto bad = fill_scaled(source, job.scale, job.type, target, count)) {
                // Reports the job's index and the absolute row. Fields of earlier jobs, and of
                // earlier blocks, are already written.
                return BadRow{j, first + *bad};
            }
        }
    }
    return std::nullopt;
}

void zero_field(FieldType type, MutableByteColumn target, std::size_t rows) {
    const std::size_t size = type == FieldType::uint32 ? 4 : 8;
    for (std::size_t i = 0; i < rows; ++i)
        std::memset(target.data + static_cast<std::ptrdiff_t>(i) * target.stride, 0, size);
}

bool split_datetime64(StridedView<const std::int64_t> nanoseconds, StridedView<std::uint32_t> dates,
                      StridedView<std::uint32_t> times) {
    for (std::size_t i = 0; i < nanoseconds.size(); ++i) {
        const std::int64_t value = nanoseconds[i];
        // A not-a-time value stops the split and returns false. Earlier rows keep the dates and
        // times already written for them.
        if (value == kNotATime) return false;
        const std::int64_t day = epoch_day_of_ns(value);
        const std::int64_t milliseconds = (value - day * kNanosPerDay) / 1000000;
        const std::int64_t seconds = milliseconds / 1000;
        dates.store(i, date_number_of_day(day));
        // Hours, minutes, seconds and milliseconds are packed as HHMMSSmmm. For example,
        // 09:30:15.250 is 34215 seconds and 34215250 ms into the day, which gives 93015250.
        times.store(i, static_cast<std::uint32_t>((seconds / 3600) * 10000000 +
                                                  (seconds / 60 % 60) * 100000 +
                                                  (seconds % 60) * 1000 + milliseconds % 1000));
    }
    return true;
}

}  // namespace morvane::core::ticks
