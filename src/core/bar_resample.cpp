#include "core/bar_resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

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

GroupPlan::GroupPlan(std::vector<std::int64_t> starts, std::size_t length)
    : start_storage_(std::move(starts)) {
    const auto n = static_cast<std::int64_t>(length);
    const std::size_t rows = start_storage_.size();
    last_storage_.resize(rows);
    for (std::size_t k = 0; k < rows; ++k) {
        const std::int64_t start = start_storage_[k];
        starts_in_bounds_ = starts_in_bounds_ && start >= 0 && start < n;
        std::int64_t last = k + 1 < rows ? start_storage_[k + 1] - 1 : n - 1;
        if (last < 0) last += n;  // the bar before position 0 is the final bar
        last_storage_[k] = last;
        lasts_in_bounds_ = lasts_in_bounds_ && last >= 0 && last < n;
    }
    length_ = length;
    end_ = n;
    run_storage_.resize(rows);
    std::int64_t next_width = 0;  // of row k + 1
    for (std::size_t k = rows; k-- > 0;) {
        const std::int64_t width = (k + 1 < rows ? start_storage_[k + 1] : n) - start_storage_[k];
        run_storage_[k] = k + 1 < rows && width == next_width ? run_storage_[k + 1] + 1 : 1;
        next_width = width;
    }
    view_storage();
}

GroupPlan::GroupPlan(const GroupPlan& other)
    : Groups(other),
      start_storage_(other.start_storage_),
      last_storage_(other.last_storage_),
      run_storage_(other.run_storage_) {
    view_storage();
}

GroupPlan::GroupPlan(GroupPlan&& other) noexcept
    : Groups(other),
      start_storage_(std::move(other.start_storage_)),
      last_storage_(std::move(other.last_storage_)),
      run_storage_(std::move(other.run_storage_)) {
    view_storage();
    other.view_storage();
}

GroupPlan& GroupPlan::operator=(GroupPlan other) noexcept {
    static_cast<Groups&>(*this) = other;
    start_storage_.swap(other.start_storage_);
    last_storage_.swap(other.last_storage_);
    run_storage_.swap(other.run_storage_);
    view_storage();
    return *this;
}

