// Ticks of several instruments in one time order.
//
// A tick is stamped by its date number (YYYYMMDD) and time number
// (HHMMSSmmm); together they make one ascending key, the ms_datetime number
// YYYYMMDDHHMMSSmmm. A day's ticks of each instrument are merged into one
// sequence by that key, so that a backtest replays them as they happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/strided.hpp"

namespace morvane::core {

// The ms_datetime number of a date number and a time number.
constexpr std::uint64_t tick_stamp(std::uint64_t date, std::uint64_t time) {
    return date * 1000000000ULL + time;
}

// The stamps of a run of ticks, in their order.
std::vector<std::uint64_t> tick_stamps(StridedView<const std::uint32_t> dates,
                                       StridedView<const std::uint32_t> times);

// Number of leading stamps of an ascending sequence not later than `limit`.
std::size_t count_stamps_not_after(std::span<const std::uint64_t> ascending, std::uint64_t limit);

// One tick of a merged sequence: which input it comes from and its row there.
struct TickRef {
    std::uint32_t source;
    std::uint32_t row;

    friend bool operator==(const TickRef&, const TickRef&) = default;
};

// The ticks of several ascending stamp sequences later than `after`, in
// stamp order; ticks of equal stamps in the order of their inputs, and of
// one input in their row order.
std::vector<TickRef> merge_ticks(std::span<const std::span<const std::uint64_t>> inputs,
                                 std::uint64_t after = 0);

}  // namespace morvane::core
