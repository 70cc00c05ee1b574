// Grouping one-minute bars into N-minute bars and combining each group's
// values, column by column, over strided columns.
//
// What the combined values share with numpy's `ufunc.reduceat` over the same
// groups (numpy's own bits depend on the SIMD loops it picked for the CPU and
// on whether a column is contiguous, so only these are fixed):
// - integer maxima, minima and sums are numpy's to the bit, sums wrapping
//   around in the element type;
// - floating sums add a group's first value to numpy's pairwise sum of the
//   rest, addition for addition in numpy's order, so every sum that is not
//   NaN is numpy's to the bit (the sign of a zero included); a sum is NaN
//   exactly where numpy's is, and which NaN is not fixed;
// - floating maxima and minima equal numpy's: the same value, NaN exactly
//   where numpy gives NaN (then the group's first NaN); of +0.0 and -0.0 in
//   one group either may be the answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/element_type.hpp"
#include "core/strided.hpp"

namespace morvane::core {

enum class Reduction : std::uint8_t { maximum, minimum, sum };

// A run of consecutive groups, all of a plan's or a block of them: what the
// kernels below fill rows from.
//
// Row k takes the bars from starts[k] up to the bar before starts[k + 1]; a
// start that is not below the next one gives a single-bar group, and the last
// row runs to `end()`. This is the meaning numpy's `reduceat` gives its
// indices, so a plan over malformed (unordered) clock times behaves as numpy
// would; bounds are checked before any bar is read. Row k of a block is row
// `first + k` of its plan; bar indices are the plan's own.
class Groups {
  public:
    std::size_t rows() const { return starts_.size(); }
    // Number of input bars the plan covers (the input is cut to these).
    std::size_t length() const { return length_; }
    // One past the last bar of the last group here.
    std::int64_t end() const { return end_; }
    std::span<const std::int64_t> starts() const { return starts_; }
    // The bar of each group's "last" value: the bar before the next group's
    // start (a Python-style index: -1 is the final bar), the final bar for
    // the last row.
    std::span<const std::int64_t> lasts() const { return lasts_; }
    // Bars in row k's group as the starts give it: the next start (or
    // `end()`) minus its own; zero or less for a malformed plan's single-bar
    // group.
    std::int64_t width(std::size_t k) const {
        return (k + 1 < rows() ? starts_[k + 1] : end_) - starts_[k];
    }
    // For each row, how many rows from it on (it included, the plan's rows
    // beyond these too) have groups as wide as its own: the kernels below
    // take such runs of equal groups several at a time.
    std::span<const std::int64_t> runs() const { return runs_; }
    // The rows of row k's run within these rows.
    std::size_t run_at(std::size_t k) const {
        return std::min(static_cast<std::size_t>(runs_[k]), rows() - k);
    }

    // Whether every start, respectively every "last" bar, lies inside the
    // kept bars; the readers below refuse groups where one does not.
    bool starts_in_bounds() const { return starts_in_bounds_; }
    bool lasts_in_bounds() const { return lasts_in_bounds_; }

    // Rows `first` .. `first + count - 1` (`count` clamped to the rows left).
    Groups block(std::size_t first, std::size_t count) const;

  protected:
    std::span<const std::int64_t> starts_;
    std::span<const std::int64_t> lasts_;
    std::span<const std::int64_t> runs_;
    std::size_t length_ = 0;
    std::int64_t end_ = 0;
    bool starts_in_bounds_ = true;
    bool lasts_in_bounds_ = true;
};

// Which input bars make each output bar: all the groups of one resampling,
// with the storage behind them.
class GroupPlan : public Groups {
  public:
    GroupPlan() = default;
    GroupPlan(std::vector<std::int64_t> starts, std::size_t length);
    GroupPlan(const GroupPlan& other);
    GroupPlan(GroupPlan&& other) noexcept;
    GroupPlan& operator=(GroupPlan other) noexcept;

    // Groups of `width` consecutive bars counted from the first. Without
    // `include_last` the trailing incomplete group is dropped. `width` > 0.
    static GroupPlan by_count(std::size_t bars, std::int64_t width, bool include_last);

