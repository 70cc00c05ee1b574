// Merged bar history: daily history from the remote source with, on
// request, today's row from the live snapshot; one-minute history with the
// day's limit prices; minute and N-minute history from today's real-time
// bars, topped up with older bars of the remote source when today alone is
// too short.
#include <pybind11/numpy.h>

#include <limits>
#include <string>
#include <vector>

#include "core/day_rows.hpp"
#include "core/epoch_time.hpp"
#include "paskerel.hpp"
#include "py/numpy_struct.hpp"
#include "realtime.hpp"

namespace paskerel {

namespace core = morvane::core;
namespace np = morvane::py::numpy;

namespace {

pb::object inner_source(pb::handle self) {
    return attr(self, texts.zentrip_source);
}

// The inner source's history for the request's own arguments.
pb::object inner_history(pb::handle self, pb::handle instrument, pb::handle bar_count,
                         pb::handle frequency, pb::handle fields, pb::handle dt,
                         pb::handle skip_suspended, pb::handle include_now, pb::handle adjust_type,
                         pb::handle adjust_orig) {
    return attr(inner_source(self), texts.history_bars)(
        instrument, bar_count, frequency, fields, dt, pb::arg("skip_suspended") = skip_suspended,
        pb::arg("include_now") = include_now, pb::arg("adjust_type") = adjust_type,
        pb::arg("adjust_orig") = adjust_orig);
}

bool suspended_on(pb::handle self, pb::handle order_book_id, pb::handle date) {
    const pb::object flags =
        attr(inner_source(self), texts.is_suspended)(order_book_id, list_of(date));
    return truth(steal_or_throw(PySequence_GetItem(flags.ptr(), 0)));
}

// Whether the request names a limit price.
bool asks_for_limits(pb::handle fields) {
    if (fields.is_none()) return false;
    if (PyUnicode_Check(fields.ptr())) {
        return equals(fields, texts.limit_up) || equals(fields, texts.limit_down);
    }
    return contains(fields, pb::handle(texts.limit_up)) ||
           contains(fields, pb::handle(texts.limit_down));
}

// `array[fields]` of the real-time array built with `working` fields (the
// requested ones, "datetime" perhaps added at the end), as a new packed
// array, or the plain column of a single field.
pb::object selection(pb::handle array, pb::handle fields, const pb::list& working) {
    if (fields.is_none()) return pb::reinterpret_borrow<pb::object>(array);
    if (PyUnicode_Check(fields.ptr())) return item(array, fields).attr("copy")();
    const std::size_t count = pb::len(working);
    if (static_cast<std::size_t>(pb::len(fields)) == count) {
        return pb::reinterpret_borrow<pb::object>(array);
    }
    std::vector<PyObject*> names;
    for (std::size_t i = 0; i + 1 < count; ++i)
        names.push_back(PyList_GET_ITEM(working.ptr(), static_cast<Py_ssize_t>(i)));
    const np::Records records(array, "array");
    const np::Selection chosen = np::select(records, names);
    const std::size_t length = records.memory().length;
    pb::object result = np::empty(length, chosen.dtype);
    const np::Records out(result, "result");
    for (const np::SelectedField& field : *chosen.fields) {
        const np::Column in = records.column(field.source, length);
        const np::Column into = out.column(out.field(field.source.name), length);
        core::copy_elements(in.bytes(), into.mutable_bytes(), field.source.itemsize, length);
    }
    return result;
}

// The last moment of the trading day `start_dt` names: the remote source
// serves nothing after the `dt` it is given, so its whole day must lie
// before it.
pb::object end_of_trading_day(pb::handle start_dt) {
    return end_of_day(start_dt);
}

// --- joining the remote part -------------------------------------------------------------

// The values of `source` into the column `target` (float64 or uint64):
// date-times as date numbers (float target, as a trading date is held) or
// date-time numbers (unsigned target), numbers by numpy's conversion.
void convert_into(pb::handle target, pb::handle source) {
    const pb::object np_module = names["np"];
    const pb::object source_array = np_module.attr("asarray")(source);
    const std::string kind = source_array.attr("dtype").attr("kind").cast<std::string>();
    const np::Column out = np::view_1d(target);
    const bool unsigned_target = target.attr("dtype").attr("kind").cast<std::string>() == "u";
    if (kind == "M") {
        const pb::object ns = source_array.attr("astype")("datetime64[ns]").attr("view")("int64");
        const auto values = np::view_1d(ns).view<std::int64_t>();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::int64_t moment = values[i];
            if (unsigned_target) {
                const std::uint64_t number =
                    moment == core::kNotATime ? 0 : core::datetime_number_of_ns(moment);
                core::StridedView<std::uint64_t>(out.data, out.stride, out.length).store(i, number);
            } else {
                const double number = moment == core::kNotATime
                                          ? std::numeric_limits<double>::quiet_NaN()
                                          : static_cast<double>(core::date_number_of_day(
                                                core::epoch_day_of_ns(moment)));
                core::StridedView<double>(out.data, out.stride, out.length).store(i, number);
            }
        }
        return;
    }
    if (kind == "O") {
        const Py_ssize_t length = pb::len(source_array);
        for (Py_ssize_t i = 0; i < length; ++i) {
            pb::object value = steal_or_throw(PySequence_GetItem(source_array.ptr(), i));
            if (value.is_none()) {
                value = np_module.attr("nan");
            } else if (has_attr(value, "year") && has_attr(value, "month") &&
                       has_attr(value, "day")) {
                const std::int64_t day = epoch_day_of(value);
                value = unsigned_target
                            ? names["convert_dt_to_int"](value)
                            : pb::float_(static_cast<double>(core::date_number_of_day(day)));
            }
            if (PyObject_SetItem(target.ptr(), pb::int_(i).ptr(), value.ptr()) != 0) {
                throw pb::error_already_set();
            }
        }
        return;
    }
    if (PyObject_SetItem(target.ptr(), Py_Ellipsis, source_array.ptr()) != 0) {
        throw pb::error_already_set();
    }
}

// The remote part followed by the real-time part, in the real-time part's
// layout: the same fields with the same types, whatever types the data
// client gave the remote columns.
pb::object join(pb::handle older, pb::handle recent) {
    const pb::object np_module = names["np"];
    const pb::object older_array = np_module.attr("asarray")(older);
    const Py_ssize_t old_rows = pb::len(older_array);
    const Py_ssize_t new_rows = pb::len(recent);
    pb::object result =
        np::empty(static_cast<std::size_t>(old_rows + new_rows), recent.attr("dtype"));
    const pb::object head = steal_or_throw(PySequence_GetSlice(result.ptr(), 0, old_rows));
    const pb::object tail =
        steal_or_throw(PySequence_GetSlice(result.ptr(), old_rows, PY_SSIZE_T_MAX));
    if (PyObject_SetItem(tail.ptr(), Py_Ellipsis, recent.ptr()) != 0) {
        throw pb::error_already_set();
    }
    const np::Records recent_records(recent, "array");
    if (!recent_records.is_structured()) {
        convert_into(head, older_array);
        return result;
    }
    const np::Records older_records(older_array, "array");
    for (std::size_t i = 0; i < recent_records.field_count(); ++i) {
        const np::Field field = recent_records.field_at(i);
        const pb::object column = item(head, field.name);
        if (older_records.is_structured() && older_records.find(field.name)) {
            convert_into(column, item(older_array, field.name));
        } else if (PyObject_SetItem(column.ptr(), Py_Ellipsis, np_module.attr("nan").ptr()) != 0) {
            throw pb::error_already_set();
        }
    }
    return result;
}

pb::object daily_history(pb::handle self, pb::handle instrument, pb::handle bar_count,
                         pb::handle frequency, pb::handle fields, pb::handle dt,
                         pb::handle skip_suspended, pb::handle include_now, pb::handle adjust_type,
                         pb::handle adjust_orig) {
    const pb::object trading_dt = names["Environment"].attr("get_instance")().attr("trading_dt");
    const pb::object previous =
        attr(inner_source(self), texts.get_previous_trading_date)(trading_dt);
    const pb::object bars = inner_history(self, instrument, bar_count, frequency, fields, previous,
                                          skip_suspended, include_now, adjust_type, adjust_orig);
    if (!truth(include_now)) return bars;
    const pb::object append = self.attr("_append_snapshot");
    return append(bars, fields,
                  attr(self, texts.current_snapshot)(instrument, pb::handle(texts.one_minute), dt));
}

pb::object limit_history(pb::handle self, pb::handle instrument, pb::handle bar_count,
                         pb::handle frequency, pb::handle fields, pb::handle dt,
                         pb::handle skip_suspended, pb::handle include_now, pb::handle adjust_type,
                         pb::handle adjust_orig) {
    // The fields the answer's layout is made of (and, for futures, each
    // bar's own trading date), whatever else the request named.
    pb::list needed;
    for (const char* name : {"datetime", "low", "open", "high", "volume", "close"})
        needed.append(name);
    if (equals(attr(instrument, texts.type), texts.future)) needed.append(texts.trading_date);
    const pb::object bars = attr(self, texts.history_bars_minute)(
        instrument, bar_count, frequency, needed, dt, skip_suspended, include_now, adjust_type,
        adjust_orig);
    if (bars.is_none()) return pb::none();
    const pb::object answer = self.attr("add_limit_fields")(instrument, dt, adjust_type, bars);
    if (PyUnicode_Check(fields.ptr())) return item(answer, fields);
    return answer;
}

}  // namespace

