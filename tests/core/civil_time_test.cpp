/*
 * Checks days_from_civil as a signed count of days from 1970-01-01 across the Gregorian leap rules
 * and the full range of years 1 to 9999. It also checks that microseconds_between gives a signed
 * difference between two NaiveDateTime values.
 */
#include "core/civil_time.hpp"

#include <gtest/gtest.h>

namespace morvane::core {
namespace {

TEST(CivilTime, DaysFromCivilAcrossLeapRulesAndEras) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2024, 1, 1), 19723);
    EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);  // 2000 is a leap year
    EXPECT_EQ(days_from_civil(1900, 3, 1) - days_from_civil(1900, 2, 28), 1);  // 1900 is not
    // Dates before the epoch give negative counts.
    EXPECT_EQ(days_from_civil(1, 1, 1), -719162);
    EXPECT_EQ(days_from_civil(9999, 12, 31), 2932896);
}

TEST(CivilTime, MicrosecondsBetweenIsSignedAndCrossesDays) {
    const NaiveDateTime tick{2024, 1, 10, 10, 0, 0, 0};
    EXPECT_EQ(microseconds_between(tick, {2024, 1, 10, 10, 0, 5, 0}), 5000000);
    EXPECT_EQ(microseconds_between(tick, {2024, 1, 10, 10, 0, 5, 1}), 5000001);
    // An end before the start gives a negative result: one microsecond earlier gives -1.
    EXPECT_EQ(microseconds_between(tick, {2024, 1, 10, 9, 59, 59, 999999}), -1);
    // 2024 is a leap year, so Feb 29 lies between these: 1 s to midnight, plus 86400 s, plus 1 µs,
    // gives 86401000001.
    EXPECT_EQ(microseconds_between({2024, 2, 28, 23, 59, 59, 0}, {2024, 3, 1, 0, 0, 0, 1}),
              86401000001LL);
    // The widest span, from the last moment of year 9999 back to year 1, still fits in a signed
    // 64-bit count.
    EXPECT_EQ(microseconds_between({9999, 12, 31, 23, 59, 59, 999999}, {1, 1, 1, 0, 0, 0, 0}),
              -315537897599999999LL);
}

}  // namespace
}  // namespace morvane::core
