/*
 * Tests date and time decomposition and trading-hour rules. fields_of_date_and_time splits a
 * YYYYMMDD date and an hhmmssmmm time. fields_of_ms_datetime splits one number that holds both,
 * and is_valid checks calendar and clock ranges. tick_ranges splits a range crossing midnight into
 * two. is_exchange_stock and stock_exchange_of recognise codes by an uppercase suffix.
 * in_closing_window and submission_refused classify times of day by exchange.
 */
#include "core/tick_time.hpp"

#include <gtest/gtest.h>

namespace morvane::core {
namespace {

TEST(TickTime, DateAndTimeNumbers) {
    // The time 93000500 is 09:30:00 plus 500 ms, stored as 500000 microseconds.
    const DateTimeFields f = fields_of_date_and_time(20240102, 93000500);
    EXPECT_EQ(f.year, 2024);
    EXPECT_EQ(f.month, 1);
    EXPECT_EQ(f.day, 2);
    EXPECT_EQ(f.hour, 9);
    EXPECT_EQ(f.minute, 30);
    EXPECT_EQ(f.second, 0);
    EXPECT_EQ(f.microsecond, 500000);
    EXPECT_TRUE(is_valid(f));
}

TEST(TickTime, MsDatetimeNumber) {
    // The number's last three digits are milliseconds, so 999 gives 999000 microseconds.
    const DateTimeFields f = fields_of_ms_datetime(20231130215959999LL);
    EXPECT_EQ(f.year, 2023);
    EXPECT_EQ(f.month, 11);
    EXPECT_EQ(f.day, 30);
    EXPECT_EQ(f.hour, 21);
    EXPECT_EQ(f.minute, 59);
    EXPECT_EQ(f.second, 59);
    EXPECT_EQ(f.microsecond, 999000);
}

TEST(TickTime, NegativeNumbersDivideTowardsMinusInfinity) {
    // Floor division of -1 gives year -1 with remainder 9999, so month and day read 99. The time
    // gives hour -1 and 999 ms.
    const DateTimeFields f = fields_of_date_and_time(-1, -1);
    EXPECT_EQ(f.year, -1);
    EXPECT_EQ(f.month, 99);
    EXPECT_EQ(f.day, 99);
    EXPECT_EQ(f.hour, -1);
    EXPECT_EQ(f.microsecond, 999000);
    EXPECT_FALSE(is_valid(f));
}

TEST(TickTime, Validity) {
    // 29 February fails in 2023 and passes in leap year 2024. Month 13, day 0, hour 24, minute 60
    // and year 0 all fail.
    EXPECT_FALSE(is_valid(fields_of_date_and_time(20230229, 0)));
    EXPECT_TRUE(is_valid(fields_of_date_and_time(20240229, 0)));
    EXPECT_FALSE(is_valid(fields_of_date_and_time(20241301, 0)));
    EXPECT_FALSE(is_valid(fields_of_date_and_time(20240100, 0)));
    EXPECT_FALSE(is_valid(fields_of_date_and_time(20240102, 240000000)));
    EXPECT_FALSE(is_valid(fields_of_date_and_time(20240102, 96000000)));
    EXPECT_FALSE(is_valid(fields_of_date_and_time(102, 0)));  // year 0
}

TEST(TickTime, RangeAcrossMidnightEndsAtTheLastInstant) {
    // A start after the end counts as crossing midnight: it gives 21:00 up to the last instant of
    // the day, then 00:00 up to 01:00.
    const auto night = tick_ranges({21, 0}, {1, 0});
    ASSERT_EQ(night.size(), 2U);
    EXPECT_EQ(night[0].start, (TimeOfDay{21, 0}));
    EXPECT_EQ(night[0].end, kLastInstantOfDay);
    EXPECT_EQ(night[1].start, TimeOfDay{});
    EXPECT_EQ(night[1].end, (TimeOfDay{1, 0}));
    // Equal start and end give one range, not a crossing.
    EXPECT_EQ(tick_ranges({9, 0}, {9, 0}).size(), 1U);
    EXPECT_EQ(tick_ranges({9, 30}, {11, 30}).size(), 1U);
}

TEST(TickTime, ClosingWindowOfExchangeStocks) {
    EXPECT_TRUE(is_exchange_stock("000001.XSHE"));
    EXPECT_TRUE(is_exchange_stock("600000.XSHG"));
    EXPECT_FALSE(is_exchange_stock("CU2401"));
    // The suffix must be uppercase: ".xshg" is not recognised.
    EXPECT_FALSE(is_exchange_stock("600000.xshg"));
    // The window runs from 14:57:00 to 15:00:00 inclusive. One millisecond outside either end
    // falls outside it.
    EXPECT_FALSE(in_closing_window({14, 56, 59, 999000}));
    EXPECT_TRUE(in_closing_window({14, 57}));
    EXPECT_TRUE(in_closing_window({14, 59, 30}));
    EXPECT_TRUE(in_closing_window({15, 0}));
    EXPECT_FALSE(in_closing_window({15, 0, 0, 1000}));
}

TEST(TickTime, SubmissionWindows) {
    const auto sh = StockExchange::shanghai;
    const auto sz = StockExchange::shenzhen;
    // For Shanghai, submission is refused before 09:30, from 11:30 until 13:00, and from 15:00.
    EXPECT_TRUE(submission_refused(sh, {9, 29, 59, 999999}));
    EXPECT_FALSE(submission_refused(sh, {9, 30}));
    EXPECT_FALSE(submission_refused(sh, {11, 29, 59, 999999}));
    EXPECT_TRUE(submission_refused(sh, {11, 30}));
    EXPECT_TRUE(submission_refused(sh, {12, 59, 59}));
    EXPECT_FALSE(submission_refused(sh, {13, 0}));
    EXPECT_FALSE(submission_refused(sh, {14, 59, 59, 999999}));
    EXPECT_TRUE(submission_refused(sh, {15, 0}));
    // Shenzhen is refused from 14:47 onward.
    EXPECT_FALSE(submission_refused(sz, {14, 46, 59, 999999}));
    EXPECT_TRUE(submission_refused(sz, {14, 47}));
    EXPECT_TRUE(submission_refused(sz, {15, 0}));
    // With no exchange, 21:00 is not refused.
    EXPECT_FALSE(submission_refused(StockExchange::none, {21, 0}));
    EXPECT_EQ(stock_exchange_of("000001.XSHE"), sz);
    EXPECT_EQ(stock_exchange_of("600000.XSHG"), sh);
    EXPECT_EQ(stock_exchange_of("600000.xshg"), StockExchange::none);
}

}  // namespace
}  // namespace morvane::core