void GroupPlan::view_storage() {
    starts_ = start_storage_;
    lasts_ = last_storage_;
    runs_ = run_storage_;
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
    plan.start_storage_.resize(rows);
    plan.last_storage_.resize(rows);
    plan.run_storage_.resize(rows);
    const std::size_t full = plan.length_ / w;  // the groups of `width` bars
    for (std::size_t k = 0; k < rows; ++k) {
        plan.start_storage_[k] = static_cast<std::int64_t>(k * w);
        plan.last_storage_[k] = static_cast<std::int64_t>(std::min((k + 1) * w, plan.length_) - 1);
        plan.run_storage_[k] = static_cast<std::uint32_t>(k < full ? full - k : 1);
    }
    plan.view_storage();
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

template <std::size_t Size>
void copy_rows_fixed(std::span<const std::int64_t> rows, ByteColumn src, MutableByteColumn dst) {
    std::byte* out = dst.data;
    for (const std::int64_t row : rows) {
        std::memcpy(out, src.data + row * src.stride, Size);
        out += dst.stride;
    }
}

void copy_rows(std::span<const std::int64_t> rows, std::size_t itemsize, ByteColumn src,
               MutableByteColumn dst) {
    switch (itemsize) {
        case 8:
            return copy_rows_fixed<8>(rows, src, dst);
        case 4:
            return copy_rows_fixed<4>(rows, src, dst);
        default:
            std::byte* out = dst.data;
            for (const std::int64_t row : rows) {
                std::memcpy(out, src.data + row * src.stride, itemsize);
                out += dst.stride;
            }
    }
}

// Copies `count` items of `src` (its stride the step between rows) to `dst`.
template <std::size_t Size>
void copy_every_fixed(std::ptrdiff_t count, ByteColumn src, MutableByteColumn dst) {
    for (std::ptrdiff_t k = 0; k < count; ++k)
        std::memcpy(dst.data + k * dst.stride, src.data + k * src.stride, Size);
}

void copy_every(std::ptrdiff_t count, std::size_t itemsize, ByteColumn src, MutableByteColumn dst) {
    switch (itemsize) {
        case 8:
            return copy_every_fixed<8>(count, src, dst);
        case 4:
            return copy_every_fixed<4>(count, src, dst);
        default:
            for (std::ptrdiff_t k = 0; k < count; ++k)
                std::memcpy(dst.data + k * dst.stride, src.data + k * src.stride, itemsize);
    }
}

// Row k of `dst` = the bar of group k that `rows` names: its first bar
// (`from_end` false) or its last. Over a run of equal groups those bars lie
// one group apart and are copied with that step.
void take_rows(const Groups& groups, bool from_end, std::span<const std::int64_t> rows,
               std::size_t itemsize, ByteColumn src, MutableByteColumn dst) {
    for (std::size_t k = 0; k < groups.rows();) {
        const std::size_t run = groups.run_at(k);
        const std::int64_t width = groups.width(k);
        const MutableByteColumn out{dst.data + static_cast<std::ptrdiff_t>(k) * dst.stride,
                                    dst.stride};
        if (width >= 1) {
            const std::int64_t bar = groups.starts()[k] + (from_end ? width - 1 : 0);
            copy_every(static_cast<std::ptrdiff_t>(run), itemsize,
                       {src.data + bar * src.stride, width * src.stride}, out);
        } else {
            copy_rows(rows.subspan(k, run), itemsize, src, out);
        }
        k += run;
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

// The reductions are written once for a scalar and for lanes: a vector
// holding the same step of several equal-width groups side by side. Each lane
// goes through exactly the operations the scalar code applies to one group,
// while the groups share the loop and the vector instructions. Lanes hold
// floating types only and fill one SSE2 register (two doubles or four
// floats); wider vectors, lowered to pairs of SSE2 registers without AVX,
// measured slower.
template <typename T>
struct LanesOf {
    typedef T type __attribute__((vector_size(16)));
};
template <typename T>
using Lanes = typename LanesOf<T>::type;
template <typename T>
constexpr std::size_t kLanes = sizeof(Lanes<T>) / sizeof(T);

// What comparing two values gives: bool for a scalar, a mask for lanes.
template <typename V>
using Mask = decltype(std::declval<V>() != std::declval<V>());

template <typename T>
bool any(Mask<Lanes<T>> mask) {
    for (std::size_t j = 0; j < kLanes<T>; ++j) {
        if (mask[j]) return true;
    }
    return false;
}

// Element i of a run of equal groups, lane j reading group j's element i.
template <typename T>
class LaneView {
  public:
    using value_type = Lanes<T>;

    // `count` elements of each group; group j's element i at
    // `data + i * stride + j * group_stride` bytes.
    LaneView(const std::byte* data, std::ptrdiff_t stride, std::size_t count,
             std::ptrdiff_t group_stride)
        : data_(data), stride_(stride), size_(count), group_stride_(group_stride) {}

    std::size_t size() const { return size_; }

    value_type operator[](std::size_t i) const {
        const StridedView<const T> across(data_ + static_cast<std::ptrdiff_t>(i) * stride_,
                                          group_stride_, kLanes<T>);
        value_type lanes;
        for (std::size_t j = 0; j < kLanes<T>; ++j)
            lanes[j] = across[j];
        return lanes;
    }

    LaneView subview(std::size_t first, std::size_t count) const {
        return LaneView(data_ + static_cast<std::ptrdiff_t>(first) * stride_, stride_, count,
                        group_stride_);
    }

  private:
    const std::byte* data_;
    std::ptrdiff_t stride_;
    std::size_t size_;
    std::ptrdiff_t group_stride_;
};

// The larger and the smaller of two values. Written so that they compile to
// the processor's maximum and minimum instructions (`maxsd`, `maxpd` ...),
// which do not propagate NaN: the folds below track NaN on their own.
struct Maximum {
    template <typename V>
    V operator()(V a, V b) const {
        return a > b ? a : b;
    }
};

struct Minimum {
    template <typename V>
    V operator()(V a, V b) const {
        return a < b ? a : b;
    }
};

// Folds `values` into `acc`, four running extremes at a time for long runs,
// and records in `nan` whether a floating value was NaN.
template <typename Op, typename V, typename View>
V fold_extreme(V acc, View values, Mask<V>& nan) {
    constexpr bool floating = !std::is_integral_v<V>;
    const Op op;
    const std::size_t n = values.size();
    std::size_t i = 0;
    if (n >= 8) {
        V m[4];
        Mask<V> bad[4];
        for (std::size_t j = 0; j < 4; ++j) {
            m[j] = values[j];
            bad[j] = m[j] != m[j];
        }
        for (i = 4; i + 4 <= n; i += 4) {
            for (std::size_t j = 0; j < 4; ++j) {
                const V x = values[i + j];
                m[j] = op(m[j], x);
                if constexpr (floating) bad[j] = bad[j] | (x != x);
            }
        }
        acc = op(acc, op(op(m[0], m[1]), op(m[2], m[3])));
        if constexpr (floating) nan = nan | ((bad[0] | bad[1]) | (bad[2] | bad[3]));
    }
    for (; i < n; ++i) {
        const V x = values[i];
        acc = op(acc, x);
        if constexpr (floating) nan = nan | (x != x);
    }
    return acc;
}

// The first NaN of a group that holds one.
template <typename T>
T first_nan(StridedView<const T> group) {
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (std::isnan(group[i])) return group[i];
    }
    return std::numeric_limits<T>::quiet_NaN();  // not reached for such a group
}

constexpr std::size_t kPairwiseBlock = 128;

// Below eight elements numpy sums in order from -0.0 (the additive identity,
// so a sum of -0.0 stays -0.0; negating a zero value gives it in every lane).
template <typename View>
auto sum_in_order(View a) {
    using V = typename View::value_type;
    V res = -V{};
    for (std::size_t i = 0; i < a.size(); ++i)
        res = res + a[i];
    return res;
}

// Up to a block of 128, eight partial sums over rows of eight, then combined
// as a tree and the tail added in order.
template <typename View>
auto sum_block(View a) {
    const std::size_t n = a.size();
    typename View::value_type r[8];
    for (std::size_t j = 0; j < 8; ++j)
        r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
        for (std::size_t j = 0; j < 8; ++j)
            r[j] = r[j] + a[i + j];
    }
    auto res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i)
        res = res + a[i];
    return res;
}

