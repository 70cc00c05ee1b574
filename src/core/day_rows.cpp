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
        if (value != kNotATime && value <= limit) rows.push_back(static_cast<std::int64_t>(i));
    }
    return rows;
}

std::size_t count_not_after(StridedView<const std::int64_t> ascending, std::int64_t limit) {
    std::size_t low = 0;
    std::size_t high = ascending.size();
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

ActiveDays active_days(StridedView<const std::int64_t> series,
                       StridedView<const std::uint8_t> suspended,
                       StridedView<const std::int64_t> calendar, std::int64_t limit) {
    // Series days up to the limit, with their flags, then the calendar's
    // days after the series, all of them counted.
    std::vector<std::pair<std::int64_t, bool>> counted;
    counted.reserve(series.size());
    std::int64_t last = kNotATime;
    for (std::size_t i = 0; i < series.size(); ++i) {
        const std::int64_t day = series[i];
        if (day == kNotATime) continue;
        last = std::max(last, day);
        if (day <= limit) counted.emplace_back(day, suspended[i] != 0);
    }
    if (last != kNotATime) {
        const std::size_t first = count_not_after(calendar, last);
        for (std::size_t i = first; i < calendar.size() && calendar[i] <= limit; ++i) {
            counted.emplace_back(calendar[i], false);
        }
    }
    ActiveDays active;
    for (std::size_t i = 0; i < counted.size(); ++i) {
        if (counted[i].second) continue;
        active.days.push_back(counted[i].first);
        active.days_to_limit.push_back(static_cast<std::int64_t>(counted.size() - i));
    }
    return active;
}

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
        if (data_days[i] != kNotATime) known.emplace_back(data_days[i], data_flags[i] != 0);
    }
    // Stable, so that of equal days the last one sits last.
    std::stable_sort(known.begin(), known.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint8_t> flags;
    flags.reserve(wanted_days.size());
    for (const std::int64_t day : wanted_days) {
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
        auto it = std::lower_bound(by_day.begin(), by_day.end(), day,
                                   [&](std::int64_t row, std::int64_t value) {
                                       return day_of(row) < value;
                                   });
        for (; it != by_day.end() && day_of(*it) == day; ++it)
            rows.push_back(*it);
    }
    return rows;
}

void copy_rows(ByteColumn src, MutableByteColumn dst, std::size_t itemsize,
               std::span<const std::int64_t> rows) {
    std::byte* out = dst.data;
    for (const std::int64_t row : rows) {
        std::memcpy(out, src.data + row * src.stride, itemsize);
        out += dst.stride;
    }
}

}  // namespace morvane::core