pb::object history_bars(pb::handle self, pb::handle instrument, pb::handle bar_count,
                        pb::handle frequency, pb::handle requested_fields, pb::handle dt,
                        pb::handle skip_suspended, pb::handle include_now, pb::handle adjust_type,
                        pb::handle adjust_orig) {
    // No bars asked, none answered.
    if (bar_count_value(bar_count) == 0) return pb::none();
    const pb::object fields = field_names(requested_fields);
    if (equals(frequency, texts.one_day)) {
        return daily_history(self, instrument, bar_count, frequency, fields, dt, skip_suspended,
                             include_now, adjust_type, adjust_orig);
    }
    if (equals(frequency, texts.one_minute) && asks_for_limits(fields)) {
        return limit_history(self, instrument, bar_count, frequency, fields, dt, skip_suspended,
                             include_now, adjust_type, adjust_orig);
    }
    if (answers_with(self, texts.history_bars_minute, originals.history_bars_minute)) {
        return history_bars_minute(self, instrument, bar_count, frequency, fields, dt,
                                   skip_suspended, include_now, adjust_type, adjust_orig);
    }
    return attr(self, texts.history_bars_minute)(instrument, bar_count, frequency, fields, dt,
                                                 skip_suspended, include_now, adjust_type,
                                                 adjust_orig);
}

