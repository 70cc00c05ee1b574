// AbstractMinBarStore and H5MinBarStore: one-minute bars of one instrument
// and day from the HDF5 files below a directory.
//
// A minute-bar file holds "index" (one row per trading day: `date`, and
// `line_no`, the row in "data" of the day's first bar) and "data" (one row
// per bar, days in index order). The store finds files by bare name anywhere
// below its directory (the "-sample.h5" file when there is no ".h5" one),
// keeps each instrument's index once read, and reads a day as one row range.
// Results begin with `limit_up` and `limit_down`; a limit the caller did not
// ask for is NaN.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/column_convert.hpp"
#include "core/day_rows.hpp"
#include "modules/ostrevel/h5_reading.hpp"
#include "modules/ostrevel/ostrevel.hpp"
#include "py/host_class.hpp"
#include "py/numpy_struct.hpp"

namespace morvane::ostrevel {

namespace {

namespace numpy = morvane::py::numpy;
using morvane::py::ClassBuilder;

constexpr long kNoDate = 19800101;

[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

bool text_equals(const py::handle& name, const char* text) {
    if (PyUnicode_CheckExact(name.ptr()))
        return PyUnicode_CompareWithASCIIString(name.ptr(), text) == 0;
    const int equal = PyObject_RichCompareBool(name.ptr(), py::str(text).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

bool is_limit(const py::handle& name) {
    return text_equals(name, "limit_up") || text_equals(name, "limit_down");
}

py::object numpy_dtype(const char* text) {
    return names["np"].attr("dtype")(text);
}

// A one-dimensional structured array's column of `name` as a typed core
// column, when its element type is one the core computes on. The column
// borrows the array's memory: the caller holds the array.
std::optional<core::TypedColumn> typed_field(const py::handle& array, const char* name) {
    if (!numpy::is_array(array) || py::detail::array_proxy(array.ptr())->nd != 1) {
        return std::nullopt;
    }
    const numpy::Records records(array, "array");
    const auto field = records.find(py::str(name));
    if (!field || !field->element_type) return std::nullopt;
    const numpy::Column column = records.column(*field, records.memory().length);
    return core::TypedColumn{*field->element_type, column.bytes()};
}

std::size_t length_of(const py::handle& value) {
    const Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) throw py::error_already_set();
    return static_cast<std::size_t>(length);
}

// --- result layouts -------------------------------------------------------------

// Remembered result layouts by (source dtype, requested names). All
// references are owned. numpy lets a dtype's field names be reassigned in
// place, which replaces its names tuple: an entry counts only while both
// dtypes still hold the names tuples they had when it was made. Entries live
// until the process ends.
struct LayoutEntry {
    PyObject* source = nullptr;
    PyObject* source_names = nullptr;
    std::vector<PyObject*> names;
    PyObject* layout = nullptr;
    PyObject* layout_names = nullptr;

    bool matches(const py::handle& dtype, const std::vector<py::object>& wanted) const {
        if (source != dtype.ptr() || names.size() != wanted.size()) return false;
        if (py::detail::array_descriptor_proxy(source)->names != source_names ||
            py::detail::array_descriptor_proxy(layout)->names != layout_names) {
            return false;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (PyUnicode_Compare(wanted[i].ptr(), names[i]) != 0) return false;
        }
        return true;
    }

    void assign(const py::handle& dtype, const std::vector<py::object>& wanted,
                const py::object& made) {
        release();
        source = py::reinterpret_borrow<py::object>(dtype).release().ptr();
        source_names =
            py::reinterpret_borrow<py::object>(py::detail::array_descriptor_proxy(source)->names)
                .release()
                .ptr();
        for (const py::object& name : wanted)
            names.push_back(py::object(name).release().ptr());
        layout = py::object(made).release().ptr();
        layout_names =
            py::reinterpret_borrow<py::object>(py::detail::array_descriptor_proxy(layout)->names)
                .release()
                .ptr();
    }

    void release() {
        Py_CLEAR(source);
        Py_CLEAR(source_names);
        for (PyObject*& name : names)
            Py_CLEAR(name);
        names.clear();
        Py_CLEAR(layout);
        Py_CLEAR(layout_names);
    }
};

constexpr std::size_t kLayoutEntries = 16;
std::array<LayoutEntry, kLayoutEntries> layout_entries;
std::size_t next_layout_entry = 0;

// `limit_up`, `limit_down`, then every requested name but those two:
// `datetime` as uint64, `volume` as float64, any other with its type in the
// day's rows (a KeyError for a name they lack). A name given twice is
// numpy's ValueError.
py::object result_layout(const py::handle& source, const std::vector<py::object>& requested) {
    bool all_text = true;
    for (const py::object& name : requested)
        all_text = all_text && PyUnicode_CheckExact(name.ptr());
    if (all_text) {
        for (const LayoutEntry& entry : layout_entries) {
            if (entry.matches(source, requested)) {
                return py::reinterpret_borrow<py::object>(entry.layout);
            }
        }
    }
    const py::object float64 = numpy_dtype("<f8");
    const py::object uint64 = numpy_dtype("<u8");
    const py::str limit_up("limit_up");
    const py::str limit_down("limit_down");
    std::vector<py::object> types;  // keeps the looked-up types alive
    std::vector<std::pair<py::handle, py::handle>> spec{{limit_up, float64}, {limit_down, float64}};
    for (const py::object& name : requested) {
        if (is_limit(name)) continue;
        if (text_equals(name, "datetime")) {
            spec.emplace_back(name, uint64);
        } else if (text_equals(name, "volume")) {
            spec.emplace_back(name, float64);
        } else {
            types.push_back(steal_or_throw(PyObject_GetItem(source.ptr(), name.ptr())));
            spec.emplace_back(name, types.back());
        }
    }
    py::object made = numpy::struct_dtype(spec);
    if (all_text) {
        layout_entries[next_layout_entry].assign(source, requested, made);
        next_layout_entry = (next_layout_entry + 1) % kLayoutEntries;
    }
    return made;
}

// result[name] = bars[name], converted to the result's type: in the core for
// the numeric types it handles like numpy and for equal plain types, by
// numpy otherwise (which also raises numpy's error for a missing field).
void copy_field(const py::object& bars, const std::optional<numpy::Records>& bar_records,
                const numpy::Records& result, const py::object& name) {
    if (bar_records) {
        const auto source = bar_records->find(name);
        const auto target = result.find(name);
        if (source && target) {
            const numpy::Column from = bar_records->column(*source, bar_records->memory().length);
            const numpy::Column to = result.column(*target, result.memory().length);
            if (source->dtype.is(target->dtype) && source->plain_data) {
                core::copy_elements(from.bytes(), to.mutable_bytes(), from.itemsize, from.length);
                return;
            }
            const auto& from_type = source->element_type;
            const auto& to_type = target->element_type;
            if (from_type && to_type && core::converts_like_numpy(*from_type, *to_type)) {
                core::convert_column({*from_type, from.bytes()}, {*to_type, to.mutable_bytes()},
                                     from.length);
                return;
            }
        }
    }
    const py::object column = steal_or_throw(PyObject_GetItem(bars.ptr(), name.ptr()));
    if (PyObject_SetItem(result.array().ptr(), name.ptr(), column.ptr()) != 0) {
        throw py::error_already_set();
    }
}

// The day's bars in the result layout; a single name gives its plain column.
py::object build_result(const py::object& bars, const py::object& fields) {
    const int requested = PyObject_IsTrue(fields.ptr());
    if (requested < 0) throw py::error_already_set();
    const py::object source_dtype = bars.attr("dtype");
    const py::object listed = requested ? fields : py::object(source_dtype.attr("names"));
    std::vector<py::object> resolved;
    for (const py::handle name : listed)
        resolved.push_back(py::reinterpret_borrow<py::object>(name));

    const py::object layout = result_layout(source_dtype, resolved);
    const numpy::Records result(numpy::empty(length_of(bars), layout), "result");

    bool wrote_up = false;
    bool wrote_down = false;
    for (const py::object& name : resolved) {
        wrote_up = wrote_up || text_equals(name, "limit_up");
        wrote_down = wrote_down || text_equals(name, "limit_down");
    }
    for (const auto& [written, name] :
         {std::pair{wrote_up, "limit_up"}, {wrote_down, "limit_down"}}) {
        if (written) continue;
        const numpy::Column column =
            result.column(result.field(py::str(name)), result.memory().length);
        core::fill_float64(core::StridedView<double>(column.data, column.stride, column.length),
                           std::numeric_limits<double>::quiet_NaN());
    }
    std::optional<numpy::Records> bar_records;
    if (numpy::is_array(bars) && py::detail::array_proxy(bars.ptr())->nd == 1) {
        bar_records.emplace(bars, "bars");
    }
    for (const py::object& name : resolved)
        copy_field(bars, bar_records, result, name);

    if (resolved.size() == 1) {
        return steal_or_throw(PyObject_GetItem(result.array().ptr(), resolved.front().ptr()));
    }
    return result.array();
}

// --- AbstractMinBarStore ------------------------------------------------------

void define_abstract_store(py::module_& module) {
    ClassBuilder(module, "AbstractMinBarStore")
        .method("get_minute_bar", "self, order_book_id, date, fields",
                [](py::handle, py::handle, py::handle, py::handle) -> py::object {
                    raise_not_implemented();
                })
        .method("get_date_range", "self, order_book_id",
                [](py::handle, py::handle) -> py::object { raise_not_implemented(); })
        .method("get_empty", "self, fields, instrument_type",
                [](py::handle, py::handle, py::handle) -> py::object { raise_not_implemented(); })
        .build();
}

// --- H5MinBarStore ----------------------------------------------------------------

void init_store(const py::object& self, const py::object& directory, const py::object& dtypes_map) {
    self.attr("_directory") = directory;
    self.attr("_dtypes_map") = dtypes_map;
    const py::dict file_map;
    self.attr("_file_map") = file_map;
    // Top-down, a folder's files before its subfolders', without following
    // links to folders, skipping folders that cannot be listed. Subfolders
    // are entered in name order, so that of two files of one name the one in
    // the later folder wins whatever order the file system lists them in.
    const py::object join = names["os"].attr("path").attr("join");
    for (const py::handle step : names["os"].attr("walk")(directory)) {
        const py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
        const py::object root = entry[0];
        entry[1].attr("sort")();
        for (const py::handle file_name : entry[2])
            file_map[file_name] = join(root, file_name);
    }
}

py::object get_h5_file_path(const py::object& self, const py::object& order_book_id) {
    require_text_like(order_book_id, "order_book_id");
    const py::object file_map = self.attr("_file_map");
    for (const char* suffix : {".h5", "-sample.h5"}) {
        const py::object name = order_book_id + py::str(suffix);
        py::object path = file_map.attr("get")(name);
        const int found = PyObject_IsTrue(path.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) return path;
    }
    throw missing_data(order_book_id);
}

py::object get_index(const py::object& self, const py::object& order_book_id) {
    require_text_like(order_book_id, "order_book_id");
    const py::object path = self.attr("_get_h5_file_path")(order_book_id);
    return with_block(names["h5_file"](path), [](const py::object& h5) -> py::object {
        std::optional<DatasetReader> index;
        try {
            index.emplace(h5, py::str("index"));
        } catch (const py::error_already_set& error) {
            if (is_error(error, PyExc_KeyError)) return py::none();
            throw;
        }
        return index->read_rows();
    });
}

// Where the day's bars begin in "data", and the index row after the day's.
struct DayStart {
    py::object left;  // the day's `line_no` as stored
    std::size_t position = 0;
};

std::optional<DayStart> find_day(const py::object& index, const py::object& date) {
    const auto dates = typed_field(index, "date");
    const auto line_numbers = typed_field(index, "line_no");
    const std::size_t rows = length_of(index);
    // Integers of any kind (numpy's included) are compared in the core;
    // any other value is bisected by numpy against the stored dates.
    std::optional<long long> wanted;
    if (PyIndex_Check(date.ptr())) {
        const py::object number = steal_or_throw(PyNumber_Index(date.ptr()));
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) return std::nullopt;  // no stored date is that far out
        wanted = value;
    }

    if (wanted && dates && line_numbers && !core::is_floating(dates->type)) {
        const std::size_t position = core::lower_bound(*dates, rows, *wanted);
        if (position == rows || core::integer_at(*dates, position) != wanted) return std::nullopt;
        const py::object row = steal_or_throw(PySequence_GetItem(index.ptr(), position));
        return DayStart{steal_or_throw(PyObject_GetItem(row.ptr(), py::str("line_no").ptr())),
                        position};
    }
    const py::object date_column =
        steal_or_throw(PyObject_GetItem(index.ptr(), py::str("date").ptr()));
    const auto position = names["np"]
                              .attr("searchsorted")(date_column, date, py::arg("side") = "left")
                              .cast<std::size_t>();
    if (position == rows) return std::nullopt;
    const py::object stored = steal_or_throw(PySequence_GetItem(date_column.ptr(), position));
    const int equal = PyObject_RichCompareBool(stored.ptr(), date.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal == 0) return std::nullopt;
    const py::object line_column =
        steal_or_throw(PyObject_GetItem(index.ptr(), py::str("line_no").ptr()));
    return DayStart{steal_or_throw(PySequence_GetItem(line_column.ptr(), position)), position};
}

// Non-negative integers that fit a size: the fast read's bounds.
std::optional<std::size_t> as_size(const py::handle& value) {
    const py::object number = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || result < 0) return std::nullopt;
    return static_cast<std::size_t>(result);
}

py::object get_minute_bar(const py::object& self, const py::object& order_book_id,
                          const py::object& date, const py::object& fields) {
    require_text_like(order_book_id, "order_book_id");
    py::object index;
    try {
        index = self.attr("_get_index")(order_book_id);
    } catch (const py::error_already_set& error) {
        if (is_error(error, PyExc_RuntimeError)) return py::none();
        throw;
    }
    if (index.is_none()) return py::none();
    const auto day = find_day(index, date);
    if (!day) return py::none();

    const py::object path = self.attr("_get_h5_file_path")(order_book_id);
    return with_block(names["h5_file"](path), [&](const py::object& h5) -> py::object {
        DatasetReader data(h5, py::str("data"));
        py::object right;
        if (day->position + 1 < length_of(index)) {
            const py::object line_column =
                steal_or_throw(PyObject_GetItem(index.ptr(), py::str("line_no").ptr()));
            right = steal_or_throw(PySequence_GetItem(line_column.ptr(), day->position + 1));
        } else {
            right = py::int_(data.rows());
        }
        const auto start = as_size(day->left);
        const auto stop = as_size(right);
        const py::object bars = start && stop && *start <= *stop ? data.read(*start, *stop)
                                                                 : data.slice(day->left, right);
        return build_result(bars, fields);
    });
}

// The date_number of a stored datetime_number: integer division with the
// fraction dropped (towards zero).
py::object date_of(const py::object& rows) {
    if (const auto column = typed_field(rows, "datetime")) {
        if (const auto value = core::integer_at(*column, 0)) {
            return py::int_(*value / 1000000);
        }
    }
    const py::object row = steal_or_throw(PySequence_GetItem(rows.ptr(), 0));
    const py::object value = steal_or_throw(PyObject_GetItem(row.ptr(), py::str("datetime").ptr()));
    return steal_or_throw(PyNumber_Long(
        steal_or_throw(PyNumber_TrueDivide(value.ptr(), py::int_(1000000).ptr())).ptr()));
}

py::object get_date_range(const py::object& self, const py::object& order_book_id) {
    require_text_like(order_book_id, "order_book_id");
    const py::tuple fallback = py::make_tuple(kNoDate, kNoDate);
    try {
        const py::object path = self.attr("_get_h5_file_path")(order_book_id);
        return with_block(names["h5_file"](path), [&](const py::object& h5) -> py::object {
            DatasetReader data(h5, py::str("data"));
            const std::size_t rows = data.rows();
            if (rows == 0) return fallback;
            return py::make_tuple(date_of(data.read(0, 1)), date_of(data.read(rows - 1, rows)));
        });
    } catch (const py::error_already_set& error) {
        if (is_error(error, PyExc_RuntimeError)) return fallback;
        throw;
    }
}

py::object get_empty(const py::object& self, const py::object& fields,
                     const py::object& instrument_type) {
    const py::object names_tuple = steal_or_throw(PySequence_Tuple(fields.ptr()));
    return self.attr("_get_empty")(names_tuple, instrument_type);
}

py::object get_empty_layout(const py::object& self, const py::object& fields,
                            const py::object& instrument_type) {
    const py::object entry = self.attr("_dtypes_map")[instrument_type];
    const py::object np = names["np"];
    if (length_of(fields) == 0) return np.attr("empty")(0, py::arg("dtype") = entry.attr("dtype"));
    const py::object float64 = numpy_dtype("<f8");
    py::list spec;
    for (const py::handle name : fields) {
        py::object type;
        if (text_equals(name, "datetime")) {
            type = numpy_dtype("<u8");
        } else if (text_equals(name, "volume") || is_limit(name)) {
            type = float64;
        } else {
            try {
                type = entry[name];
            } catch (const py::error_already_set& error) {
                if (is_error(error, PyExc_KeyError)) return py::none();
                throw;
            }
        }
        spec.append(py::make_tuple(name, type));
    }
    return np.attr("empty")(0, py::arg("dtype") = spec);
}

void define_h5_store(py::module_& module) {
    const py::object abstract = module.attr("AbstractMinBarStore");
    ClassBuilder(module, "H5MinBarStore")
        .scope("DTYPE_MAP", names["utils"].attr("DTYPE_MAP"))
        .method("__init__", "self, directory, dtypes_map=DTYPE_MAP", &init_store)
        .cached_method("_get_h5_file_path", py::int_(1024), "self, order_book_id",
                       &get_h5_file_path)
        .cached_method("_get_index", py::none(), "self, order_book_id", &get_index)
        .method("get_minute_bar", "self, order_book_id, date, fields", &get_minute_bar)
        .method("get_date_range", "self, order_book_id", &get_date_range)
        .method("get_empty", "self, fields, instrument_type", &get_empty)
        .cached_method("_get_empty", py::none(), "self, fields, instrument_type", &get_empty_layout)
        .build(py::make_tuple(abstract));
}

}  // namespace

void register_minute_bar_store(py::module_& module) {
    define_abstract_store(module);
    define_h5_store(module);
}

}  // namespace morvane::ostrevel
