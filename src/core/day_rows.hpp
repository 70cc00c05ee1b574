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

// The trading days of a common stock up to a moment, by its suspension
// series: the series' days not flagged suspended, then the calendar's days
// after the series' last date (the series was fetched on some earlier day
// and says nothing of the days since: they count as not suspended). Every
// day taken is not later than the limit. Days are found from the newest
// back, only as far as they are asked for: a series covers decades, a
// request usually a few days.
class ActiveDays {
  public:
    // `series` (dates, ns) and `suspended` (flags) of the series, in its
    // order; `calendar` the ascending trading dates (read only when the series
    // ends before `limit`). The views must outlive this object.
    ActiveDays(StridedView<const std::int64_t> series, StridedView<const std::uint8_t> suspended,
               StridedView<const std::int64_t> calendar, std::int64_t limit);
    ActiveDays(const ActiveDays&) = delete;
    ActiveDays& operator=(const ActiveDays&) = delete;

    std::size_t size() const { return size_; }
    // The i-th day (midnight, ns), oldest first.
    std::int64_t day(std::size_t i);
    // How many days of the series, extended as above, lie from the i-th day
    // up to the limit, both ends included.
    std::int64_t days_to_limit(std::size_t i);

  private:
    void reach(std::size_t newest_count);

    StridedView<const std::int64_t> series_;
    StridedView<const std::uint8_t> suspended_;
    std::vector<std::int64_t> sorted_dates_;  // the series sorted, when it was not
    std::vector<std::uint8_t> sorted_flags_;
    std::vector<std::int64_t> extension_;  // calendar days after the series, ascending
    std::size_t counted_ = 0;              // series entries (sorted) not after the limit
    std::size_t first_ = 0;                // series entries before this are NaT
    std::size_t size_ = 0;
    std::size_t scanned_ = 0;                  // series entries from this one on are scanned
    std::vector<std::int64_t> newest_;         // days found, newest first
    std::vector<std::int64_t> newest_counts_;  // their days_to_limit
};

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

// dst[k] = src[k] for k < count, elements of `itemsize` bytes.
void copy_elements(ByteColumn src, MutableByteColumn dst, std::size_t itemsize, std::size_t count);

// dst[k] = src[rows[k]] for elements of `itemsize` bytes.
void copy_rows(ByteColumn src, MutableByteColumn dst, std::size_t itemsize,
               std::span<const std::int64_t> rows);

}  // namespace morvane::core
