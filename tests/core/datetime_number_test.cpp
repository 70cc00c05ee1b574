/*
 * Checks the split and join of decimal datetime numbers in the form YYYYMMDDhhmmss, and the minute
 * of the day taken from them.
 */
#include "core/datetime_number.hpp"

#include <gtest/gtest.h>

namespace morvane::core {
namespace {

TEST(DatetimeNumber, SplitsDateAndClock) {
    EXPECT_EQ(date_of_datetime(20240102093159ULL), 20240102U);
    EXPECT_EQ(hhmmss_of_datetime(20240102093159ULL), 93159U);
    EXPECT_EQ(make_datetime(20240102U, 93159U), 20240102093159ULL);
    EXPECT_EQ(datetime_of_ms_datetime(20240102093159123ULL), 20240102093159ULL);
}

TEST(DatetimeNumber, MinuteOfDayIgnoresDateAndSeconds) {
    EXPECT_EQ(minute_of_day(20240102000000ULL), 0);
    // 09:31:59 gives 9 * 60 + 31 = 571; the seconds are dropped.
    EXPECT_EQ(minute_of_day(20240102093159ULL), 571);
    EXPECT_EQ(minute_of_day(19991231093100ULL), 571);
    EXPECT_EQ(minute_of_day(20240102235959ULL), 1439);
}

}  // namespace
}  // namespace morvane::core
