// The current trading day's rows among the records of a real-time list, and
// the bookkeeping of a merged history over them: which records belong to the
// day, the calendar dates the kept rows span, the rows left once some dates
// are dropped, and the date numbers of trading dates.
//
// Records are addressed by position; their date-times are datetime_numbers
// (YYYYMMDDHHMMSS) and their dates date_numbers (YYYYMMDD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/strided.hpp"

namespace morvane::core {

// Positions of the bars stamped at or after `day_start` (the datetime_number
// of midnight of the day): the bars of that calendar day and later.
std::vector<std::size_t> rows_from(std::span<const std::int64_t> datetimes, std::int64_t day_start);

// Positions of the records whose trading date equals `trading_date`: the
// records of one futures trading day, whatever their calendar day.
std::vector<std::size_t> rows_of_trading_date(std::span<const std::int64_t> trading_dates,
                                              std::int64_t trading_date);

// The calendar date (datetime_number / 1000000, rounded down) of each row.
std::vector<std::int64_t> dates_of(std::span<const std::int64_t> datetimes,
                                   std::span<const std::size_t> rows);

// The distinct values, in the order they first occur.
std::vector<std::int64_t> distinct_in_order(std::span<const std::int64_t> values);

// The rows (with their dates) whose date is not one of `dropped`, in order.
void drop_dates(std::vector<std::size_t>& rows, std::vector<std::int64_t>& row_dates,
                std::span<const std::int64_t> dropped);

// A date_number read from a float column (a date_number held as a float),
// or nothing for NaN, a fraction or a value that names no day.
bool day_of_date_number(double value, std::int64_t& epoch_day);

}  // namespace morvane::core
