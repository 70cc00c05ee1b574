#include "core/bar_resample.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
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
    : starts_(std::move(starts)), length_(length) {
    const auto n = static_cast<std::int64_t>(length_);
    const std::size_t rows = starts_.size();
    lasts_.resize(rows);
    for (std::size_t k = 0; k < rows; ++k) {
        const std::int64_t start = starts_[k];
        starts_in_bounds_ = starts_in_bounds_ && start >= 0 && start < n;
        std::int64_t last = k + 1 < rows ? starts_[k + 1] - 1 : n - 1;
        if (last < 0) last += n;  // the bar before position 0 is the final bar
        lasts_[k] = last;
        lasts_in_bounds_ = lasts_in_bounds_ && last >= 0 && last < n;
    }
}

GroupPlan GroupPlan::by_count(std::size_t bars, std::int64_t width, bool include_last) {
    if (width <= 0) throw std::invalid_argument("group width must be positive");
    const auto w = static_cast<std::size_t>(width);
    const std::size_t rows = include_last ? bars / w + (bars % w != 0) : bars / w;
    const std::size_t length = include_last ? bars : rows * w;
    std::vector<std::int64_t> starts(rows);
    for (std::size_t k = 0; k < rows; ++k)
        starts[k] = static_cast<std::int64_t>(k * w);
    return GroupPlan(std::move(starts), length);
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

}  // namespace

void take_first(const GroupPlan& plan, std::size_t itemsize, ByteColumn src,
                MutableByteColumn dst) {
    require_in_bounds(plan.starts_in_bounds(), "group start");
    copy_rows(plan.starts(), itemsize, src, dst);
}

void take_last(const GroupPlan& plan, std::size_t itemsize, ByteColumn src, MutableByteColumn dst) {
    require_in_bounds(plan.lasts_in_bounds(), "last bar of a group");
    copy_rows(plan.lasts(), itemsize, src, dst);
}

// --- reductions -------------------------------------------------------------

namespace {

// numpy's scalar maximum and minimum: NaN in either operand wins, and of two
// equal values (+0.0 and -0.0) the left one is kept. The conditions are
// combined without short-circuit so the choice compiles to a select, not a
// branch that prices (which go up and down at random) would mispredict.
template <typename T>
T maximum(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return (a >= b) | (a != a) ? a : b;
    } else {
        return a >= b ? a : b;
    }
}

template <typename T>
T minimum(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return (a <= b) | (a != a) ? a : b;
    } else {
        return a <= b ? a : b;
    }
}

// Folds `values` into `acc` as numpy's strided maximum/minimum loop does:
// eight running extremes over blocks of eight, combined as a tree, then the
// tail one by one. Only the choice among ties and NaNs depends on this order.
template <typename T, typename Op>
T fold_extreme(T acc, StridedView<const T> values, Op op) {
    const std::size_t n = values.size();
    std::size_t i = 0;
    if (n >= 8) {
        T m[8];
        for (std::size_t j = 0; j < 8; ++j)
            m[j] = values[j];
        for (i = 8; i + 8 <= n; i += 8) {
            for (std::size_t j = 0; j < 8; ++j)
                m[j] = op(m[j], values[i + j]);
        }
        m[0] = op(m[0], m[1]);
        m[2] = op(m[2], m[3]);
        m[4] = op(m[4], m[5]);
        m[6] = op(m[6], m[7]);
        m[0] = op(m[0], m[2]);
        m[4] = op(m[4], m[6]);
        m[0] = op(m[0], m[4]);
        acc = op(acc, m[0]);
    }
    for (; i < n; ++i)
        acc = op(acc, values[i]);
    return acc;
}

// a + b, except that of two NaN operands the one `keep_left` names is kept
// (NaNs may differ in sign). x86 keeps the NaN of whichever operand the
// compiler puts first, and the compiler is free to swap the operands of a
// commutative add; spelling the choice out makes it ours. It costs a
// branch on each addition, so it is taken only where NaNs may meet.
template <typename T>
T add(T a, T b, bool keep_left = true) {
    if (std::isnan(a) && std::isnan(b)) return keep_left ? a + a : b + b;
    return a + b;
}

// The sums below run twice when needed: first with plain additions (`Exact`
// false, no branch per addition), and again with `add` only for a group whose
// sum came out NaN, where the choice among NaNs matters.
template <bool Exact, typename T>
T plus(T a, T b, bool keep_left = true) {
    if constexpr (Exact) {
        return add(a, b, keep_left);
    } else {
        return a + b;
    }
}

constexpr std::size_t kPairwiseBlock = 128;

