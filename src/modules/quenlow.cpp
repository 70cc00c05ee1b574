// kavrix_mod_morvane_data.quenlow: the tick event source of paper trading.
//
// `TickPtEventSource` listens on "market_event" and on one tick channel per
// instrument of the universe ("tick_<order_book_id>"). Each pass it handles
// the market events queued, then the newest tick of every channel, and last
// follows the universe by subscribing and unsubscribing channels. A tick
// becomes a TICK event carrying the host's tick object when it lies inside
// its instrument's tick trading hours and, for exchange stocks, outside the
// closing auction (14:57 to 15:00). A tick that cannot be read or placed in
// time is skipped: one bad message must not stop a trading day.

#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tick_time.hpp"
#include "py/capi.hpp"
#include "py/event_messages.hpp"
#include "py/event_sequence.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/json_object.hpp"
#include "py/module.hpp"
#include "py/pubsub_drain.hpp"

namespace {

namespace py = pybind11;
namespace core = morvane::core;
using morvane::py::ClassBuilder;
using morvane::py::ModuleNamespace;
using morvane::py::steal_or_throw;

// The module's imports, looked up at each use.
ModuleNamespace names;

// The functions this module made, to tell whether a test replaced them.
// Held for the life of the process: compared by identity, they must never
// be freed, or a function made later could take the address of one.
PyObject* own_filter_ticks = nullptr;
PyObject* own_convert_tick_datetime = nullptr;

constexpr const char* kMarketChannel = "market_event";

// An error of one of `classes` raised by `action` is answered by nullopt.
template <typename F>
auto unless_raises(std::initializer_list<PyObject*> classes, F&& action)
    -> std::optional<decltype(action())> {
    try {
        return action();
    } catch (const py::error_already_set& error) {
        for (PyObject* cls : classes) {
            if (error.matches(cls)) return std::nullopt;
        }
        throw;
    }
}

// ---------------------------------------------------------------------------
// Date-times of ticks

// `value // divisor` and `value % divisor` with the host's numbers.
std::pair<py::object, py::object> divide(const py::object& value, long divisor) {
    const py::int_ d(divisor);
    return {steal_or_throw(PyNumber_FloorDivide(value.ptr(), d.ptr())),
            steal_or_throw(PyNumber_Remainder(value.ptr(), d.ptr()))};
}

std::optional<std::int64_t> as_int64(const py::handle& value) {
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

// datetime.datetime(*fields), directly for the standard module and valid
// fields, else through the module so its errors are the caller's.
py::object datetime_of(const core::DateTimeFields& fields) {
    const py::object module = names["datetime"];
    if (auto dt = morvane::py::standard_datetime(module, fields)) return *dt;
    return morvane::py::datetime_of_fields(module, fields);
}

py::object convert_tick_datetime(const py::object& date, const py::object& time) {
    const auto d = as_int64(date);
    const auto t = as_int64(time);
    if (d && t) return datetime_of(core::fields_of_date_and_time(*d, *t));
    // Any other numbers: the same divisions with the host's arithmetic.
    const auto [year, date_rest] = divide(date, 10000);
    const auto [month, day] = divide(date_rest, 100);
    const auto [hour, hour_rest] = divide(time, 10000000);
    const auto [minute, minute_rest] = divide(hour_rest, 100000);
    const auto [second, millisecond] = divide(minute_rest, 1000);
    const py::object microsecond =
        steal_or_throw(PyNumber_Multiply(millisecond.ptr(), py::int_(1000).ptr()));
    return names["datetime"].attr("datetime")(year, month, day, hour, minute, second, microsecond);
}

py::object convert_int_to_datetime_with_ms(const py::object& dt_int) {
    const py::object value = steal_or_throw(PyNumber_Long(dt_int.ptr()));
    if (const auto v = as_int64(value)) return datetime_of(core::fields_of_ms_datetime(*v));
    const auto [year, r1] = divide(value, 10000000000000L);
    const auto [month, r2] = divide(r1, 100000000000L);
    const auto [day, r3] = divide(r2, 1000000000L);
    const auto [hour, r4] = divide(r3, 10000000L);
    const auto [minute, r5] = divide(r4, 100000L);
    const auto [second, millisecond] = divide(r5, 1000L);
    const py::object microsecond =
        steal_or_throw(PyNumber_Multiply(millisecond.ptr(), py::int_(1000).ptr()));
    return names["datetime"].attr("datetime")(year, month, day, hour, minute, second, microsecond);
}

// Texts looked up by views, without a string made per look-up.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// ---------------------------------------------------------------------------
// Tick trading hours

core::TimeOfDay time_fields(const py::object& t) {
    if (const auto plain = morvane::py::time_of_day(t)) return *plain;
    return {t.attr("hour").cast<int>(), t.attr("minute").cast<int>(), t.attr("second").cast<int>(),
            t.attr("microsecond").cast<int>()};
}

// int(part): plain decimal digits directly, anything else through int().
py::object int_of(std::string_view part) {
    if (!part.empty() && part.size() <= 9 &&
        part.find_first_not_of("0123456789") == std::string_view::npos) {
        long value = 0;
        for (const char c : part)
            value = value * 10 + (c - '0');
        return py::int_(value);
    }
    const py::str text(part.data(), part.size());
    return steal_or_throw(PyLong_FromUnicodeObject(text.ptr(), 10));
}

// Python's `text.split(separator)` for a one-character separator.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The four numbers of one range, by `int()` of each part.
std::vector<py::object> range_numbers(const py::handle& piece) {
    std::vector<py::object> numbers;
    if (const auto utf8 = morvane::py::utf8_of(piece); utf8 && PyUnicode_CheckExact(piece.ptr())) {
        for (const std::string_view part : split_at(*utf8, ':'))
            numbers.push_back(int_of(part));
    } else {
        for (const py::handle part : piece.attr("split")(":"))
            numbers.push_back(steal_or_throw(PyNumber_Long(part.ptr())));
    }
    if (numbers.size() < 4) {
        throw py::value_error("not enough values to unpack (expected 4, got " +
                              std::to_string(numbers.size()) + ")");
    }
    if (numbers.size() > 4) throw py::value_error("too many values to unpack (expected 4)");
    return numbers;
}

// datetime.time(hour, minute) of two numbers; plain small ints go directly.
py::object time_of_numbers(const py::object& datetime, const py::object& hour,
                           const py::object& minute) {
    const auto h = as_int64(hour);
    const auto m = as_int64(minute);
    if (h && m && *h >= 0 && *h <= 23 && *m >= 0 && *m <= 59) {
        return morvane::py::time_of(datetime,
                                    core::TimeOfDay{static_cast<int>(*h), static_cast<int>(*m)});
    }
    return datetime.attr("time")(hour, minute);
}

// The periods built from each trading-hours text, while they are made of
// the host's own TimeRange (a tuple) and standard times: immutable values, so
// a text seen before gives a new list of the same ranges without parsing it
// and building them again (every instrument of a market shares one text).
class ParsedHours {
  public:
    std::optional<py::list> find(const py::handle& text) const {
        const auto key = cacheable_text(text);
        if (!key) return std::nullopt;
        const auto found = periods_.find(*key);
        if (found == periods_.end()) return std::nullopt;
        py::list period;
        for (const py::object& range : found->second)
            period.append(range);
        return period;
    }

    void keep(const py::handle& text, const py::list& period) {
        const auto key = cacheable_text(text);
        if (!key) return;
        std::vector<py::object> ranges;
        for (const py::handle range : period) {
            if (Py_TYPE(range.ptr()) != reinterpret_cast<PyTypeObject*>(own_time_range) ||
                !PyTuple_Check(range.ptr()))
                return;
            for (const py::handle t : py::reinterpret_borrow<py::tuple>(range)) {
                if (!morvane::py::time_of_day(t)) return;
            }
            ranges.push_back(py::reinterpret_borrow<py::object>(range));
        }
        if (periods_.size() >= kLimit) periods_.clear();
        periods_.emplace(std::string(*key), std::move(ranges));
    }

    // The host's TimeRange as the module bound it.
    static inline PyObject* own_time_range = nullptr;

  private:
    static constexpr std::size_t kLimit = 256;

    static std::optional<std::string_view> cacheable_text(const py::handle& text) {
        if (!PyUnicode_CheckExact(text.ptr()) || names["TimeRange"].ptr() != own_time_range ||
            !morvane::py::is_standard_datetime_module(names["datetime"]))
            return std::nullopt;
        return morvane::py::utf8_of(text);
    }

    std::unordered_map<std::string, std::vector<py::object>, TextHash, std::equal_to<>> periods_;
};

// Never destroyed: it holds Python objects, which outlive no interpreter.
ParsedHours& parsed_hours() {
    static ParsedHours* const parsed = new ParsedHours();
    return *parsed;
}

py::list get_tick_trading_period(const py::object& order_book_id) {
    static const py::tuple* keywords = new py::tuple(py::make_tuple("frequency"));
    static const py::str* tick = new py::str("tick");
    py::object text = morvane::py::call_with_keywords(names["zentripc"].attr("get_trading_hours"),
                                                      {order_book_id}, *keywords, {*tick});
    if (auto known = parsed_hours().find(text)) return std::move(*known);
    const py::object hours_text = text;
    const py::object datetime = names["datetime"];
    const py::object time_range = names["TimeRange"];
    const auto as_time = [&](const core::TimeOfDay& t) {
        return morvane::py::time_of(datetime, t);
    };
    py::list period;
    // An exact str is split here, the way its own `replace` and `split` would.
    // Any other text splits itself, and its code may keep the list it answers
    // and change it while the pieces are read: the pieces are walked with
    // Python's own iterator, which holds each one and follows such changes.
    py::object pieces;
    text = text.attr("replace")("-", ":");
    if (const auto utf8 = morvane::py::utf8_of(text); utf8 && PyUnicode_CheckExact(text.ptr())) {
        py::list split;
        for (const std::string_view piece : split_at(*utf8, ','))
            split.append(py::str(piece.data(), piece.size()));
        pieces = std::move(split);
    } else {
        pieces = text.attr("split")(",");
    }
    for (const py::handle piece : pieces) {
        const std::vector<py::object> numbers = range_numbers(piece);
        const py::object start = time_of_numbers(datetime, numbers[0], numbers[1]);
        const py::object end = time_of_numbers(datetime, numbers[2], numbers[3]);
        const auto ranges = core::tick_ranges(time_fields(start), time_fields(end));
        if (ranges.size() == 1) {
            period.append(time_range(start, end));
        } else {
            period.append(time_range(start, as_time(ranges[0].end)));
            period.append(time_range(as_time(ranges[1].start), end));
        }
    }
    parsed_hours().keep(hours_text, period);
    return period;
}

// ---------------------------------------------------------------------------
// The newest message of each channel

py::dict filter_ticks(const py::object& events) {
    py::dict newest;
    for (const py::handle item : names["iteritems"](events)) {
        const py::tuple pair = py::reinterpret_borrow<py::object>(item);
        newest[pair[0]] = steal_or_throw(PyObject_GetItem(pair[1].ptr(), py::int_(-1).ptr()));
    }
    return newest;
}

// One pass's tick messages: the channels in the order of their first message,
// each with every payload received (oldest first). The payload stays as the
// client gave it until it is handled.
class TickBatch {
  public:
    void clear() {
        morvane::py::clear_objects(channels_);
        for (auto& payloads : payloads_)
            morvane::py::clear_objects(payloads);
        payloads_.clear();
        slot_of_.clear();
    }

    void add(const morvane::py::SubscriptionMessage& message) {
        const py::object channel = message.channel_entry();
        const std::size_t slot = slot_for(channel);
        py::object data = message.data_entry();
        if (!PyBytes_Check(data.ptr())) data = decode_or_keep(data);
        payloads_[slot].push_back(std::move(data));
    }

    std::size_t size() const { return channels_.size(); }
    const py::object& channel(std::size_t i) const { return channels_[i]; }
    const py::object& newest(std::size_t i) const { return payloads_[i].back(); }

    // The batch as the mapping the Part's reduction takes: channel -> texts.
    py::object as_mapping() const {
        py::object mapping = names["defaultdict"](py::module_::import("builtins").attr("list"));
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            py::list texts;
            for (const py::object& payload : payloads_[i])
                texts.append(PyBytes_Check(payload.ptr()) ? decode_or_keep(payload) : payload);
            mapping[channels_[i]] = texts;
        }
        return mapping;
    }

    int traverse(visitproc visit, void* arg) const {
        for (const py::object& channel : channels_) {
            if (const int r = morvane::py::visit_object(channel, visit, arg)) return r;
        }
        for (const auto& payloads : payloads_) {
            for (const py::object& payload : payloads) {
                if (const int r = morvane::py::visit_object(payload, visit, arg)) return r;
            }
        }
        return 0;
    }

  private:
    // The text of a payload; bytes that are not UTF-8 stay bytes (skipped
    // when handled). Anything else goes through its own `decode`.
    static py::object decode_or_keep(const py::object& data) {
        PyObject* text = PyBytes_Check(data.ptr())
                             ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()),
                                                    PyBytes_GET_SIZE(data.ptr()), "strict")
                             : PyObject_CallMethod(data.ptr(), "decode", "s", "utf-8");
        if (text == nullptr) {
            if (!PyBytes_Check(data.ptr()) || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
                throw py::error_already_set();
            PyErr_Clear();
            return data;
        }
        return py::reinterpret_steal<py::object>(text);
    }

