/*
 * Tests tick stamps and merging. A stamp joins a date number and a millisecond time number.
 * count_stamps_not_after counts entries at or below a value in a sorted list. merge_ticks merges
 * several sorted stamp lists into TickRefs ordered by stamp, each shown as {input index, row
 * index}.
 */
#include "core/tick_merge.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::core {
namespace {

using Stamps = std::vector<std::uint64_t>;
using Refs = std::vector<TickRef>;

TEST(TickMerge, StampsJoinDateAndTime) {
    const std::vector<std::uint32_t> dates = {20240110, 20240110, 20240111};
    const std::vector<std::uint32_t> times = {93000000, 235959999, 0};
    // Each stamp is date * 10^9 + time, so 20240110 and 93000000 give 20240110093000000.
    EXPECT_EQ(tick_stamps({dates.data(), dates.size()}, {times.data(), times.size()}),
              (Stamps{20240110093000000ULL, 20240110235959999ULL, 20240111000000000ULL}));
}

TEST(TickMerge, CountNotAfterIncludesEqualStamps) {
    const Stamps stamps = {1, 3, 3, 7};
    EXPECT_EQ(count_stamps_not_after(stamps, 0), 0u);
    // Both entries equal to 3 are counted, giving 3 rather than 1.
    EXPECT_EQ(count_stamps_not_after(stamps, 3), 3u);
    EXPECT_EQ(count_stamps_not_after(stamps, 9), 4u);
    EXPECT_EQ(count_stamps_not_after({}, 9), 0u);
}

TEST(TickMerge, MergesByStampWithTiesInInputOrder) {
    const Stamps a = {1, 4, 4, 9};
    const Stamps b = {};
    const Stamps c = {2, 4, 10};
    const std::vector<std::span<const std::uint64_t>> inputs = {a, b, c};
    // The two 4s of input 0 come before the 4 of input 2 because ties follow input order. The
    // empty input 1 contributes nothing.
    EXPECT_EQ(merge_ticks(inputs), (Refs{{0, 0}, {2, 0}, {0, 1}, {0, 2}, {2, 1}, {0, 3}, {2, 2}}));
}

TEST(TickMerge, LeavesOutTicksUpToAfter) {
    const Stamps a = {1, 4, 4, 9};
    const Stamps c = {2, 4, 10};
    const std::vector<std::span<const std::uint64_t>> inputs = {a, c};
    // Stamps at or below 4 are left out, leaving row 3 of the first input and row 2 of the second.
    // With 10 every stamp is excluded.
    EXPECT_EQ(merge_ticks(inputs, 4), (Refs{{0, 3}, {1, 2}}));
    EXPECT_TRUE(merge_ticks(inputs, 10).empty());
    EXPECT_TRUE(merge_ticks({}).empty());
}

}  // namespace
}  // namespace morvane::core
