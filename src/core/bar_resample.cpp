#include "core/bar_resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/element_type.hpp"
#include "core/session_minutes.hpp"

namespace morvane::core {

namespace {

// Floor division and modulo with the sign rules of Python's // and %.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    return a - floor_div(a, b) * b;
}

// Number of points of the grid 0, width, 2 width, ... strictly before `stop`.
std::size_t grid_points(std::int64_t stop, std::int64_t width) {
    const std::int64_t count = -floor_div(-stop, width);  // ceil(stop / width)
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void require_in_bounds(bool in_bounds, const char* what) {
    if (!in_bounds) throw std::out_of_range(std::string(what) + " out of bounds of the bars");
}

}  // namespace

// --- grouping -----------------------------------------------------------------

GroupPlan::GroupPlan(std::vector<std::int64_t> starts, std::size_t length) {
    const auto n = static_cast<std::int64_t>(length);
    const std::size_t rows = starts.size();
    allocate(rows);
    std::copy(starts.begin(), starts.end(), start_data());
    for (std::size_t k = 0; k < rows; ++k) {
        const std::int64_t start = starts[k];
        starts_in_bounds_ = starts_in_bounds_ && start >= 0 && start < n;
        std::int64_t last = k + 1 < rows ? starts[k + 1] - 1 : n - 1;
        if (last < 0) last += n;  // the bar before position 0 is the final bar
        last_data()[k] = last;
        lasts_in_bounds_ = lasts_in_bounds_ && last >= 0 && last < n;
    }
    length_ = length;
    end_ = n;
    std::int64_t next_width = 0;  // of row k + 1
    for (std::size_t k = rows; k-- > 0;) {
        const std::int64_t width = (k + 1 < rows ? starts[k + 1] : n) - starts[k];
        run_data()[k] = k + 1 < rows && width == next_width ? run_data()[k + 1] + 1 : 1;
        next_width = width;
    }
}

GroupPlan::GroupPlan(const GroupPlan& other) : Groups(other) {
    allocate(other.rows_);
    std::copy(other.storage_.get(), other.storage_.get() + 3 * rows_, storage_.get());
}

GroupPlan::GroupPlan(GroupPlan&& other) noexcept
    : Groups(other), rows_(other.rows_), storage_(std::move(other.storage_)) {
    other.allocate(0);
}

GroupPlan& GroupPlan::operator=(GroupPlan other) noexcept {
    static_cast<Groups&>(*this) = other;
    rows_ = other.rows_;
    storage_.swap(other.storage_);
    return *this;
}

void GroupPlan::allocate(std::size_t rows) {
    rows_ = rows;
    storage_.reset(rows > 0 ? new std::int64_t[3 * rows] : nullptr);
    starts_ = {start_data(), rows};
    lasts_ = {last_data(), rows};
    runs_ = {run_data(), rows};
}

GroupPlan GroupPlan::by_count(std::size_t bars, std::int64_t width, bool include_last) {
    if (width <= 0) throw std::invalid_argument("group width must be positive");
    const auto w = static_cast<std::size_t>(width);
    const std::size_t rows = include_last ? bars / w + (bars % w != 0) : bars / w;
    // Filled in directly: every bar is in bounds, and all groups but an
    // incomplete last one hold `width` bars.
    GroupPlan plan;
    plan.length_ = include_last ? bars : rows * w;
    plan.end_ = static_cast<std::int64_t>(plan.length_);
    plan.allocate(rows);
    const std::size_t full = plan.length_ / w;  // the groups of `width` bars
    std::int64_t* const starts = plan.start_data();
    std::int64_t* const lasts = plan.last_data();
    std::int64_t* const runs = plan.run_data();
    for (std::size_t k = 0; k < full; ++k) {
        starts[k] = static_cast<std::int64_t>(k * w);
        lasts[k] = starts[k] + width - 1;
        runs[k] = static_cast<std::int64_t>(full - k);
    }
    if (full < rows) {  // the incomplete last group
        starts[full] = static_cast<std::int64_t>(full * w);
        lasts[full] = static_cast<std::int64_t>(plan.length_) - 1;
        runs[full] = 1;
    }
    return plan;
}

Groups Groups::block(std::size_t first, std::size_t count) const {
    first = std::min(first, rows());
    count = std::min(count, rows() - first);
    Groups part = *this;
    part.starts_ = starts_.subspan(first, count);
    part.lasts_ = lasts_.subspan(first, count);
    part.runs_ = runs_.subspan(first, count);
    part.end_ = first + count < rows() ? starts_[first + count] : end_;
    return part;
}

std::vector<std::int64_t> clock_grid_positions(std::span<const std::int64_t> offsets,
                                               std::int64_t width) {
    if (offsets.empty()) throw std::out_of_range("no bars to lay a clock grid on");
    if (width == 0) throw std::invalid_argument("group width must not be zero");
    const std::size_t points = grid_points(offsets.back() + 1, width);
    std::vector<std::int64_t> grid(points);
    for (std::size_t i = 0; i < points; ++i)
        grid[i] = static_cast<std::int64_t>(i) * width;
    return search_left(offsets, grid);
}

GroupPlan GroupPlan::by_clock(std::span<const std::int64_t> offsets, std::int64_t width,
                              bool include_last) {
    const std::vector<std::int64_t> positions = clock_grid_positions(offsets, width);
    return by_clock_starts(
        positions.empty(),
        unique_runs(StridedView<const std::int64_t>(positions.data(), positions.size())),
        offsets.back(), offsets.size(), width, include_last);
}

GroupPlan GroupPlan::by_clock_starts(bool grid_empty, std::vector<std::int64_t> starts,
                                     std::int64_t final_offset, std::size_t bars,
                                     std::int64_t width, bool include_last) {
    if (width == 0) throw std::invalid_argument("group width must not be zero");
    if (grid_empty) {
        // No grid point at all (a negative final offset or width): one group
        // holding every bar, or nothing.
        if (!include_last) return GroupPlan({}, bars);
        return GroupPlan({0}, bars);
    }
    std::size_t length = bars;
    if (!include_last && floor_mod(final_offset + 1, width) != 0) {
        // The last group is incomplete: cut the bars before its first one.
        if (starts.empty()) throw std::out_of_range("no group to drop");
        // bars[:start], with Python's meaning of a negative stop.
        const auto n = static_cast<std::int64_t>(bars);
        const std::int64_t stop = starts.back() < 0 ? starts.back() + n : starts.back();
        length = static_cast<std::size_t>(std::clamp<std::int64_t>(stop, 0, n));
        starts.pop_back();
    }
    return GroupPlan(std::move(starts), length);
}

std::vector<std::int64_t> search_left(std::span<const std::int64_t> sorted,
                                      std::span<const std::int64_t> keys) {
    std::vector<std::int64_t> found(keys.size());
    if (std::is_sorted(sorted.begin(), sorted.end()) && std::is_sorted(keys.begin(), keys.end())) {
        // Sorted both ways (a trading run's offsets and the grid): every
        // left-sided search has the one answer, found by a single merge.
        std::size_t position = 0;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            while (position < sorted.size() && sorted[position] < keys[k])
                ++position;
            found[k] = static_cast<std::int64_t>(position);
        }
        return found;
    }
    // Otherwise bisect exactly as numpy does, narrowing the window with the
    // previous key (for ascending keys only the lower bound moves on).
    const auto n = static_cast<std::int64_t>(sorted.size());
    std::int64_t low = 0;
    std::int64_t high = n;
    std::int64_t previous = keys.empty() ? 0 : keys[0];
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::int64_t key = keys[k];
        if (previous < key) {
            high = n;
        } else {
            low = 0;
            high = high < n ? high + 1 : n;
        }
        previous = key;
        while (low < high) {
            const std::int64_t mid = low + ((high - low) >> 1);
            if (sorted[static_cast<std::size_t>(mid)] < key) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        found[k] = low;
    }
    return found;
}