    std::size_t slot_for(const py::object& raw_channel) {
        std::string_view key;
        if (PyBytes_Check(raw_channel.ptr())) {
            key = std::string_view(PyBytes_AS_STRING(raw_channel.ptr()),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(raw_channel.ptr())));
            if (const auto found = slot_of_.find(key); found != slot_of_.end())
                return found->second;
        }
        const py::object channel = raw_channel.attr("decode")("utf-8");
        std::string text_key;
        if (!PyBytes_Check(raw_channel.ptr())) {
            text_key = channel.cast<std::string>();
            key = text_key;
        }
        const auto [where, added] = slot_of_.emplace(std::string(key), channels_.size());
        if (added) {
            channels_.push_back(channel);
            payloads_.emplace_back();
        }
        return where->second;
    }

    std::vector<py::object> channels_;
    std::vector<std::vector<py::object>> payloads_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> slot_of_;
};

// ---------------------------------------------------------------------------
// Construction

void init_source(const py::object& self, const py::object& bar_redis_url,
                 const py::object& logger) {
    names["PTEventSource"].attr("__init__")(self, bar_redis_url, logger);
    self.attr("_tick_redis") = self.attr("_redis");
    self.attr("_bar_redis") = self.attr("_redis");
    self.attr("_env").attr("system_log").attr("debug")("You are using tick pt event source");
}

