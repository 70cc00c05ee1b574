/*
 * Reads numpy arrays and dtypes directly through numpy's C API as pybind11 exposes it, turning
 * one-dimensional arrays and the fields of structured arrays into strided `Column` views.
 * `Records` takes an array at the start of a call and holds its dtype and its names and fields
 * tables. Its look-ups return `Field` values that own their references, and `column` and
 * `column_array` address a field's bytes at its offset within each record. `select_all` and
 * `select` build `Selection` layouts from those fields, checking first a small round-robin cache
 * keyed by the source dtype and its names tuple. The allocation helpers make new uninitialised
 * result arrays.
 */
#include "py/numpy_struct.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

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

// '=' (native), '|' (order irrelevant) and '<' (little-endian) all count as native; the
// static_assert makes a big-endian build fail to compile rather than read '<' wrongly.
bool native_byte_order(char byteorder) {
    static_assert(std::endian::native == std::endian::little,
                  "byte order test written for little-endian hosts");
    return byteorder == '=' || byteorder == '|' || byteorder == '<';
}

// numpy's PyArray_DescrNew (a copy of a dtype object), which pybind11 does
// not expose; read from numpy's C API table like the rest.
PyObject* copy_dtype(pb::handle dtype) {
    using DescrNew = PyObject* (*)(PyObject*);
    constexpr std::size_t kDescrNewSlot = 95;
    // The lambda runs once, on the first call; if it throws, the static stays uninitialised and
    // the next call tries again.
    static const DescrNew descr_new = [] {
        const pb::object table = pb::module_::import("numpy.core.multiarray").attr("_ARRAY_API");
        void** slots = static_cast<void**>(PyCapsule_GetPointer(table.ptr(), nullptr));
        if (slots == nullptr) throw pb::error_already_set();
        return reinterpret_cast<DescrNew>(slots[kDescrNewSlot]);
    }();
    // A new reference; the caller takes ownership of it, as `select` does with reinterpret_steal.
    PyObject* copy = descr_new(dtype.ptr());
    if (copy == nullptr) throw pb::error_already_set();
    return copy;
}

[[noreturn]] void raise_key_error(pb::handle key) {
    // KeyError's args become exactly (key,); a tuple key such as ('a', 'b') passed directly would
    // instead become two separate arguments.
    const pb::tuple args = pb::make_tuple(key);  // a tuple key stays one argument
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw pb::error_already_set();
}

}  // namespace

bool is_array(pb::handle obj) {
    return api().PyArray_Check_(obj.ptr());
}

bool is_plain_data(pb::handle dtype) {
    return (descr(dtype)->flags & kItemRefcount) == 0;
}

pb::handle dtype_of(pb::handle array) {
    // Borrowed from the array, which holds the descriptor.
    return reinterpret_cast<PyObject*>(pb::detail::array_proxy(array.ptr())->descr);
}

