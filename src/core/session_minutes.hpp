// Session minutes: clock minutes counted from the first bar of a trading run,
// and collapsing runs of equal neighbours.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/strided.hpp"

namespace morvane::core {

// Writes, for each datetime_number, its minute of day minus that of the first
// element, plus 1440 once when the difference is negative: a night session
// followed by the day session counts on from the night's start. The date and
// the seconds play no part. `out` must have room for every element.
void to_minutes(StridedView<const std::uint64_t> datetimes, std::span<std::int64_t> out);

// Every run of equal neighbouring values once, in input order (only
// neighbours are compared). Empty for an empty input.
std::vector<std::int64_t> unique_runs(StridedView<const std::int64_t> values);

}  // namespace morvane::core
