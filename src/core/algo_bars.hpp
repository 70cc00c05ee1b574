// Daily bars for pricing algorithmic orders: for each trading day of a
// minute-bar file, the volume-weighted average price (VWAP), the
// time-weighted average price (TWAP, the mean close) and the volume of the
// one-minute bars that fall in an intraday window; and the rule that tells
// from which trading day a stored series of such bars must be computed.
//
// Sums are numpy's to the bit: zero plus numpy's pairwise sum of the values,
// missing (NaN) values counted as zero, as pandas sums a column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/column_convert.hpp"

namespace morvane::core::algo {

// From which minute date a stored series is to be computed: nothing when
// the stored dates are every minute date; the position of the first minute
// date not stored when they are the leading minute dates; 0 (the whole
// series again) for anything else.
std::optional<std::size_t> update_start(std::span<const std::int64_t> minute_dates,
                                        std::span<const std::int64_t> stored_dates);

// An intraday window as bounds on a bar's time of day HHMMSS, both
// included: 09:30 to 11:30 is {93000, 113000}.
struct Window {
    double first = 0;
    double last = 0;
};

// The positions of each day's bars inside the window, day after day.
struct WindowRows {
    std::vector<std::size_t> rows;
    std::vector<std::size_t> offsets{0};  // day k: rows[offsets[k]] up to rows[offsets[k + 1]]

    std::size_t days() const { return offsets.size() - 1; }
    std::span<const std::size_t> day(std::size_t k) const {
        return std::span<const std::size_t>(rows).subspan(offsets[k], offsets[k + 1] - offsets[k]);
    }
};

// Day k holds the rows from day_starts[k] up to the next day's start (the
// last day up to `rows`), and of those the bars whose time of day
// (`datetime` modulo 1000000, a datetime_number) lies in the window. Starts
// must not decrease (an equal start makes an empty day) nor pass `rows`:
// std::invalid_argument otherwise.
WindowRows window_rows(TypedColumn datetime, std::size_t rows,
                       std::span<const std::int64_t> day_starts, Window window);

// The columns a day's VWAP is made from.
struct VwapColumns {
    TypedColumn high;
    TypedColumn low;
    TypedColumn total_turnover;
    TypedColumn volume;
};

// The VWAP of a day's bars at `rows`. A day whose bars all traded at one
// locked price (every high equal to its low, one high for all) gets exactly
// that price. Otherwise the turnover over the volume, over the contract
// multiplier; NaN when nothing traded (the volume sums to zero).
double day_vwap(const VwapColumns& columns, std::span<const std::size_t> rows, double multiplier);

// How a day's VWAP came about: `by_ratio` when it is the turnover over the
// volume (no locked price, something traded), with the two sums, so that a
// caller may divide them its own way.
struct Vwap {
    double value = 0;
    bool by_ratio = false;
    double turnover = 0;
    double volume = 0;
};

Vwap day_vwap_parts(const VwapColumns& columns, std::span<const std::size_t> rows,
                    double multiplier);

struct MinuteColumns {
    VwapColumns vwap;
    TypedColumn close;
};

// One value per day, as columns. A day without bars in the window has VWAP
// and TWAP NaN and volume 0.
struct DayBars {
    std::vector<double> vwap;
    std::vector<double> twap;  // the mean close, missing closes left out
    std::vector<std::uint64_t> volume;
    // The days whose VWAP is the turnover over the volume, with the sums.
    struct RatioDay {
        std::size_t day = 0;
        double turnover = 0;
        double volume = 0;
    };
    std::vector<RatioDay> ratio_days;
};

DayBars day_bars(const MinuteColumns& columns, const WindowRows& window, double multiplier);

}  // namespace morvane::core::algo
