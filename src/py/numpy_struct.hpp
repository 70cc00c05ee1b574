// numpy arrays seen from C++: one-dimensional arrays and the fields of
// structured arrays as strided columns, structured layouts built from
// (name, dtype) pairs, and results allocated once and filled column by
// column by src/core.
//
// Everything goes through numpy's C API (as pybind11 exposes it), without a
// Python call per field or per row. Handles returned here are borrowed from
// the array or dtype they were taken from; keep that alive while using them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/bar_resample.hpp"
#include "core/strided.hpp"

namespace morvane::py::numpy {

namespace pb = pybind11;

// numpy.ndarray or a subclass.
bool is_array(pb::handle obj);

// The dtype of an array.
pb::handle dtype_of(pb::handle array);

// The element type src/core computes on for a dtype: native-order float64,
// float32 and 8- to 64-bit integers. Nothing for any other dtype (float16,
// bool, datetime64, object, strings, sub-arrays, records, swapped bytes).
std::optional<core::ElementType> core_element_type(pb::handle dtype);

// Whether elements of the dtype may be copied as plain bytes: false when they
// hold Python object references.
bool is_plain_data(pb::handle dtype);

// Elements of one column of memory. Elements are `itemsize` bytes of `dtype`.
struct Column {
    std::byte* data = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t length = 0;
    std::size_t itemsize = 0;
    pb::handle dtype;

    bool contiguous() const { return stride == static_cast<std::ptrdiff_t>(itemsize); }
    // Whether every element sits at a multiple of its own size.
    bool aligned() const;
    core::ByteColumn bytes() const { return {data, stride}; }
    core::MutableByteColumn mutable_bytes() const { return {data, stride}; }
    template <typename T>
    core::StridedView<const T> view() const {
        return {data, stride, length};
    }
};

// The memory of a one-dimensional array; a ValueError naming `what` for
// any other number of dimensions.
Column view_1d(pb::handle array, const char* what = "array");

// One field of a structured dtype.
struct Field {
    pb::handle name;
    pb::handle dtype;
    std::ptrdiff_t offset = 0;
    std::size_t itemsize = 0;
};

// The fields of a dtype, in layout order (none for a dtype without fields).
class StructLayout {
  public:
    explicit StructLayout(pb::handle dtype);

    bool is_structured() const { return names_ != nullptr; }
    std::size_t size() const;
    // The tuple of field names (None for a dtype without fields).
    pb::handle names() const { return names_ ? pb::handle(names_) : pb::handle(Py_None); }
    Field at(std::size_t index) const;
    std::optional<Field> find(pb::handle name) const;
    // The field of that name; a KeyError carrying the name when there is none.
    Field field(pb::handle name) const;

  private:
    PyObject* names_ = nullptr;   // borrowed from the dtype
    PyObject* fields_ = nullptr;  // borrowed from the dtype
};

// The column of `field` in a one-dimensional structured array's memory.
Column field_column(const Column& records, const Field& field);

// A structured dtype with the given (name, dtype) fields, packed in this
// order, as `np.dtype([(name, dtype), ...])` makes it (numpy's own errors for
// duplicate or non-text names).
pb::object struct_dtype(const std::vector<std::pair<pb::handle, pb::handle>>& fields);

// The packed dtype of the fields `names` (in that order) of the structured
// dtype `source`, each with its element type in `source`: what
// `np.dtype([(name, source[name]) for name in names])` makes. Every name must
// be a field of `source`. A small cache keeps the dtypes made for the latest
// selections, since making one costs more than resampling a day of bars.
pb::object selection_dtype(pb::handle source, const std::vector<pb::object>& names);

// `np.empty(rows, dtype)`: a new uninitialised one-dimensional array.
pb::object empty(std::size_t rows, pb::handle dtype);

// A new uninitialised contiguous one-dimensional int64 array.
pb::object empty_int64(std::size_t length);

// A new int64 array holding `values`.
pb::object int64_array(const std::vector<std::int64_t>& values);

// `array[name]`: the field's column as a view sharing the array's memory.
pb::object field_view(pb::handle array, pb::handle name);

// `array[:length]` of a one-dimensional array.
pb::object head_view(pb::handle array, std::size_t length);

}  // namespace morvane::py::numpy
