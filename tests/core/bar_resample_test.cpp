/*
 * Tests for grouping bars and reducing each group. `GroupPlan` builds groups by count or by clock
 * offsets and exposes starts, lasts and runs of equal-width groups. `take_first`, `take_last` and
 * `reduce_groups` read strided byte columns and write one element per group. `run_jobs` carries
 * out several such column jobs over a plan. Results are compared bit for bit against a model of
 * the promised arithmetic and against each group reduced alone. `Records` packs 13-byte records
 * behind one leading byte, so every column is both strided and unaligned.
 */
#include "core/bar_resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace morvane::core {
namespace {

using Starts = std::vector<std::int64_t>;

// Copies the plan's views into vectors so gtest can compare and print them.
Starts starts_of(const GroupPlan& plan) {
    return {plan.starts().begin(), plan.starts().end()};
}
Starts lasts_of(const GroupPlan& plan) {
    return {plan.lasts().begin(), plan.lasts().end()};
}
// `run_at(k)` is the number of equal-width groups that start at group k and run on from it.
Starts runs_of(const Groups& groups) {
    Starts runs;
    for (std::size_t k = 0; k < groups.rows(); ++k)
        runs.push_back(static_cast<std::int64_t>(groups.run_at(k)));
    return runs;
}

// --- grouping ------------------------------------------------------------------

TEST(CountPlan, KeepsOrDropsTheIncompleteGroup) {
    // Ten bars in threes give groups [0..2], [3..5], [6..8] and [9]. Dropping the one-bar tail
    // leaves 3 groups covering 9 bars.
    const GroupPlan kept = GroupPlan::by_count(10, 3, true);
    EXPECT_EQ(starts_of(kept), (Starts{0, 3, 6, 9}));
    EXPECT_EQ(lasts_of(kept), (Starts{2, 5, 8, 9}));
    EXPECT_EQ(kept.length(), 10u);

    const GroupPlan dropped = GroupPlan::by_count(10, 3, false);
    EXPECT_EQ(starts_of(dropped), (Starts{0, 3, 6}));
    EXPECT_EQ(lasts_of(dropped), (Starts{2, 5, 8}));
    EXPECT_EQ(dropped.length(), 9u);

    // Two bars with a width of 5 form one partial group, which is kept or dropped like any other
    // tail.
    EXPECT_EQ(GroupPlan::by_count(2, 5, true).rows(), 1u);
    EXPECT_EQ(GroupPlan::by_count(2, 5, false).rows(), 0u);
    EXPECT_EQ(GroupPlan::by_count(0, 5, true).rows(), 0u);
    // A width of zero is refused rather than dividing by it.
    EXPECT_THROW(GroupPlan::by_count(4, 0, true), std::invalid_argument);
}

TEST(GroupRuns, CountEqualGroupsAhead) {
    // Widths 3, 3, 3, 1: the runs count down 3, 2, 1 over the equal groups, and the narrower last
    // group is a run of 1.
    EXPECT_EQ(runs_of(GroupPlan::by_count(10, 3, true)), (Starts{3, 2, 1, 1}));
    EXPECT_EQ(runs_of(GroupPlan::by_count(9, 3, true)), (Starts{3, 2, 1}));
    // Widths 2, 2, 1, 2, 2, 2; a block ends the runs at its own last row.
    const GroupPlan uneven(Starts{0, 2, 4, 5, 7, 9}, 11);
    EXPECT_EQ(runs_of(uneven), (Starts{2, 1, 1, 3, 2, 1}));
    // `block(3, 2)` takes groups 3 and 4 (both 2 wide), and its runs stop at the block's end: 2,
    // 1, not 3, 2.
    EXPECT_EQ(runs_of(uneven.block(3, 2)), (Starts{2, 1}));
    // A start not below the next (malformed clock times) starts a run of its own.
    EXPECT_EQ(runs_of(GroupPlan(Starts{0, 3, 3, 3, 1}, 5)), (Starts{1, 2, 1, 1, 1}));
}

// Each copy, assignment and move must own its starts, lasts and runs. Destroying the original
// before reading them shows that none of them views its storage.
TEST(CountPlan, CopiesViewTheirOwnStorage) {
    auto original = std::make_unique<GroupPlan>(GroupPlan::by_count(10, 3, true));
    const GroupPlan copied = *original;
    GroupPlan assigned;
    assigned = *original;
    const GroupPlan moved = std::move(*original);
    original.reset();  // under the sanitizers a view into it would be caught here
    const GroupPlan* const plans[] = {&copied, &assigned, &moved};
    for (const GroupPlan* plan : plans) {
        EXPECT_EQ(starts_of(*plan), (Starts{0, 3, 6, 9}));
        EXPECT_EQ(lasts_of(*plan), (Starts{2, 5, 8, 9}));
        EXPECT_EQ(runs_of(*plan), (Starts{3, 2, 1, 1}));
    }
}

// Offsets of a night session 21:01-23:00 followed by 09:01-10:13.
std::vector<std::int64_t> night_and_morning() {
    std::vector<std::int64_t> offsets;
    for (std::int64_t m = 0; m < 120; ++m)
        offsets.push_back(m);
    for (std::int64_t m = 720; m <= 792; ++m)
        offsets.push_back(m);
    return offsets;
}

TEST(ClockPlan, BreaksStartNoEmptyGroup) {
    const auto offsets = night_and_morning();
    // Width 5 gives 24 night groups (120 / 5) and 15 morning groups (14 full and one of 3 bars).
    // The morning's first group starts at bar 120, right after the night's last, so the break
    // creates no empty group.
    const GroupPlan plan = GroupPlan::by_clock(offsets, 5, true);
    ASSERT_EQ(plan.rows(), 24u + 15u);
    EXPECT_EQ(plan.starts()[23], 115);
    EXPECT_EQ(plan.starts()[24], 120);  // 09:01 follows the night directly
    EXPECT_EQ(plan.starts()[38], 190);  // 10:11
    EXPECT_EQ(plan.lasts()[38], 192);
}

TEST(ClockPlan, DropsAnIncompleteLastGroupByTheFinalOffset) {
    const auto offsets = night_and_morning();
    // The final offset 792 leaves the last group (bars 190..192) short of 5, so it is dropped.
    // That leaves 38 groups covering bars 0..189.
    const GroupPlan plan = GroupPlan::by_clock(offsets, 5, false);
    EXPECT_EQ(plan.rows(), 38u);
    EXPECT_EQ(plan.length(), 190u);
    EXPECT_EQ(plan.lasts()[37], 189);

    const std::vector<std::int64_t> complete = {0, 1, 2, 3, 4};
    // Offsets 0..4 fill one whole group of 5, so it is kept even when incomplete groups are
    // dropped.
    EXPECT_EQ(GroupPlan::by_clock(complete, 5, false).rows(), 1u);
}

TEST(ClockPlan, SingleBarAndEmptyGrids) {
    const std::vector<std::int64_t> one = {0};
    // A lone bar is an incomplete group of 5, kept or dropped by `include_last`, but with width 1
    // it is already complete.
    EXPECT_EQ(GroupPlan::by_clock(one, 5, true).rows(), 1u);
    EXPECT_EQ(GroupPlan::by_clock(one, 5, false).rows(), 0u);
    EXPECT_EQ(GroupPlan::by_clock(one, 1, false).rows(), 1u);
    const std::vector<std::int64_t> four = {0, 1, 2, 3};
    // With a negative width, all four bars form one group starting at 0, which counts as
    // incomplete.
    EXPECT_EQ(starts_of(GroupPlan::by_clock(four, -5, true)), (Starts{0}));
    EXPECT_EQ(GroupPlan::by_clock(four, -5, false).rows(), 0u);
    // Empty offsets throw `out_of_range`, unlike an empty count plan, which simply has no groups.
    EXPECT_THROW(GroupPlan::by_clock({}, 5, true), std::out_of_range);
}

// Each key maps to the first index whose value is not below it. For example, key 2 maps to 3 and
// key 10 maps past the end to 5.
TEST(SearchLeft, WalksLikeNumpyOnSortedAndUnsortedInput) {
    const std::vector<std::int64_t> sorted = {0, 1, 1, 4, 9};
    const std::vector<std::int64_t> keys = {0, 1, 2, 9, 10};
    EXPECT_EQ(search_left(sorted, keys), (Starts{0, 1, 3, 4, 5}));
    // An unsorted array: the result of numpy's bisection, not a scan.
    const std::vector<std::int64_t> unsorted = {0, -2, -2};
    const std::vector<std::int64_t> zero = {0};
    // Bisection over {0, -2, -2} for key 0: lo=0, hi=3; mid 1 holds -2 < 0, so lo=2; mid 2 holds
    // -2 < 0, so lo=3. The result is 3, although index 0 holds the key.
    EXPECT_EQ(search_left(unsorted, zero), (Starts{3}));
}

// Start 3 lies outside 3 bars, while both lasts are 2 (the second group's last is the final bar).
// Readers that need starts throw; `take_last` succeeds, and both groups read bar 2.
TEST(GroupPlanBounds, ReadersRefuseStartsOutsideTheBars) {
    const GroupPlan plan(Starts{0, 3}, 3);
    EXPECT_FALSE(plan.starts_in_bounds());
    EXPECT_TRUE(plan.lasts_in_bounds());
    double src[3] = {1, 2, 3};
    double dst[2] = {};
    const ByteColumn in{reinterpret_cast<const std::byte*>(src), 8};
    const MutableByteColumn out{reinterpret_cast<std::byte*>(dst), 8};
    EXPECT_THROW(take_first(plan, 8, in, out), std::out_of_range);
    EXPECT_THROW(reduce_groups(plan, Reduction::sum, ElementType::float64, in, out),
                 std::out_of_range);
    take_last(plan, 8, in, out);
    EXPECT_EQ(dst[0], 3.0);
    EXPECT_EQ(dst[1], 3.0);
}

// --- aggregation over strided, unaligned records -------------------------------------

// Packed records {u8 tag, f64 value, i32 count}: the columns sit at odd offsets.
constexpr std::size_t kRecord = 13;

// Sized n records plus one byte, so record i begins at byte 1 + 13i and no column is aligned. All
// access goes through memcpy so that unaligned reads and writes are defined.
struct Records {
    std::vector<std::byte> bytes;
    explicit Records(std::size_t n) : bytes(n * kRecord + 1) {}
    std::byte* at(std::size_t i, std::size_t offset) {
        return bytes.data() + 1 + i * kRecord + offset;
    }
    ByteColumn column(std::size_t offset) { return {at(0, offset), kRecord}; }
    MutableByteColumn out(std::size_t offset) { return {at(0, offset), kRecord}; }
    template <typename T>
    void set(std::size_t i, std::size_t offset, T v) {
        std::memcpy(at(i, offset), &v, sizeof v);
    }
    template <typename T>
    T get(std::size_t i, std::size_t offset) {
        T v;
        std::memcpy(&v, at(i, offset), sizeof v);
        return v;
    }
};

// The f64 sits right after the 1-byte tag, and the i32 follows it at 1 + 8.
constexpr std::size_t kValue = 1;
constexpr std::size_t kCount = 9;

// Bar i holds ±i (negative when i is odd) and count i. Group 1 is bars 3..5 (-3, 4, -5), so its
// first value is -3. Group 0's maximum of 0, -1, 2 is 2. The count sum 3 + 4 + 5 is 12, and group
// 2's minimum of 6, 7, 8 is 6.
TEST(Aggregate, FirstLastMaxMinSumPerGroup) {
    Records in(10);
    for (std::size_t i = 0; i < 10; ++i) {
        in.set<double>(i, kValue, (i % 2 ? -1.0 : 1.0) * static_cast<double>(i));
        in.set<std::int32_t>(i, kCount, static_cast<std::int32_t>(i));
    }
    const GroupPlan plan = GroupPlan::by_count(10, 3, true);
    Records out(plan.rows());
    take_first(plan, 8, in.column(kValue), out.out(kValue));
    take_last(plan, 4, in.column(kCount), out.out(kCount));
    EXPECT_EQ(out.get<double>(1, kValue), -3.0);
    EXPECT_EQ(out.get<std::int32_t>(3, kCount), 9);
    EXPECT_EQ(out.get<std::int32_t>(2, kCount), 8);

    reduce_groups(plan, Reduction::maximum, ElementType::float64, in.column(kValue),
                  out.out(kValue));
    EXPECT_EQ(out.get<double>(0, kValue), 2.0);
    EXPECT_EQ(out.get<double>(3, kValue), -9.0);
    reduce_groups(plan, Reduction::sum, ElementType::int32, in.column(kCount), out.out(kCount));
    EXPECT_EQ(out.get<std::int32_t>(1, kCount), 12);
    reduce_groups(plan, Reduction::minimum, ElementType::int32, in.column(kCount), out.out(kCount));
    EXPECT_EQ(out.get<std::int32_t>(2, kCount), 6);
}

// The NaN at bar 13 lies in the second group of ten and spreads into that group's maximum, minimum
// and sum, while the first group stays finite.
TEST(Aggregate, NanPropagatesAndIntegersWrap) {
    Records in(20);
    for (std::size_t i = 0; i < 20; ++i) {
        in.set<double>(i, kValue, 1.0);
        in.set<std::int32_t>(i, kCount, std::numeric_limits<std::int32_t>::max());
    }
    in.set<double>(13, kValue, std::nan(""));
    const GroupPlan plan = GroupPlan::by_count(20, 10, true);
    Records out(2);
    for (const Reduction r : {Reduction::maximum, Reduction::minimum, Reduction::sum}) {
        reduce_groups(plan, r, ElementType::float64, in.column(kValue), out.out(kValue));
        EXPECT_FALSE(std::isnan(out.get<double>(0, kValue)));
        EXPECT_TRUE(std::isnan(out.get<double>(1, kValue)));
    }
    reduce_groups(plan, Reduction::sum, ElementType::int32, in.column(kCount), out.out(kCount));
    // 10 × (2^31 − 1) = 5 × 2^32 − 10, which is −10 modulo 2^32.
    EXPECT_EQ(out.get<std::int32_t>(0, kCount), -10);  // ten times INT32_MAX, wrapped
}

// What each reduction promises for one group: a maximum or minimum is the
// group's first NaN when it holds one, else its largest or smallest value (of
// +0.0 and -0.0 either); a sum is the first value plus the pairwise sum of
// the rest, to the bit unless it is NaN.
template <typename T>
::testing::AssertionResult reduces_as_promised(Reduction reduction, T got,
                                               const std::vector<T>& group) {
    // Builds a failure message naming the reduction, the group size and the value produced.
    const auto fail = [&] {
        return ::testing::AssertionFailure() << "reduction " << static_cast<int>(reduction)
                                             << " of " << group.size() << " bars gave " << got;
    };
    if (reduction == Reduction::sum) {
        const T expected =
            group[0] + pairwise_sum(StridedView<const T>(group.data() + 1, group.size() - 1));
        if (std::isnan(expected)) return std::isnan(got) ? ::testing::AssertionSuccess() : fail();
        // A lone bar must come back as its own bits, so a single -0.0 stays -0.0.
        if (group.size() == 1)
            return std::memcmp(&got, &group[0], sizeof(T)) == 0 ? ::testing::AssertionSuccess()
                                                                : fail();
        return std::memcmp(&got, &expected, sizeof(T)) == 0 ? ::testing::AssertionSuccess()
                                                            : fail();
    }
    // A maximum or minimum must be the first NaN's exact bits, so sign and payload survive.
    for (const T v : group) {
        if (std::isnan(v)) {
            return std::memcmp(&got, &v, sizeof(T)) == 0 ? ::testing::AssertionSuccess() : fail();
        }
    }
    T expected = group[0];
    for (const T v : group)
        expected = reduction == Reduction::maximum ? std::max(expected, v) : std::min(expected, v);
    // Compares with `==`, so either signed zero passes.
    return got == expected ? ::testing::AssertionSuccess() : fail();
}

// Bars at unaligned offsets holding prices, NaNs of both signs and with a
// payload, signed zeros and infinities.
template <typename T>
Records special_bars(std::size_t bars, std::uint32_t seed) {
    // A NaN built by copying a bit pattern of the type's width, alongside the stock quiet NaNs of
    // both signs.
    T payload_nan;
    if constexpr (sizeof(T) == 8) {
        const std::uint64_t payload = 0x7ff8000000000123ULL;
        std::memcpy(&payload_nan, &payload, 8);
    } else {
        const std::uint32_t payload = 0x7fc00123U;
        std::memcpy(&payload_nan, &payload, 4);
    }
    const T specials[] = {T(0.0),
                          T(-0.0),
                          std::numeric_limits<T>::infinity(),
                          -std::numeric_limits<T>::infinity(),
                          std::numeric_limits<T>::quiet_NaN(),
                          -std::numeric_limits<T>::quiet_NaN(),
                          payload_nan};
    std::mt19937 rng(seed);
    std::normal_distribution<T> price(T(100), T(5));
    Records in(bars);
    for (std::size_t i = 0; i < bars; ++i)
        in.set<T>(i, kValue, rng() % 8 == 0 ? specials[rng() % 7] : price(rng));
    return in;
}

// Every reduction over `plan` against what is promised and against each
// group reduced alone. Runs of equal groups are reduced several at a time,
// single groups alone; both make the same operations in the same order, so
// they agree to the bit but for which NaN a NaN sum is.
template <typename T>
void expect_plan_reduces_as_promised(const GroupPlan& plan, Records& in, const char* what) {
    constexpr ElementType type =
        std::is_same_v<T, float> ? ElementType::float32 : ElementType::float64;
    // Each reduction is run over the whole plan, then every group is checked twice: against the
    // promise, and against a one-group plan whose column starts at that group's first bar.
    for (const Reduction reduction : {Reduction::sum, Reduction::maximum, Reduction::minimum}) {
        Records out(plan.rows());
        reduce_groups(plan, reduction, type, in.column(kValue), out.out(kValue));
        for (std::size_t k = 0; k < plan.rows(); ++k) {
            const auto start = static_cast<std::size_t>(plan.starts()[k]);
            const std::size_t size = static_cast<std::size_t>(plan.lasts()[k]) + 1 - start;
            std::vector<T> group(size);
            for (std::size_t i = 0; i < size; ++i)
                group[i] = in.get<T>(start + i, kValue);
            const T got = out.get<T>(k, kValue);
            EXPECT_TRUE(reduces_as_promised(reduction, got, group)) << what << ", group " << k;

            const GroupPlan alone({0}, size);
            Records one(1);
            reduce_groups(alone, reduction, type, {in.at(start, kValue), kRecord}, one.out(kValue));
            const T single = one.get<T>(0, kValue);
            // NaN sums are compared only as NaN, since which NaN a sum yields may differ between
            // the two paths.
            if (reduction == Reduction::sum && std::isnan(single)) {
                EXPECT_TRUE(std::isnan(got)) << what << ", group " << k;
            } else {
                EXPECT_EQ(std::memcmp(&got, &single, sizeof(T)), 0)
                    << what << ", reduction " << static_cast<int>(reduction) << ", group " << k;
            }
        }
    }
}

template <typename T>
void expect_reductions_match_group_by_group(std::size_t bars, std::int64_t width,
                                            bool include_last) {
    // The seed depends on bar count and width, so each case gets different but repeatable data.
    Records in = special_bars<T>(
        bars, static_cast<std::uint32_t>(bars * 131 + static_cast<std::size_t>(width)));
    const std::string what = std::to_string(bars) + " bars in groups of " + std::to_string(width);
    expect_plan_reduces_as_promised<T>(GroupPlan::by_count(bars, width, include_last), in,
                                       what.c_str());
}

TEST(Aggregate, EqualGroupsMatchGroupByGroup) {
    struct Case {
        std::size_t bars;
        std::int64_t width;
        bool include_last;
    };
    // Cases mix widths 2..300, exact fits (1000/5) and ragged tails of 3 bars (998/5), with tails
    // kept or dropped.
    const Case cases[] = {{1000, 5, true}, {998, 5, true},   {998, 5, false},  {64, 2, true},
                          {90, 7, true},   {80, 8, true},    {99, 9, true},    {400, 17, false},
                          {700, 60, true}, {800, 129, true}, {1000, 300, true}};
    for (const Case& c : cases) {
        expect_reductions_match_group_by_group<double>(c.bars, c.width, c.include_last);
        expect_reductions_match_group_by_group<float>(c.bars, c.width, c.include_last);
    }
}

// Runs of equal groups of every length between breaks, as clock plans have
// them: whole pairs of lanes, a lane's worth and single groups in one run.
TEST(Aggregate, RunsOfUnevenPlansMatchGroupByGroup) {
    // Each round lays out 12 runs, each of 1..12 groups with one width of 1..20 bars, back to back
    // from bar 0.
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        Starts starts;
        std::int64_t at = 0;
        for (int run = 0; run < 12; ++run) {
            const std::int64_t width = 1 + static_cast<std::int64_t>(rng() % 20);
            const std::size_t count = 1 + rng() % 12;
            for (std::size_t k = 0; k < count; ++k, at += width)
                starts.push_back(at);
        }
        const auto bars = static_cast<std::size_t>(at);
        Records in = special_bars<double>(bars, 100 + static_cast<std::uint32_t>(round));
        expect_plan_reduces_as_promised<double>(GroupPlan(starts, bars), in, "uneven, double");
        Records small = special_bars<float>(bars, 200 + static_cast<std::uint32_t>(round));
        expect_plan_reduces_as_promised<float>(GroupPlan(starts, bars), small, "uneven, float");
    }
}

