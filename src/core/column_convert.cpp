/*
 * Converts numeric columns whose element types are known only at run time and reads integers out
 * of them. convert_column checks the type pair with converts_like_numpy and does nothing else when
 * the pair is refused. Equal types become a plain byte copy through copy_elements. Other pairs go
 * through visit_type twice, once for each side, and reach one convert_typed instance per pair.
 * integer_at and lower_bound also dispatch through visit_type and read elements by stride.
 */
#include "core/column_convert.hpp"

#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/day_rows.hpp"
#include "core/element_type.hpp"

namespace morvane::core {

namespace {

template <typename From, typename To>
void convert_typed(ByteColumn src, MutableByteColumn dst, std::size_t rows) {
    // Each element passes through static_cast. An integer narrowed to a smaller integer type keeps
    // its value modulo 2^N.
    const StridedView<const From> in(src.data, src.stride, rows);
    const StridedView<To> out(dst.data, dst.stride, rows);
    for (std::size_t i = 0; i < rows; ++i)
        out.store(i, static_cast<To>(in[i]));
}

}  // namespace

bool is_floating(ElementType type) {
    return type == ElementType::float64 || type == ElementType::float32;
}

std::size_t element_size(ElementType type) {
    return visit_type(type, [](auto value) { return sizeof(value); });
}

bool converts_like_numpy(ElementType from, ElementType to) {
    return is_floating(to) || !is_floating(from);
}

void convert_column(TypedColumn src, MutableTypedColumn dst, std::size_t rows) {
    // The check comes before any write, so a refused pair leaves dst untouched. For example,
    // float64 to int32 throws, while int32 to float32 goes on.
    if (!converts_like_numpy(src.type, dst.type)) {
        throw std::invalid_argument("floating values are not converted to integers here");
    }
    // Equal types need no per-element cast. copy_elements uses a single memcpy when both columns
    // are contiguous.
    if (src.type == dst.type) {
        copy_elements(src.data, dst.data, element_size(src.type), rows);
        return;
    }
    // All 100 type pairs are instantiated, the floating-to-integer ones included, but the guard
    // above keeps those from running.
    visit_type(src.type, [&](auto from) {
        visit_type(dst.type, [&](auto to) {
            convert_typed<decltype(from), decltype(to)>(src.data, dst.data, rows);
        });
    });
}

void fill_float64(StridedView<double> dst, double value) {
    for (std::size_t i = 0; i < dst.size(); ++i)
        dst.store(i, value);
}

std::optional<std::int64_t> integer_at(TypedColumn column, std::size_t i) {
    return visit_type(column.type, [&](auto zero) -> std::optional<std::int64_t> {
        using T = decltype(zero);
        if constexpr (std::is_floating_point_v<T>) {
            return std::nullopt;
        } else {
            // The view is sized i + 1 only so that index i lies inside it. The caller must make
            // sure i is a row of the column.
            const T value = StridedView<const T>(column.data.data, column.data.stride, i + 1)[i];
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                // For example, a uint64 value of 2^63 is one above the int64 maximum, so nothing
                // is returned.
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return std::nullopt;
                }
            }
            return static_cast<std::int64_t>(value);
        }
    });
}

std::size_t lower_bound(TypedColumn sorted, std::size_t rows, std::int64_t value) {
    return visit_type(sorted.type, [&](auto zero) -> std::size_t {
        using T = decltype(zero);
        const StridedView<const T> view(sorted.data.data, sorted.data.stride, rows);
        // Whether view[i] < value, exactly, whatever the signedness of T.
        const auto less = [&](std::size_t i) {
            const T element = view[i];
            if constexpr (std::is_floating_point_v<T>) {
                return static_cast<long double>(element) < static_cast<long double>(value);
            } else if constexpr (std::is_unsigned_v<T>) {
                // A negative value is above no unsigned element, so less is false everywhere and
                // the search returns 0.
                return value >= 0 &&
                       static_cast<std::uint64_t>(element) < static_cast<std::uint64_t>(value);
            } else {
                return static_cast<std::int64_t>(element) < value;
            }
        };
        // The ascending column is halved each step, as std::lower_bound does it. Tracing
        // [1,3,3,7,9] for 3: at half 2 the 3 is not less, so count becomes 2. At half 1 the 3 is
        // not less, so count becomes 1. At half 0 the 1 is less, so first becomes 1, which is the
        // result.
        std::size_t first = 0;
        std::size_t count = rows;
        while (count > 0) {
            const std::size_t half = count / 2;
            if (less(first + half)) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first;
    });
}

}  // namespace morvane::core
