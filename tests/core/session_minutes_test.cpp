/*
 * Tests to_minutes and unique_runs, which read columns through StridedView. A StridedView is given
 * a byte pointer, a byte stride that may be negative, and an element count. For each row,
 * to_minutes writes the minutes between its time of day and the first row's, ignoring seconds and
 * dates. A negative difference gets 1440 added, so a night session wraps into the following day.
 * unique_runs keeps one value from each run of equal neighbours.
 */
#include "core/session_minutes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace morvane::core {
namespace {

// Records of {datetime, padding} so that the datetimes are a strided column.
struct Record {
    std::uint64_t datetime;
    std::uint32_t padding;
};

// The padding word holds a nonzero pattern, so a reader that ignored the stride would return wrong
// values. Output starts at -1 so any row left unwritten would show.
std::vector<std::int64_t> minutes_of(const std::vector<std::uint64_t>& datetimes) {
    std::vector<Record> records;
    for (const std::uint64_t value : datetimes)
        records.push_back({value, 0xdeadbeef});
    const StridedView<const std::uint64_t> column(
        reinterpret_cast<const std::byte*>(records.data()), sizeof(Record), records.size());
    std::vector<std::int64_t> out(records.size(), -1);
    to_minutes(column, out);
    return out;
}

TEST(ToMinutes, WrapsANightSessionIntoTheDay) {
    // Times are measured from 21:01. At 01:00 the difference is 60 - 1261 = -1201, plus 1440 gives
    // 239. At 09:01 it is 541 - 1261 + 1440 = 720.
    EXPECT_EQ(minutes_of({20240101210100, 20240101230000, 20240102010000, 20240102023000,
                          20240102090100, 20240102150000}),
              (std::vector<std::int64_t>{0, 119, 239, 329, 720, 1079}));
}

TEST(ToMinutes, DropsSecondsAndDates) {
    // 09:31:59 still gives 0 because seconds are dropped. 13:01 gives 781 - 571 = 210.
    EXPECT_EQ(minutes_of(
                  {20240102093100, 20240102093159, 20240102113000, 20240102130100, 20240102150000}),
              (std::vector<std::int64_t>{0, 0, 119, 210, 329}));
    // The same 10:00 on different dates all give 0, since only the time of day is compared.
    EXPECT_EQ(minutes_of({20240102100000, 20240103100000, 19991231100000}),
              (std::vector<std::int64_t>{0, 0, 0}));
}

TEST(ToMinutes, OnlyNegativeDifferencesWrap) {
    // 09:59 after a first row of 10:00 is -1 minutes, which wraps to 1439. A zero difference stays
    // 0.
    EXPECT_EQ(minutes_of({20240102100000, 20240102095900}), (std::vector<std::int64_t>{0, 1439}));
    EXPECT_EQ(minutes_of({20240102100000}), (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(minutes_of({}).empty());
}

TEST(ToMinutes, ReadsBackwardStrides) {
    const std::uint64_t values[] = {20240102150000, 20240102100000, 20240102093100};
    // The base points at the last element and the stride is -8 bytes, so the view reads 09:31,
    // 10:00 and 15:00, giving 0, 29 and 329.
    const StridedView<const std::uint64_t> reversed(reinterpret_cast<const std::byte*>(&values[2]),
                                                    -8, 3);
    std::vector<std::int64_t> out(3);
    to_minutes(reversed, out);
    EXPECT_EQ(out, (std::vector<std::int64_t>{0, 29, 329}));
}

struct UniqueCase {
    std::vector<std::int64_t> values;
    std::vector<std::int64_t> kept;
};

// GoogleTest calls this to describe a failing parameter. It prints only the number of values.
void PrintTo(const UniqueCase& c, std::ostream* os) {
    *os << c.values.size() << " values";
}

class UniqueRuns : public testing::TestWithParam<UniqueCase> {};

TEST_P(UniqueRuns, KeepsOneOfEachRunOfNeighbours) {
    // Every other element of a doubled buffer: a strided view of the values.
    std::vector<std::int64_t> spread;
    // Each value is followed by a -99 filler, and the view's stride of two int64s skips every
    // filler.
    for (const std::int64_t value : GetParam().values) {
        spread.push_back(value);
        spread.push_back(-99);
    }
    const StridedView<const std::int64_t> view(reinterpret_cast<const std::byte*>(spread.data()),
                                               2 * sizeof(std::int64_t), GetParam().values.size());
    EXPECT_EQ(unique_runs(view), GetParam().kept);
}

// {3, 1, 1, 3} gives {3, 1, 3}: only adjacent repeats merge, not repeats across the whole input.
INSTANTIATE_TEST_SUITE_P(Cases, UniqueRuns,
                         testing::Values(UniqueCase{{0, 0, 3, 3, 3, 7}, {0, 3, 7}},
                                         UniqueCase{{5}, {5}}, UniqueCase{{3, 1, 1, 3}, {3, 1, 3}},
                                         UniqueCase{{2, 2, 2}, {2}}, UniqueCase{{}, {}}));

}  // namespace
}  // namespace morvane::core