// ---------------------------------------------------------------------------
// The event sequence

// The debug line of a received message, through the module-level logger.
void log_received(const py::handle& text) {
    static PyObject* const debug = morvane::py::intern("debug");
    steal_or_throw(PyObject_CallMethodOneArg(names["system_log"].ptr(), debug, text.ptr()));
}

py::object tick_key(const py::handle& order_book_id) {
    return py::str("tick_{}").format(order_book_id);
}

const py::tuple& tick_event_keywords() {
    static const py::tuple* keywords =
        new py::tuple(py::make_tuple("calendar_dt", "trading_dt", "tick"));
    return *keywords;
}

// The order-book keys of a tick, (plural, singular) in the order they are filled.
const std::array<std::pair<py::handle, py::handle>, 4>& depth_keys() {
    using morvane::py::interned;
    static const std::array<std::pair<py::handle, py::handle>, 4> keys = {
        std::pair{interned("asks"), interned("ask")}, std::pair{interned("bids"), interned("bid")},
        std::pair{interned("ask_vols"), interned("ask_vol")},
        std::pair{interned("bid_vols"), interned("bid_vol")}};
    return keys;
}

class TickSequence final : public morvane::py::EventSequence {
  public:
    using EventSequence::EventSequence;

    int traverse(visitproc visit, void* arg) override {
        if (const int r =
                morvane::py::visit_objects({&self_, &frequency_, &bar_ps_, &tick_ps_,
                                            &origin_universe_, &pending_bars_, &bar_events_},
                                           visit, arg))
            return r;
        for (const py::object& o : reduced_) {
            if (const int r = morvane::py::visit_object(o, visit, arg)) return r;
        }
        return ticks_.traverse(visit, arg);
    }

