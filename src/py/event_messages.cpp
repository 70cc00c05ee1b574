/*
 * Implements the helpers the paper-trading event sources share, mostly as direct C API paths with
 * a Python fallback. A message goes from `next_message` or `drain_texts` through `decoded_data`,
 * then `unpack_two_tokens` and `market_event_times`, and `time_event` builds the event through
 * `call_with_keywords`. The text and date-time helpers take the direct path only for exact `str`,
 * `datetime` and `time` objects and the standard `datetime` module. Anything else goes through the
 * Python methods, so subclasses and substitute modules behave as they would in Python.
 */
#include "py/event_messages.hpp"

#include <datetime.h>

#include <string>
#include <vector>

#include "core/market_event.hpp"
#include "py/capi.hpp"
#include "py/native_iterator.hpp"
#include "py/pubsub_drain.hpp"

namespace morvane::py {

namespace {

// Keyword-name tuples built on first use and never deleted, so no pybind11 destructor runs for
// them at static destruction.
const pb::tuple& ignore_keyword() {
    static const pb::tuple* names = new pb::tuple(pb::make_tuple("ignore_subscribe_messages"));
    return *names;
}

const pb::tuple& ignore_and_timeout_keywords() {
    static const pb::tuple* names =
        new pb::tuple(pb::make_tuple("ignore_subscribe_messages", "timeout"));
    return *names;
}

// Fills this file's own `PyDateTimeAPI` pointer on first use. Callers only need it to run first;
// an import failure leaves as error_already_set.
bool datetime_api_ready() {
    if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw pb::error_already_set();
    return true;
}

}  // namespace

// Preconditions: `keyword_names` has as many entries as `keyword_values`, and every handle
// outlives the call, since the stack only borrows them.
pb::object call_with_keywords(const pb::handle& callable, std::initializer_list<pb::handle> args,
                              const pb::tuple& keyword_names,
                              std::initializer_list<pb::handle> keyword_values) {
    std::vector<PyObject*> stack;
    stack.reserve(args.size() + keyword_values.size() + 1);
    // The empty first slot lets the callee, given PY_VECTORCALL_ARGUMENTS_OFFSET, overwrite
    // `stack[0]` temporarily (for example to prepend a bound `self`) without copying the
    // arguments.
    stack.push_back(nullptr);  // room for PY_VECTORCALL_ARGUMENTS_OFFSET
    for (const pb::handle& arg : args)
        stack.push_back(arg.ptr());
    for (const pb::handle& value : keyword_values)
        stack.push_back(value.ptr());
    // `nargsf` carries only the positional count; the keyword values follow on the stack and are
    // matched to `keyword_names` by position.
    return steal_or_throw(PyObject_Vectorcall(callable.ptr(), stack.data() + 1,
                                              args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              keyword_names.ptr()));
}

pb::object next_message(const pb::handle& get_message, const pb::handle& timeout) {
    // A null `timeout` handle sends no `timeout=` keyword at all, which is a different call from
    // passing `timeout=None`.
    if (!timeout) return call_with_keywords(get_message, {}, ignore_keyword(), {Py_True});
    return call_with_keywords(get_message, {}, ignore_and_timeout_keywords(), {Py_True, timeout});
}

void drop_subscription(pb::object& subscription) {
    if (!subscription) return;
    try {
        subscription.attr("reset")();
    } catch (const pb::error_already_set& error) {
        // Only Exception subclasses raised by `reset` are swallowed; KeyboardInterrupt, SystemExit
        // and other BaseException errors propagate before the object is released.
        if (!error.matches(PyExc_Exception)) throw;
    }
    release_object(subscription);
}

void drain_texts(const pb::handle& pubsub, const pb::handle& first_timeout,
                 const std::function<void(const pb::handle& text)>& log,
                 const pb::handle& pending) {
    // A message whose payload is not UTF-8 gives nullopt and is skipped; the others are appended
    // in the order drained.
    drain_subscription(pubsub, first_timeout, log, [&pending](const SubscriptionMessage& message) {
        if (auto text = decoded_data(message)) pending.attr("append")(*text);
    });
}

std::optional<pb::object> decoded_data(const pb::handle& message) {
    static const pb::str* data_key = new pb::str("data");
    pb::object data = steal_or_throw(PyObject_GetItem(message.ptr(), data_key->ptr()));
    PyObject* text = nullptr;
    // Bytes take the direct strict decode; any other payload must supply its own `decode` method
    // taking the encoding name.
    if (PyBytes_Check(data.ptr())) {
        text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()),
                                    "strict");
    } else {
        text = PyObject_CallMethod(data.ptr(), "decode", "s", "utf-8");
    }
    if (text == nullptr) {
        // A UnicodeDecodeError from either path becomes nullopt, so a bad payload is dropped
        // without ending the drain; any other error, such as a missing `decode`, is raised.
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw pb::error_already_set();
    }
    return pb::reinterpret_steal<pb::object>(text);
}

