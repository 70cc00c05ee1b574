/*
 * Splits decimal date, time and 17-digit date-time numbers into calendar fields by repeated floor
 * division, without checking them; is_valid then tests the fields against the Gregorian calendar.
 * The rest handles tick trading hours: a range crossing midnight becomes two same-day ranges, and
 * order book ids with the two exchange suffixes get the closing-window and continuous-session
 * rules.
 */
#include "core/tick_time.hpp"

namespace morvane::core {

namespace {

// Quotient and remainder rounded towards minus infinity.
struct FloorDiv {
    std::int64_t quotient, remainder;
};

constexpr FloorDiv floor_div(std::int64_t value, std::int64_t divisor) {
    std::int64_t q = value / divisor;
    std::int64_t r = value % divisor;
    // C++ division truncates towards zero, so when the remainder's sign differs from the divisor's
    // the quotient steps down: floor_div(-7, 10) goes from -0, -7 to -1, 3.
    if (r != 0 && ((r < 0) != (divisor < 0))) {
        --q;
        r += divisor;
    }
    return {q, r};
}

constexpr bool is_leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
    constexpr std::int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

}  // namespace

DateTimeFields fields_of_date_and_time(std::int64_t date, std::int64_t time) {
    DateTimeFields f;
    const auto year = floor_div(date, 10000);
    const auto month = floor_div(year.remainder, 100);
    f.year = year.quotient;
    f.month = month.quotient;
    f.day = month.remainder;
    // For time_number 93015250: hour 9, remainder 3015250; minute 30, remainder 15250; second 15,
    // remainder 250 milliseconds, stored as 250000 microseconds.
    const auto hour = floor_div(time, 10000000);
    const auto minute = floor_div(hour.remainder, 100000);
    const auto second = floor_div(minute.remainder, 1000);
    f.hour = hour.quotient;
    f.minute = minute.quotient;
    f.second = second.quotient;
    f.microsecond = second.remainder * 1000;
    return f;
}

DateTimeFields fields_of_ms_datetime(std::int64_t value) {
    DateTimeFields f;
    // Each divisor strips the leading field: year by 10^13, month by 10^11, day by 10^9, then the
    // same hour, minute and second steps as fields_of_date_and_time.
    const auto year = floor_div(value, 10000000000000LL);
    const auto month = floor_div(year.remainder, 100000000000LL);
    const auto day = floor_div(month.remainder, 1000000000LL);
    const auto hour = floor_div(day.remainder, 10000000LL);
    const auto minute = floor_div(hour.remainder, 100000LL);
    const auto second = floor_div(minute.remainder, 1000LL);
    f.year = year.quotient;
    f.month = month.quotient;
    f.day = day.quotient;
    f.hour = hour.quotient;
    f.minute = minute.quotient;
    f.second = second.quotient;
    f.microsecond = second.remainder * 1000;
    return f;
}

bool is_valid(const DateTimeFields& f) {
    if (f.year < 1 || f.year > 9999 || f.month < 1 || f.month > 12) return false;
    // The month is already checked to be 1..12 here, so days_in_month's table index stays in
    // range.
    if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return false;
    return f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 &&
           f.second <= 59 && f.microsecond >= 0 && f.microsecond <= 999999;
}

std::vector<TimeRangeBounds> tick_ranges(TimeOfDay start, TimeOfDay end) {
    // 21:00-02:30 becomes 21:00 to kLastInstantOfDay, then 00:00 to 02:30; equal start and end
    // stay one range.
    if (start > end) return {{start, kLastInstantOfDay}, {TimeOfDay{}, end}};
    return {{start, end}};
}

bool is_exchange_stock(std::string_view order_book_id) {
    return order_book_id.ends_with(".XSHE") || order_book_id.ends_with(".XSHG");
}

bool in_closing_window(TimeOfDay t) {
    // The upper bound is exactly 15:00:00.000000, so any later microsecond falls outside.
    return TimeOfDay{14, 57} <= t && t <= TimeOfDay{15, 0};
}

StockExchange stock_exchange_of(std::string_view order_book_id) {
    if (order_book_id.ends_with(".XSHE")) return StockExchange::shenzhen;
    if (order_book_id.ends_with(".XSHG")) return StockExchange::shanghai;
    return StockExchange::none;
}

bool submission_refused(StockExchange exchange, TimeOfDay t) {
    if (exchange == StockExchange::none) return false;
    const bool morning = TimeOfDay{9, 30} <= t && t < TimeOfDay{11, 30};
    const bool afternoon = TimeOfDay{13, 0} <= t && t < TimeOfDay{15, 0};
    // Outside both sessions every exchange stock is refused; inside them only Shenzhen ones are,
    // from 14:47 on.
    if (!(morning || afternoon)) return true;
    return exchange == StockExchange::shenzhen && TimeOfDay{14, 47} <= t && t <= TimeOfDay{15, 0};
}

}  // namespace morvane::core
