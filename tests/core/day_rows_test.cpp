/*
 * Checks the day-level row helpers. rows_not_after and count_not_after filter moments against a
 * limit. ActiveDays lists the non-suspended trading days up to a limit, taken from a series and
 * then from a calendar. The group, flag and row lookups map rows to epoch days, and the copy
 * helpers move strided elements.
 */
#include "core/day_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/epoch_time.hpp"

namespace morvane::core {
namespace {

using Days = std::vector<std::int64_t>;

// Converts an epoch day to nanoseconds at that day's midnight, the unit ActiveDays works in.
std::int64_t midnight(std::int64_t day) {
    return day * kNanosPerDay;
}

// Views the whole vector as a contiguous StridedView.
StridedView<const std::int64_t> view(const Days& values) {
    return {values.data(), values.size()};
}

StridedView<const std::uint8_t> view(const std::vector<std::uint8_t>& values) {
    return {values.data(), values.size()};
}

// With a limit of 5, the values 5, 3 and 5 at rows 0, 2 and 4 qualify. The kNotATime row and the 9
// are left out.
TEST(DayRows, RowsNotAfterSkipNaT) {
    const Days moments = {5, kNotATime, 3, 9, 5};
    EXPECT_EQ(rows_not_after(view(moments), 5), (Days{0, 2, 4}));
    // Counts values up to and including the limit: 1, 3 and 3 give 3.
    EXPECT_EQ(count_not_after(view(Days{1, 3, 3, 7}), 3), 3u);
    EXPECT_EQ(count_not_after(view(Days{}), 3), 0u);
}

struct Window {
    Days days;
    Days counts;
};

// Walks the active days from index 0 upward and records each day together with its days_to_limit.
Window whole(ActiveDays& active) {
    Window window;
    for (std::size_t i = 0; i < active.size(); ++i) {
        window.days.push_back(active.day(i));
        window.counts.push_back(active.days_to_limit(i));
    }
    return window;
}

// Days 2 and 4 are suspended, and the limit, 10 ns after day 4's midnight, excludes day 5. The
// counts still include suspended series days: from day 1 they run 1, 2, 3, 4, which is 4.
TEST(DayRows, ActiveDaysSkipSuspendedAndStopAtTheLimit) {
    const Days series = {midnight(1), midnight(2), midnight(3), midnight(4), midnight(5)};
    const std::vector<std::uint8_t> suspended = {0, 1, 0, 1, 0};
    const Days calendar = {midnight(1), midnight(2), midnight(3),
                           midnight(4), midnight(5), midnight(8)};
    ActiveDays active(view(series), view(suspended), view(calendar), midnight(4) + 10);
    const Window window = whole(active);
    EXPECT_EQ(window.days, (Days{midnight(1), midnight(3)}));
    EXPECT_EQ(window.counts, (Days{4, 2}));  // days 1..4 and 3..4 of the series
}

// The series ends at day 2, so days 5 and 6 come from the calendar. Day 7 is past the limit. Day 1
// counts 1, 2, 5 and 6, giving 4.
TEST(DayRows, ActiveDaysAfterTheSeriesComeFromTheCalendar) {
    const Days series = {midnight(1), midnight(2)};
    const std::vector<std::uint8_t> suspended = {0, 1};
    const Days calendar = {midnight(1), midnight(2), midnight(5), midnight(6), midnight(7)};
    ActiveDays active(view(series), view(suspended), view(calendar), midnight(6));
    const Window window = whole(active);
    EXPECT_EQ(window.days, (Days{midnight(1), midnight(5), midnight(6)}));
    EXPECT_EQ(window.counts, (Days{4, 2, 1}));
    // Asked from the newest back, only as far as needed.
    ActiveDays lazy(view(series), view(suspended), view(calendar), midnight(6));
    EXPECT_EQ(lazy.day(2), midnight(6));
    EXPECT_EQ(lazy.day(0), midnight(1));
}

// The series order does not matter and the NaT row is ignored. Day 2 is suspended, so days 1 and 3
// stay, and day 1 counts days 1, 2 and 3.
TEST(DayRows, ActiveDaysOfAnUnorderedSeriesWithNaT) {
    const Days series = {midnight(3), kNotATime, midnight(1), midnight(2)};
    const std::vector<std::uint8_t> suspended = {0, 0, 0, 1};
    ActiveDays active(view(series), view(suspended), view(Days{}), midnight(3));
    const Window window = whole(active);
    EXPECT_EQ(window.days, (Days{midnight(1), midnight(3)}));
    EXPECT_EQ(window.counts, (Days{3, 1}));
    // A limit at day 0 lies before every series day, so nothing is active.
    ActiveDays none(view(series), view(suspended), view(Days{}), midnight(0));
    EXPECT_EQ(none.size(), 0u);
}

// Groups come out in ascending day order, each group keeps its rows in row order, and the NaT row
// 3 belongs to no group.
TEST(DayRows, GroupsByDayInDayOrderKeepingRowOrder) {
    const Days row_days = {7, 5, 7, kNotATime, 5, 6};
    const auto groups = group_rows_by_day(row_days);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].day, 5);
    EXPECT_EQ(groups[0].rows, (Days{1, 4}));
    EXPECT_EQ(groups[1].rows, (Days{5}));
    EXPECT_EQ(groups[2].rows, (Days{0, 2}));
}

// Day 3 appears at rows 0 and 2, and the later row's 0 wins. Day 2 has no data row and gives 0.
// The repeated day 1 gets row 1's flag each time.
TEST(DayRows, FlagsByDayTakeTheLastOfEqualDays) {
    const Days data_days = {3, 1, 3, kNotATime};
    const std::vector<std::uint8_t> flags = {1, 1, 0, 1};
    EXPECT_EQ(flags_by_day(Days{1, 2, 3, 1}, data_days, view(flags)),
              (std::vector<std::uint8_t>{1, 0, 0, 1}));
}

// For each asked day in turn, gives every row with that day; day 2 yields rows 1 and 3, and day 5
// adds nothing.
TEST(DayRows, RowsOfDaysInTheOrderOfTheDays) {
    const Days row_days = {4, 2, 9, 2};
    EXPECT_EQ(rows_of_days(row_days, Days{2, 5, 4}), (Days{1, 3, 0}));
}

// Row indices may repeat, so row 3 is copied twice into the output.
TEST(DayRows, CopiesRowsAndRunsOfElements) {
    const std::vector<std::uint16_t> source = {10, 11, 12, 13};
    std::vector<std::uint16_t> picked(3);
    const ByteColumn src{reinterpret_cast<const std::byte*>(source.data()), 2};
    copy_rows(src, {reinterpret_cast<std::byte*>(picked.data()), 2}, 2, Days{3, 0, 3});
    EXPECT_EQ(picked, (std::vector<std::uint16_t>{13, 10, 13}));
    // Every other element into a contiguous run, and a contiguous run.
    std::vector<std::uint16_t> run(2);
    // A 4-byte source stride over 2-byte values reads every other element.
    copy_elements({src.data, 4}, {reinterpret_cast<std::byte*>(run.data()), 2}, 2, 2);
    EXPECT_EQ(run, (std::vector<std::uint16_t>{10, 12}));
    copy_elements(src, {reinterpret_cast<std::byte*>(run.data()), 2}, 2, 2);
    EXPECT_EQ(run, (std::vector<std::uint16_t>{10, 11}));
}

}  // namespace
}  // namespace morvane::core