// --- first and last -----------------------------------------------------------

namespace {

// Row k of `dst` = the bar of group k that `rows` names: its first bar
// (`from_end` false) or its last, `Size` bytes (`itemsize` when Size is 0).
// Over a run of equal groups those bars lie one group apart and are copied
// with that step.
template <std::size_t Size>
void take_rows_sized(const Groups& groups, bool from_end, std::span<const std::int64_t> rows,
                     std::size_t itemsize, ByteColumn src, MutableByteColumn dst) {
    const std::size_t size = Size == 0 ? itemsize : Size;
    std::byte* out = dst.data;
    for (std::size_t k = 0; k < groups.rows();) {
        const std::size_t run = groups.run_at(k);
        const std::int64_t width = groups.width(k);
        if (width >= 1) {
            const std::int64_t bar = groups.starts()[k] + (from_end ? width - 1 : 0);
            const std::byte* in = src.data + bar * src.stride;
            const std::ptrdiff_t step = width * src.stride;
            for (std::size_t j = 0; j < run; ++j, in += step, out += dst.stride)
                std::memcpy(out, in, size);
        } else {
            for (const std::int64_t row : rows.subspan(k, run)) {
                std::memcpy(out, src.data + row * src.stride, size);
                out += dst.stride;
            }
        }
        k += run;
    }
}

void take_rows(const Groups& groups, bool from_end, std::span<const std::int64_t> rows,
               std::size_t itemsize, ByteColumn src, MutableByteColumn dst) {
    switch (itemsize) {
        case 8:
            return take_rows_sized<8>(groups, from_end, rows, itemsize, src, dst);
        case 4:
            return take_rows_sized<4>(groups, from_end, rows, itemsize, src, dst);
        default:
            return take_rows_sized<0>(groups, from_end, rows, itemsize, src, dst);
    }
}

}  // namespace

