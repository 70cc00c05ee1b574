/*
 * Keeps track of rows and days over strided int64 moment columns. ActiveDays sorts its series only
 * when it is out of order, uses count_not_after to find the NaT prefix and the part up to the
 * limit, and counts the active days at once. reach then builds the newest-first lists lazily, as
 * day and days_to_limit ask for them. The grouping and lookup functions share one pattern: drop
 * NaT rows, stable-sort row indices by day, then scan or binary search. copy_elements and
 * copy_rows move raw bytes stride by stride.
 */
#include "core/day_rows.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/epoch_time.hpp"

namespace morvane::core {

std::vector<std::int64_t> rows_not_after(StridedView<const std::int64_t> moments,
                                         std::int64_t limit) {
    std::vector<std::int64_t> rows;
    rows.reserve(moments.size());
    for (std::size_t i = 0; i < moments.size(); ++i) {
        const std::int64_t value = moments[i];
        // NaT is the smallest int64, so it would pass value <= limit. The explicit test is what
        // keeps it out.
        if (value != kNotATime && value <= limit) rows.push_back(static_cast<std::int64_t>(i));
    }
    return rows;
}

std::size_t count_not_after(StridedView<const std::int64_t> ascending, std::int64_t limit) {
    std::size_t low = 0;
    std::size_t high = ascending.size();
    // This finds the right-hand insertion point. For [10,20,20,30] with limit 20, low ends at 3.
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (ascending[middle] <= limit) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

ActiveDays::ActiveDays(StridedView<const std::int64_t> series,
                       StridedView<const std::uint8_t> suspended,
                       StridedView<const std::int64_t> calendar, std::int64_t limit)
    : series_(series), suspended_(suspended) {
    // The check stops at the first descent. A series already in order is used in place, and the
    // owned vectors stay empty.
    bool ascending = true;
    for (std::size_t i = 1; i < series.size() && ascending; ++i)
        ascending = series[i - 1] <= series[i];
    if (!ascending) {
        std::vector<std::size_t> order(series.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Indices are sorted rather than dates so that each flag stays with its date. Equal dates
        // keep their series order. The views are then pointed at owned vectors, which is why
        // copying is deleted.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return series[a] < series[b]; });
        for (const std::size_t i : order) {
            sorted_dates_.push_back(series[i]);
            sorted_flags_.push_back(suspended[i]);
        }
        series_ = StridedView<const std::int64_t>(sorted_dates_.data(), sorted_dates_.size());
        suspended_ = StridedView<const std::uint8_t>(sorted_flags_.data(), sorted_flags_.size());
    }
    // After sorting, every NaT entry leads, because NaT is the minimum. Counting the entries not
    // after kNotATime therefore counts exactly those.
    first_ = count_not_after(series_, kNotATime);  // NaT sorts first and never counts
    counted_ = std::max(count_not_after(series_, limit), first_);
    // The extension starts at the first calendar day after the series' last date and stops at the
    // limit. For a last date of day 100, calendar [99..103] and a limit of 102, it holds [101,
    // 102]. A series that is all NaT gets no extension.
    if (first_ < series_.size()) {
        const std::int64_t last = series_[series_.size() - 1];
        for (std::size_t i = count_not_after(calendar, last);
             i < calendar.size() && calendar[i] <= limit; ++i) {
            extension_.push_back(calendar[i]);
        }
    }
    // size_ counts every extension day plus the unsuspended entries in [first_, counted_). No day
    // lists are built here.
    std::size_t active = extension_.size();
    for (std::size_t i = first_; i < counted_; ++i)
        active += suspended_[i] == 0 ? 1 : 0;
    size_ = active;
    scanned_ = counted_;
}

void ActiveDays::reach(std::size_t newest_count) {
    // This is the number of series positions up to the limit plus the extension days, and it is
    // the base of each days_to_limit. Suspended entries are part of it. With counted_ 5 and two
    // extension days, entry 3 gets 7 - 3 = 4.
    const auto counted = static_cast<std::int64_t>(counted_ + extension_.size());
    // Extension days are the newest, so they go first. The last one gets 1, the one before it 2.
    while (newest_.size() < newest_count && newest_.size() < extension_.size()) {
        const std::size_t e = extension_.size() - 1 - newest_.size();
        newest_.push_back(extension_[e]);
        newest_counts_.push_back(static_cast<std::int64_t>(extension_.size() - e));
    }
    // scanned_ persists between calls, so across every call each series entry is scanned at most
    // once. Suspended entries are passed over here but still count in the numbers above.
    while (newest_.size() < newest_count && scanned_ > first_) {
        const std::size_t i = --scanned_;
        if (suspended_[i] != 0) continue;
        newest_.push_back(series_[i]);
        newest_counts_.push_back(counted - static_cast<std::int64_t>(i));
    }
}

std::int64_t ActiveDays::day(std::size_t i) {
    // i counts from the oldest, and this turns it into an index from the newest. i must be below
    // size(), or the subtraction wraps.
    const std::size_t from_newest = size_ - 1 - i;
    reach(from_newest + 1);
    return newest_[from_newest];
}

std::int64_t ActiveDays::days_to_limit(std::size_t i) {
    const std::size_t from_newest = size_ - 1 - i;
    reach(from_newest + 1);
    return newest_counts_[from_newest];
}

// NaT rows are dropped. The stable sort keeps the original row order within a day, and each run of
// equal days forms one group.
std::vector<DayGroup> group_rows_by_day(std::span<const std::int64_t> row_days) {
    std::vector<std::int64_t> order;
    order.reserve(row_days.size());
    for (std::size_t i = 0; i < row_days.size(); ++i) {
        if (row_days[i] != kNotATime) order.push_back(static_cast<std::int64_t>(i));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return row_days[static_cast<std::size_t>(a)] < row_days[static_cast<std::size_t>(b)];
    });
    std::vector<DayGroup> groups;
    for (const std::int64_t row : order) {
        const std::int64_t day = row_days[static_cast<std::size_t>(row)];
        if (groups.empty() || groups.back().day != day) groups.push_back({day, {}});
        groups.back().rows.push_back(row);
    }
    return groups;
}

std::vector<std::uint8_t> flags_by_day(std::span<const std::int64_t> wanted_days,
                                       std::span<const std::int64_t> data_days,
                                       StridedView<const std::uint8_t> data_flags) {
    std::vector<std::pair<std::int64_t, std::uint8_t>> known;
    known.reserve(data_days.size());
    for (std::size_t i = 0; i < data_days.size(); ++i) {
        // Any nonzero flag is stored as 1.
        if (data_days[i] != kNotATime) known.emplace_back(data_days[i], data_flags[i] != 0);
    }
    // Stable, so that of equal days the last one sits last.
    std::stable_sort(known.begin(), known.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint8_t> flags;
    flags.reserve(wanted_days.size());
    for (const std::int64_t day : wanted_days) {
        // upper_bound and then the entry before it give the last entry of that day, which the
        // stable sort made the last in data order. For days [5,5] with flags [1,0], day 5 gets 0.
        const auto after = std::upper_bound(
            known.begin(), known.end(), day,
            [](std::int64_t value, const auto& entry) { return value < entry.first; });
        const bool found = after != known.begin() && std::prev(after)->first == day;
        flags.push_back(found ? std::prev(after)->second : 0);
    }
    return flags;
}

std::vector<std::int64_t> rows_of_days(std::span<const std::int64_t> row_days,
                                       std::span<const std::int64_t> days) {
    std::vector<std::int64_t> by_day;
    by_day.reserve(row_days.size());
    for (std::size_t i = 0; i < row_days.size(); ++i) {
        if (row_days[i] != kNotATime) by_day.push_back(static_cast<std::int64_t>(i));
    }
    const auto day_of = [&](std::int64_t row) { return row_days[static_cast<std::size_t>(row)]; };
    std::stable_sort(by_day.begin(), by_day.end(),
                     [&](std::int64_t a, std::int64_t b) { return day_of(a) < day_of(b); });
    std::vector<std::int64_t> rows;
    rows.reserve(days.size());
    for (const std::int64_t day : days) {
        // All rows of the day are pushed in their original order. A day given twice in days pushes
        // its rows twice, and a day with no rows pushes nothing.
        auto it = std::lower_bound(
            by_day.begin(), by_day.end(), day,
            [&](std::int64_t row, std::int64_t value) { return day_of(row) < value; });
        for (; it != by_day.end() && day_of(*it) == day; ++it)
            rows.push_back(*it);
    }
    return rows;
}

void copy_elements(ByteColumn src, MutableByteColumn dst, std::size_t itemsize, std::size_t count) {
    const auto size = static_cast<std::ptrdiff_t>(itemsize);
    // When both columns are contiguous, one memcpy suffices. A zero count writes nothing.
    if (src.stride == size && dst.stride == size) {
        if (count != 0) std::memcpy(dst.data, src.data, count * itemsize);
        return;
    }
    for (std::size_t k = 0; k < count; ++k) {
        // The offset is signed so that a negative stride steps backwards.
        const auto offset = static_cast<std::ptrdiff_t>(k);
        std::memcpy(dst.data + offset * dst.stride, src.data + offset * src.stride, itemsize);
    }
}

void copy_rows(ByteColumn src, MutableByteColumn dst, std::size_t itemsize,
               std::span<const std::int64_t> rows) {
    // Output rows are packed at dst.stride, one per entry of rows. Each entry of rows indexes src
    // and must lie inside it.
    std::byte* out = dst.data;
    for (const std::int64_t row : rows) {
        std::memcpy(out, src.data + row * src.stride, itemsize);
        out += dst.stride;
    }
}

}  // namespace morvane::core
