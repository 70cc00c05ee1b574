// date_to_number and time_to_number: YYYYMMDD and HHMMSSmmm of any value with
// the date or time attributes (dates, date-times, times, time stamps).
//
// Both are memoised with the host's lru_cache(1024), which keys on the
// argument. Aware values of one instant in different zones compare and hash
// equal while their fields differ, so a value that carries a tzinfo is always
// computed from its own fields and never looked up in the memo.

#include "modules/ostrevel/ostrevel.hpp"

namespace morvane::ostrevel {

namespace {

py::object date_number(const py::handle& dt) {
    const py::object year = dt.attr("year");
    const py::object month = dt.attr("month");
    const py::object day = dt.attr("day");
    return year * py::int_(10000) + month * py::int_(100) + day;
}

py::object time_number(const py::handle& dt) {
    const py::object hour = dt.attr("hour");
    const py::object minute = dt.attr("minute");
    const py::object second = dt.attr("second");
    const py::object microsecond = dt.attr("microsecond");
    const py::object milliseconds =
        steal_or_throw(PyNumber_FloorDivide(microsecond.ptr(), py::int_(1000).ptr()));
    return hour * py::int_(10000000) + minute * py::int_(100000) + second * py::int_(1000) +
           milliseconds;
}

bool carries_tzinfo(const py::handle& dt) {
    PyObject* tzinfo = nullptr;
    if (_PyObject_LookupAttr(dt.ptr(), py::str("tzinfo").ptr(), &tzinfo) < 0) {
        throw py::error_already_set();
    }
    const bool aware = tzinfo != nullptr && tzinfo != Py_None;
    Py_XDECREF(tzinfo);
    return aware;
}

// Publishes `name(dt)`: the memoised encoder for values without a time zone,
// the plain one for the others. The published function carries the memo's
// `cache_info` and `cache_clear`, and `__wrapped__` leads to the memo.
template <typename Compute>
void define_encoder(py::module_& module, const char* name, const char* doc, Compute compute) {
    const morvane::py::FunctionSpec spec{name, {"dt", "", doc}};
    const py::object plain = morvane::py::python_function(module, spec, compute);
    const py::object memo = names["lru_cache"](1024)(plain);
    py::object published = morvane::py::python_function(
        module, spec, [memo, compute](const py::handle& dt) -> py::object {
            if (carries_tzinfo(dt)) return compute(dt);
            return steal_or_throw(PyObject_CallOneArg(memo.ptr(), dt.ptr()));
        });
    for (const char* attribute : {"cache_info", "cache_clear", "cache_parameters"}) {
        if (morvane::py::has_attr(memo, attribute)) published.attr(attribute) = memo.attr(attribute);
    }
    published.attr("__wrapped__") = memo;
    module.attr(name) = published;
}

}  // namespace

void register_encoders(py::module_& module) {
    define_encoder(module, "date_to_number",
                   "The date as the integer YYYYMMDD: year * 10000 + month * 100 + day.",
                   &date_number);
    define_encoder(module, "time_to_number",
                   "The time of day as the integer HHMMSSmmm; microseconds below a whole "
                   "millisecond are dropped.",
                   &time_number);
}

}  // namespace morvane::ostrevel