void take_first(const Groups& groups, std::size_t itemsize, ByteColumn src, MutableByteColumn dst) {
    require_in_bounds(groups.starts_in_bounds(), "group start");
    take_rows(groups, false, groups.starts(), itemsize, src, dst);
}

void take_last(const Groups& groups, std::size_t itemsize, ByteColumn src, MutableByteColumn dst) {
    require_in_bounds(groups.lasts_in_bounds(), "last bar of a group");
    take_rows(groups, true, groups.lasts(), itemsize, src, dst);
}

// --- reductions -------------------------------------------------------------

namespace {

// The reductions are written once for a scalar and for groups side by side:
// a vector holding the same bar of several equal-width groups, one group per
// lane. Each lane goes through exactly the operations the scalar code applies
// to one group, while the groups share the loop and the vector instructions.
// `Lanes` fill one SSE2 register (two doubles or four floats); a `Pair` of
// them takes twice the groups, so that twice the independent operations are
// in flight (a sum's tail is added in order, one addition waiting for the
// last). Compilers lower plain 32-byte vectors to memory without AVX, hence
// the pair.
template <typename T>
struct LanesOf {
    typedef T type __attribute__((vector_size(16)));
};
template <typename T>
using Lanes = typename LanesOf<T>::type;
template <typename T>
constexpr std::size_t kLanes = sizeof(Lanes<T>) / sizeof(T);

template <typename L>
struct Pair {
    L lo, hi;

