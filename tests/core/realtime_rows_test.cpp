/*
 * Tests row selection over parallel columns: date-time numbers written as YYYYMMDDhhmmss, and date
 * numbers as YYYYMMDD. rows_from and rows_of_trading_date return matching row indices in input
 * order. dates_of maps rows to calendar dates, and distinct_in_order removes repeats while keeping
 * first occurrences. drop_dates removes every listed date from rows and dates together, so the two
 * vectors stay the same length. day_of_date_number turns a date number held in a double into a day
 * count.
 */
#include "core/realtime_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/epoch_time.hpp"

namespace morvane::core {
namespace {

using Numbers = std::vector<std::int64_t>;
using Rows = std::vector<std::size_t>;

TEST(RealtimeRows, BarsFromMidnightOn) {
    const Numbers datetimes = {20240101150000, 20240102000000, 20240102093100, 20240101235959,
                               20240103093100};
    // Rows at or after midnight of 2 January are kept in input order even though the column is
    // unsorted. Row 3, at 23:59:59 on the 1st, is left out.
    EXPECT_EQ(rows_from(datetimes, 20240102000000), (Rows{1, 2, 4}));
    EXPECT_TRUE(rows_from(Numbers{}, 20240102000000).empty());
}

TEST(RealtimeRows, RecordsOfOneTradingDate) {
    const Numbers trading_dates = {20240102, 20240103, 20240103, 20240102, 20240103};
    EXPECT_EQ(rows_of_trading_date(trading_dates, 20240103), (Rows{1, 2, 4}));
    EXPECT_TRUE(rows_of_trading_date(trading_dates, 20240104).empty());
}

TEST(RealtimeRows, DatesInOrderOfFirstOccurrenceAndDropped) {
    // A futures trading day beginning on a Friday evening spans three dates.
    const Numbers datetimes = {20240105210100, 20240105235900, 20240106000100, 20240108090100,
                               20240108150000};
    Rows rows = {0, 1, 2, 3, 4};
    // Each date is the date-time number without its last six digits, so 20240105210100 gives
    // 20240105.
    Numbers dates = dates_of(datetimes, rows);
    EXPECT_EQ(dates, (Numbers{20240105, 20240105, 20240106, 20240108, 20240108}));
    EXPECT_EQ(distinct_in_order(Numbers{20240108, 20240105, 20240108, 20240106}),
              (Numbers{20240108, 20240105, 20240106}));

    // Dropping 6 and 5 January removes rows 0 to 2 and their dates at once, leaving the pairs for
    // 8 January.
    drop_dates(rows, dates, Numbers{20240106, 20240105});
    EXPECT_EQ(rows, (Rows{3, 4}));
    EXPECT_EQ(dates, (Numbers{20240108, 20240108}));
    drop_dates(rows, dates, Numbers{});
    EXPECT_EQ(rows.size(), 2u);
    drop_dates(rows, dates, Numbers{20240108});
    EXPECT_TRUE(rows.empty() && dates.empty());
}

TEST(RealtimeRows, DayOfFloatDateNumber) {
    std::int64_t day = 0;
    // A whole number naming a real calendar date gives true and the same day count as
    // days_from_civil.
    ASSERT_TRUE(day_of_date_number(20240102.0, day));
    EXPECT_EQ(day, days_from_civil(2024, 1, 2));
    // A fraction, month 13, a negative number, zero and NaN all return false.
    for (const double bad : {20240102.5, 20241301.0, -1.0, 0.0, std::nan("")})
        EXPECT_FALSE(day_of_date_number(bad, day)) << bad;
}

}  // namespace
}  // namespace morvane::core
