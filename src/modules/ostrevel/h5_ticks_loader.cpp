// H5TicksLoader: the ticks of one instrument and date from the local tick
// files of one flat directory.
//
// A tick file, "<order_book_id>.h5" (else "<order_book_id>-sample.h5"), holds
// one dataset of tick records per date, named by the date's text. Prices are
// stored multiplied by 10000 and divided back here, in double whatever the
// stored type; a field the records lack stays zero, except `date`, `time` and
// `last`, without which a tick is unusable. Identifiers that would lead
// outside the directory are refused.

#include <optional>
#include <string>
#include <vector>

#include "core/tick_record.hpp"
#include "modules/ostrevel/h5_reading.hpp"
#include "modules/ostrevel/ostrevel.hpp"
#include "modules/ostrevel/ticks.hpp"
#include "py/host_class.hpp"
#include "py/numpy_struct.hpp"

namespace morvane::ostrevel {

namespace {

namespace numpy = morvane::py::numpy;
namespace ticks = core::ticks;
using morvane::py::ClassBuilder;

// A bare file-name stem: not empty, not "." or "..", not absolute, without
// a path separator.
bool is_plain_name(const py::object& order_book_id) {
    if (PyUnicode_GetLength(order_book_id.ptr()) == 0) return false;
    for (const char* special : {".", ".."}) {
        if (PyUnicode_CompareWithASCIIString(order_book_id.ptr(), special) == 0) return false;
    }
    const py::object os = names["os"];
    if (os.attr("path").attr("isabs")(order_book_id).cast<bool>()) return false;
    for (const char* separator : {"sep", "altsep"}) {
        const py::object value = os.attr(separator);
        if (value.is_none()) continue;
        const int found = PySequence_Contains(order_book_id.ptr(), value.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) return false;
    }
    return true;
}

void init_loader(const py::object& self, const py::object& h5_tick_path) {
    self.attr("_path") = h5_tick_path;
}

py::object get_h5_file_path(const py::object& self, const py::object& order_book_id) {
    require_text_like(order_book_id, "order_book_id");
    if (!is_plain_name(order_book_id)) throw missing_data(order_book_id);
    const py::object path = names["os"].attr("path");
    for (const char* suffix : {".h5", "-sample.h5"}) {
        py::object candidate =
            path.attr("join")(self.attr("_path"), order_book_id + py::str(suffix));
        if (path.attr("exists")(candidate).cast<bool>()) return candidate;
    }
    throw missing_data(order_book_id);
}

bool is_required(const ticks::Field& field) {
    return field.name == "date" || field.name == "time" || field.name == "last";
}

// The stored column of `field`, or nothing when reading it raises ValueError
// (the records lack the field).
std::optional<py::object> stored_column(const py::object& data, const ticks::Field& field) {
    PyObject* column = PyObject_GetItem(data.ptr(), py::str(field.name).ptr());
    if (column != nullptr) return py::reinterpret_steal<py::object>(column);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

py::object ticks_of(const py::object& data, const std::string& context) {
    const Py_ssize_t rows = PyObject_Length(data.ptr());
    if (rows < 0) throw py::error_already_set();
    TickFiller filler(static_cast<std::size_t>(rows), context);
    const auto& fields = ticks::fields();
    std::string unusable;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        bool taken = false;
        if (const auto column = stored_column(data, fields[i])) {
            try {
                filler.set(i, *column, true);
                taken = true;
            } catch (const py::error_already_set& error) {
                // numpy refusing the stored column leaves the field at zero.
                if (!is_error(error, PyExc_ValueError)) throw;
            }
        }
        if (taken) continue;
        filler.zero(i);
        if (is_required(fields[i])) {
            unusable += (unusable.empty() ? "'" : ", '") + fields[i].name + "'";
        }
    }
    if (!unusable.empty()) {
        const bool several = unusable.find(',') != std::string::npos;
        throw py::value_error(context + " have no usable " + (several ? "fields " : "field ") +
                              unusable);
    }
    return filler.finish();
}

py::object get_ticks_by_date(const py::object& self, const py::object& order_book_id,
                             const py::object& date) {
    require_text_like(order_book_id, "order_book_id");
    const py::object path = self.attr("_get_h5_file_path")(order_book_id);
    const py::object dataset_name = py::str(date);
    return with_block(names["h5_file"](path), [&](const py::object& h5) -> py::object {
        py::object data;
        try {
            DatasetReader reader(h5, dataset_name);
            data = reader.read_all();
        } catch (const py::error_already_set& error) {
            if (is_error(error, PyExc_KeyError)) return py::none();
            throw;
        }
        const std::string context =
            "Ticks of " + display_text(order_book_id) + " on " + display_text(dataset_name);
        return ticks_of(data, context);
    });
}

}  // namespace

void define_h5_ticks_loader(py::module_& module) {
    py::list triples = tick_field_triples();
    py::list pairs;
    py::list columns;
    for (const py::handle triple : triples) {
        pairs.append(py::make_tuple(triple[py::int_(0)], triple[py::int_(1)]));
        columns.append(triple[py::int_(0)]);
    }
    ClassBuilder(module, "H5TicksLoader")
        .attr("DISH_COUNT", py::int_(ticks::kDishCount))
        .attr("FIELDS", triples)
        .attr("DTYPES", pairs)
        .attr("COLUMNS", columns)
        .method("__init__", "self, h5_tick_path", &init_loader)
        .cached_method("_get_h5_file_path", py::int_(1024), "self, order_book_id",
                       &get_h5_file_path)
        .cached_method("get_ticks_by_date", py::int_(1024), "self, order_book_id, date",
                       &get_ticks_by_date)
        .build();
}

}  // namespace morvane::ostrevel