// numpy's pairwise summation: in order below 8 elements, in blocks up to 128,
// beyond that split in halves rounded down to a multiple of 8. Every addition
// is the one numpy makes, in its order, so a sum that is not NaN comes out as
// numpy's to the bit.
template <typename View>
auto pairwise(View a) -> typename View::value_type {
    const std::size_t n = a.size();
    if (n < 8) return sum_in_order(a);
    if (n <= kPairwiseBlock) return sum_block(a);
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise(a.subview(0, half)) + pairwise(a.subview(half, n - half));
}

// Integer sums wrap around in the element type; the unsigned counterpart
// keeps that well defined for signed types.
template <typename T>
T wrapping_sum(T acc, StridedView<const T> values) {
    using U = std::make_unsigned_t<T>;
    U sum = static_cast<U>(acc);
    for (std::size_t i = 0; i < values.size(); ++i)
        sum += static_cast<U>(values[i]);
    return static_cast<T>(sum);
}

// How a group's first bar and the rest combine, on scalars or lanes:
// `fold(first, rest, nan)`, which for the extremes also records NaN in
// `nan`. `with_fold_for(rest, f)` calls `f` with a fold for groups of `rest`
// + 1 bars, so that a loop over such groups holds no dispatch on the width.
template <typename Op>
struct ExtremeOf {
    static constexpr bool kTracksNan = true;
    template <typename V, typename View>
    static V fold(V first, View rest, Mask<V>& nan) {
        if constexpr (!std::is_integral_v<V>) nan = nan | (first != first);
        return fold_extreme<Op>(first, rest, nan);
    }
    template <typename F>
    static auto with_fold_for(std::size_t, F f) {
        return f([](auto first, auto rest, auto& nan) { return fold(first, rest, nan); });
    }
};

struct SumOf {
    static constexpr bool kTracksNan = false;
    template <typename V, typename View>
    static V fold(V first, View rest, Mask<V>&) {
        if constexpr (std::is_integral_v<V>) {
            return wrapping_sum(first, rest);
        } else {
            // (Short groups, the common case, skip the recursive call.)
            return first + (rest.size() < 8 ? sum_in_order(rest) : pairwise(rest));
        }
    }
    template <typename F>
    static auto with_fold_for(std::size_t rest, F f) {
        if (rest < 8) return f([](auto first, auto r, auto&) { return first + sum_in_order(r); });
        if (rest <= kPairwiseBlock)
            return f([](auto first, auto r, auto&) { return first + sum_block(r); });
        return f([](auto first, auto r, auto&) { return first + pairwise(r); });
    }
};

