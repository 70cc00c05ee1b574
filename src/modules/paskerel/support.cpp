// Small helpers over the C API shared by the files of the module.
#include "core/epoch_time.hpp"
#include "paskerel.hpp"
#include "py/datetime_api.hpp"

namespace paskerel {

// Module-wide state shared by the module's files: names is looked up by key for host objects such
// as pd, datetime and TickObject, while texts and originals hold the attribute names and original
// functions that answers_with compares.
morvane::py::ModuleNamespace names;
Texts texts;
Originals originals;

using morvane::py::ensure_datetime_api;

pb::list list_of(pb::handle value) {
    pb::list one;
    one.append(value);
    return one;
}

// True only when the type's lookup of name finds exactly original and the instance's own dict does
// not hold the name, so a subclass or per-instance override sends callers down the attribute call
// instead; an instance without a dict counts as not overriding.
bool answers_with(pb::handle self, PyObject* name, PyObject* original) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), name) != original) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (dict == nullptr || *dict == nullptr) return true;
    const int held = PyDict_Contains(*dict, name);
    if (held < 0) throw pb::error_already_set();
    return held == 0;
}

std::int64_t epoch_day_of(pb::handle value) {
    // A datetime.date, datetime or Timestamp is read directly; anything else goes through
    // pd.Timestamp first, and a result that is not a date, or is NaT, raises ValueError naming the
    // input; the time of day is dropped.
    ensure_datetime_api();
    pb::object date = pb::reinterpret_borrow<pb::object>(value);
    if (!PyDate_Check(date.ptr())) {
        date = names["pd"].attr("Timestamp")(value);
    }
    if (!PyDate_Check(date.ptr()) || date.is(names["pd"].attr("NaT"))) {
        PyErr_Format(PyExc_ValueError, "not a date: %R", value.ptr());
        throw pb::error_already_set();
    }
    // A date-time (a Timestamp included) or a date: its calendar day.
    return morvane::core::days_from_civil(PyDateTime_GET_YEAR(date.ptr()),
                                          PyDateTime_GET_MONTH(date.ptr()),
                                          PyDateTime_GET_DAY(date.ptr()));
}

// The inverse of epoch_day_of, as a plain datetime.date.
pb::object date_of_epoch_day(std::int64_t day) {
    ensure_datetime_api();
    const morvane::core::CivilDate civil = morvane::core::civil_from_days(day);
    return steal_or_throw(PyDate_FromDate(
        static_cast<int>(civil.year), static_cast<int>(civil.month), static_cast<int>(civil.day)));
}

pb::object end_of_day(pb::handle value) {
    ensure_datetime_api();
    // A date-time keeps its date and tzinfo and moves to 23:59:59.000000; a plain date becomes a
    // naive date-time at that time; anything else is converted with pd.Timestamp and passed
    // through again.
    if (PyDateTime_Check(value.ptr())) {
        return value.attr("replace")(pb::arg("hour") = 23, pb::arg("minute") = 59,
                                     pb::arg("second") = 59, pb::arg("microsecond") = 0);
    }
    if (PyDate_Check(value.ptr())) {
        const pb::object datetime = names["datetime"];
        return datetime.attr("datetime").attr("combine")(value, datetime.attr("time")(23, 59, 59));
    }
    return end_of_day(names["pd"].attr("Timestamp")(value));
}

pb::object make_datetime(int year, int month, int day, int hour, int minute, int second,
                         int microsecond) {
    ensure_datetime_api();
    return steal_or_throw(
        PyDateTime_FromDateAndTime(year, month, day, hour, minute, second, microsecond));
}

}  // namespace paskerel
