/*
 * Tests for the bar routines. `update_start` decides whether stored dates continue the minute
 * file's dates. `window_rows` picks each day's rows by time of day. `day_vwap`, `day_vwap_parts`
 * and `day_bars` turn those rows into per-day volume, VWAP and TWAP. Columns here are views into
 * the test's own vectors, so each vector must outlive the columns built from it.
 */
#include "core/algo_bars.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace morvane::core::algo {
namespace {

// Views the vector's bytes in place with a stride of sizeof(T), so `type` must describe T and the
// vector must outlive the column.
template <typename T>
TypedColumn column_of(const std::vector<T>& values, ElementType type) {
    return {type, {reinterpret_cast<const std::byte*>(values.data()), sizeof(T)}};
}

TypedColumn doubles(const std::vector<double>& values) {
    return column_of(values, ElementType::float64);
}

using Dates = std::vector<std::int64_t>;

// Results seen here: 0 means start over from the first date, 2 means keep the two matching leading
// dates, and nullopt means the stored dates already equal the minute dates.
TEST(AlgoUpdateStart, LeadingDatesContinueAnythingElseStartsOver) {
    const Dates minute{20240102, 20240103, 20240104, 20240105};
    const auto plan = [&](const Dates& stored) { return update_start(minute, stored); };
    EXPECT_EQ(plan({}), 0U);
    EXPECT_EQ(plan({20240102, 20240103}), 2U);
    EXPECT_EQ(plan(minute), std::nullopt);
    // the counts agree but the dates do not
    EXPECT_EQ(plan({20240102, 20240104}), 0U);
    // A repeated date breaks the continuation even though its first two entries match.
    EXPECT_EQ(plan({20240102, 20240103, 20240103}), 0U);
    EXPECT_EQ(plan({20240102, 20240110}), 0U);
    // more stored than the minute file has
    EXPECT_EQ(plan({20240102, 20240103, 20240104, 20240105, 20240108}), 0U);
}

// The window bounds are HHMMSS read from the time part of each stamp. Both ends are inclusive:
// 09:30 and 10:00 are kept, 09:29 and 10:01 are not. Day 1 runs from row 4 to the end, so only its
// 09:45 bar (row 5) falls in the window.
TEST(AlgoWindowRows, SelectsByTimeOfDayWithinEachDay) {
    // Day 1: 09:29, 09:30, 10:00, 10:01; day 2: a night bar at 21:30 and 09:45.
    const std::vector<std::uint64_t> stamps{20240102092900, 20240102093000, 20240102100000,
                                            20240102100100, 20240102213000, 20240103094500};
    const Dates starts{0, 4};
    const auto rows =
        window_rows(column_of(stamps, ElementType::uint64), stamps.size(), starts, {93000, 100000});
    ASSERT_EQ(rows.days(), 2U);
    EXPECT_EQ(std::vector<std::size_t>(rows.day(0).begin(), rows.day(0).end()),
              (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(std::vector<std::size_t>(rows.day(1).begin(), rows.day(1).end()),
              (std::vector<std::size_t>{5}));

    // the night window counts the 21:30 bar on the day whose rows hold it
    const auto night = window_rows(column_of(stamps, ElementType::uint64), stamps.size(), starts,
                                   {210000, 225900});
    // Day 0 holds rows 0..3, all daytime bars, so it is empty; day 1 holds row 4 at 21:30.
    EXPECT_EQ(night.day(0).size(), 0U);
    EXPECT_EQ(night.day(1).size(), 1U);
    // a window whose start is after its end holds nothing
    const auto reversed =
        window_rows(column_of(stamps, ElementType::uint64), stamps.size(), starts, {230000, 10000});
    EXPECT_TRUE(reversed.rows.empty());
}

TEST(AlgoWindowRows, EqualStartsMakeEmptyDaysAndBadStartsAreRefused) {
    const std::vector<std::int64_t> stamps{20240102093000, 20240103093000};
    const auto column = column_of(stamps, ElementType::int64);
    // Starts {0, 1, 1} over 2 rows give day 1 the range [1, 1), which is empty, and day 2 the
    // range [1, 2).
    const auto rows = window_rows(column, 2, Dates{0, 1, 1}, {93000, 93000});
    EXPECT_EQ(rows.day(1).size(), 0U);
    EXPECT_EQ(rows.day(2).size(), 1U);
    // Starts that decrease are refused, as is a start past the row count (3 > 2).
    EXPECT_THROW(window_rows(column, 2, Dates{1, 0}, {0, 235959}), std::invalid_argument);
    EXPECT_THROW(window_rows(column, 2, Dates{0, 3}, {0, 235959}), std::invalid_argument);
}

// `columns()` puts high, low, turnover and volume in the VWAP columns and close apart. These are
// views into this Day, so the Day must outlive them.
struct Day {
    std::vector<double> high, low, turnover, volume, close;
    MinuteColumns columns() const {
        return {{doubles(high), doubles(low), doubles(turnover), doubles(volume)}, doubles(close)};
    }
};

std::vector<std::size_t> all_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i)
        rows[i] = i;
    return rows;
}

TEST(AlgoDayVwap, LockedPriceIsKeptExactly) {
    const Day day{{10.5, 10.5}, {10.5, 10.5}, {1000.0, 3.0}, {7.0, 11.0}, {10.5, 10.5}};
    EXPECT_EQ(day_vwap(day.columns().vwap, all_rows(2), 1.0), 10.5);
    // one price per bar but two prices over the day: turnover over volume
    const Day two{{10.5, 10.6}, {10.5, 10.6}, {1050.0, 1060.0}, {100.0, 100.0}, {}};
    // (1050 + 1060) / (100 + 100) = 10.55.
    EXPECT_DOUBLE_EQ(day_vwap(two.columns().vwap, all_rows(2), 1.0), 10.55);
    // a missing high is equal to nothing, itself included
    const Day missing{{NAN, NAN}, {NAN, NAN}, {600.0, 0.0}, {2.0, 0.0}, {}};
    // NaN highs never count as locked, so the ratio is used: 600 / 2 = 300.
    EXPECT_EQ(day_vwap(missing.columns().vwap, all_rows(2), 1.0), 300.0);
}

TEST(AlgoDayVwap, DividesByTheMultiplierAndIsNaNWithoutVolume) {
    const Day day{{31.0, 32.0}, {29.0, 30.0}, {400.0, 200.0}, {1.0, 1.0}, {}};
    // Turnover 600 over volume 2 is 300, and dividing by the multiplier 10 gives 30.
    EXPECT_EQ(day_vwap(day.columns().vwap, all_rows(2), 10.0), 30.0);
    const Day idle{{31.0, 32.0}, {29.0, 30.0}, {400.0, 200.0}, {0.0, 0.0}, {}};
    EXPECT_TRUE(std::isnan(day_vwap(idle.columns().vwap, all_rows(2), 10.0)));
    EXPECT_TRUE(std::isnan(day_vwap(idle.columns().vwap, {}, 1.0)));
}

// Volume is an int64 column summed exactly into uint64: 100 + 200 = 300. Offsets {0, 2, 2} make
// day 1 empty, so its volume is 0 and both of its prices are NaN. TWAP is the mean of the closes,
// (10 + 11) / 2.
TEST(AlgoDayBars, IntegerVolumesSumExactly) {
    const std::vector<double> prices{10.0, 11.0};
    const std::vector<double> lows{9.0, 9.0};
    const std::vector<double> turnover{1000.0, 2200.0};
    const std::vector<std::int64_t> volume{100, 200};
    const MinuteColumns columns{
        {doubles(prices), doubles(lows), doubles(turnover), column_of(volume, ElementType::int64)},
        doubles(prices)};
    WindowRows window;
    window.rows = {0, 1};
    window.offsets = {0, 2, 2};
    const DayBars bars = day_bars(columns, window, 1.0);
    EXPECT_EQ(bars.volume, (std::vector<std::uint64_t>{300, 0}));
    EXPECT_DOUBLE_EQ(bars.vwap[0], 3200.0 / 300.0);
    EXPECT_EQ(bars.twap[0], 10.5);
    EXPECT_TRUE(std::isnan(bars.vwap[1]));
    EXPECT_TRUE(std::isnan(bars.twap[1]));
}

// Only day 1 is listed in ratio_days with its summed turnover (1100 + 1200) and volume (100 +
// 100). Its VWAP is 2300 / 200 / 10. Day 0 is locked at 10.5, day 2 has zero volume, and day 3's
// offsets 6..6 hold no rows.
TEST(AlgoDayBars, RatioDaysCarryTheirSums) {
    // day 0 locked, day 1 turnover over volume, day 2 idle, day 3 empty
    const std::vector<double> highs{10.5, 10.5, 11.0, 12.0, 13.0, 14.0};
    const std::vector<double> lows{10.5, 10.5, 10.0, 11.0, 12.0, 13.0};
    const std::vector<double> turnover{5.0, 7.0, 1100.0, 1200.0, 9.0, 9.0};
    const std::vector<double> volume{1.0, 1.0, 100.0, 100.0, 0.0, 0.0};
    const MinuteColumns columns{{doubles(highs), doubles(lows), doubles(turnover), doubles(volume)},
                                doubles(highs)};
    WindowRows window;
    window.rows = {0, 1, 2, 3, 4, 5};
    window.offsets = {0, 2, 4, 6, 6};
    const DayBars bars = day_bars(columns, window, 10.0);
    ASSERT_EQ(bars.ratio_days.size(), 1U);
    EXPECT_EQ(bars.ratio_days[0].day, 1U);
    EXPECT_EQ(bars.ratio_days[0].turnover, 2300.0);
    EXPECT_EQ(bars.ratio_days[0].volume, 200.0);
    EXPECT_EQ(bars.vwap[1], 2300.0 / 200.0 / 10.0);
    const Vwap parts = day_vwap_parts(columns.vwap, std::vector<std::size_t>{2, 3}, 10.0);
    EXPECT_TRUE(parts.by_ratio);
    EXPECT_FALSE(day_vwap_parts(columns.vwap, std::vector<std::size_t>{0, 1}, 1.0).by_ratio);
}

// The NaN close is skipped, so TWAP is (2 + 4) / 2 = 3. The NaN volume is skipped too, giving a
// volume of 2, yet all turnover (9) still counts, so VWAP is 9 / 2 = 4.5.
TEST(AlgoDayBars, MissingClosesAreLeftOutOfTheMean) {
    const Day day{
        {2.0, 3.0, 4.0}, {1.0, 1.0, 1.0}, {3.0, 3.0, 3.0}, {1.0, NAN, 1.0}, {2.0, NAN, 4.0}};
    WindowRows window;
    window.rows = {0, 1, 2};
    window.offsets = {0, 3};
    const DayBars bars = day_bars(day.columns(), window, 1.0);
    EXPECT_EQ(bars.twap[0], 3.0);
    EXPECT_EQ(bars.volume[0], 2U);
    EXPECT_EQ(bars.vwap[0], 4.5);  // the missing volume's turnover still counts

    const Day blank{{2.0}, {1.0}, {1.0}, {1.0}, {NAN}};
    window.rows = {0};
    window.offsets = {0, 1};
    // With its only close missing, the day's TWAP is NaN rather than a division by zero rows.
    EXPECT_TRUE(std::isnan(day_bars(blank.columns(), window, 1.0).twap[0]));
}

// The closes mix ±1e16 with small values, so summation order changes the result. The TWAP must
// equal the pairwise sum divided by the bar count.
TEST(AlgoDayBars, SumsFollowNumpysPairwiseOrder) {
    // 200 values whose in-order sum differs from the pairwise one.
    std::vector<double> close(200);
    for (std::size_t i = 0; i < close.size(); ++i)
        close[i] = (i % 3 == 0 ? 1e16 : 1.0) * (i % 2 == 0 ? 1.0 : -1.0) + 0.1 * i;
    Day day;
    day.close = close;
    day.high = day.low = day.turnover = day.volume = std::vector<double>(200, 1.0);
    day.high[1] = 2.0;
    WindowRows window;
    window.rows = all_rows(200);
    window.offsets = {0, 200};
    std::vector<double> expected_values = close;
    const double pairwise =
        0.0 + pairwise_sum(StridedView<const double>(expected_values.data(), 200));
    EXPECT_EQ(day_bars(day.columns(), window, 1.0).twap[0], pairwise / 200.0);
}

}  // namespace
}  // namespace morvane::core::algo