    friend Pair operator+(Pair a, Pair b) { return {a.lo + b.lo, a.hi + b.hi}; }
    friend Pair operator-(Pair a) { return {-a.lo, -a.hi}; }
    friend Pair operator|(Pair a, Pair b) { return {a.lo | b.lo, a.hi | b.hi}; }
    friend auto operator!=(Pair a, Pair b) {
        return Pair<decltype(a.lo != b.lo)>{a.lo != b.lo, a.hi != b.hi};
    }
};

template <typename V>
constexpr bool kIsPair = false;
template <typename L>
constexpr bool kIsPair<Pair<L>> = true;

// Groups side by side in a value of type V holding elements of type T.
template <typename T, typename V>
constexpr std::size_t kGroupsIn = std::is_same_v<V, T> ? 1
                                  : kIsPair<V>         ? 2 * kLanes<T>
                                                       : kLanes<T>;

// Group j's element of a value (or of a mask).
template <typename V>
auto lane(const V& value, std::size_t j) {
    if constexpr (kIsPair<V>) {
        constexpr std::size_t half = sizeof(value.lo) / sizeof(value.lo[0]);
        return j < half ? value.lo[j] : value.hi[j - half];
    } else if constexpr (std::is_arithmetic_v<V>) {
        return value;
    } else {
        return value[j];
    }
}

// What comparing two values gives: bool for a scalar, a mask otherwise.
template <typename V>
using Mask = decltype(std::declval<V>() != std::declval<V>());

template <typename T>
T load(const std::byte* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// The same bar of kGroupsIn<T, V> groups, each `group_stride` bytes after the
// one before.
template <typename T, typename V>
V load_side_by_side(const std::byte* at, std::ptrdiff_t group_stride) {
    if constexpr (std::is_same_v<V, T>) {
        return load<T>(at);
    } else if constexpr (kIsPair<V>) {
        const auto half = static_cast<std::ptrdiff_t>(kLanes<T>) * group_stride;
        return {load_side_by_side<T, Lanes<T>>(at, group_stride),
                load_side_by_side<T, Lanes<T>>(at + half, group_stride)};
    } else {
        V value;
        for (std::size_t j = 0; j < kLanes<T>; ++j)
            value[j] = load<T>(at + static_cast<std::ptrdiff_t>(j) * group_stride);
        return value;
    }
}

// `size` bars read one after another, `stride` bytes apart, as values of
// type V: the bars of one group (V = T), or the same bars of kGroupsIn<T, V>
// equal groups, each `group_stride` bytes after the one before.
template <typename T, typename V = T>
class Run {
  public:
    using value_type = V;

    Run(const std::byte* data, std::ptrdiff_t stride, std::size_t size,
        std::ptrdiff_t group_stride = 0)
        : data_(data), stride_(stride), size_(size), group_stride_(group_stride) {}

    std::size_t size() const { return size_; }

    // Bars `first` .. `first + count - 1` of the run.
    Run part(std::size_t first, std::size_t count) const {
        return Run(data_ + static_cast<std::ptrdiff_t>(first) * stride_, stride_, count,
                   group_stride_);
    }

    // Reads the bars in order, moving a pointer on rather than multiplying
    // out each bar's address.
    class Reader {
      public:
        Reader(const std::byte* at, std::ptrdiff_t stride, std::ptrdiff_t group_stride)
            : at_(at), stride_(stride), group_stride_(group_stride) {}

        V next() {
            const V value = load_side_by_side<T, V>(at_, group_stride_);
            at_ += stride_;
            return value;
        }

      private:
        const std::byte* at_;
        std::ptrdiff_t stride_;
        std::ptrdiff_t group_stride_;
    };

    Reader reader() const { return Reader(data_, stride_, group_stride_); }

  private:
    const std::byte* data_;
    std::ptrdiff_t stride_;
    std::size_t size_;
    std::ptrdiff_t group_stride_;
};

// A group's combined value and, for a floating maximum or minimum, whether
// the group may hold a NaN (then its first NaN is the answer, if it has one).
template <typename V>
struct Folded {
    V value;
    Mask<V> nan{};
};

// The larger and the smaller of two values. Written so that they compile to
// the processor's maximum and minimum instructions (`maxsd`, `maxpd` ...),
// which do not propagate NaN: the fold below tracks NaN on its own.
struct Maximum {
    template <typename V>
    V operator()(V a, V b) const {
        if constexpr (kIsPair<V>) {
            return {(*this)(a.lo, b.lo), (*this)(a.hi, b.hi)};
        } else {
            return a > b ? a : b;
        }
    }
};

struct Minimum {
    template <typename V>
    V operator()(V a, V b) const {
        if constexpr (kIsPair<V>) {
            return {(*this)(a.lo, b.lo), (*this)(a.hi, b.hi)};
        } else {
            return a < b ? a : b;
        }
    }
};

// The extreme of a group (at least one bar), four running extremes at a time
// for long groups. The processor's maximum and minimum drop a NaN met
// earlier, so floating groups also add their bars up on the side: a group
// holding a NaN has a NaN total (so has one holding both infinities, which
// costs no more than a second look), a test that costs one addition per bar
// where comparing every bar with itself costs two instructions.
template <typename Op, typename R>
auto fold_extreme(R run) {
    using V = typename R::value_type;
    constexpr bool floating = !std::is_integral_v<V>;
    const Op op;
    auto in = run.reader();
    const std::size_t n = run.size();
    V extreme = in.next();
    V total = extreme;
    std::size_t i = 1;
    if (n >= 9) {
        V m[4];
        V t[4];
        for (std::size_t j = 0; j < 4; ++j)
            t[j] = m[j] = in.next();
        for (i = 5; i + 4 <= n; i += 4) {
            for (std::size_t j = 0; j < 4; ++j) {
                const V x = in.next();
                m[j] = op(m[j], x);
                if constexpr (floating) t[j] = t[j] + x;
            }
        }
        extreme = op(extreme, op(op(m[0], m[1]), op(m[2], m[3])));
        if constexpr (floating) total = total + ((t[0] + t[1]) + (t[2] + t[3]));
    }
    for (; i < n; ++i) {
        const V x = in.next();
        extreme = op(extreme, x);
        if constexpr (floating) total = total + x;
    }
    Folded<V> folded{extreme};
    if constexpr (floating) folded.nan = total != total;
    return folded;
}

// The first NaN of a group, if it holds one.
template <typename T>
std::optional<T> first_nan(StridedView<const T> group) {
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (std::isnan(group[i])) return group[i];
    }
    return std::nullopt;
}

constexpr std::size_t kPairwiseBlock = 128;

// Below eight elements numpy sums in order from -0.0 (the additive identity,
// so a sum of -0.0 stays -0.0; negating a zero value gives it in every lane).
template <typename R>
auto sum_in_order(R run) {
    using V = typename R::value_type;
    auto in = run.reader();
    V res = -V{};
    for (std::size_t i = 0; i < run.size(); ++i)
        res = res + in.next();
    return res;
}

// From 8 up to a block of 128 elements, eight partial sums over rows of
// eight, then combined as a tree and the tail added in order.
template <typename R>
auto sum_block(R run) {
    using V = typename R::value_type;
    auto in = run.reader();
    const std::size_t n = run.size();
    V r[8];
    for (std::size_t j = 0; j < 8; ++j)
        r[j] = in.next();
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
        for (std::size_t j = 0; j < 8; ++j)
            r[j] = r[j] + in.next();
    }
    V res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i)
        res = res + in.next();
    return res;
}

