/*
 * Checks the conversions between epoch days or nanoseconds and civil dates, decimal date numbers
 * and datetime numbers. Instants before the epoch floor to the earlier second. It also checks the
 * parsing of 8-, 14- and 17-digit numbers back to epoch days, and datetime_numbers for selected
 * rows.
 */
#include "core/epoch_time.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::core {
namespace {

constexpr std::int64_t kMinute = 60 * kNanosPerSecond;

TEST(EpochTime, CivilDaysBothWays) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2024, 1, 5), 19727);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2000, 3, 1) - days_from_civil(2000, 2, 28), 2);  // leap year
    EXPECT_EQ(days_from_civil(1900, 3, 1) - days_from_civil(1900, 2, 28), 1);  // not a leap year
    // Round-trips every 997th day over about ±2190 years, so each date civil_from_days returns
    // must be valid and map back to the same day.
    for (std::int64_t day = -800000; day <= 800000; day += 997) {
        const CivilDate date = civil_from_days(day);
        ASSERT_TRUE(is_valid_civil(date.year, date.month, date.day)) << day;
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), day);
    }
}

TEST(EpochTime, DatetimeNumbersDropSubSecondsAndFloorBeforeTheEpoch) {
    const std::int64_t friday = days_from_civil(2024, 1, 5) * kNanosPerDay;
    // 571 minutes is 09:31. With 59 s and 999 ns added, the result is 093159 and the nanoseconds
    // are dropped.
    EXPECT_EQ(datetime_number_of_ns(friday + 571 * kMinute + 59 * kNanosPerSecond + 999),
              20240105093159ULL);
    EXPECT_EQ(datetime_number_of_ns(friday + kNanosPerDay - 1), 20240105235959ULL);
    // 1969-07-20 20:17:40.5
    const std::int64_t landing = days_from_civil(1969, 7, 20) * kNanosPerDay +
                                 (20 * 3600 + 17 * 60 + 40) * kNanosPerSecond + kNanosPerSecond / 2;
    EXPECT_EQ(datetime_number_of_ns(landing), 19690720201740ULL);
    // One nanosecond before the epoch floors back to 23:59:59 of the previous day instead of
    // rounding toward zero.
    EXPECT_EQ(datetime_number_of_ns(-1), 19691231235959ULL);
    EXPECT_EQ(date_number_of_day(days_from_civil(2050, 1, 1)), 20500101U);
}

TEST(EpochTime, DaysOfDecimalNumbers) {
    const std::int64_t friday = days_from_civil(2024, 1, 5);
    EXPECT_EQ(epoch_day_of_number(20240105ULL), friday);
    EXPECT_EQ(epoch_day_of_number(20240105235959ULL), friday);
    EXPECT_EQ(epoch_day_of_number(20240105093159123ULL), friday);
    // Refused in order: seven digits, Feb 30, month 13, hour 24, twelve digits, and zero.
    for (const std::uint64_t bad :
         {2024010ULL, 20240230ULL, 20241305ULL, 20240105246000ULL, 202401050931ULL, 0ULL}) {
        EXPECT_FALSE(epoch_day_of_number(bad).has_value()) << bad;
    }
}

TEST(EpochTime, DatetimeNumbersOfSelectedRowsStopAtNaT) {
    const std::int64_t day = days_from_civil(2024, 1, 5) * kNanosPerDay;
    const std::vector<std::int64_t> ns = {day + 571 * kMinute, kNotATime, day + 900 * kMinute};
    std::vector<std::uint64_t> out(2);
    const std::int64_t rows[] = {2, 0};
    // Output follows the order of the selected rows, so row 2 is written first.
    ASSERT_TRUE(datetime_numbers({ns.data(), ns.size()}, rows, 2, {out.data(), out.size()}));
    EXPECT_EQ(out, (std::vector<std::uint64_t>{20240105150000ULL, 20240105093100ULL}));
    const std::int64_t with_nat[] = {0, 1};
    // Any selected NaT row makes the call return false.
    EXPECT_FALSE(datetime_numbers({ns.data(), ns.size()}, with_nat, 2, {out.data(), out.size()}));
}

}  // namespace
}  // namespace morvane::core
