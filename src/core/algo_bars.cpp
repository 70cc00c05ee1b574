/*
 * Works out, for each trading day of minute bars, the VWAP, the TWAP and the traded volume of the
 * bars inside an intraday window. window_rows first picks each day's in-window row positions.
 * day_bars then walks those days and, for each, gathers the typed columns at those rows into
 * double buffers that are reused from day to day. It sums them with pairwise_sum after zeroing
 * NaNs, and derives the VWAP through vwap_of. update_start is separate: it decides from which date
 * a stored series must be recomputed.
 */
#include "core/algo_bars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/bar_resample.hpp"
#include "core/element_type.hpp"

namespace morvane::core::algo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Window bounds are clamped to this before they are cast to an integer time type, so an infinite
// or huge bound cannot overflow the cast; any HHMMSS time lies well inside ±1e7.
constexpr double kOutside = 1e7;  // beyond every time of day, either way

template <typename T>
StridedView<const T> view_of(TypedColumn column, std::size_t rows) {
    return StridedView<const T>(column.data.data, column.data.stride, rows);
}

// One past the largest row a list of ascending rows reaches.
std::size_t extent(std::span<const std::size_t> rows) {
    // Sizes each strided view only up to the last row needed, which assumes `rows` ascends.
    return rows.empty() ? 0 : rows.back() + 1;
}

// column[rows[i]] as doubles.
void gather(TypedColumn column, std::span<const std::size_t> rows, std::vector<double>& out) {
    out.resize(rows.size());
    // visit_type calls the lambda with a value of the column's element type, used only to name
    // that type.
    visit_type(column.type, [&](auto zero) {
        const auto view = view_of<decltype(zero)>(column, extent(rows));
        for (std::size_t i = 0; i < rows.size(); ++i)
            out[i] = static_cast<double>(view[rows[i]]);
    });
}

// numpy's `add.reduce` of a float64 column (zero plus the pairwise sum),
// with missing values counted as zero; `present` counts the others.
double sum_of(std::vector<double>& values, std::size_t* present = nullptr) {
    std::size_t count = 0;
    for (double& value : values) {
        if (std::isnan(value)) {
            value = 0.0;
        } else {
            ++count;
        }
    }
    if (present != nullptr) *present = count;
    return 0.0 + pairwise_sum(StridedView<const double>(values.data(), values.size()));
}

// A float volume as an unsigned 64-bit integer, as numpy casts it on x86-64
// (negative values through the signed type).
std::uint64_t volume_from(double value) {
    // The negated range test also sends NaN to 0. A negative value such as -1.0 passes through
    // int64 and wraps to 2^64 - 1.
    if (!(value >= -9.2233720368547758e18 && value < 1.8446744073709552e19)) return 0;
    if (value < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    return static_cast<std::uint64_t>(value);
}

// A day's traded volume: the sum itself (integers wrap around in 64 bits)
// and as the VWAP's divisor.
struct Volume {
    std::uint64_t total = 0;
    double divisor = 0.0;
};

Volume volume_of(TypedColumn column, std::span<const std::size_t> rows,
                 std::vector<double>& scratch) {
    // A floating volume is summed as a double: the divisor is that double, and the total is its
    // integer cast.
    if (is_floating(column.type)) {
        gather(column, rows, scratch);
        const double total = sum_of(scratch);
        return {volume_from(total), total};
    }
    return visit_type(column.type, [&](auto zero) -> Volume {
        using T = decltype(zero);
        if constexpr (std::is_floating_point_v<T>) {
            return {};  // handled above
        } else {
            const auto view = view_of<T>(column, extent(rows));
            std::uint64_t total = 0;
            for (const std::size_t row : rows)
                total += static_cast<std::uint64_t>(static_cast<std::int64_t>(view[row]));
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                return {total, static_cast<double>(total)};
            } else {
                // For signed and narrower types the wrapped total is read back as signed, so a
                // total of -5 gives a divisor of -5.0 rather than a huge positive one.
                return {total, static_cast<double>(static_cast<std::int64_t>(total))};
            }
        }
    });
}

// Reused buffers of one computation.
struct Scratch {
    std::vector<double> high, low, values;
};

Vwap vwap_of(const VwapColumns& columns, std::span<const std::size_t> rows, double multiplier,
             Scratch& scratch, std::uint64_t* traded) {
    gather(columns.high, rows, scratch.high);
    gather(columns.low, rows, scratch.low);
    // A day is locked when every high equals its low and the first high. An empty day is never
    // locked.
    bool locked = !rows.empty();
    for (std::size_t i = 0; locked && i < rows.size(); ++i) {
        locked = scratch.high[i] == scratch.low[i] && scratch.high[i] == scratch.high[0];
    }
    const Volume volume = volume_of(columns.volume, rows, scratch.values);
    // The volume is reported before the early returns, so locked and zero-volume days still report
    // what traded.
    if (traded != nullptr) *traded = volume.total;
    // The locked price is checked before the zero divisor, so a locked day with no volume still
    // gets its price rather than NaN.
    if (locked) return {scratch.high[0]};
    if (volume.divisor == 0.0) return {kNaN};
    gather(columns.total_turnover, rows, scratch.values);
    const double turnover = sum_of(scratch.values);
    // The turnover is divided by the volume first and then by the multiplier, in that order, and
    // the sums are returned for callers that divide differently.
    return {turnover / volume.divisor / multiplier, true, turnover, volume.divisor};
}