// numpy's pairwise summation: in order below 8 elements, in blocks up to 128,
// beyond that split in halves rounded down to a multiple of 8. Every addition
// is the one numpy makes, in its order, so a sum that is not NaN comes out as
// numpy's to the bit.
template <typename R>
auto pairwise(R run) -> typename R::value_type {
    const std::size_t n = run.size();
    if (n < 8) return sum_in_order(run);
    if (n <= kPairwiseBlock) return sum_block(run);
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise(run.part(0, half)) + pairwise(run.part(half, n - half));
}

// The sum of a group (at least one bar) as numpy's `add.reduceat` makes it:
// the first bar plus the pairwise sum of the rest; integers wrap around in
// the element type (through its unsigned counterpart, which keeps that well
// defined for signed types).
template <typename R>
auto fold_sum(R run) {
    using V = typename R::value_type;
    if constexpr (std::is_integral_v<V>) {
        using U = std::make_unsigned_t<V>;
        auto in = run.reader();
        U sum = 0;
        for (std::size_t i = 0; i < run.size(); ++i)
            sum += static_cast<U>(in.next());
        return Folded<V>{static_cast<V>(sum)};
    } else {
        const V first = run.reader().next();
        const R rest = run.part(1, run.size() - 1);
        // (Groups of up to 129 bars, the common case, skip the recursive call.)
        if (rest.size() < 8) return Folded<V>{first + sum_in_order(rest)};
        if (rest.size() <= kPairwiseBlock) return Folded<V>{first + sum_block(rest)};
        return Folded<V>{first + pairwise(rest)};
    }
}