// Below eight elements numpy sums in order from -0.0 (the additive identity,
// so a sum of -0.0 stays -0.0).
template <bool Exact, typename T>
T sum_in_order(StridedView<const T> a) {
    T res = T(-0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        res = plus<Exact>(res, a[i]);
    return res;
}

// Up to a block of 128, eight partial sums over rows of eight (independent
// lanes the compiler may vectorise), then combined as a tree and the tail
// added in order.
template <bool Exact, typename T>
T sum_block(StridedView<const T> a) {
    const std::size_t n = a.size();
    T r[8];
    for (std::size_t j = 0; j < 8; ++j)
        r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
        for (std::size_t j = 0; j < 8; ++j)
            r[j] = plus<Exact>(r[j], a[i + j]);
    }
    T res = plus<Exact>(plus<Exact>(plus<Exact>(r[0], r[1]), plus<Exact>(r[2], r[3])),
                        plus<Exact>(plus<Exact>(r[4], r[5]), plus<Exact>(r[6], r[7])));
    for (; i < n; ++i)
        res = plus<Exact>(res, a[i]);
    return res;
}

// numpy's pairwise summation: in order below 8 elements, in blocks up to 128,
// beyond that split in halves rounded down to a multiple of 8.
//
// Of two NaN halves, numpy 1.24 as built keeps the left half's NaN at even
// recursion depths and the right half's at odd ones (its compiler inlined
// one level of the recursion with the operands swapped); `depth` follows
// that, so that even the sign of a NaN sum is numpy's.
template <bool Exact, typename T>
T pairwise(StridedView<const T> a, unsigned depth = 0) {
    const std::size_t n = a.size();
    if (n < 8) return sum_in_order<Exact>(a);
    if (n <= kPairwiseBlock) return sum_block<Exact>(a);
    std::size_t half = n / 2;
    half -= half % 8;
    return plus<Exact>(pairwise<Exact>(a.subview(0, half), depth + 1),
                       pairwise<Exact>(a.subview(half, n - half), depth + 1), depth % 2 == 0);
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

// Row k = the group's first bar folded with the rest by `fold`, as numpy
// does: the first bar is copied, and only a group of two or more bars is
// reduced further.
template <typename T, typename Fold>
void reduce_each_group(const GroupPlan& plan, ByteColumn src, MutableByteColumn dst, Fold fold) {
    const StridedView<const T> column(src.data, src.stride, plan.length());
    const StridedView<T> out(dst.data, dst.stride, plan.rows());
    const std::span<const std::int64_t> starts = plan.starts();
    const std::size_t rows = starts.size();
    for (std::size_t k = 0; k < rows; ++k) {
        const auto start = static_cast<std::size_t>(starts[k]);
        const std::size_t end =
            k + 1 < rows ? static_cast<std::size_t>(starts[k + 1]) : plan.length();
        const T first = column[start];
        out.store(
            k, end > start + 1 ? fold(first, column.subview(start + 1, end - start - 1)) : first);
    }
}

template <typename T>
void reduce_typed(const GroupPlan& plan, Reduction reduction, ByteColumn src,
                  MutableByteColumn dst) {
    using Rest = StridedView<const T>;
    switch (reduction) {
        case Reduction::maximum:
            return reduce_each_group<T>(plan, src, dst, [](T first, Rest rest) {
                return fold_extreme(first, rest, maximum<T>);
            });
        case Reduction::minimum:
            return reduce_each_group<T>(plan, src, dst, [](T first, Rest rest) {
                return fold_extreme(first, rest, minimum<T>);
            });
        case Reduction::sum:
            return reduce_each_group<T>(plan, src, dst, [](T first, Rest rest) {
                if constexpr (std::is_floating_point_v<T>) {
                    const T sum = first + (rest.size() < 8 ? sum_in_order<false>(rest)
                                                           : pairwise<false>(rest));
                    if (!std::isnan(sum)) [[likely]]
                        return sum;
                    return add(first, pairwise<true>(rest));
                } else {
                    return wrapping_sum(first, rest);
                }
            });
    }
}

}  // namespace

void reduce_groups(const GroupPlan& plan, Reduction reduction, ElementType type, ByteColumn src,
                   MutableByteColumn dst) {
    require_in_bounds(plan.starts_in_bounds(), "group start");
    switch (type) {
        case ElementType::float64:
            return reduce_typed<double>(plan, reduction, src, dst);
        case ElementType::float32:
            return reduce_typed<float>(plan, reduction, src, dst);
        case ElementType::int64:
            return reduce_typed<std::int64_t>(plan, reduction, src, dst);
        case ElementType::uint64:
            return reduce_typed<std::uint64_t>(plan, reduction, src, dst);
        case ElementType::int32:
            return reduce_typed<std::int32_t>(plan, reduction, src, dst);
        case ElementType::uint32:
            return reduce_typed<std::uint32_t>(plan, reduction, src, dst);
        case ElementType::int16:
            return reduce_typed<std::int16_t>(plan, reduction, src, dst);
        case ElementType::uint16:
            return reduce_typed<std::uint16_t>(plan, reduction, src, dst);
        case ElementType::int8:
            return reduce_typed<std::int8_t>(plan, reduction, src, dst);
        case ElementType::uint8:
            return reduce_typed<std::uint8_t>(plan, reduction, src, dst);
    }
}

double pairwise_sum(StridedView<const double> values) {
    return pairwise<true>(values);
}
float pairwise_sum(StridedView<const float> values) {
    return pairwise<true>(values);
}

}  // namespace morvane::core