    // Groups on a grid of `width` minutes laid from the first bar's clock
    // minute, over the minute offsets of the bars (see `to_minutes`): each grid
    // point starts a group at the first bar at or after it, and grid points in
    // a break collapse onto the bar after the break, so no group is empty.
    // Without `include_last` the last group is dropped unless the final bar's
    // offset + 1 is a multiple of `width`. `offsets` non-empty, `width` != 0.
    static GroupPlan by_clock(std::span<const std::int64_t> offsets, std::int64_t width,
                              bool include_last);

    // The second half of `by_clock`, for starts collapsed elsewhere:
    // `grid_empty` when no grid point lies at or below the final offset,
    // else `starts` are the collapsed `clock_grid_positions`.
    static GroupPlan by_clock_starts(bool grid_empty, std::vector<std::int64_t> starts,
                                     std::int64_t final_offset, std::size_t bars,
                                     std::int64_t width, bool include_last);

  private:
    // Storage for the starts, lasts and runs of `rows` rows (one allocation),
    // and the views of the base on it.
    void allocate(std::size_t rows);
    std::int64_t* start_data() { return storage_.get(); }
    std::int64_t* last_data() { return storage_.get() + rows_; }
    std::int64_t* run_data() { return storage_.get() + 2 * rows_; }

    std::size_t rows_ = 0;
    std::unique_ptr<std::int64_t[]> storage_;
};

// For each point 0, width, 2 width, ... up to the final offset, the position
// of the first bar whose offset is at least the point (before collapsing
// runs). Empty when there is no such point. `offsets` non-empty, `width` != 0.
std::vector<std::int64_t> clock_grid_positions(std::span<const std::int64_t> offsets,
                                               std::int64_t width);

// Left-sided binary search of each key in `sorted`, exactly as numpy's
// `searchsorted(sorted, keys, "left")` walks it (so unsorted input gives
// numpy's answer too).
std::vector<std::int64_t> search_left(std::span<const std::int64_t> sorted,
                                      std::span<const std::int64_t> keys);

// Row k of `dst` = the bar at the start of group k (`first`) or its last bar
// (`last`), copied as `itemsize` opaque bytes. Throws std::out_of_range for a
// plan whose bars lie outside the kept bars.
void take_first(const Groups& groups, std::size_t itemsize, ByteColumn src, MutableByteColumn dst);
void take_last(const Groups& groups, std::size_t itemsize, ByteColumn src, MutableByteColumn dst);

// Row k of `dst` = `reduction` over group k's bars of `src`, both columns of
// element type `type`. Throws std::out_of_range for a plan with a start
// outside the kept bars.
void reduce_groups(const Groups& groups, Reduction reduction, ElementType type, ByteColumn src,
                   MutableByteColumn dst);

// One column of a result and how its rows are made from a column of bars.
struct ColumnJob {
    enum class Kind : std::uint8_t { first, last, reduce };
    Kind kind = Kind::first;
    Reduction reduction = Reduction::sum;     // for `reduce`
    ElementType type = ElementType::float64;  // for `reduce`
    std::size_t itemsize = 0;                 // for `first` and `last`
    ByteColumn src;
    MutableByteColumn dst;
};

// Throws what running `job` over `groups` would throw (a group reaching
// outside the bars), without running it.
void check_job(const Groups& groups, const ColumnJob& job);

// Fills the column of every job (each job its own result column). The
// columns of one result are fields of the same records, `record_size` bytes
// each: the groups are taken a block at a time, small enough for the block's
// records to stay in the first-level cache while every job passes over them,
// instead of every job walking all records from farther away. Each job is
// checked before any is run.
void run_jobs(const GroupPlan& plan, std::span<const ColumnJob> jobs, std::size_t record_size);

// numpy's pairwise sum of a column, in numpy's order of additions (as
// `add.reduce` sums the elements past the first); exposed for tests.
double pairwise_sum(StridedView<const double> values);
float pairwise_sum(StridedView<const float> values);

}  // namespace morvane::core
