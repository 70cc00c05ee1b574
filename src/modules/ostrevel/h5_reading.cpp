/*
 * Reads row ranges of a one-dimensional dataset in an h5py File through h5py's low-level dataset
 * handle, reusing the dtype and memory type of file types seen before from a small round-robin
 * table. The constructor tries that path and falls back to item access for anything else. Each
 * reader method checks `low_` to choose between a direct read into a fresh numpy array and slicing
 * the item-access object.
 */
#include "modules/ostrevel/h5_reading.hpp"

#include <array>

#include "modules/ostrevel/ostrevel.hpp"
#include "py/numpy_struct.hpp"

namespace morvane::ostrevel {

namespace {

// A file type seen lately, with the numpy dtype h5py gives it and h5py's
// memory type for that dtype. References are owned; entries live until the
// process ends (the interpreter is the only caller, always under the GIL).
struct TypeEntry {
    PyObject* file_type = nullptr;  // a transient copy, not tied to any file
    PyObject* dtype = nullptr;
    PyObject* memory_type = nullptr;
};

// Sixteen slots filled in turn; a seventeenth new type overwrites the oldest slot.
constexpr std::size_t kTypeEntries = 16;
std::array<TypeEntry, kTypeEntries> type_entries;
std::size_t next_type_entry = 0;

// (dtype, memory type) of a dataset's file type.
std::pair<py::object, py::object> read_types(const py::object& low, const py::object& h5py) {
    const py::object file_type = low.attr("get_type")();
    for (const TypeEntry& entry : type_entries) {
        if (entry.file_type == nullptr) continue;
        // Equality, not identity, so the same type opened again from another file still finds its
        // entry.
        const int equal = PyObject_RichCompareBool(file_type.ptr(), entry.file_type, Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal == 1) {
            return {py::reinterpret_borrow<py::object>(entry.dtype),
                    py::reinterpret_borrow<py::object>(entry.memory_type)};
        }
    }
    py::object dtype = low.attr("dtype");
    py::object memory_type = h5py.attr("h5t").attr("py_create")(dtype);
    TypeEntry& slot = type_entries[next_type_entry];
    // The cursor wraps, e.g. from 15 back to 0, so eviction is oldest-first regardless of hits.
    next_type_entry = (next_type_entry + 1) % kTypeEntries;
    Py_CLEAR(slot.file_type);
    Py_CLEAR(slot.dtype);
    Py_CLEAR(slot.memory_type);
    slot.file_type = file_type.attr("copy")().release().ptr();
    slot.dtype = py::object(dtype).release().ptr();
    slot.memory_type = py::object(memory_type).release().ptr();
    return {std::move(dtype), std::move(memory_type)};
}

}  // namespace

DatasetReader::DatasetReader(const py::object& file, const py::object& name)
    : file_(file), name_(name), low_(py::none()) {
    const py::object h5py = names["h5py"];
    const int is_h5py_file = PyObject_IsInstance(file.ptr(), h5py.attr("File").ptr());
    if (is_h5py_file < 0) throw py::error_already_set();
    if (is_h5py_file == 1 && PyUnicode_Check(name.ptr())) {
        try {
            py::object low =
                h5py.attr("h5d").attr("open")(file.attr("id"), name.attr("encode")("utf-8"));
            py::object space = low.attr("get_space")();
            // (rows,) for a one-dimensional dataset; () for a scalar or a null one
            const py::object shape = space.attr("shape");
            // Only exactly one dimension takes the direct path; a scalar or two-dimensional
            // dataset leaves `low_` as None.
            if (PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 1) {
                rows_ = py::reinterpret_borrow<py::tuple>(shape)[0].cast<std::size_t>();
                std::tie(dtype_, memory_type_) = read_types(low, h5py);
                space_ = std::move(space);
                low_ = std::move(low);
            }
        } catch (const py::error_already_set& error) {
            // Only Exception subclasses fall back; others such as KeyboardInterrupt propagate.
            if (!is_error(error, PyExc_Exception)) throw;
            // Item access tells what is wrong, in its own words.
            low_ = py::none();
        }
    }
    // On fallback the item access happens now, so a missing name raises from the constructor.
    if (low_.is_none()) dataset_ = steal_or_throw(PyObject_GetItem(file.ptr(), name.ptr()));
}

py::object DatasetReader::dataset() {
    // Reached only on the fallback path or through `slice`, which may run on either path.
    if (!dataset_) dataset_ = steal_or_throw(PyObject_GetItem(file_.ptr(), name_.ptr()));
    return dataset_;
}

std::size_t DatasetReader::rows() {
    // `rows_` was fixed from the shape when the dataset was opened.
    if (!low_.is_none()) return rows_;
    const Py_ssize_t length = PyObject_Length(dataset().ptr());
    if (length < 0) throw py::error_already_set();
    return static_cast<std::size_t>(length);
}

py::object DatasetReader::read(std::size_t start, std::size_t stop) {
    // Bounds outside 0 <= start <= stop <= rows_ are handed to slicing, so e.g. read(5, 3) gives
    // h5py's own `dataset[5:3]`.
    if (low_.is_none() || stop < start || stop > rows_) {
        return slice(py::int_(start), py::int_(stop));
    }
    const std::size_t count = stop - start;
    py::object out = morvane::py::numpy::empty(count, dtype_);
    // An empty range returns the empty array without touching HDF5.
    if (count == 0) return out;
    const py::object h5s = names["h5py"].attr("h5s");
    // With stop <= rows_, count == rows_ implies start == 0, so the whole dataset is read without
    // a hyperslab.
    if (count == rows_) {
        low_.attr("read")(h5s.attr("ALL"), h5s.attr("ALL"), out, memory_type_);
        return out;
    }
    // E.g. read(10, 25): a 15-element memory space, and file rows 10 to 24 selected.
    const py::object memory_space = h5s.attr("create_simple")(py::make_tuple(count));
    // Setting the selection replaces the previous one.
    space_.attr("select_hyperslab")(py::make_tuple(start), py::make_tuple(count));
    low_.attr("read")(memory_space, space_, out, memory_type_);
    return out;
}

py::object DatasetReader::slice(const py::object& start, const py::object& stop) {
    const py::object range = steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return steal_or_throw(PyObject_GetItem(dataset().ptr(), range.ptr()));
}

py::object DatasetReader::read_rows() {
    if (low_.is_none()) return slice(py::none(), py::none());
    return read(0, rows_);
}

py::object DatasetReader::read_all() {
    // On the direct path the dataset is one-dimensional, so `[()]` and `[:]` read the same rows.
    if (low_.is_none()) return steal_or_throw(PyObject_GetItem(dataset().ptr(), py::tuple().ptr()));
    return read(0, rows_);
}

}  // namespace morvane::ostrevel