template <typename Op>
struct ExtremeOf {
    template <typename R>
    static auto fold(R run) {
        return fold_extreme<Op>(run);
    }
};

struct SumOf {
    template <typename R>
    static auto fold(R run) {
        return fold_sum(run);
    }
};

// Reduces `groups` consecutive groups of `width` >= 2 bars each, the first
// starting at `bars`, kGroupsIn<T, V> at a time, as far as they fill whole
// values; returns how many it did.
template <typename T, typename V, typename How>
std::size_t reduce_side_by_side(StridedView<const T> bars, std::size_t width, std::size_t groups,
                                StridedView<T> out) {
    constexpr std::size_t side = kGroupsIn<T, V>;
    const std::size_t done = groups - groups % side;
    const std::ptrdiff_t stride = bars.stride();
    const auto group_stride = static_cast<std::ptrdiff_t>(width) * stride;
    for (std::size_t k = 0; k < done; k += side) {
        const Run<T, V> run(bars.data() + static_cast<std::ptrdiff_t>(k) * group_stride, stride,
                            width, group_stride);
        const auto folded = How::fold(run);
        bool nan = false;
        for (std::size_t j = 0; j < side; ++j) {
            out.store(k + j, lane(folded.value, j));
            nan = nan || lane(folded.nan, j);
        }
        if (nan) [[unlikely]] {
            for (std::size_t j = 0; j < side; ++j) {
                if (!lane(folded.nan, j)) continue;
                if (const auto first = first_nan(bars.subview((k + j) * width, width))) {
                    out.store(k + j, *first);
                }
            }
        }
    }
    return done;
}

// The same, pairs of lanes first, then one lane's worth.
template <typename T, typename How>
std::size_t reduce_in_lanes(StridedView<const T> bars, std::size_t width, std::size_t groups,
                            StridedView<T> out) {
    std::size_t done = reduce_side_by_side<T, Pair<Lanes<T>>, How>(bars, width, groups, out);
    if (groups - done >= kLanes<T>) {
        done += reduce_side_by_side<T, Lanes<T>, How>(
            bars.subview(done * width, (groups - done) * width), width, groups - done,
            out.subview(done, groups - done));
    }
    return done;
}

// Row k = the group's first bar folded with the rest, as numpy does: the
// first bar is copied, and only a group of two or more bars is reduced
// further. Runs of equal-width groups are reduced in lanes.
template <typename T, typename How>
void reduce_each_group(const Groups& groups, ByteColumn src, MutableByteColumn dst) {
    const StridedView<const T> column(src.data, src.stride, groups.length());
    const StridedView<T> out(dst.data, dst.stride, groups.rows());
    const std::span<const std::int64_t> starts = groups.starts();
    for (std::size_t k = 0; k < groups.rows();) {
        const std::size_t run_end = k + groups.run_at(k);
        const std::int64_t width = groups.width(k);
        if constexpr (std::is_floating_point_v<T>) {
            if (width >= 2 && run_end - k >= kLanes<T>) {
                const auto w = static_cast<std::size_t>(width);
                k += reduce_in_lanes<T, How>(
                    column.subview(static_cast<std::size_t>(starts[k]), (run_end - k) * w), w,
                    run_end - k, out.subview(k, run_end - k));
            }
        }
        for (; k < run_end; ++k) {
            const auto start = static_cast<std::size_t>(starts[k]);
            if (width <= 1) {  // a single bar, as numpy takes a start not below the next
                out.store(k, column[start]);
                continue;
            }
            const auto group = column.subview(start, static_cast<std::size_t>(width));
            const auto folded = How::fold(Run<T>(group.data(), group.stride(), group.size()));
            out.store(k, folded.value);
            if constexpr (std::is_floating_point_v<T>) {
                if (folded.nan) [[unlikely]] {
                    if (const auto first = first_nan(group)) out.store(k, *first);
                }
            }
        }
    }
}

