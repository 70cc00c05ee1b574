/*
 * Turns bar date-times into minutes counted from the first bar, and collapses runs of equal
 * neighbouring values.
 */
#include "core/session_minutes.hpp"

#include <cassert>

#include "core/datetime_number.hpp"

namespace morvane::core {

void to_minutes(StridedView<const std::uint64_t> datetimes, std::span<std::int64_t> out) {
    assert(out.size() >= datetimes.size());
    const std::size_t n = datetimes.size();
    if (n == 0) return;
    const std::int64_t start = minute_of_day(datetimes[0]);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t offset = minute_of_day(datetimes[i]) - start;
        // A night start at 21:00 is minute 1260. A bar at 09:00 then gives 540 - 1260 = -720,
        // which plus 1440 is 720.
        out[i] = offset < 0 ? offset + kMinutesPerDay : offset;
    }
}

std::vector<std::int64_t> unique_runs(StridedView<const std::int64_t> values) {
    std::vector<std::int64_t> kept;
    const std::size_t n = values.size();
    if (n == 0) return kept;
    std::int64_t current = values[0];
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t next = values[i];
        // A value is kept when the next one differs, and the last value is added at the end, so 1
        // 1 2 1 gives 1 2 1.
        if (next != current) kept.push_back(current);
        current = next;
    }
    kept.push_back(current);
    return kept;
}

}  // namespace morvane::core
