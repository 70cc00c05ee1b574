// The current-day filter of the history queries and the snapshot row of the
// daily history.
//
// A futures record belongs to the day when its trading date is the futures
// trading date of the request; any other record when it is of the request's
// calendar day or later: a bar by its date-time, a tick by its date (or its
// millisecond date-time).
#include "paskerel.hpp"
#include "py/capi.hpp"

namespace paskerel {

namespace {

pb::object floor_div(pb::handle a, pb::handle b) {
    return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}

bool at_least(pb::handle a, pb::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

// `record[key]` when present, else nothing.
pb::object optional_item(pb::handle record, PyObject* key) {
    PyObject* value = morvane::py::get_item_or_missing(record.ptr(), key);
    if (value == nullptr && PyErr_Occurred()) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(value);
}

// year * 10000 + month * 100 + day of a date, with Python's arithmetic.
pb::object date_number_of(pb::handle date) {
    const pb::object year = date.attr("year");
    const pb::object month = date.attr("month");
    const pb::object day = date.attr("day");
    const pb::object high = steal_or_throw(PyNumber_Multiply(year.ptr(), pb::int_(10000).ptr()));
    const pb::object middle = steal_or_throw(PyNumber_Multiply(month.ptr(), pb::int_(100).ptr()));
    const pb::object sum = steal_or_throw(PyNumber_Add(high.ptr(), middle.ptr()));
    return steal_or_throw(PyNumber_Add(sum.ptr(), day.ptr()));
}

}  // namespace

DayRule day_rule(pb::handle self, pb::handle instrument, pb::handle dt) {
    DayRule rule;
    if (equals(attr(instrument, texts.type), texts.future)) {
        rule.future = true;
        const pb::object trading_date =
            attr(self, texts.zentrip_source).attr("get_future_trading_date")(dt);
        rule.bound = date_number_of(trading_date);
        return rule;
    }
    const pb::object midnight =
        dt.attr("replace")(pb::arg("hour") = 0, pb::arg("minute") = 0, pb::arg("second") = 0);
    rule.bound = names["convert_dt_to_int"](midnight);
    return rule;
}

pb::list records_of_day(const DayRule& rule, pb::handle records, RecordKind kind) {
    pb::list kept;
    if (rule.future) {
        for (pb::handle record : records) {
            if (equals(item(record, texts.trading_date), rule.bound)) kept.append(record);
        }
        return kept;
    }
    const pb::object day = floor_div(rule.bound, pb::int_(1000000));
    const pb::object ms_numbers = pb::int_(10000000000000000LL);  // 17 digits and more
    const pb::object per_day = pb::int_(1000000000);
    for (pb::handle record : records) {
        bool keep = false;
        const pb::object date =
            kind == RecordKind::bar ? pb::object() : optional_item(record, texts.date);
        if (date) {
            keep = at_least(date, day);
        } else {
            const pb::object stamp = item(record, texts.datetime);
            const bool tick = kind == RecordKind::tick ||
                              (kind == RecordKind::by_content && at_least(stamp, ms_numbers));
            keep = tick ? at_least(floor_div(stamp, per_day), day) : at_least(stamp, rule.bound);
        }
        if (keep) kept.append(record);
    }
    return kept;
}

pb::object filter_out(pb::handle self, pb::handle instrument, pb::handle dt, pb::handle bars) {
    // Bars and ticks are told apart by what they carry: a tick has a date or
    // a millisecond date-time, a bar a date-time to the second.
    return records_of_day(day_rule(self, instrument, dt), bars, RecordKind::by_content);
}

pb::object append_snapshot(pb::handle self, pb::handle bars, pb::handle fields,
                           pb::handle snapshot) {
    if (snapshot.is_none()) return pb::reinterpret_borrow<pb::object>(bars);
    // No history to move on: nothing to answer.
    if (bars.is_none()) return pb::none();
    const pb::object np = names["np"];
    const pb::object dtype = bars.attr("dtype");
    const Py_ssize_t length = pb::len(bars);
    pb::object moved = np.attr("empty")(length, dtype);
    if (length == 0) return moved;
    const pb::object shifted = steal_or_throw(PySequence_GetSlice(bars.ptr(), 1, PY_SSIZE_T_MAX));
    const pb::object head = steal_or_throw(PySequence_GetSlice(moved.ptr(), 0, length - 1));
    if (PyObject_SetItem(head.ptr(), Py_Ellipsis, shifted.ptr()) != 0) {
        throw pb::error_already_set();
    }

    const pb::object mapping = attr(snapshot, texts.tick_dict);
    const pb::object read = self.attr("_get_item");
    const pb::object nan = np.attr("nan");
    const pb::int_ last(length - 1);
    const pb::object names_of_fields = dtype.attr("names");
    if (PyUnicode_Check(fields.ptr()) || names_of_fields.is_none()) {
        const pb::object value = read(mapping, fields, nan);
        if (PyObject_SetItem(moved.ptr(), last.ptr(), value.ptr()) != 0) {
            throw pb::error_already_set();
        }
        return moved;
    }
    for (pb::handle name : names_of_fields) {
        pb::object value = read(mapping, name, nan);
        // A quote stamped with "date" and "time" only: its second-precise
        // date-time from those, since the date-time field cannot hold NaN.
        if (equals(name, texts.datetime) && !contains(mapping, pb::handle(texts.datetime)) &&
            contains(mapping, pb::handle(texts.date)) &&
            contains(mapping, pb::handle(texts.time))) {
            const pb::object date = item(mapping, texts.date);
            const pb::object seconds = floor_div(item(mapping, texts.time), pb::int_(1000));
            value = steal_or_throw(PyNumber_Add(
                steal_or_throw(PyNumber_Multiply(date.ptr(), pb::int_(1000000).ptr())).ptr(),
                seconds.ptr()));
        }
        const pb::object column = item(moved, name);
        if (PyObject_SetItem(column.ptr(), last.ptr(), value.ptr()) != 0) {
            throw pb::error_already_set();
        }
    }
    return moved;
}

pb::object get_item(pb::handle obj, pb::handle key, pb::handle default_value) {
    pb::object wanted = pb::reinterpret_borrow<pb::object>(key);
    if (equals(wanted, texts.close)) wanted = pb::reinterpret_borrow<pb::object>(texts.last);
    PyObject* value = PyObject_GetItem(obj.ptr(), wanted.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw pb::error_already_set();
        PyErr_Clear();
        return pb::reinterpret_borrow<pb::object>(default_value);
    }
    pb::object stored = pb::reinterpret_steal<pb::object>(value);
    if (!equals(wanted, texts.datetime)) return stored;
    // The first 14 characters of the stored value's text: a millisecond
    // date-time number becomes the date-time number of its second.
    const pb::object text = steal_or_throw(PyObject_Str(stored.ptr()));
    const pb::object head = steal_or_throw(PySequence_GetSlice(text.ptr(), 0, 14));
    return steal_or_throw(PyLong_FromUnicodeObject(head.ptr(), 10));
}

}  // namespace paskerel