// Width-1 groups must keep -0.0. Three -0.0 summed together are also -0.0.
TEST(Aggregate, SingleBarGroupsKeepNegativeZero) {
    const double values[] = {-0.0, -0.0, -0.0};
    double sums[3] = {};
    const GroupPlan plan = GroupPlan::by_count(3, 1, true);
    reduce_groups(plan, Reduction::sum, ElementType::float64,
                  {reinterpret_cast<const std::byte*>(values), 8},
                  {reinterpret_cast<std::byte*>(sums), 8});
    EXPECT_TRUE(std::signbit(sums[0]));
    const GroupPlan whole = GroupPlan::by_count(3, 3, true);
    reduce_groups(whole, Reduction::sum, ElementType::float64,
                  {reinterpret_cast<const std::byte*>(values), 8},
                  {reinterpret_cast<std::byte*>(sums), 8});
    EXPECT_TRUE(std::signbit(sums[0]));  // -0.0 + -0.0 + -0.0
}

// Every job of a result run block by block gives the columns each job gives
// over the whole plan, for plans large enough to span many blocks: equal
// groups with a ragged last one, and a plan of uneven groups.
TEST(RunJobs, BlocksGiveTheWholePlansColumns) {
    // 6001 is odd and not a multiple of 60, so both count plans end with a one-bar group. Every
    // 97th value is NaN, so NaN handling also crosses block edges.
    constexpr std::size_t kBars = 6001;
    std::mt19937 rng(7);
    std::normal_distribution<double> price(100.0, 5.0);
    Records in(kBars);
    for (std::size_t i = 0; i < kBars; ++i) {
        in.set<double>(i, kValue, i % 97 == 0 ? std::nan("") : price(rng));
        in.set<std::int32_t>(i, kCount, static_cast<std::int32_t>(rng() % 1000));
    }
    // Uneven starts step forward by 1..40 bars until the next step could pass the end.
    Starts uneven{0};
    while (uneven.back() + 40 < static_cast<std::int64_t>(kBars))
        uneven.push_back(uneven.back() + 1 + static_cast<std::int64_t>(rng() % 40));

    const GroupPlan plans[] = {GroupPlan::by_count(kBars, 2, true),
                               GroupPlan::by_count(kBars, 60, true), GroupPlan(uneven, kBars)};
    for (const GroupPlan& plan : plans) {
        // Columns at the same offsets of the result records, one job each.
        const auto jobs_into = [&](Records& out) {
            using Kind = ColumnJob::Kind;
            return std::vector<ColumnJob>{
                {.kind = Kind::first, .itemsize = 1, .src = in.column(0), .dst = out.out(0)},
                {.kind = Kind::reduce,
                 .reduction = Reduction::sum,
                 .type = ElementType::float64,
                 .src = in.column(kValue),
                 .dst = out.out(kValue)},
                {.kind = Kind::last,
                 .itemsize = 4,
                 .src = in.column(kCount),
                 .dst = out.out(kCount)}};
        };
        Records blocked(plan.rows());
        run_jobs(plan, jobs_into(blocked), kRecord);
        Records whole(plan.rows());
        take_first(plan, 1, in.column(0), whole.out(0));
        reduce_groups(plan, Reduction::sum, ElementType::float64, in.column(kValue),
                      whole.out(kValue));
        take_last(plan, 4, in.column(kCount), whole.out(kCount));
        // Both record sets start zeroed, so comparing all bytes also checks that no job wrote
        // outside its own column.
        EXPECT_EQ(blocked.bytes, whole.bytes) << plan.rows() << " rows";
    }
}