pb::object history_bars_minute(pb::handle self, pb::handle instrument, pb::handle bar_count,
                               pb::handle frequency, pb::handle fields, pb::handle dt,
                               pb::handle skip_suspended, pb::handle include_now,
                               pb::handle adjust_type, pb::handle adjust_orig) {
    const std::int64_t count = bar_count_value(bar_count);
    if (count == 0) return pb::none();
    // Weekly bars are refused, as the remote source refuses them, rather
    // than read as one-minute bars by the number in the text.
    if (equals(frequency, texts.one_week)) {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw pb::error_already_set();
    }
    // Read before anything is asked: a frequency of no minutes is refused at once.
    const pb::object resample = frequency_minutes(frequency);
    const auto whole_request = [&] {
        return inner_history(self, instrument, bar_count, frequency, fields, dt, skip_suspended,
                             include_now, adjust_type, adjust_orig);
    };
    const pb::object order_book_id = attr(instrument, texts.order_book_id);
    if (truth(skip_suspended) && suspended_on(self, order_book_id, dt.attr("date")())) {
        return whole_request();
    }

    const bool one_minute = equals(resample, pb::int_(1));
    const pb::object bars_needed =
        one_minute ? pb::reinterpret_borrow<pb::object>(bar_count) : pb::int_(1000);

    CurrentDayRows rows = CurrentDayRows::read(self, instrument, bars_needed, dt, fields);
    std::vector<pb::object> dropped;
    for (const pb::object& date : rows.dates()) {
        if (suspended_on(self, order_book_id, date)) dropped.push_back(date);
    }
    rows.drop(dropped);
    if (rows.empty()) return whole_request();

    const pb::list working = rows.working_fields(fields);
    const pb::object start_dt =
        attr(inner_source(self), texts.get_previous_trading_date)(rows.first_trading_date_text());
    pb::object array = rows.to_array(working);
    if (!one_minute) {
        array = names["resample_bars"](instrument, array, working, resample,
                                       pb::arg("include_last") = include_now);
    }
    const pb::object selected = selection(array, fields, working);
    const auto have = static_cast<std::int64_t>(pb::len(selected));
    if (have >= count) return last_rows(selected, count);

    const pb::object older = inner_history(self, instrument, pb::int_(count - have), frequency,
                                           fields, end_of_trading_day(start_dt), skip_suspended,
                                           include_now, adjust_type, adjust_orig);
    if (older.is_none()) {
        // Today's rows made no complete bar and there is no older history:
        // no bars, so None rather than an empty array.
        return have == 0 ? pb::none() : selected;
    }
    return join(older, selected);
}

pb::object redis_history(pb::handle self, pb::handle instrument, pb::handle bars_needed,
                         pb::handle dt) {
    const pb::object order_book_id = store_identifier(self, instrument, dt);
    if (order_book_id.is_none()) return pb::list();
    return attr(self, texts.castevor).attr("history")(order_book_id, bars_needed);
}

}  // namespace paskerel
