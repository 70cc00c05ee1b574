#include "py/numpy_struct.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace morvane::py::numpy {

namespace {

using pb::detail::npy_api;

// PyArray_Descr.flags bit: elements hold Python object references.
constexpr char kItemRefcount = 0x01;

const npy_api& api() {
    return npy_api::get();
}

pb::detail::PyArrayDescr_Proxy* descr(pb::handle dtype) {
    return pb::detail::array_descriptor_proxy(dtype.ptr());
}

bool native_byte_order(char byteorder) {
    static_assert(std::endian::native == std::endian::little,
                  "byte order test written for little-endian hosts");
    return byteorder == '=' || byteorder == '|' || byteorder == '<';
}

}  // namespace

bool is_array(pb::handle obj) {
    return api().PyArray_Check_(obj.ptr());
}

pb::handle dtype_of(pb::handle array) {
    return reinterpret_cast<PyObject*>(pb::detail::array_proxy(array.ptr())->descr);
}

std::optional<core::ElementType> core_element_type(pb::handle dtype) {
    using core::ElementType;
    const auto* d = descr(dtype);
    if (d->subarray != nullptr || d->names != nullptr || !native_byte_order(d->byteorder)) {
        return std::nullopt;
    }
    switch (d->kind) {
        case 'f':
            if (d->elsize == 8) return ElementType::float64;
            if (d->elsize == 4) return ElementType::float32;
            return std::nullopt;
        case 'i':
            switch (d->elsize) {
                case 8:
                    return ElementType::int64;
                case 4:
                    return ElementType::int32;
                case 2:
                    return ElementType::int16;
                case 1:
                    return ElementType::int8;
            }
            return std::nullopt;
        case 'u':
            switch (d->elsize) {
                case 8:
                    return ElementType::uint64;
                case 4:
                    return ElementType::uint32;
                case 2:
                    return ElementType::uint16;
                case 1:
                    return ElementType::uint8;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

bool is_plain_data(pb::handle dtype) {
    return (descr(dtype)->flags & kItemRefcount) == 0;
}

bool Column::aligned() const {
    const auto size = static_cast<std::ptrdiff_t>(itemsize);
    if (size == 0 || !std::has_single_bit(itemsize)) return false;
    return reinterpret_cast<std::uintptr_t>(data) % itemsize == 0 && stride % size == 0;
}

Column view_1d(pb::handle array, const char* what) {
    const auto* a = pb::detail::array_proxy(array.ptr());
    if (a->nd != 1) {
        throw pb::value_error(std::string(what) + " must be one-dimensional, not " +
                              std::to_string(a->nd) + "-dimensional");
    }
    return Column{reinterpret_cast<std::byte*>(a->data), a->strides[0],
                  static_cast<std::size_t>(a->dimensions[0]),
                  static_cast<std::size_t>(descr(a->descr)->elsize),
                  reinterpret_cast<PyObject*>(a->descr)};
}

// --- structured layouts ---------------------------------------------------------

StructLayout::StructLayout(pb::handle dtype) {
    const auto* d = descr(dtype);
    if (d->names != nullptr && d->names != Py_None && d->fields != nullptr &&
        d->fields != Py_None) {
        names_ = d->names;
        fields_ = d->fields;
    }
}

std::size_t StructLayout::size() const {
    return names_ ? static_cast<std::size_t>(PyTuple_GET_SIZE(names_)) : 0;
}

Field StructLayout::at(std::size_t index) const {
    pb::handle name = PyTuple_GET_ITEM(names_, static_cast<Py_ssize_t>(index));
    return *find(name);
}

std::optional<Field> StructLayout::find(pb::handle name) const {
    if (fields_ == nullptr) return std::nullopt;
    // Look-up errors (an unhashable name) propagate; a missing name is None.
    PyObject* entry = PyDict_GetItemWithError(fields_, name.ptr());
    if (entry == nullptr) {
        if (PyErr_Occurred()) throw pb::error_already_set();
        return std::nullopt;
    }
    // (dtype, offset) or (dtype, offset, title)
    PyObject* field_dtype = PyTuple_GET_ITEM(entry, 0);
    const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    return Field{name, field_dtype, offset, static_cast<std::size_t>(descr(field_dtype)->elsize)};
}

Field StructLayout::field(pb::handle name) const {
    if (auto found = find(name)) return *found;
    PyErr_SetObject(PyExc_KeyError, name.ptr());
    throw pb::error_already_set();
}

Column field_column(const Column& records, const Field& field) {
    return Column{records.data + field.offset, records.stride, records.length, field.itemsize,
                  field.dtype};
}

pb::object struct_dtype(const std::vector<std::pair<pb::handle, pb::handle>>& fields) {
    pb::list spec(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        spec[i] = pb::make_tuple(fields[i].first, fields[i].second);
    }
    PyObject* result = nullptr;
    if (api().PyArray_DescrConverter_(spec.ptr(), &result) == 0) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(result);
}

namespace {

// One remembered selection. All references are owned. numpy lets a dtype's
// field names be reassigned in place (`dtype.names = ...`), which replaces
// its names tuple: an entry counts only while both dtypes still hold the
// names tuples they had when it was made.
struct SelectionEntry {
    PyObject* source = nullptr;
    PyObject* source_names = nullptr;
    std::vector<PyObject*> names;
    PyObject* dtype = nullptr;
    PyObject* dtype_names = nullptr;

    bool matches(pb::handle wanted_source, const std::vector<pb::object>& wanted) const {
        if (source != wanted_source.ptr() || names.size() != wanted.size()) return false;
        if (descr(source)->names != source_names || descr(dtype)->names != dtype_names) {
            return false;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            PyObject* name = wanted[i].ptr();
            if (name != names[i] &&
                (!PyUnicode_CheckExact(name) || PyUnicode_Compare(name, names[i]) != 0)) {
                return false;
            }
        }
        return true;
    }

    void assign(pb::handle new_source, const std::vector<pb::object>& new_names,
                const pb::object& new_dtype) {
        release();
        source = pb::reinterpret_borrow<pb::object>(new_source).release().ptr();
        source_names = pb::reinterpret_borrow<pb::object>(descr(source)->names).release().ptr();
        for (const pb::object& name : new_names)
            names.push_back(pb::object(name).release().ptr());
        dtype = pb::object(new_dtype).release().ptr();
        dtype_names = pb::reinterpret_borrow<pb::object>(descr(dtype)->names).release().ptr();
    }

    void release() {
        Py_CLEAR(source);
        Py_CLEAR(source_names);
        for (PyObject*& name : names)
            Py_CLEAR(name);
        names.clear();
        Py_CLEAR(dtype);
        Py_CLEAR(dtype_names);
    }
};

// Replaced round robin; entries live until the process ends (the interpreter
// is the only caller, always under the GIL).
constexpr std::size_t kSelectionEntries = 16;
SelectionEntry selection_entries[kSelectionEntries];
std::size_t next_selection_entry = 0;

bool all_exact_text(const std::vector<pb::object>& names) {
    for (const pb::object& name : names) {
        if (!PyUnicode_CheckExact(name.ptr())) return false;
    }
    return true;
}

}  // namespace

pb::object selection_dtype(pb::handle source, const std::vector<pb::object>& names) {
    for (const SelectionEntry& entry : selection_entries) {
        if (entry.matches(source, names)) return pb::reinterpret_borrow<pb::object>(entry.dtype);
    }
    const StructLayout layout(source);
    std::vector<std::pair<pb::handle, pb::handle>> spec;
    spec.reserve(names.size());
    for (const pb::object& name : names)
        spec.emplace_back(name, layout.field(name).dtype);
    pb::object dtype = struct_dtype(spec);
    if (all_exact_text(names)) {
        selection_entries[next_selection_entry].assign(source, names, dtype);
        next_selection_entry = (next_selection_entry + 1) % kSelectionEntries;
    }
    return dtype;
}

// --- allocation and views ---------------------------------------------------------

pb::object empty(std::size_t rows, pb::handle dtype) {
    const Py_intptr_t shape[1] = {static_cast<Py_intptr_t>(rows)};
    dtype.inc_ref();  // PyArray_NewFromDescr steals a reference
    PyObject* array = api().PyArray_NewFromDescr_(api().PyArray_Type_, dtype.ptr(), 1, shape,
                                                  nullptr, nullptr, 0, nullptr);
    if (array == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(array);
}

pb::object empty_int64(std::size_t length) {
    PyObject* dtype = api().PyArray_DescrFromType_(npy_api::NPY_INT64_);
    if (dtype == nullptr) throw pb::error_already_set();
    const Py_intptr_t shape[1] = {static_cast<Py_intptr_t>(length)};
    PyObject* array = api().PyArray_NewFromDescr_(api().PyArray_Type_, dtype, 1, shape, nullptr,
                                                  nullptr, 0, nullptr);
    if (array == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(array);
}

pb::object int64_array(const std::vector<std::int64_t>& values) {
    pb::object array = empty_int64(values.size());
    if (!values.empty()) {
        std::memcpy(pb::detail::array_proxy(array.ptr())->data, values.data(),
                    values.size() * sizeof(std::int64_t));
    }
    return array;
}

pb::object field_view(pb::handle array, pb::handle name) {
    PyObject* view = PyObject_GetItem(array.ptr(), name.ptr());
    if (view == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(view);
}

pb::object head_view(pb::handle array, std::size_t length) {
    pb::object stop = pb::int_(length);
    PyObject* slice = PySlice_New(nullptr, stop.ptr(), nullptr);
    if (slice == nullptr) throw pb::error_already_set();
    pb::object owned = pb::reinterpret_steal<pb::object>(slice);
    PyObject* view = PyObject_GetItem(array.ptr(), slice);
    if (view == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(view);
}

}  // namespace morvane::py::numpy
