// Decimal date and time numbers used throughout the market data:
//   date_number        YYYYMMDD
//   time_number        HHMMSSmmm
//   datetime_number    YYYYMMDDHHMMSS
//   ms_datetime_number YYYYMMDDHHMMSSmmm
#pragma once

#include <cstdint>

namespace morvane::core {

inline constexpr std::uint64_t kDatetimeDateScale = 1000000;  // datetime -> date
inline constexpr std::int64_t kMinutesPerDay = 1440;

constexpr std::uint32_t date_of_datetime(std::uint64_t datetime) {
    return static_cast<std::uint32_t>(datetime / kDatetimeDateScale);
}

constexpr std::uint64_t hhmmss_of_datetime(std::uint64_t datetime) {
    return datetime % kDatetimeDateScale;
}

// Minute of the day of a datetime_number; the date and the seconds play no part.
constexpr std::int64_t minute_of_day(std::uint64_t datetime) {
    const std::uint64_t hhmmss = hhmmss_of_datetime(datetime);
    const std::uint64_t hour = hhmmss / 10000;
    const std::uint64_t minute = (hhmmss % 10000) / 100;
    return static_cast<std::int64_t>(hour * 60 + minute);
}

constexpr std::uint64_t datetime_of_ms_datetime(std::uint64_t ms_datetime) {
    return ms_datetime / 1000;
}

constexpr std::uint64_t make_datetime(std::uint32_t date, std::uint32_t hhmmss) {
    return static_cast<std::uint64_t>(date) * kDatetimeDateScale + hhmmss;
}

}  // namespace morvane::core