// The view borrows the str's cached UTF-8 buffer, which lives as long as the str, so the caller
// must keep `text` alive while using it. str subclasses are accepted here.
std::optional<std::string_view> utf8_of(const pb::handle& text) {
    if (!PyUnicode_Check(text.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {  // lone surrogates have no UTF-8 form
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::pair<pb::object, pb::object>> two_tokens(const pb::handle& text) {
    // The native split runs only for an exact str with a UTF-8 form; a subclass, whose `split` may
    // be overridden, or a str with lone surrogates falls back to `split()`.
    if (PyUnicode_CheckExact(text.ptr())) {
        if (const auto utf8 = utf8_of(text)) {
            const core::Tokens split = core::split_tokens(*utf8, 2);
            if (split.count != 2) return std::nullopt;
            const auto as_text = [](std::string_view token) {
                return steal_or_throw(PyUnicode_DecodeUTF8(
                    token.data(), static_cast<Py_ssize_t>(token.size()), "strict"));
            };
            return std::make_pair(as_text(split.tokens[0]), as_text(split.tokens[1]));
        }
    }
    // Python's whitespace split: "open 09:30" gives ["open", "09:30"] and so the pair of its two
    // items.
    pb::object tokens = text.attr("split")();
    if (pb::len(tokens) != 2) return std::nullopt;
    return std::make_pair(pb::object(tokens[pb::int_(0)]), pb::object(tokens[pb::int_(1)]));
}

std::pair<pb::object, pb::object> unpack_two_tokens(const pb::handle& text) {
    if (auto tokens = two_tokens(text)) return std::move(*tokens);
    // Splits a second time only to count for the message, as Python's unpacking does: "a b c"
    // gives "too many values to unpack (expected 2)", "a" gives "... (expected 2, got 1)".
    const std::size_t count = pb::len(text.attr("split")());
    if (count > 2) throw pb::value_error("too many values to unpack (expected 2)");
    throw pb::value_error("not enough values to unpack (expected 2, got " + std::to_string(count) +
                          ")");
}

std::optional<MarketEventTimes> market_event_times(const pb::handle& text, const pb::handle& parse,
                                                   const pb::handle& source,
                                                   const pb::handle& environment) {
    auto [name, stamp] = unpack_two_tokens(text);
    pb::object calendar_dt = parse(stamp);
    // The night check comes before the trading date-time, so a skipped text never reaches the data
    // proxy. `_need_night_trading` is read anew for each text and tested for truth.
    if (core::is_night_hour(calendar_dt.attr("hour").cast<long>()) &&
        !pb::bool_(source.attr("_need_night_trading")))
        return std::nullopt;
    pb::object trading_dt =
        environment.attr("get_instance")().attr("data_proxy").attr("get_trading_dt")(calendar_dt);
    return MarketEventTimes{std::move(name), std::move(calendar_dt), std::move(trading_dt)};
}

pb::object time_event(const pb::handle& event_class, const pb::handle& event_type,
                      const MarketEventTimes& times) {
    // The order of these names must match the values `calendar_dt`, `trading_dt` passed below.
    static const pb::tuple* keywords = new pb::tuple(pb::make_tuple("calendar_dt", "trading_dt"));
    return call_with_keywords(event_class, {event_type}, *keywords,
                              {times.calendar_dt, times.trading_dt});
}

bool text_equals(const pb::handle& text, std::string_view name) {
    // An exact str compares its UTF-8 bytes with `name`; a subclass or non-str goes through Python
    // `==`, so its own `__eq__` decides.
    if (const auto utf8 = utf8_of(text); utf8 && PyUnicode_CheckExact(text.ptr()))
        return *utf8 == name;
    const pb::str other(name.data(), name.size());
    const int equal = PyObject_RichCompareBool(text.ptr(), other.ptr(), Py_EQ);
    // PyObject_RichCompareBool gives -1 on error, 0 or 1 otherwise.
    if (equal < 0) throw pb::error_already_set();
    return equal == 1;
}

bool text_starts_with(const pb::handle& text, std::string_view prefix) {
    if (const auto utf8 = utf8_of(text); utf8 && PyUnicode_CheckExact(text.ptr()))
        return utf8->starts_with(prefix);
    return pb::bool_(text.attr("startswith")(pb::str(prefix.data(), prefix.size())));
}

bool text_ends_with(const pb::handle& text, std::string_view suffix) {
    if (const auto utf8 = utf8_of(text); utf8 && PyUnicode_CheckExact(text.ptr()))
        return utf8->ends_with(suffix);
    return pb::bool_(text.attr("endswith")(pb::str(suffix.data(), suffix.size())));
}

bool error_is(const pb::error_already_set& error, const pb::handle& cls) {
    // Matches by type, so a subclass of `cls` counts, and `cls` may also be a tuple of classes.
    return PyErr_GivenExceptionMatches(error.type().ptr(), cls.ptr()) != 0;
}

std::optional<core::TimeOfDay> time_of_day(const pb::handle& value) {
    datetime_api_ready();
    PyObject* v = value.ptr();
    // Exact types only: a datetime or time subclass gives nullopt, and so does an aware value
    // (`hastzinfo` set).
    if (PyDateTime_CheckExact(v)) {
        if (reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo) return std::nullopt;
        return core::TimeOfDay{PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
                               PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v)};
    }
    if (PyTime_CheckExact(v)) {
        if (reinterpret_cast<PyDateTime_Time*>(v)->hastzinfo) return std::nullopt;
        return core::TimeOfDay{PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v),
                               PyDateTime_TIME_GET_SECOND(v), PyDateTime_TIME_GET_MICROSECOND(v)};
    }
    return std::nullopt;
}

bool is_standard_datetime_module(const pb::handle& datetime_module) {
    // Holds a strong reference for the process, and the check is by identity, so any other module
    // object bound as `datetime` counts as non-standard.
    static PyObject* standard = PyImport_ImportModule("datetime");  // kept for the process
    if (standard == nullptr) throw pb::error_already_set();
    return datetime_module.ptr() == standard;
}

pb::object time_of(const pb::handle& datetime_module, const core::TimeOfDay& t) {
    datetime_api_ready();
    // Out-of-range fields such as hour 24 skip the direct constructor, so `datetime_module.time`
    // raises its own ValueError.
    const bool valid = t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
                       t.second >= 0 && t.second <= 59 && t.microsecond >= 0 &&
                       t.microsecond <= 999999;
    if (valid && is_standard_datetime_module(datetime_module))
        return steal_or_throw(PyTime_FromTime(t.hour, t.minute, t.second, t.microsecond));
    return datetime_module.attr("time")(t.hour, t.minute, t.second, t.microsecond);
}

std::optional<pb::object> standard_datetime(const pb::handle& datetime_module,
                                            const core::DateTimeFields& f) {
    datetime_api_ready();
    // A non-standard module or invalid fields leave the building, and any error, to the caller's
    // call of `datetime_of_fields`.
    if (!is_standard_datetime_module(datetime_module) || !core::is_valid(f)) return std::nullopt;
    return steal_or_throw(PyDateTime_FromDateAndTime(
        static_cast<int>(f.year), static_cast<int>(f.month), static_cast<int>(f.day),
        static_cast<int>(f.hour), static_cast<int>(f.minute), static_cast<int>(f.second),
        static_cast<int>(f.microsecond)));
}

pb::object datetime_of_fields(const pb::handle& datetime_module, const core::DateTimeFields& f) {
    return datetime_module.attr("datetime")(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                            f.microsecond);
}

}  // namespace morvane::py
