// What the two paper-trading event sources share: calling a redis-py
// subscription's `get_message`, draining market-event texts, the market-event
// text's two tokens and times, date-times built from fields, and calls by
// keyword without a dict per call.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/tick_time.hpp"

namespace morvane::py {

namespace pb = pybind11;

// `ps.get_message(ignore_subscribe_messages=True)`, or with `timeout=` when
// `timeout` is given; `get_message` is the bound method.
pb::object next_message(const pb::handle& get_message, const pb::handle& timeout = {});

// Drops a subscription abandoned after a Redis error: its connection goes
// back to its pool now (redis-py's `reset`, errors ignored) and the object is
// released. Left to the garbage collector (an exception's traceback keeps it
// in a reference cycle), the subscription would give its connection back
// from `__del__`, possibly while the new subscription holds the same pool's
// lock: a deadlock.
void drop_subscription(pb::object& subscription);

// Drains `pubsub` (see `drain_subscription`, `log` included), appending each
// message's decoded text to `pending`; a payload that is not UTF-8 is dropped.
void drain_texts(const pb::handle& pubsub, const pb::handle& first_timeout,
                 const std::function<void(const pb::handle& text)>& log, const pb::handle& pending);

// The message's "data" entry decoded from UTF-8, or nullopt when it is bytes
// that are not UTF-8 (such a payload is dropped). An entry that is not bytes
// is decoded through its own `decode`, whose errors propagate.
std::optional<pb::object> decoded_data(const pb::handle& message);

// The UTF-8 view of a text, or nullopt for anything but a str that has one.
std::optional<std::string_view> utf8_of(const pb::handle& text);

// The two white-space separated tokens of a text (`text.split()`), or nullopt
// when it does not hold exactly two.
std::optional<std::pair<pb::object, pb::object>> two_tokens(const pb::handle& text);

// `name, stamp = text.split()`: the unpacking's ValueError when the text
// does not hold exactly two tokens.
std::pair<pb::object, pb::object> unpack_two_tokens(const pb::handle& text);

// A market-event text read: its name and the event's times.
struct MarketEventTimes {
    pb::object name;
    pb::object calendar_dt;
    pb::object trading_dt;
};

// `name, stamp = text.split()`, `calendar_dt = parse(stamp)` and the
// trading date-time the environment's data proxy gives it; nullopt for a
// text of the night hours when `source._need_night_trading` is false.
std::optional<MarketEventTimes> market_event_times(const pb::handle& text, const pb::handle& parse,
                                                   const pb::handle& source,
                                                   const pb::handle& environment);

// `event_class(event_type, calendar_dt=..., trading_dt=...)`
pb::object time_event(const pb::handle& event_class, const pb::handle& event_type,
                      const MarketEventTimes& times);

// `text == name` for one of the vocabulary's names.
bool text_equals(const pb::handle& text, std::string_view name);

// `text.startswith(prefix)` / `text.endswith(suffix)`.
bool text_starts_with(const pb::handle& text, std::string_view prefix);
bool text_ends_with(const pb::handle& text, std::string_view suffix);

// Whether the error being handled is an instance of `cls`.
bool error_is(const pb::error_already_set& error, const pb::handle& cls);

// `callable(*args, **{names[i]: values[i]})` through vectorcall.
pb::object call_with_keywords(const pb::handle& callable, std::initializer_list<pb::handle> args,
                              const pb::tuple& keyword_names,
                              std::initializer_list<pb::handle> keyword_values);

// The time of day of a standard datetime.datetime or datetime.time without
// time zone, or nullopt for anything else.
std::optional<core::TimeOfDay> time_of_day(const pb::handle& value);

// Whether `datetime_module` is the standard `datetime` module (a test may
// bind another in its place).
bool is_standard_datetime_module(const pb::handle& datetime_module);

// The standard `datetime.datetime(...)` of valid fields, or nullopt when
// `datetime_module` is not the standard module or the fields are invalid, so
// that the caller builds it through the module and gets its exact errors.
std::optional<pb::object> standard_datetime(const pb::handle& datetime_module,
                                            const core::DateTimeFields& fields);

// `datetime_module.time(hour, minute, second, microsecond)`, directly for the
// standard module and a valid time of day.
pb::object time_of(const pb::handle& datetime_module, const core::TimeOfDay& t);

// `datetime_module.datetime(*fields)`.
pb::object datetime_of_fields(const pb::handle& datetime_module,
                              const core::DateTimeFields& fields);

}  // namespace morvane::py
