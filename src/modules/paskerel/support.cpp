// Small helpers over the C API shared by the files of the module.
#include <Python.h>
#include <datetime.h>

#include <string>

#include "core/epoch_time.hpp"
#include "paskerel.hpp"

namespace paskerel {

morvane::py::ModuleNamespace names;
Texts texts;
Originals originals;

namespace {

void ensure_datetime_api() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw pb::error_already_set();
    }
}

}  // namespace

pb::object checked(PyObject* result) {
    if (result == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(result);
}

bool truth(pb::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

bool equals(pb::handle a, pb::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

pb::object attr(pb::handle object, PyObject* name) {
    return checked(PyObject_GetAttr(object.ptr(), name));
}

pb::object item(pb::handle object, pb::handle key) {
    return checked(PyObject_GetItem(object.ptr(), key.ptr()));
}

pb::object item(pb::handle object, PyObject* key) {
    return checked(PyObject_GetItem(object.ptr(), key));
}

bool contains(pb::handle container, pb::handle key) {
    const int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

pb::object last_rows(pb::handle sequence, std::int64_t count) {
    const pb::object start = pb::int_(-count);
    const pb::object slice = checked(PySlice_New(start.ptr(), nullptr, nullptr));
    return item(sequence, slice);
}

std::int64_t index_value(pb::handle value, const char* what) {
    const pb::object index = checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) throw pb::value_error(std::string(what) + " is out of range");
    if (result == -1 && PyErr_Occurred()) throw pb::error_already_set();
    return result;
}

std::int64_t bar_count_value(pb::handle value) {
    const std::int64_t count = index_value(value, "bar_count");
    if (count < 0) throw pb::value_error("bar_count must not be negative");
    return count;
}

pb::list list_of(pb::handle value) {
    pb::list one;
    one.append(value);
    return one;
}

bool answers_with(pb::handle self, PyObject* name, PyObject* original) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), name) != original) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (dict == nullptr || *dict == nullptr) return true;
    const int held = PyDict_Contains(*dict, name);
    if (held < 0) throw pb::error_already_set();
    return held == 0;
}

std::int64_t epoch_day_of(pb::handle value) {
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

pb::object date_of_epoch_day(std::int64_t day) {
    ensure_datetime_api();
    const morvane::core::CivilDate civil = morvane::core::civil_from_days(day);
    return checked(PyDate_FromDate(static_cast<int>(civil.year), static_cast<int>(civil.month),
                                   static_cast<int>(civil.day)));
}

pb::object end_of_day(pb::handle value) {
    ensure_datetime_api();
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
    return checked(PyDateTime_FromDateAndTime(year, month, day, hour, minute, second, microsecond));
}

}  // namespace paskerel