    void clear() override {
        morvane::py::clear_objects({&self_, &frequency_, &bar_ps_, &tick_ps_, &origin_universe_,
                                    &pending_bars_, &bar_events_});
        morvane::py::clear_objects(reduced_);
        ticks_.clear();
    }

  private:
    enum class Phase { subscribe, bar_drain, bar_handle, tick_drain, tick_handle, sync };

    void start() override {
        self_.attr("_gen_trading_period")();
        morvane::py::require_frequency(frequency_, "tick", "Tick event source support tick only");
        pending_bars_ = py::list();
        phase_ = Phase::subscribe;
    }

    // Runs the passes until an event is ready.
    std::optional<py::object> step() override {
        for (;;) {
            switch (phase_) {
                case Phase::subscribe:
                    subscribe();
                    phase_ = Phase::bar_drain;
                    break;
                case Phase::bar_drain:
                    drain_market_events();
                    bar_events_ = names["PTEventSource"].attr("_filter_bars")(pending_bars_);
                    pending_bars_ = py::list();
                    bar_index_ = 0;
                    phase_ = Phase::bar_handle;
                    break;
                case Phase::bar_handle:
                    while (bar_index_ < static_cast<std::size_t>(py::len(bar_events_))) {
                        const py::object msg = bar_events_[py::int_(bar_index_++)];
                        if (auto event = handle_market_event(msg)) return event;
                    }
                    phase_ = Phase::tick_drain;
                    break;
                case Phase::tick_drain:
                    drain_ticks();
                    tick_index_ = 0;
                    phase_ = Phase::tick_handle;
                    break;
                case Phase::tick_handle:
                    while (tick_index_ < reduced_.size()) {
                        const py::object channel = reduced_[tick_index_];
                        const py::object payload = reduced_[tick_index_ + 1];
                        tick_index_ += 2;
                        if (auto event = handle_tick(channel, payload)) return event;
                    }
                    phase_ = Phase::sync;
                    break;
                case Phase::sync:
                    sync_universe();
                    phase_ = Phase::bar_drain;
                    break;
            }
        }
    }

