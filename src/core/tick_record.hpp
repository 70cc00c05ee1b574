// The tick record: 28 fields in a fixed order, and the kernels that fill its
// columns from stored or delivered tick columns.
//
// Order: date and time (unsigned 32-bit), then 64-bit floats last, high, low,
// volume, open_interest, total_turnover, the order-book prices level by level
// (a1, b1, a2, b2 ...) and their volumes (a1_v, b1_v ...). Records are packed:
// 2 * 4 + 26 * 8 = 216 bytes. Local tick files store the 13 prices
// multiplied by 10000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/column_convert.hpp"
#include "core/strided.hpp"

namespace morvane::core::ticks {

inline constexpr int kDishCount = 5;
inline constexpr std::size_t kRecordSize = 216;
inline constexpr int kPriceScale = 10000;

enum class FieldType : std::uint8_t { uint32, float64 };

struct Field {
    std::string name;
    FieldType type = FieldType::float64;
    int scale = 1;  // factor of the stored value in a local tick file
    std::size_t offset = 0;
};

// The eight fixed fields, then for each level 1..dish_count the templates
// "a{}", "b{}" (prices), then the same loop over "a{}_v", "b{}_v" (volumes).
std::vector<Field> build_fields(int dish_count);

// The fields of the record, built once for kDishCount levels.
const std::vector<Field>& fields();

// Writes dst[i] = src[i] / scale for `rows` elements, divided in double
// whatever the source type, then stores the quotient in the field's type. A
// uint32 field takes only whole quotients from 0 to 2^32 - 1: the first row
// holding any other value (negative, NaN, fractional, too large) is
// returned, and the column is then incomplete.
std::optional<std::size_t> fill_scaled(TypedColumn src, double scale, FieldType type,
                                       MutableByteColumn dst, std::size_t rows);

// One field of a record array and the column it is filled from.
struct FieldJob {
    TypedColumn source;
    double scale = 1.0;
    FieldType type = FieldType::float64;
    MutableByteColumn target;
};

struct BadRow {
    std::size_t job = 0;
    std::size_t row = 0;
};

// fill_scaled for every job over `rows` rows, a block of rows at a time, so
// that the records being written (and read, for record sources) stay in the
// cache while all fields pass over them, rather than every field walking
// the whole array from memory. Stops at the first bad whole number.
std::optional<BadRow> fill_fields(std::span<const FieldJob> jobs, std::size_t rows);

// Zeros in a field's column.
void zero_field(FieldType type, MutableByteColumn target, std::size_t rows);

// The date_number and time_number of datetime64[ns] values (nanoseconds
// since 1970-01-01, wall clock, no time zone); sub-millisecond parts are
// dropped. False, with the columns incomplete, when a value is NaT.
bool split_datetime64(StridedView<const std::int64_t> nanoseconds, StridedView<std::uint32_t> dates,
                      StridedView<std::uint32_t> times);

}  // namespace morvane::core::ticks