std::optional<core::ElementType> core_element_type(pb::handle dtype) {
    using core::ElementType;
    const auto* d = descr(dtype);
    // Sub-arrays, records and swapped bytes are refused before the kind is checked, so '>f8' gives
    // nothing even though its kind and size match.
    if (d->subarray != nullptr || d->names != nullptr || !native_byte_order(d->byteorder)) {
        return std::nullopt;
    }
    // Kind and size together pick the type: 'i' with 2 bytes gives int16, 'f' with 2 bytes
    // (float16) gives nothing, and bool's kind 'b' falls to default.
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

Column view_1d(pb::handle array, const char* what) {
    const auto* a = pb::detail::array_proxy(array.ptr());
    // Checked before dimensions[0] is read, since a 0-d array has no first dimension; with `what`
    // "bars", a 2-d array gives "bars must be one-dimensional, not 2-dimensional".
    if (a->nd != 1) {
        throw pb::value_error(std::string(what) + " must be one-dimensional, not " +
                              std::to_string(a->nd) + "-dimensional");
    }
    // The stride is taken as numpy gives it and may be negative or zero; itemsize is the whole
    // element, the full record for a structured dtype.
    return Column{reinterpret_cast<std::byte*>(a->data), a->strides[0],
                  static_cast<std::size_t>(a->dimensions[0]),
                  static_cast<std::size_t>(descr(a->descr)->elsize)};
}

// --- records as a call takes them in ------------------------------------------------

Records::Records(pb::handle array, const char* what)
    : array_(pb::reinterpret_borrow<pb::object>(array)),
      dtype_(pb::reinterpret_borrow<pb::object>(dtype_of(array))),
      memory_(view_1d(array, what)) {
    // Tables are held only when both names and fields are present and not None; otherwise names_
    // stays null, so is_structured is false, field_count is 0 and find finds nothing.
    const auto* d = descr(dtype_);
    if (d->names != nullptr && d->names != Py_None && d->fields != nullptr &&
        d->fields != Py_None) {
        names_ = pb::reinterpret_borrow<pb::object>(d->names);
        fields_ = pb::reinterpret_borrow<pb::object>(d->fields);
    }
}

std::size_t Records::field_count() const {
    return names_ ? static_cast<std::size_t>(PyTuple_GET_SIZE(names_.ptr())) : 0;
}

Field Records::field_at(std::size_t index) const {
    // `index` must be below field_count(); PyTuple_GET_ITEM does no range check. The name then
    // goes through the fields table for its dtype and offset.
    const pb::handle name = PyTuple_GET_ITEM(names_.ptr(), static_cast<Py_ssize_t>(index));
    return field(name);
}

std::optional<Field> Records::find(pb::handle name) const {
    if (!fields_) return std::nullopt;
    // The entry is borrowed from `fields_`, which is held and which numpy
    // never changes in place (renaming gives a dtype new tables).
    PyObject* entry = PyDict_GetItemWithError(fields_.ptr(), name.ptr());
    // Null with no error set means the name is absent; an error, such as a TypeError from hashing
    // an unhashable name, propagates.
    if (entry == nullptr) {
        if (PyErr_Occurred()) throw pb::error_already_set();
        return std::nullopt;
    }
    // (dtype, offset) or (dtype, offset, title)
    const pb::handle dtype = PyTuple_GET_ITEM(entry, 0);
    const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (offset == -1 && PyErr_Occurred()) throw pb::error_already_set();
    // The Field holds its own references, so it stays valid after the fields table is released or
    // replaced.
    return Field{.name = pb::reinterpret_borrow<pb::object>(name),
                 .dtype = pb::reinterpret_borrow<pb::object>(dtype),
                 .offset = offset,
                 .itemsize = static_cast<std::size_t>(descr(dtype)->elsize),
                 .element_type = core_element_type(dtype),
                 .plain_data = (descr(dtype)->flags & kItemRefcount) == 0};
}

Field Records::field(pb::handle name) const {
    if (auto found = find(name)) return *std::move(found);
    // raise_key_error never returns, so no return follows it.
    raise_key_error(name);
}

Column Records::column(const Field& field, std::size_t length) const {
    // Element k of the field sits at data + offset + k * stride: with a 24-byte stride and offset
    // 8, elements are at 8, 32, 56. `length` must not exceed memory_.length.
    return Column{memory_.data + field.offset, memory_.stride, length, field.itemsize};
}

pb::object Records::column_array(const Field& field, std::size_t length) const {
    const Py_intptr_t shape[1] = {static_cast<Py_intptr_t>(length)};
    const Py_intptr_t strides[1] = {memory_.stride};
    // The input's writeable flag is carried over, so a read-only input gives a read-only view.
    const int writeable =
        pb::detail::array_proxy(array_.ptr())->flags & npy_api::NPY_ARRAY_WRITEABLE_;
    field.dtype.inc_ref();  // PyArray_NewFromDescr steals a reference
    PyObject* view =
        api().PyArray_NewFromDescr_(api().PyArray_Type_, field.dtype.ptr(), 1, shape, strides,
                                    memory_.data + field.offset, writeable, nullptr);
    if (view == nullptr) throw pb::error_already_set();
    pb::object owned = pb::reinterpret_steal<pb::object>(view);
    // The base is set only after `owned` holds the view, so if setting it throws, the view is
    // released.
    array_.inc_ref();  // the view keeps the array alive; PyArray_SetBaseObject steals
    if (api().PyArray_SetBaseObject_(view, array_.ptr()) != 0) throw pb::error_already_set();
    return owned;
}

// --- selections -------------------------------------------------------------------

namespace {

// One remembered selection of the fields of a `source` dtype, every
// reference owned. numpy lets a dtype's fields be renamed in place, which
// gives it a new names tuple: an entry counts only for the names tuple it was
// made from. For a selection of names its dtype is a template, copied for
// each result, so that renaming the fields of one result leaves every other
// result alone.
struct SelectionEntry {
    pb::object source;
    // The names tuple at the time the entry was made; a rename replaces it, so the entry stops
    // matching.
    pb::object source_names;
    // True for an entry made by select_all, false for one made by select; the two never match each
    // other's look-ups.
    bool all = false;
    std::vector<pb::object> names;
    // For select_all this is the source dtype itself; for select it is the packed template.
    pb::object dtype;
    std::shared_ptr<const std::vector<SelectedField>> fields;

    // Runs no Python code (identity, and comparisons of exact texts only).
    bool matches(const Records& records, bool wanted_all, std::span<PyObject* const> wanted) const {
        // Compares dtype and names tuple by identity, plus the kind of selection and the name
        // count, before any text is compared.
        if (source.ptr() != records.dtype().ptr() || source_names.ptr() != records.names().ptr() ||
            all != wanted_all || names.size() != wanted.size()) {
            return false;
        }
        // A name matches if it is the same object or an exact str with equal text. Two separately
        // made "close" strings match, but a str subclass matches only by identity, since its
        // __eq__ could run Python.
        for (std::size_t i = 0; i < names.size(); ++i) {
            PyObject* name = wanted[i];
            if (name != names[i].ptr() &&
                (!PyUnicode_CheckExact(name) || PyUnicode_Compare(name, names[i].ptr()) != 0)) {
                return false;
            }
        }
        return true;
    }
};

// Replaced round robin, always under the GIL. Never destroyed: static
// destructors run after the interpreter is gone, too late to release
// references.
constexpr std::size_t kSelectionEntries = 16;
// Allocated on the heap and never deleted, so no destructor runs at exit.
SelectionEntry* const selection_entries = new SelectionEntry[kSelectionEntries];
// The slot the next remembered selection overwrites.
std::size_t next_selection_entry = 0;

const SelectionEntry* remembered(const Records& records, bool all,
                                 std::span<PyObject* const> names) {
    for (std::size_t i = 0; i < kSelectionEntries; ++i) {
        // Unused slots hold a null source, which never equals a live dtype.
        if (selection_entries[i].matches(records, all, names)) return &selection_entries[i];
    }
    return nullptr;
}

void remember(const Records& records, bool all, std::vector<pb::object> names,
              const Selection& selection) {
    for (const pb::object& name : names) {
        // The selection is still returned; it just goes uncached.
        if (!PyUnicode_CheckExact(name.ptr())) return;  // only texts compare without Python
    }
    // Built completely before the slot is replaced: releasing the old
    // entry's references runs no code of ours.
    SelectionEntry entry{pb::reinterpret_borrow<pb::object>(records.dtype()),
                         pb::reinterpret_borrow<pb::object>(records.names()),
                         all,
                         std::move(names),
                         selection.dtype,
                         selection.fields};
    // The old contents end up in `entry` and are released when it leaves scope, after the slot
    // already holds the new entry.
    std::swap(selection_entries[next_selection_entry], entry);
    // After slot 15 it wraps to 0, so the 17th remembered selection replaces the first.
    next_selection_entry = (next_selection_entry + 1) % kSelectionEntries;
}

// A packed dtype of the given fields, as `np.dtype([(name, dtype), ...])`
// makes it (numpy's own errors for duplicate or non-text names).
pb::object packed_dtype(const std::vector<SelectedField>& fields) {
    pb::list spec(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
        spec[i] = pb::make_tuple(fields[i].source.name, fields[i].source.dtype);
    PyObject* result = nullptr;
    // A zero return means failure with a Python error set; on success `result` is a new reference.
    if (api().PyArray_DescrConverter_(spec.ptr(), &result) == 0) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(result);
}

}  // namespace

Selection select_all(const Records& records) {
    if (!records.is_structured()) throw pb::type_error("bars must be a structured array");
    if (const SelectionEntry* entry = remembered(records, true, {})) {
        // The records' own dtype object is returned, not the cached one and not a copy.
        return {records.dtype(), entry->fields};
    }
    auto fields = std::make_shared<std::vector<SelectedField>>();
    for (std::size_t i = 0; i < records.field_count(); ++i) {
        Field field = records.field_at(i);
        // Read before `field` is moved; the result shares the source dtype, so each field keeps
        // its source offset.
        const std::ptrdiff_t offset = field.offset;
        fields->push_back({std::move(field), offset});
    }
    Selection selection{records.dtype(), std::move(fields)};
    remember(records, true, {}, selection);
    return selection;
}

Selection select(const Records& records, std::span<PyObject* const> names) {
    Selection selection;
    if (const SelectionEntry* entry = remembered(records, false, names)) {
        selection = {entry->dtype, entry->fields};
    } else {
        // Names are owned before any look-up, because hashing or comparing them can run Python
        // that may drop the borrowed items.
        std::vector<pb::object> held;
        held.reserve(names.size());
        for (PyObject* name : names)
            held.push_back(pb::reinterpret_borrow<pb::object>(name));
        auto fields = std::make_shared<std::vector<SelectedField>>();
        fields->reserve(held.size());
        // Fields are packed back to back: sizes 8, 4 and 8 get offsets 0, 8 and 12.
        std::ptrdiff_t offset = 0;
        for (const pb::object& name : held) {
            Field field = records.field(name);  // KeyError when not a field
            const auto size = static_cast<std::ptrdiff_t>(field.itemsize);
            fields->push_back({std::move(field), offset});
            offset += size;
        }
        // numpy's errors for duplicate or non-text names come from here, after every look-up has
        // succeeded.
        selection.dtype = packed_dtype(*fields);
        selection.fields = std::move(fields);
        remember(records, false, std::move(held), selection);
    }
    // The copy happens on both paths, including the first, so the template stored in the cache
    // never reaches a caller.
    selection.dtype = pb::reinterpret_steal<pb::object>(copy_dtype(selection.dtype));
    return selection;
}

// --- allocation ---------------------------------------------------------------------

pb::object struct_dtype(const std::vector<std::pair<pb::handle, pb::handle>>& fields) {
    pb::list spec(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
        spec[i] = pb::make_tuple(fields[i].first, fields[i].second);
    PyObject* result = nullptr;
    // Same construction as packed_dtype, from caller-given (name, dtype) pairs.
    if (api().PyArray_DescrConverter_(spec.ptr(), &result) == 0) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(result);
}

pb::object empty(std::size_t rows, pb::handle dtype) {
    const Py_intptr_t shape[1] = {static_cast<Py_intptr_t>(rows)};
    dtype.inc_ref();  // PyArray_NewFromDescr steals a reference
    // Null strides and data make numpy allocate new C-contiguous memory, left uninitialised.
    PyObject* array = api().PyArray_NewFromDescr_(api().PyArray_Type_, dtype.ptr(), 1, shape,
                                                  nullptr, nullptr, 0, nullptr);
    if (array == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(array);
}

pb::object empty_int64(std::size_t length) {
    // The new reference returned here is the one PyArray_NewFromDescr consumes, so no inc_ref is
    // needed, unlike in `empty`.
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
    // An empty vector may have a null data pointer, so nothing is copied for zero values.
    if (!values.empty()) {
        // The array from empty_int64 is contiguous int64, so a single byte copy places each value
        // at its index.
        std::memcpy(pb::detail::array_proxy(array.ptr())->data, values.data(),
                    values.size() * sizeof(std::int64_t));
    }
    return array;
}

}  // namespace morvane::py::numpy
