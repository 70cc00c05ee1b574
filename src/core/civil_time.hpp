// Calendar arithmetic on broken-down date-times without a time zone, as a
// naive date-time subtraction does it (proleptic Gregorian calendar, no leap
// seconds).
#pragma once

#include <cstdint>

namespace morvane::core {

struct NaiveDateTime {
    std::int32_t year;
    std::int32_t month;   // 1..12
    std::int32_t day;     // 1..31
    std::int32_t hour;    // 0..23
    std::int32_t minute;  // 0..59
    std::int32_t second;  // 0..59
    std::int32_t microsecond;
};

inline constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
inline constexpr std::int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to the given date (negative before it).
constexpr std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// Microseconds from 1970-01-01 00:00:00 to `moment`.
constexpr std::int64_t microseconds_since_epoch(const NaiveDateTime& moment) {
    const std::int64_t seconds =
        days_from_civil(moment.year, moment.month, moment.day) * kSecondsPerDay +
        moment.hour * 3600 + moment.minute * 60 + moment.second;
    return seconds * kMicrosecondsPerSecond + moment.microsecond;
}

// `later - earlier` in microseconds; negative when `later` comes first.
constexpr std::int64_t microseconds_between(const NaiveDateTime& earlier,
                                            const NaiveDateTime& later) {
    return microseconds_since_epoch(later) - microseconds_since_epoch(earlier);
}

}  // namespace morvane::core
