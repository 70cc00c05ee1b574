// Tick times: the date-time of a tick from its date_number and time_number
// (or its 17-digit ms_datetime_number), the per-instrument tick trading hours
// and the closing window in which exchange stock ticks are not passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace morvane::core {

// The fields of a calendar date-time as the divisions produce them; they are
// not checked here (see `is_valid`).
struct DateTimeFields {
    std::int64_t year = 0, month = 0, day = 0;
    std::int64_t hour = 0, minute = 0, second = 0, microsecond = 0;
};

// date_number YYYYMMDD and time_number HHMMSSmmm. Floor division throughout,
// as the host's integer arithmetic does for negative numbers too.
DateTimeFields fields_of_date_and_time(std::int64_t date, std::int64_t time);

// ms_datetime_number YYYYMMDDHHMMSSmmm.
DateTimeFields fields_of_ms_datetime(std::int64_t value);

// Whether the fields make a date-time of years 1 to 9999.
bool is_valid(const DateTimeFields& fields);

struct TimeOfDay {
    int hour = 0, minute = 0, second = 0, microsecond = 0;

    friend constexpr auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

inline constexpr TimeOfDay kLastInstantOfDay{23, 59, 59, 999999};

// One "HH:MM-HH:MM" range of a trading-hours text as the ranges it stands
// for: itself, or, when it crosses midnight (start later than end), its
// evening part up to the last instant of the day followed by its part from
// 00:00. Hours and minutes must already be in range.
struct TimeRangeBounds {
    TimeOfDay start, end;
};
std::vector<TimeRangeBounds> tick_ranges(TimeOfDay start, TimeOfDay end);

// Stock ticks of the two exchanges stamped 14:57:00 to 15:00:00, both
// inclusive, are not passed on.
bool is_exchange_stock(std::string_view order_book_id);
bool in_closing_window(TimeOfDay t);

// Continuous trading of exchange stocks, for order submissions: 09:30 to
// before 11:30 and 13:00 to before 15:00; Shenzhen ones not from 14:47 on.
enum class StockExchange { none, shanghai, shenzhen };
StockExchange stock_exchange_of(std::string_view order_book_id);
bool submission_refused(StockExchange exchange, TimeOfDay t);

}  // namespace morvane::core