    void subscribe() {
        bar_ps_ = self_.attr("_bar_redis").attr("pubsub")();
        bar_ps_.attr("subscribe")(kMarketChannel);
        should_get_tick_ = false;
        tick_ps_ = self_.attr("_tick_redis").attr("pubsub")();
        origin_universe_ = self_.attr("_env").attr("get_universe")();
        for (const py::handle order_book_id : self_.attr("_env").attr("get_universe")()) {
            should_get_tick_ = true;
            tick_ps_.attr("subscribe")(tick_key(order_book_id));
        }
    }

    // Up to 0.01 seconds for a first market event, then everything queued.
    // Texts stay pending until the drain is complete, so the ones taken before
    // a Redis error are handled after the next one.
    void drain_market_events() {
        static const py::float_* wait = new py::float_(0.01);
        morvane::py::drain_texts(bar_ps_, *wait, log_received, pending_bars_);
    }

    // Up to 0.1 seconds for a first tick, then everything queued; keeps the
    // newest payload of each channel (channel, payload pairs in `reduced_`).
    void drain_ticks() {
        ticks_.clear();
        reduced_.clear();
        if (!should_get_tick_) return;
        static const py::float_* wait = new py::float_(0.1);
        morvane::py::drain_subscription(
            tick_ps_, *wait, log_received,
            [this](const morvane::py::SubscriptionMessage& msg) { ticks_.add(msg); });
        const py::object reduction = names["TickPtEventSource"].attr("_filter_ticks");
        if (reduction.ptr() == own_filter_ticks) {
            for (std::size_t i = 0; i < ticks_.size(); ++i) {
                reduced_.push_back(ticks_.channel(i));
                reduced_.push_back(ticks_.newest(i));
            }
        } else {
            const py::object newest = reduction(ticks_.as_mapping());
            for (const py::handle item : names["iteritems"](newest)) {
                const py::tuple pair = py::reinterpret_borrow<py::object>(item);
                reduced_.push_back(pair[0]);
                reduced_.push_back(pair[1]);
            }
        }
        ticks_.clear();
    }