template <typename T>
void reduce_typed(const Groups& groups, Reduction reduction, ByteColumn src,
                  MutableByteColumn dst) {
    switch (reduction) {
        case Reduction::maximum:
            return reduce_each_group<T, ExtremeOf<Maximum>>(groups, src, dst);
        case Reduction::minimum:
            return reduce_each_group<T, ExtremeOf<Minimum>>(groups, src, dst);
        case Reduction::sum:
            return reduce_each_group<T, SumOf>(groups, src, dst);
    }
}

}  // namespace

void reduce_groups(const Groups& groups, Reduction reduction, ElementType type, ByteColumn src,
                   MutableByteColumn dst) {
    require_in_bounds(groups.starts_in_bounds(), "group start");
    visit_type(type, [&](auto zero) { reduce_typed<decltype(zero)>(groups, reduction, src, dst); });
}

// --- whole results ------------------------------------------------------------

namespace {

// Bytes of records one block of groups may span: half a typical first-level
// data cache, leaving room for the result rows and the plan.
constexpr std::size_t kBlockBytes = 24 * 1024;

// Rows of a block are a multiple of this many, the most groups the
// reductions take side by side, so that blocks do not split them.
constexpr std::size_t kBlockRowStep = 8;

void run_job(const Groups& groups, const ColumnJob& job) {
    switch (job.kind) {
        case ColumnJob::Kind::first:
            return take_first(groups, job.itemsize, job.src, job.dst);
        case ColumnJob::Kind::last:
            return take_last(groups, job.itemsize, job.src, job.dst);
        case ColumnJob::Kind::reduce:
            return reduce_groups(groups, job.reduction, job.type, job.src, job.dst);
    }
}

}  // namespace

void check_job(const Groups& groups, const ColumnJob& job) {
    if (job.kind == ColumnJob::Kind::last) {
        require_in_bounds(groups.lasts_in_bounds(), "last bar of a group");
    } else {
        require_in_bounds(groups.starts_in_bounds(), "group start");
    }
}

void run_jobs(const GroupPlan& plan, std::span<const ColumnJob> jobs, std::size_t record_size) {
    const Groups& all = plan;
    for (const ColumnJob& job : jobs)
        check_job(all, job);
    const std::size_t rows = all.rows();
    if (rows == 0) return;
    const std::size_t bars_per_row = std::max<std::size_t>(1, all.length() / rows);
    const std::size_t fitting =
        kBlockBytes / (bars_per_row * std::max<std::size_t>(1, record_size));
    const std::size_t block_rows = std::max(kBlockRowStep, fitting - fitting % kBlockRowStep);
    // Within a block the reductions go first: they read every record, after
    // which the first and last bars the copies take are in the cache.
    const auto run_block = [&](const Groups& block, std::ptrdiff_t row_offset, bool reductions) {
        for (ColumnJob job : jobs) {
            if ((job.kind == ColumnJob::Kind::reduce) != reductions) continue;
            job.dst.data += row_offset * job.dst.stride;
            run_job(block, job);
        }
    };
    for (std::size_t first = 0; first < rows; first += block_rows) {
        const Groups block = all.block(first, block_rows);
        run_block(block, static_cast<std::ptrdiff_t>(first), true);
        run_block(block, static_cast<std::ptrdiff_t>(first), false);
    }
}

double pairwise_sum(StridedView<const double> values) {
    return pairwise(Run<double>(values.data(), values.stride(), values.size()));
}
float pairwise_sum(StridedView<const float> values) {
    return pairwise(Run<float>(values.data(), values.stride(), values.size()));
}

}  // namespace morvane::core
