// Row and day bookkeeping for tables of daily and intraday data: which rows
// lie on or before a moment, which days of a suspension series are trading
// days, rows grouped by day, flags looked up by day, and rows copied from one
// strided column into another.
//
// Days are counted from 1970-01-01 (see epoch_time.hpp); moments are
// nanoseconds since then. NaT entries never match and never count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/strided.hpp"

namespace morvane::core {

// Positions, in order, of the entries that are not NaT and not later than
// `limit`.
std::vector<std::int64_t> rows_not_after(StridedView<const std::int64_t> moments,
                                         std::int64_t limit);

// Number of leading entries of an ascending sequence not later than `limit`
// (the insertion point on the right of equal entries).
std::size_t count_not_after(StridedView<const std::int64_t> ascending, std::int64_t limit);

// The trading days of a common stock's suspension series up to a moment.
struct ActiveDays {
    // Midnights (ns) of the days not flagged suspended, in series order,
    // followed by the calendar's days after the series' last date.
    std::vector<std::int64_t> days;
    // For each entry of `days`: how many days of the series, extended the
    // same way, lie from that day up to the moment (both ends included).
    std::vector<std::int64_t> days_to_limit;
};

// `series` and `suspended` are the dates (midnights) and flags of the
// series; `calendar` the ascending trading dates. Every date taken is not
// later than `limit`. Calendar dates after the last date of the series are
// taken as not suspended: the series was fetched on some earlier day and
// says nothing of the days since.
ActiveDays active_days(StridedView<const std::int64_t> series,
                       StridedView<const std::uint8_t> suspended,
                       StridedView<const std::int64_t> calendar, std::int64_t limit);

// Rows grouped by their day, groups in ascending order of day, rows of one
// group in their original order. Rows whose day is NaT belong to no group.
struct DayGroup {
    std::int64_t day;
    std::vector<std::int64_t> rows;
};
std::vector<DayGroup> group_rows_by_day(std::span<const std::int64_t> row_days);

// For each wanted day, the flag the data holds for that day (the last one
// when it holds several), or false when it holds none.
std::vector<std::uint8_t> flags_by_day(std::span<const std::int64_t> wanted_days,
                                       std::span<const std::int64_t> data_days,
                                       StridedView<const std::uint8_t> data_flags);

// The positions of `rows` whose day is one of `days`, in the order of
// `days` (all positions of a day that occurs several times in `row_days`).
std::vector<std::int64_t> rows_of_days(std::span<const std::int64_t> row_days,
                                       std::span<const std::int64_t> days);

// dst[k] = src[rows[k]] for elements of `itemsize` bytes.
void copy_rows(ByteColumn src, MutableByteColumn dst, std::size_t itemsize,
               std::span<const std::int64_t> rows);

}  // namespace morvane::core