    void sync_universe() {
        const py::object new_universe = self_.attr("_env").attr("get_universe")();
        should_get_tick_ = py::len(new_universe) > 0;
        const py::object left =
            steal_or_throw(PyNumber_Subtract(origin_universe_.ptr(), new_universe.ptr()));
        for (const py::handle order_book_id : left)
            tick_ps_.attr("unsubscribe")(tick_key(order_book_id));
        const py::object joined =
            steal_or_throw(PyNumber_Subtract(new_universe.ptr(), origin_universe_.ptr()));
        for (const py::handle order_book_id : joined)
            tick_ps_.attr("subscribe")(tick_key(order_book_id));
        // The subscriptions now follow the new universe: it is the reference
        // of the next comparison, so a rejoining instrument is subscribed again.
        origin_universe_ = new_universe;
    }

    std::optional<py::object> handle_market_event(const py::object& msg) {
        const auto times =
            morvane::py::market_event_times(msg, names["parse"], self_, names["Environment"]);
        if (!times) return std::nullopt;
        const py::object& name = times->name;
        const char* type = nullptr;
        if (morvane::py::text_equals(name, "before_trading")) {
            type = "BEFORE_TRADING";
        } else if (morvane::py::text_equals(name, "after_trading")) {
            type = "AFTER_TRADING";
        } else if (morvane::py::text_equals(name, "bar")) {
            const py::object is_trading = names["is_trading"];
            if (!py::bool_(is_trading(times->trading_dt, self_.attr("_trading_period"))))
                return std::nullopt;
            type = "BAR";
        } else {
            return std::nullopt;
        }
        return morvane::py::time_event(names["Event"], names["EVENT"].attr(type), *times);
    }

    static py::object data_proxy() {
        return names["Environment"].attr("get_instance")().attr("data_proxy");
    }

    // The calendar date-time of a tick: from "date" and "time", or, when one
    // of them is missing, from the 17-digit "datetime". nullopt when the tick
    // has none that can be read.
    std::optional<py::object> tick_datetime(const py::object& tick) {
        static const PyObject* const unusable[] = {PyExc_ValueError, PyExc_TypeError,
                                                   PyExc_OverflowError};
        const auto is_unusable = [](const py::error_already_set& error) {
            for (const PyObject* cls : unusable) {
                if (error.matches(const_cast<PyObject*>(cls))) return true;
            }
            return false;
        };
        try {
            try {
                static const py::handle date_key = morvane::py::interned("date");
                static const py::handle time_key = morvane::py::interned("time");
                const py::object date = tick[date_key];
                const py::object time = tick[time_key];
                const py::object convert = self_.attr("_convert_tick_datetime");
                if (convert.ptr() == own_convert_tick_datetime)
                    return convert_tick_datetime(date, time);
                return convert(date, time);
            } catch (const py::error_already_set& error) {
                if (!error.matches(PyExc_KeyError)) throw;
            }
            static const py::handle datetime_key = morvane::py::interned("datetime");
            const py::object value = tick[datetime_key];
            return names["convert_ms_int_to_datetime"](value);
        } catch (const py::error_already_set& error) {
            if (error.matches(PyExc_KeyError) || is_unusable(error)) return std::nullopt;
            throw;
        }
    }

