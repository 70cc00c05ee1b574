// Numeric columns of any element type copied into columns of another, as a
// numpy cast does it (`dst[...] = src` for the pairs covered here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bar_resample.hpp"
#include "core/strided.hpp"

namespace morvane::core {

// A column whose element type is known at run time.
struct TypedColumn {
    ElementType type = ElementType::float64;
    ByteColumn data;
};

struct MutableTypedColumn {
    ElementType type = ElementType::float64;
    MutableByteColumn data;
};

bool is_floating(ElementType type);
std::size_t element_size(ElementType type);

// Whether `convert_column` gives numpy's result for every value: anything to
// a floating type, integers to integers (modulo 2^N). Floating values into
// integers are left to numpy, whose results for NaN and overflow C++ leaves
// undefined.
bool converts_like_numpy(ElementType from, ElementType to);

// dst[i] = src[i] for `rows` elements; requires converts_like_numpy.
void convert_column(TypedColumn src, MutableTypedColumn dst, std::size_t rows);

void fill_float64(StridedView<double> dst, double value);

// Element i as a 64-bit integer: nothing for floating columns and for
// unsigned values above the int64 range.
std::optional<std::int64_t> integer_at(TypedColumn column, std::size_t i);

// The first position in an ascending integer column whose value is not less
// than `value` (`rows` when there is none).
std::size_t lower_bound(TypedColumn sorted, std::size_t rows, std::int64_t value);

}  // namespace morvane::core
