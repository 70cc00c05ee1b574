// ZentripTicksLoader: the ticks of one instrument and date from the data
// client.
//
// Two roads: the client's raw "get_tickbar" call, which hands each field as a
// column of raw bytes, and the price query at "tick", which hands a frame.
// An instance starts on the raw call; when that fails, it tells so once and
// keeps to the price query for the rest of its life (an instance attribute
// `get_ticks_by_date` bound to `get_ticks_by_api` shadows the class's).

#include <string>
#include <vector>

#include "core/tick_record.hpp"
#include "modules/ostrevel/ostrevel.hpp"
#include "modules/ostrevel/ticks.hpp"
#include "py/host_class.hpp"
#include "py/numpy_struct.hpp"

namespace morvane::ostrevel {

namespace {

namespace numpy = morvane::py::numpy;
namespace ticks = core::ticks;
using morvane::py::ClassBuilder;

constexpr const char* kSwitchNotice =
    "The underlying layer of zentripc has changed and the data will be obtained through api";

void init_loader(const py::object& /*self*/) {
    names["system_log"].attr("debug")("ZentripTicksLoader initiated");
}

// --- raw call ---------------------------------------------------------------------

py::object get_data_by_client(const py::object& self, const py::object& order_book_id,
                              const py::object& date) {
    require_text_like(order_book_id, "order_book_id");
    const py::object field_names = self.attr("FIELD_NAMES");
    const py::object client = names["zentripc"].attr("client").attr("get_client")();
    const py::object answer =
        client.attr("execute")("get_tickbar", order_book_id, date, date,
                               steal_or_throw(PySequence_List(field_names.ptr())), "cn");
    const Py_ssize_t length = PyObject_Length(answer.ptr());
    if (length < 0) throw py::error_already_set();
    if (length == 0) return py::none();

    const py::object first = steal_or_throw(PySequence_GetItem(answer.ptr(), 0));
    const py::object columns = steal_or_throw(PySequence_GetItem(first.ptr(), 1));
    const py::object frombuffer = names["np"].attr("frombuffer");
    const auto& fields = ticks::fields();
    std::vector<py::object> arrays;
    arrays.reserve(fields.size());
    for (const ticks::Field& field : fields) {
        const py::object arguments = steal_or_throw(PySequence_Tuple(
            steal_or_throw(PyObject_GetItem(columns.ptr(), py::str(field.name).ptr())).ptr()));
        arrays.push_back(steal_or_throw(PyObject_Call(frombuffer.ptr(), arguments.ptr(), nullptr)));
    }

    const Py_ssize_t rows = PyObject_Length(arrays.front().ptr());
    if (rows < 0) throw py::error_already_set();
    for (std::size_t i = 1; i < arrays.size(); ++i) {
        const Py_ssize_t other = PyObject_Length(arrays[i].ptr());
        if (other < 0) throw py::error_already_set();
        if (other != rows) {
            throw py::value_error("get_tickbar columns differ in length: '" + fields.front().name +
                                  "' has " + std::to_string(rows) + " values, '" + fields[i].name +
                                  "' has " + std::to_string(other));
        }
    }
    const std::string context =
        "get_tickbar answer for " + display_text(order_book_id) + " on " + display_text(date);
    TickFiller filler(static_cast<std::size_t>(rows), context);
    for (std::size_t i = 0; i < fields.size(); ++i)
        filler.set(i, arrays[i], false);
    return filler.finish();
}

// --- price query ----------------------------------------------------------------

// The frame's columns as numpy arrays when every record field can be filled
// in the core: a naive datetime64[ns] `datetime` column, unique column
// names, and every other field present (`open_interest` may be missing) with
// a numeric element type the core takes. Empty otherwise.
struct FrameColumns {
    py::object stamps;
    std::vector<py::object> values;  // per record field; None for date, time
                                     // and a missing open_interest
};

std::optional<FrameColumns> numeric_columns(const py::object& frame) {
    if (!frame.attr("columns").attr("is_unique").cast<bool>()) return std::nullopt;
    const py::object column_names = frame.attr("columns");
    FrameColumns found;
    const py::object stamps = frame["datetime"];
    const py::object stamp_type = stamps.attr("dtype");
    if (!numpy::is_array(stamps.attr("values")) ||
        !stamp_type.equal(names["np"].attr("dtype")("<M8[ns]"))) {
        return std::nullopt;
    }
    found.stamps = stamps.attr("values");
    for (const ticks::Field& field : ticks::fields()) {
        if (field.name == "date" || field.name == "time") {
            found.values.push_back(py::none());
            continue;
        }
        const py::str name(field.name);
        const int present = PySequence_Contains(column_names.ptr(), name.ptr());
        if (present < 0) throw py::error_already_set();
        if (present == 0) {
            if (field.name != "open_interest") return std::nullopt;  // pandas says which
            found.values.push_back(py::none());
            continue;
        }
        py::object values = frame[name].attr("values");
        if (!numpy::is_array(values) || !numpy::core_element_type(numpy::dtype_of(values))) {
            return std::nullopt;
        }
        found.values.push_back(std::move(values));
    }
    return found;
}

py::object ticks_from_columns(const FrameColumns& columns, const std::string& context) {
    const numpy::Column stamps = numpy::view_1d(columns.stamps);
    TickFiller filler(stamps.length, context);
    const auto as_numbers = [&](std::size_t field) {
        const core::MutableByteColumn column = filler.target(field);
        return core::StridedView<std::uint32_t>(column.data, column.stride, stamps.length);
    };
    if (!ticks::split_datetime64(stamps.view<std::int64_t>(), as_numbers(0), as_numbers(1))) {
        return py::none();  // NaT: the caller takes the frame's own road
    }
    const auto& fields = ticks::fields();
    for (std::size_t i = 2; i < fields.size(); ++i) {
        if (columns.values[i].is_none()) {
            filler.zero(i);  // no open_interest: 0.0
        } else {
            filler.set(i, columns.values[i], false);
        }
    }
    return filler.finish();
}

// The frame the way the price query is written out: per-row encoders, an
// open_interest of 0.0 when missing, the record fields selected (pandas'
// KeyError for a missing one) and turned into records row by row.
py::object ticks_row_by_row(const py::object& self, py::object frame) {
    const py::object date_to_number = names["date_to_number"];
    const py::object time_to_number = names["time_to_number"];
    py::list dates;
    py::list times;
    for (const py::handle stamp : frame["datetime"]) {
        dates.append(date_to_number(stamp.attr("date")()));
        times.append(time_to_number(stamp.attr("time")()));
    }
    frame["date"] = dates;
    frame["time"] = times;
    const int present =
        PySequence_Contains(frame.attr("columns").ptr(), py::str("open_interest").ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) frame["open_interest"] = py::float_(0.0);
    const py::object selection =
        frame[steal_or_throw(PySequence_List(self.attr("FIELD_NAMES").ptr()))];
    py::list rows;
    for (const py::handle row : selection.attr("values"))
        rows.append(steal_or_throw(PySequence_Tuple(row.ptr())));
    return names["np"].attr("array")(rows, py::arg("dtype") = self.attr("DTYPES"));
}

py::object get_ticks_by_api(const py::object& self, const py::object& order_book_id,
                            const py::object& date, const py::object& date_encoder,
                            const py::object& time_encoder) {
    require_text_like(order_book_id, "order_book_id");
    const py::object frame = names["zentripc"].attr("get_price")(order_book_id, date, date, "tick");
    if (frame.is_none()) return py::none();
    py::object columns_frame = frame.attr("reset_index")();
    // The core computes the date and time numbers itself only while the
    // module's encoders are the ones it mirrors.
    if (names["date_to_number"].is(date_encoder) && names["time_to_number"].is(time_encoder)) {
        if (const auto columns = numeric_columns(columns_frame)) {
            const std::string context =
                "Ticks of " + display_text(order_book_id) + " on " + display_text(date);
            py::object result = ticks_from_columns(*columns, context);
            if (!result.is_none()) return result;
        }
    }
    return ticks_row_by_row(self, std::move(columns_frame));
}

// --- the query ----------------------------------------------------------------------

py::object get_ticks_by_date(const py::object& self, const py::object& order_book_id,
                             const py::object& date) {
    require_text_like(order_book_id, "order_book_id");
    try {
        return self.attr("get_data_by_client")(order_book_id, date);
    } catch (const py::error_already_set& error) {
        // KeyboardInterrupt, SystemExit and the like are not a failure of
        // the raw call: they pass and leave the instance as it is.
        if (!is_error(error, PyExc_Exception)) throw;
        const Handling handling(error);
        const py::object system_log = names["system_log"];
        system_log.attr("info")(kSwitchNotice);
        system_log.attr("info")(
            py::str("get_tickbar failed: {}: {}")
                .format(py::type::of(error.value()).attr("__name__"), error.value()));
        const py::object by_api = self.attr("get_ticks_by_api");
        self.attr("get_ticks_by_date") = by_api;
        return by_api(order_book_id, date);
    }
}

}  // namespace

void define_zentrip_ticks_loader(py::module_& module) {
    py::list pairs = tick_field_pairs();
    py::list field_names;
    for (const py::handle pair : pairs)
        field_names.append(pair[py::int_(0)]);
    const py::object date_encoder = module.attr("date_to_number");
    const py::object time_encoder = module.attr("time_to_number");
    ClassBuilder(module, "ZentripTicksLoader")
        .doc("通过访问quorlund获取tick相关数据")
        .attr("DISH_COUNT", py::int_(ticks::kDishCount))
        .attr("DTYPES", pairs)
        .attr("FIELD_NAMES", field_names)
        .method("__init__", "self", &init_loader)
        .method("get_ticks_by_date", "self, order_book_id, date", &get_ticks_by_date)
        .method("get_data_by_client", "self, order_book_id, date", &get_data_by_client)
        .method(
            "get_ticks_by_api", "self, order_book_id, date",
            [date_encoder, time_encoder](const py::object& self, const py::object& order_book_id,
                                         const py::object& date) {
                return get_ticks_by_api(self, order_book_id, date, date_encoder, time_encoder);
            })
        .build();
}

}  // namespace morvane::ostrevel