    // json.loads of the payload's text; nullopt for bytes that are not UTF-8
    // and for a text the decoder refuses.
    static std::optional<py::object> standard_json(const py::object& json,
                                                   const py::object& payload) {
        py::object text = payload;
        if (PyBytes_Check(payload.ptr())) {
            PyObject* decoded = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(payload.ptr()),
                                                     PyBytes_GET_SIZE(payload.ptr()), "strict");
            if (decoded == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
                    throw py::error_already_set();
                PyErr_Clear();
                return std::nullopt;
            }
            text = py::reinterpret_steal<py::object>(decoded);
        }
        return unless_raises({PyExc_ValueError, PyExc_RecursionError},
                             [&] { return json.attr("loads")(text); });
    }

    std::optional<py::object> handle_tick(const py::object& channel, const py::object& payload) {
        const py::object order_book_id =
            steal_or_throw(PySequence_GetSlice(channel.ptr(), 5, PY_SSIZE_T_MAX));

        // A payload that is not UTF-8, not JSON or not an object is skipped.
        std::optional<py::object> loaded;
        const py::object json = names["json"];
        if (PyBytes_CheckExact(payload.ptr()) && morvane::py::is_stock_json(json)) {
            loaded = morvane::py::plain_json_object(
                {PyBytes_AS_STRING(payload.ptr()),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr()))});
        }
        if (!loaded) loaded = standard_json(json, payload);
        if (!loaded || !PyDict_Check(loaded->ptr())) return std::nullopt;
        const py::object& tick = *loaded;

        const auto calendar_dt = tick_datetime(tick);
        if (!calendar_dt) return std::nullopt;

        // A date-time the host cannot map is skipped.
        const auto trading_dt = unless_raises({PyExc_RuntimeError}, [&] {
            return data_proxy().attr("get_trading_dt")(*calendar_dt);
        });
        if (!trading_dt) return std::nullopt;

        // So is an instrument whose tick trading hours cannot be had.
        const auto trading_period = unless_raises(
            {PyExc_Exception}, [&] { return names["get_tick_trading_period"](order_book_id); });
        if (!trading_period) return std::nullopt;

        const py::object is_trading = names["is_trading"];
        if (!py::bool_(is_trading(*calendar_dt, *trading_period))) return std::nullopt;

        if (morvane::py::text_ends_with(order_book_id, ".XSHE") ||
            morvane::py::text_ends_with(order_book_id, ".XSHG")) {
            if (in_closing_window(*calendar_dt)) return std::nullopt;
        }

        static const py::handle datetime_key = morvane::py::interned("datetime");
        tick[datetime_key] = *calendar_dt;
        for (const auto& [plural, singular] : depth_keys()) {
            const py::handle plural_key = plural;
            const int present = PySequence_Contains(tick.ptr(), plural_key.ptr());
            if (present < 0) throw py::error_already_set();
            if (present == 0) tick[plural_key] = depth_default(tick, singular);
        }

        const py::object event = names["Event"];
        const py::object tick_type = names["EVENT"].attr("TICK");
        const py::object instrument = data_proxy().attr("instruments")(order_book_id);
        const py::object tick_object = names["TickObject"](instrument, tick);
        return morvane::py::call_with_keywords(event, {tick_type}, tick_event_keywords(),
                                               {*calendar_dt, *trading_dt, tick_object});
    }

    // tick.get(singular, [])
    static py::object depth_default(const py::object& tick, const py::handle& key) {
        if (PyDict_CheckExact(tick.ptr())) {
            PyObject* value = PyDict_GetItemWithError(tick.ptr(), key.ptr());
            if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::list();
        }
        return tick.attr("get")(key, py::list());
    }

    // datetime.time(14, 57) <= calendar_dt.time() <= datetime.time(15, 0)
    static bool in_closing_window(const py::object& calendar_dt) {
        const py::object module = names["datetime"];
        if (const auto t = morvane::py::time_of_day(calendar_dt);
            t && morvane::py::is_standard_datetime_module(module))
            return core::in_closing_window(*t);
        const py::object t = calendar_dt.attr("time")();
        const py::object from = module.attr("time")(14, 57);
        if (!py::bool_(steal_or_throw(PyObject_RichCompare(from.ptr(), t.ptr(), Py_LE))))
            return false;
        const py::object to = module.attr("time")(15, 0);
        return py::bool_(steal_or_throw(PyObject_RichCompare(t.ptr(), to.ptr(), Py_LE)));
    }

    py::object recoverable_error() const override { return names["RedisError"]; }

    // A Redis error: report it, pause, and subscribe afresh. Market-event
    // texts already taken off the subscription stay pending; ticks of the
    // interrupted pass are dropped (newer ones replace them).
    void recover(const py::handle& error) override {
        morvane::py::pause_after_redis_error(self_.attr("_logger"), error, {&bar_ps_, &tick_ps_},
                                             names["time"]);
        bar_events_ = py::object();
        reduced_.clear();
        ticks_.clear();
        phase_ = Phase::subscribe;
    }

    Phase phase_ = Phase::subscribe;
    py::object bar_ps_;
    py::object tick_ps_;
    bool should_get_tick_ = false;
    py::object origin_universe_;
    py::object pending_bars_;  // market-event texts taken, not yet filtered
    py::object bar_events_;    // the filtered batch being handled
    std::size_t bar_index_ = 0;
    TickBatch ticks_;
    std::vector<py::object> reduced_;  // channel, payload, channel, payload ...
    std::size_t tick_index_ = 0;
};