// A time of day HHMMSS of a datetime_number, by floor division.
template <typename T>
auto time_of_day(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        const double number = static_cast<double>(value);
        // This is a floor modulo, so a negative number still gives a time in [0, 1e6): -1.0 gives
        // 999999.
        return number - std::floor(number / 1e6) * 1e6;
    } else if constexpr (std::is_unsigned_v<T>) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) % 1000000U);
    } else {
        const std::int64_t rest = static_cast<std::int64_t>(value) % 1000000;
        // C++ % truncates toward zero, so a negative remainder is moved up by 1e6 to match floor
        // division.
        return rest < 0 ? rest + 1000000 : rest;
    }
}

// The window's bounds in the type times of day are compared in: integer
// times lie inside exactly when they lie between the rounded-in bounds.
template <typename Time>
std::pair<Time, Time> bounds_for(Window window) {
    if constexpr (std::is_floating_point_v<Time>) {
        return {window.first, window.last};
    } else {
        const auto clamp = [](double bound) {
            return std::max(-kOutside, std::min(kOutside, bound));
        };
        // The pair {1, 0} has first > last, so no time passes the test.
        if (std::isnan(window.first) || std::isnan(window.last)) return {1, 0};  // nothing inside
        // Rounding the lower bound up and the upper bound down keeps the integer comparison exact:
        // {93000.5, 113000} becomes [93001, 113000].
        return {static_cast<Time>(std::ceil(clamp(window.first))),
                static_cast<Time>(std::floor(clamp(window.last)))};
    }
}

}  // namespace

std::optional<std::size_t> update_start(std::span<const std::int64_t> minute_dates,
                                        std::span<const std::int64_t> stored_dates) {
    const std::size_t stored = stored_dates.size();
    // Minute dates [a, b, c] against stored [a, b] give 2, against [a, c] give 0, and against [a,
    // b, c] give nullopt; more stored dates than minute dates also give 0.
    if (stored > minute_dates.size()) return 0;
    for (std::size_t i = 0; i < stored; ++i) {
        if (stored_dates[i] != minute_dates[i]) return 0;
    }
    if (stored == minute_dates.size()) return std::nullopt;
    return stored;
}

WindowRows window_rows(TypedColumn datetime, std::size_t rows,
                       std::span<const std::int64_t> day_starts, Window window) {
    WindowRows result;
    result.offsets.reserve(day_starts.size() + 1);
    for (std::size_t k = 0; k < day_starts.size(); ++k) {
        const std::int64_t start = day_starts[k];
        // Day 0 is compared with 0, so a negative first start throws as well.
        const std::int64_t previous = k == 0 ? 0 : day_starts[k - 1];
        if (start < previous || start > static_cast<std::int64_t>(rows)) {
            throw std::invalid_argument(
                "day " + std::to_string(k) + " starts at row " + std::to_string(start) +
                ", out of order or past the bars (" + std::to_string(rows) + " rows)");
        }
    }
    result.rows.reserve(rows);
    visit_type(datetime.type, [&](auto zero) {
        using T = decltype(zero);
        const auto view = view_of<T>(datetime, rows);
        // The bounds take the type time_of_day returns: double for floating columns, int64
        // otherwise.
        const auto [first, last] = bounds_for<decltype(time_of_day(T{}))>(window);
        for (std::size_t k = 0; k < day_starts.size(); ++k) {
            const auto begin = static_cast<std::size_t>(day_starts[k]);
            const std::size_t end =
                k + 1 < day_starts.size() ? static_cast<std::size_t>(day_starts[k + 1]) : rows;
            for (std::size_t row = begin; row < end; ++row) {
                const auto time = time_of_day(view[row]);
                if (first <= time && time <= last) result.rows.push_back(row);
            }
            // One offset is pushed per day, even for an empty day, so days() always equals
            // day_starts.size().
            result.offsets.push_back(result.rows.size());
        }
    });
    return result;
}

double day_vwap(const VwapColumns& columns, std::span<const std::size_t> rows, double multiplier) {
    return day_vwap_parts(columns, rows, multiplier).value;
}

Vwap day_vwap_parts(const VwapColumns& columns, std::span<const std::size_t> rows,
                    double multiplier) {
    // This builds fresh buffers on every call; day_bars instead shares one Scratch across all its
    // days.
    Scratch scratch;
    return vwap_of(columns, rows, multiplier, scratch, nullptr);
}

DayBars day_bars(const MinuteColumns& columns, const WindowRows& window, double multiplier) {
    const std::size_t days = window.days();
    DayBars bars;
    // These defaults stand for days whose window holds no bars, which the loop skips.
    bars.vwap.assign(days, kNaN);
    bars.twap.assign(days, kNaN);
    bars.volume.assign(days, 0);
    Scratch scratch;
    for (std::size_t k = 0; k < days; ++k) {
        const auto rows = window.day(k);
        if (rows.empty()) continue;
        const Vwap vwap = vwap_of(columns.vwap, rows, multiplier, scratch, &bars.volume[k]);
        bars.vwap[k] = vwap.value;
        // Only days whose VWAP came from the division are listed, with the two sums behind it.
        if (vwap.by_ratio) bars.ratio_days.push_back({k, vwap.turnover, vwap.volume});
        gather(columns.close, rows, scratch.values);
        std::size_t closes = 0;
        const double total = sum_of(scratch.values, &closes);
        // closes counts only the non-NaN closes, so missing closes leave both the sum and the
        // divisor.
        bars.twap[k] = total / static_cast<double>(closes);  // 0 / 0: NaN without closes
    }
    return bars;
}

}  // namespace morvane::core::algo