TEST(RunJobs, ChecksEveryJobBeforeRunningAny) {
    const GroupPlan plan(Starts{0, 3}, 3);
    Records in(3), out(2);
    in.set<double>(0, kValue, 1.0);
    using Kind = ColumnJob::Kind;
    const std::vector<ColumnJob> jobs = {
        {.kind = Kind::last, .itemsize = 8, .src = in.column(kValue), .dst = out.out(kValue)},
        {.kind = Kind::first, .itemsize = 8, .src = in.column(kValue), .dst = out.out(kValue)}};
    // The second job's group start of 3 is out of bounds, so `run_jobs` throws before running
    // anything.
    EXPECT_THROW(run_jobs(plan, jobs, kRecord), std::out_of_range);
    EXPECT_EQ(out.get<double>(0, kValue), 0.0);  // the valid job did not run either
}

TEST(PairwiseSum, FollowsNumpysBlocksNotALeftFold) {
    // 1 followed by many values too small to change it one at a time: a
    // left fold gives exactly 1, the pairwise blocks sum the small ones first.
    std::vector<double> values(300, 1e-16);
    // 1e-16 is less than half the spacing of doubles at 1, so adding it to 1 one value at a time
    // never changes the sum.
    values[0] = 1.0;
    double fold = 0.0;
    for (const double v : values)
        fold += v;
    const double pairwise = pairwise_sum(StridedView<const double>(values.data(), values.size()));
    EXPECT_EQ(fold, 1.0);
    EXPECT_GT(pairwise, 1.0);

    // Model for 100 floats: eight running sums over the first 96 values, combined as a balanced
    // tree, then the last 4 values added one by one.
    std::vector<float> block(100, 0.1f);
    float expected[8];
    for (int j = 0; j < 8; ++j)
        expected[j] = 0.1f;
    for (int i = 8; i < 96; i += 8) {
        for (int j = 0; j < 8; ++j)
            expected[j] += 0.1f;
    }
    float res = ((expected[0] + expected[1]) + (expected[2] + expected[3])) +
                ((expected[4] + expected[5]) + (expected[6] + expected[7]));
    for (int i = 96; i < 100; ++i)
        res += 0.1f;
    EXPECT_EQ(pairwise_sum(StridedView<const float>(block.data(), block.size())), res);
}

}  // namespace
}  // namespace morvane::core