py::object events(const py::object& self, const py::object& /*start_date*/,
                  const py::object& /*end_date*/, const py::object& frequency) {
    return morvane::py::make_iterator(std::make_unique<TickSequence>(self, frequency));
}

}  // namespace

MORVANE_MODULE(quenlow, module) {
    module.doc() = "Tick event source of paper trading: market events and per-instrument ticks.";
    names = ModuleNamespace(module);
    names.bind("time", py::module_::import("time"));
    names.bind("random", py::module_::import("random"));
    names.bind("json", py::module_::import("json"));
    names.bind("datetime", py::module_::import("datetime"));
    names.bind("lru_cache", morvane::py::import_from("functools", "lru_cache"));
    names.bind("defaultdict", morvane::py::import_from("collections", "defaultdict"));
    names.bind("RedisError", morvane::py::import_from("redis.exceptions", "RedisError"));
    names.bind("parse", morvane::py::import_from("dateutil.parser", "parse"));
    names.bind("iteritems", morvane::py::import_from("six", "iteritems"));
    names.bind("is_trading", morvane::py::import_from("kavrix.utils", "is_trading"));
    names.bind("Environment", morvane::py::import_from("kavrix.environment", "Environment"));
    names.bind("TickObject", morvane::py::import_from("kavrix.model.tick", "TickObject"));
    names.bind("system_log", morvane::py::import_from("kavrix.utils.logger", "system_log"));
    names.bind("EVENT", morvane::py::import_from("kavrix.core.events", "EVENT"));
    names.bind("Event", morvane::py::import_from("kavrix.core.events", "Event"));
    names.bind(
        "convert_ms_int_to_datetime",
        morvane::py::import_from("kavrix.utils.datetime_func", "convert_ms_int_to_datetime"));
    names.bind("TimeRange", morvane::py::import_from("kavrix.utils", "TimeRange"));
    ParsedHours::own_time_range = names["TimeRange"].release().ptr();  // held for good
    names.bind("zentripc", py::module_::import("zentripc"));
    names.bind("PTEventSource",
               morvane::py::import_from("kavrix_mod_morvane_data.dravelin", "PTEventSource"));

    // No fixed seed, and after the minute source's module has seeded.
    names["random"].attr("seed")();
    morvane::py::remember_stock_redis();
    morvane::py::remember_stock_json();

    morvane::py::def_function(module, {"convert_int_to_datetime_with_ms", "dt_int"},
                              &convert_int_to_datetime_with_ms);
    const py::object lookup = morvane::py::python_function(
        module, {"get_tick_trading_period", "order_book_id"}, &get_tick_trading_period);
    module.attr("get_tick_trading_period") = names["lru_cache"]()(lookup);

    ClassBuilder builder(module, "TickPtEventSource");
    builder.method("__init__", "self, bar_redis_url, logger", &init_source)
        .static_method("_filter_ticks", "events", &filter_ticks)
        .attr("EVENT_DELAY_MAX", py::int_(600))
        .static_method("_convert_tick_datetime", "date, time", &convert_tick_datetime)
        .generator_method("events", "self, start_date, end_date, frequency", &events);
    const py::object cls = builder.build(py::make_tuple(names["PTEventSource"]));
    own_filter_ticks = py::object(cls.attr("_filter_ticks")).release().ptr();
    own_convert_tick_datetime = py::object(cls.attr("_convert_tick_datetime")).release().ptr();
}