// Reduces `groups` consecutive groups of `width` >= 2 bars each, the first
// starting at bars[0], a lane's worth at a time; returns how many it did (a
// multiple of the lane count).
template <typename T, typename How>
std::size_t reduce_in_lanes(StridedView<const T> bars, std::size_t width, std::size_t groups,
                            StridedView<T> out) {
    const std::size_t done = groups - groups % kLanes<T>;
    // (Stores through `out` may alias anything: keep what the loop reads in locals.)
    const std::byte* const data = bars.data();
    const std::ptrdiff_t stride = bars.stride();
    const auto group_stride = static_cast<std::ptrdiff_t>(width) * stride;
    How::with_fold_for(width - 1, [&](auto fold) {
        for (std::size_t k = 0; k < done; k += kLanes<T>) {
            const LaneView<T> lanes(data + static_cast<std::ptrdiff_t>(k) * group_stride, stride,
                                    width, group_stride);
            Mask<Lanes<T>> nan{};
            const Lanes<T> folded = fold(lanes[0], lanes.subview(1, width - 1), nan);
            for (std::size_t j = 0; j < kLanes<T>; ++j)
                out.store(k + j, folded[j]);
            if constexpr (How::kTracksNan) {
                if (!any<T>(nan)) [[likely]]
                    continue;
                for (std::size_t j = 0; j < kLanes<T>; ++j) {
                    if (nan[j]) out.store(k + j, first_nan(bars.subview((k + j) * width, width)));
                }
            }
        }
        return 0;
    });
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
            const T first = column[start];
            if (width <= 1) {  // a single bar, as numpy takes a start not below the next
                out.store(k, first);
                continue;
            }
            const auto group = column.subview(start, static_cast<std::size_t>(width));
            Mask<T> nan{};
            T value = How::fold(first, group.subview(1, group.size() - 1), nan);
            if constexpr (How::kTracksNan && std::is_floating_point_v<T>) {
                if (nan) [[unlikely]]
                    value = first_nan(group);
            }
            out.store(k, value);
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
    switch (type) {
        case ElementType::float64:
            return reduce_typed<double>(groups, reduction, src, dst);
        case ElementType::float32:
            return reduce_typed<float>(groups, reduction, src, dst);
        case ElementType::int64:
            return reduce_typed<std::int64_t>(groups, reduction, src, dst);
        case ElementType::uint64:
            return reduce_typed<std::uint64_t>(groups, reduction, src, dst);
        case ElementType::int32:
            return reduce_typed<std::int32_t>(groups, reduction, src, dst);
        case ElementType::uint32:
            return reduce_typed<std::uint32_t>(groups, reduction, src, dst);
        case ElementType::int16:
            return reduce_typed<std::int16_t>(groups, reduction, src, dst);
        case ElementType::uint16:
            return reduce_typed<std::uint16_t>(groups, reduction, src, dst);
        case ElementType::int8:
            return reduce_typed<std::int8_t>(groups, reduction, src, dst);
        case ElementType::uint8:
            return reduce_typed<std::uint8_t>(groups, reduction, src, dst);
    }
}

// --- whole results ------------------------------------------------------------

namespace {

// Bytes of records one block of groups may span: half a typical first-level
// data cache, leaving room for the result rows and the plan.
constexpr std::size_t kBlockBytes = 16 * 1024;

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
    const std::size_t block_rows = std::max<std::size_t>(
        1, kBlockBytes / (bars_per_row * std::max<std::size_t>(1, record_size)));
    for (std::size_t first = 0; first < rows; first += block_rows) {
        const Groups block = all.block(first, block_rows);
        const auto row_offset = static_cast<std::ptrdiff_t>(first);
        for (ColumnJob job : jobs) {
            job.dst.data += row_offset * job.dst.stride;
            run_job(block, job);
        }
    }
}

double pairwise_sum(StridedView<const double> values) {
    return pairwise(values);
}
float pairwise_sum(StridedView<const float> values) {
    return pairwise(values);
}

}  // namespace morvane::core
