/*
 * Builds ascending millisecond stamps from date and time columns. It then merges several stamp
 * sequences into one order, using a min-heap that holds the next unread tick of each input.
 */
#include "core/tick_merge.hpp"

#include <algorithm>
#include <queue>
#include <tuple>

namespace morvane::core {

std::vector<std::uint64_t> tick_stamps(StridedView<const std::uint32_t> dates,
                                       StridedView<const std::uint32_t> times) {
    // Rows beyond the end of the shorter column are ignored.
    const std::size_t n = std::min(dates.size(), times.size());
    std::vector<std::uint64_t> stamps(n);
    for (std::size_t i = 0; i < n; ++i)
        stamps[i] = tick_stamp(dates[i], times[i]);
    return stamps;
}

std::size_t count_stamps_not_after(std::span<const std::uint64_t> ascending, std::uint64_t limit) {
    // upper_bound finds the first stamp later than limit, so in 1 2 2 3 a limit of 2 counts 3
    // stamps.
    return static_cast<std::size_t>(std::upper_bound(ascending.begin(), ascending.end(), limit) -
                                    ascending.begin());
}

std::vector<TickRef> merge_ticks(std::span<const std::span<const std::uint64_t>> inputs,
                                 std::uint64_t after) {
    // (stamp, source, row) of the next tick of each input; the smallest first.
    using Head = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;
    // std::greater makes the queue yield the smallest tuple first. Equal stamps then compare by
    // source and then by row, which gives the tie order that the header states.
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
    std::size_t total = 0;
    for (std::uint32_t source = 0; source < inputs.size(); ++source) {
        const auto stamps = inputs[source];
        const auto first = static_cast<std::uint32_t>(count_stamps_not_after(stamps, after));
        total += stamps.size() - first;
        if (first < stamps.size()) heads.emplace(stamps[first], source, first);
    }
    std::vector<TickRef> merged;
    merged.reserve(total);
    while (!heads.empty()) {
        const auto [stamp, source, row] = heads.top();
        heads.pop();
        merged.push_back({source, row});
        const auto next = row + 1;
        // Each input has at most one entry queued at a time, so the heap never holds more entries
        // than there are inputs.
        if (next < inputs[source].size()) heads.emplace(inputs[source][next], source, next);
    }
    return merged;
}

}  // namespace morvane::core
