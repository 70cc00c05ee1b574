/*
 * Converts between epoch day counts, proleptic Gregorian dates and the decimal date numbers.
 * days_from_civil and civil_from_days map between a date and its day count, each by way of
 * 400-year eras. epoch_day_of_number checks the digits with is_valid_civil before it converts.
 * datetime_number_of_ns splits nanoseconds with floor_div, so moments before 1970 fall on the
 * right day and second. datetime_numbers applies that to selected rows.
 */
#include "core/epoch_time.hpp"

namespace morvane::core {

// The civil-calendar algorithms count eras of 400 years (146097 days) from
// 0000-03-01, so that the leap day falls at the end of a counted year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as months 11 and 12 of the year before. For example, 2024-01-02
    // is counted in 2023.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(year, 400);
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // This is the day of the year counted from March 1. January gives (153*10 + 2)/5 = 306, so
    // January 1 is day 306.
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01 this is 4*146097 + 135080 = 719468, so subtracting 719468 makes that date day
    // 0.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // mp is the month counted from March (0..11), taken back from the day of the year by the same
    // 153/5 rule.
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400;
    return {month <= 2 ? year + 1 : year, month, day};
}

bool is_valid_civil(std::int64_t year, unsigned month, unsigned day) {
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned last = month == 2 && leap ? 29 : kDays[month - 1];
    return day <= last;
}

std::uint32_t date_number_of_day(std::int64_t epoch_day) {
    const CivilDate date = civil_from_days(epoch_day);
    return static_cast<std::uint32_t>(date.year * 10000 + date.month * 100 + date.day);
}

std::uint64_t datetime_number_of_ns(std::int64_t ns) {
    // floor_div makes -1 ns fall on day -1 at 23:59:59, not on day 0.
    const std::int64_t seconds = floor_div(ns, kNanosPerSecond);
    const std::int64_t day = floor_div(seconds, kSecondsPerDay);
    const std::int64_t second_of_day = seconds - day * kSecondsPerDay;
    const std::uint64_t hhmmss = static_cast<std::uint64_t>(
        second_of_day / 3600 * 10000 + second_of_day / 60 % 60 * 100 + second_of_day % 60);
    return static_cast<std::uint64_t>(date_number_of_day(day)) * 1000000 + hhmmss;
}

std::optional<std::int64_t> epoch_day_of_number(std::uint64_t number) {
    unsigned digits = 0;
    for (std::uint64_t rest = number; rest != 0; rest /= 10)
        ++digits;
    // A number of 17 digits loses its milliseconds. A number of 14 digits has its clock checked
    // and then dropped. Only 8 digits reach the date check, so 0, which has no digits, gives
    // nothing.
    if (digits == 17) {
        number /= 1000;
        digits = 14;
    }
    if (digits == 14) {
        const std::uint64_t clock = number % 1000000;
        if (clock / 10000 > 23 || clock / 100 % 100 > 59 || clock % 100 > 59) return std::nullopt;
        number /= 1000000;
        digits = 8;
    }
    if (digits != 8) return std::nullopt;
    const auto year = static_cast<std::int64_t>(number / 10000);
    const auto month = static_cast<unsigned>(number / 100 % 100);
    const auto day = static_cast<unsigned>(number % 100);
    if (!is_valid_civil(year, month, day)) return std::nullopt;
    return days_from_civil(year, month, day);
}

bool datetime_numbers(StridedView<const std::int64_t> ns, const std::int64_t* rows,
                      std::size_t count, StridedView<std::uint64_t> out) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t value = ns[static_cast<std::size_t>(rows[k])];
        // The loop stops at the first NaT, and the values already written stay in out.
        if (value == kNotATime) return false;
        out.store(k, datetime_number_of_ns(value));
    }
    return true;
}

}  // namespace morvane::core
