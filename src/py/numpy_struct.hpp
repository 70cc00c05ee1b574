// numpy arrays seen from C++: one-dimensional arrays and the fields of
// structured arrays as strided columns, result layouts made of a selection of
// an input's fields, and results allocated once and filled column by column
// by src/core.
//
// Everything goes through numpy's C API (as pybind11 exposes it), without a
// Python call per field or per row.
//
// A `Column` or a handle returned by `dtype_of` is borrowed: valid only until
// Python code runs. Python code may rename a dtype's fields
// (`arr.dtype.names = ...`, which replaces its names and fields tables) or
// give an array another dtype, and it runs inside many calls (an overridden
// `__getitem__`, `__hash__`, `__eq__`, `__bool__`, `__index__` ...).
// Whatever must outlive such code is held by `Records` and `Field`, which own
// their references.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/bar_resample.hpp"
#include "core/strided.hpp"

namespace morvane::py::numpy {

namespace pb = pybind11;

// numpy.ndarray or a subclass.
bool is_array(pb::handle obj);

// The dtype of an array (borrowed).
pb::handle dtype_of(pb::handle array);

// The element type src/core computes on for a dtype: native-order float64,
// float32 and 8- to 64-bit integers. Nothing for any other dtype (float16,
// bool, datetime64, object, strings, sub-arrays, records, swapped bytes).
std::optional<core::ElementType> core_element_type(pb::handle dtype);

// Whether elements of the dtype may be copied as plain bytes: false when they
// hold Python object references.
bool is_plain_data(pb::handle dtype);

// The memory of a run of equal elements: `length` elements of `itemsize`
// bytes, `stride` bytes apart.
struct Column {
    std::byte* data = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t length = 0;
    std::size_t itemsize = 0;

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
    pb::object name;   // as it was looked up
    pb::object dtype;  // the field's own
    std::ptrdiff_t offset = 0;
    std::size_t itemsize = 0;
    std::optional<core::ElementType> element_type;  // see core_element_type
    bool plain_data = true;  // false when elements hold Python object references
};

// A one-dimensional array and its record layout as they are when a call
// takes them in. The array, its dtype and the dtype's tables of names and
// fields are held, so whatever Python code does to them later in the call,
// what this refers to stays alive and keeps describing the array's memory.
class Records {
  public:
    // `array` must be a numpy array (see is_array); a ValueError naming
    // `what` when it is not one-dimensional.
    Records(pb::handle array, const char* what);

    const pb::object& array() const { return array_; }
    const pb::object& dtype() const { return dtype_; }
    const Column& memory() const { return memory_; }
    bool is_structured() const { return names_.ptr() != nullptr; }
    // The tuple of field names (null for a dtype without fields).
    const pb::object& names() const { return names_; }
    std::size_t field_count() const;
    Field field_at(std::size_t index) const;
    // The field of that name (look-up errors of an odd name propagate).
    std::optional<Field> find(pb::handle name) const;
    // The same, or a KeyError carrying the name.
    Field field(pb::handle name) const;

    // The field's elements in the first `length` records.
    Column column(const Field& field, std::size_t length) const;
    // The same as a numpy array sharing the memory (what `array[name][:length]`
    // gives), for numpy's own operations.
    pb::object column_array(const Field& field, std::size_t length) const;

  private:
    pb::object array_, dtype_, names_, fields_;
    Column memory_;
};

// One field of a result: the input field it is made from, and where it sits
// in a result record.
struct SelectedField {
    Field source;
    std::ptrdiff_t offset = 0;
};

// The fields of a result made from an input's fields, in the result's order.
// The fields are shared with the cache below and never change.
struct Selection {
    pb::object dtype;  // the result's
    std::shared_ptr<const std::vector<SelectedField>> fields;
};

// Every field of `records`, in layout order, into a result of the same
// dtype (the dtype object itself, as `np.empty(n, records.dtype)` shares
// it). A TypeError for a dtype without fields.
Selection select_all(const Records& records);

// The fields `names` of `records`, in that order, into a packed dtype of
// their element types: what `np.dtype([(name, records.dtype[name]) ...])`
// makes, a new dtype object for every call. A KeyError for a name that is
// not a field; numpy's errors for duplicate or non-text names.
//
// The names may be borrowed (the items of a list, say): they are held before
// any Python code runs. A small cache remembers the latest selections, since
// making a dtype costs more than resampling a day of bars.
Selection select(const Records& records, std::span<PyObject* const> names);

// A structured dtype with the given (name, dtype) fields, packed in this
// order, as `np.dtype([(name, dtype), ...])` makes it (numpy's own errors for
// duplicate or non-text names).
pb::object struct_dtype(const std::vector<std::pair<pb::handle, pb::handle>>& fields);

// `np.empty(rows, dtype)`: a new uninitialised one-dimensional array.
pb::object empty(std::size_t rows, pb::handle dtype);

// A new uninitialised contiguous one-dimensional int64 array.
pb::object empty_int64(std::size_t length);

// A new int64 array holding `values`.
pb::object int64_array(const std::vector<std::int64_t>& values);

}  // namespace morvane::py::numpy
