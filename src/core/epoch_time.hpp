// Calendar arithmetic on date-times held as nanoseconds since 1970-01-01
// (the integer form of numpy's datetime64[ns] and of pandas' date-time
// indexes), and their decimal forms:
//   date_number      YYYYMMDD
//   datetime_number  YYYYMMDDHHMMSS (sub-second parts dropped)
//
// Values are wall-clock times: no time zone is applied. The missing value
// of numpy and pandas (NaT) is the smallest 64-bit integer.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "core/strided.hpp"

namespace morvane::core {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr std::int64_t kNanosPerDay = kNanosPerSecond * kSecondsPerDay;
inline constexpr std::int64_t kNotATime = std::numeric_limits<std::int64_t>::min();

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Division rounding towards negative infinity (b > 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// Whether year-month-day names a real day.
bool is_valid_civil(std::int64_t year, unsigned month, unsigned day);

constexpr std::int64_t epoch_day_of_ns(std::int64_t ns) {
    return floor_div(ns, kNanosPerDay);
}

std::uint32_t date_number_of_day(std::int64_t epoch_day);

// The datetime_number of a wall-clock time (not NaT).
std::uint64_t datetime_number_of_ns(std::int64_t ns);

// The day of a decimal date or date-time number: a date_number (8 digits),
// a datetime_number (14) or a millisecond datetime number (17). Nothing for
// another number of digits or a day that does not exist.
std::optional<std::int64_t> epoch_day_of_number(std::uint64_t number);

// out[k] = datetime_number of ns[rows[k]] for every k. False, with `out`
// partly written, when one of those values is NaT.
bool datetime_numbers(StridedView<const std::int64_t> ns, const std::int64_t* rows,
                      std::size_t count, StridedView<std::uint64_t> out);

}  // namespace morvane::core
