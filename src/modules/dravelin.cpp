// kavrix_mod_morvane_data.dravelin: the minute event source of paper trading.
//
// `PTEventSource` follows the "market_event" channel of the Redis server the
// market-data publisher fills. Each text is "<name> <stamp>"; the source keeps
// the valid ones, lets a run of bar messages stand for its last, and turns
// them into the host's BEFORE_TRADING, OPEN_AUCTION, AFTER_TRADING and BAR
// events. The event sequence is a generator the host pulls; its steps run in
// `MinuteSequence` below, which keeps the subscription and the batch being
// handled between pulls.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/market_event.hpp"
#include "py/capi.hpp"
#include "py/event_messages.hpp"
#include "py/event_sequence.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"
#include "py/pubsub_drain.hpp"

namespace {

namespace py = pybind11;
using morvane::py::ClassBuilder;
using morvane::py::MarketEventTimes;
using morvane::py::ModuleNamespace;
using morvane::py::steal_or_throw;

// The module's imports, looked up at each use.
ModuleNamespace names;

constexpr const char* kChannel = "market_event";

py::object event_type(const char* name) {
    return names["EVENT"].attr(name);
}

// Event(EVENT.<type>, calendar_dt=..., trading_dt=...)
py::object make_event(const char* type, const MarketEventTimes& times) {
    const py::object event = names["Event"];
    return morvane::py::time_event(event, event_type(type), times);
}

// ---------------------------------------------------------------------------
// Construction, state and trading periods

void init_source(const py::object& self, const py::object& redis_url, const py::object& logger) {
    self.attr("_redis") = names["redis"].attr("from_url")(redis_url);
    self.attr("_logger") = logger;
    self.attr("_trading_period") = py::none();
    self.attr("_need_night_trading") = py::bool_(false);
    self.attr("_env") = names["Environment"].attr("get_instance")();
    self.attr("_env")
        .attr("event_bus")
        .attr("add_listener")(event_type("POST_UNIVERSE_CHANGED"),
                              self.attr("_gen_trading_period"));
    self.attr("_is_first_before_trading_bar") = py::bool_(true);
}

void set_state(const py::object& self, const py::object& state) {
    const py::object text = state.attr("decode")("utf-8");
    const py::object values = names["json_utils"].attr("convert_json_to_dict")(text);
    self.attr("_need_night_trading") = values[py::str("_need_night_trading")];
}

py::object get_state(const py::object& self) {
    py::dict values;
    values["_need_night_trading"] = self.attr("_need_night_trading");
    return names["json_utils"].attr("convert_dict_to_json")(values).attr("encode")("utf-8");
}

void gen_trading_period(const py::object& self, const py::tuple& /*args*/) {
    // The universe is read before the accounts setting, as the call's
    // arguments are written.
    const py::object get_trading_period = names["get_trading_period"];
    const py::object universe = self.attr("_env").attr("get_universe")();
    const py::object accounts = self.attr("_env").attr("config").attr("base").attr("accounts");
    self.attr("_trading_period") = get_trading_period(universe, accounts);
    const py::object is_night_trading = names["is_night_trading"];
    self.attr("_need_night_trading") = is_night_trading(self.attr("_env").attr("get_universe")());
}

// ---------------------------------------------------------------------------
// Validity and batch reduction

bool is_valid_event(const py::object& e) {
    const auto tokens = morvane::py::two_tokens(e);
    if (!tokens) return false;
    if (!names["PTEventSource"].attr("EVENTS").contains(tokens->first)) return false;
    if (py::len(tokens->second) > morvane::core::kLongestStamp) return false;
    try {
        const py::object data_proxy =
            names["Environment"].attr("get_instance")().attr("data_proxy");
        py::object calendar_dt;
        try {
            calendar_dt = names["parse"](tokens->second);
        } catch (const py::error_already_set& error) {
            // A stamp the parser cannot read makes the text invalid.
            if (error.matches(PyExc_ValueError) || error.matches(PyExc_OverflowError)) return false;
            throw;
        }
        data_proxy.attr("get_trading_dt")(calendar_dt);
    } catch (const py::error_already_set& error) {
        if (error.matches(PyExc_RuntimeError)) return false;
        throw;
    }
    return true;
}

py::list filter_bars(const py::object& events) {
    py::list valid;
    for (const py::handle e : events) {
        const py::object test = names["PTEventSource"].attr("_is_valid_event");
        if (py::bool_(test(e))) valid.append(e);
    }
    const std::size_t n = py::len(valid);
    if (n < 2) return valid;
    std::vector<bool> is_bar(n);
    for (std::size_t i = 0; i < n; ++i)
        is_bar[i] = morvane::py::text_starts_with(valid[i], "bar ");
    py::list kept;
    for (const std::size_t i : morvane::core::kept_after_bar_runs(is_bar))
        kept.append(valid[i]);
    return kept;
}

// ---------------------------------------------------------------------------
// The event sequence

class MinuteSequence final : public morvane::py::EventSequence {
  public:
    using EventSequence::EventSequence;

    int traverse(visitproc visit, void* arg) override {
        return morvane::py::visit_objects({&self_, &frequency_, &ps_, &events_}, visit, arg);
    }

    void clear() override { morvane::py::clear_objects({&self_, &frequency_, &ps_, &events_}); }

  private:
    enum class Phase { subscribe, drain, handle, wait };

    void start() override {
        self_.attr("_gen_trading_period")();
        morvane::py::require_frequency(frequency_, "1m", "PT event source support 1m only");
        events_ = py::list();
        phase_ = Phase::subscribe;
    }

    // Runs until an event is ready (returned) or the wait came back (nullopt).
    std::optional<py::object> step() override {
        if (phase_ == Phase::subscribe) {
            ps_ = self_.attr("_redis").attr("pubsub")();
            ps_.attr("subscribe")(kChannel);
            phase_ = Phase::drain;
        }
        if (phase_ == Phase::drain) {
            drain();
            events_ = self_.attr("_filter_bars")(events_);
            index_ = 0;
            phase_ = Phase::handle;
        }
        if (phase_ == Phase::handle) {
            while (index_ < static_cast<std::size_t>(py::len(events_))) {
                const py::object msg = events_[py::int_(index_++)];
                if (auto event = handle(msg)) return event;
            }
            events_ = py::list();
            phase_ = Phase::wait;
        }
        // Wait up to 60 seconds for one message, then drain what else came.
        static const py::int_* wait_seconds = new py::int_(60);
        const py::object msg = morvane::py::next_message(ps_.attr("get_message"), *wait_seconds);
        if (!msg.is_none()) {
            if (auto text = morvane::py::decoded_data(msg)) events_.attr("append")(*text);
        }
        phase_ = Phase::drain;
        return std::nullopt;
    }

    // Takes every message already queued, oldest first, onto the pending list.
    void drain() {
        morvane::py::drain_texts(
            ps_, {}, [](const py::handle& text) { names["system_log"].attr("debug")(text); },
            events_);
    }

    std::optional<py::object> handle(const py::object& msg) {
        names["system_log"].attr("info")(py::str("Event Source: {}").format(msg));
        const auto times =
            morvane::py::market_event_times(msg, names["parse"], self_, names["Environment"]);
        if (!times) return std::nullopt;
        const py::object& name = times->name;

        if (morvane::py::text_equals(name, "before_trading")) {
            if (py::bool_(self_.attr("_is_first_before_trading_bar"))) {
                sleep(steal_or_throw(PyNumber_FloorDivide(delay().ptr(), py::int_(60).ptr())));
                self_.attr("_is_first_before_trading_bar") = py::bool_(false);
            }
            return make_event("BEFORE_TRADING", *times);
        }
        if (morvane::py::text_equals(name, "open_auction"))
            return make_event("OPEN_AUCTION", *times);
        if (morvane::py::text_equals(name, "after_trading")) {
            self_.attr("_is_first_before_trading_bar") = py::bool_(true);
            sleep(delay());
            return make_event("AFTER_TRADING", *times);
        }
        if (morvane::py::text_equals(name, "bar")) {
            const py::object is_trading = names["is_trading"];
            if (py::bool_(is_trading(times->trading_dt, self_.attr("_trading_period"))))
                return make_event("BAR", *times);
        }
        return std::nullopt;
    }

    // random.random() * self.EVENT_DELAY_MAX
    py::object delay() {
        const py::object r = names["random"].attr("random")();
        return steal_or_throw(PyNumber_Multiply(r.ptr(), self_.attr("EVENT_DELAY_MAX").ptr()));
    }

    static void sleep(const py::object& seconds) { names["time"].attr("sleep")(seconds); }

    py::object recoverable_error() const override { return names["RedisError"]; }

    // A Redis error: report it, pause, and subscribe afresh. The pending texts
    // stay, to be handled after the next drain ahead of newer ones.
    void recover(const py::handle& error) override {
        morvane::py::pause_after_redis_error(self_.attr("_logger"), error, {&ps_}, names["time"]);
        phase_ = Phase::subscribe;
    }

    Phase phase_ = Phase::subscribe;
    py::object ps_;
    py::object events_;  // pending texts, then the filtered batch being handled
    std::size_t index_ = 0;
};

py::object events(const py::object& self, const py::object& /*start_date*/,
                  const py::object& /*end_date*/, const py::object& frequency) {
    return morvane::py::make_iterator(std::make_unique<MinuteSequence>(self, frequency));
}

}  // namespace

MORVANE_MODULE(dravelin, module) {
    module.doc() = "Minute event source of paper trading, driven by the market_event channel.";
    names = ModuleNamespace(module);
    names.bind("time", py::module_::import("time"));
    names.bind("random", py::module_::import("random"));
    names.bind("parse", morvane::py::import_from("dateutil.parser", "parse"));
    names.bind("redis", py::module_::import("redis"));
    names.bind("RedisError", morvane::py::import_from("redis.exceptions", "RedisError"));
    names.bind("AbstractEventSource",
               morvane::py::import_from("kavrix.interface", "AbstractEventSource"));
    names.bind("Environment", morvane::py::import_from("kavrix.environment", "Environment"));
    names.bind("get_trading_period",
               morvane::py::import_from("kavrix.utils", "get_trading_period"));
    names.bind("is_night_trading", morvane::py::import_from("kavrix.utils", "is_night_trading"));
    names.bind("is_trading", morvane::py::import_from("kavrix.utils", "is_trading"));
    names.bind("json_utils", morvane::py::import_from("kavrix.utils", "zq_json"));
    names.bind("system_log", morvane::py::import_from("kavrix.utils.logger", "system_log"));
    names.bind("EVENT", morvane::py::import_from("kavrix.core.events", "EVENT"));
    names.bind("Event", morvane::py::import_from("kavrix.core.events", "Event"));

    // No fixed seed: every process draws its own delays.
    names["random"].attr("seed")();
    // redis-py as loaded, so that a drain can tell a replaced part of it.
    morvane::py::remember_stock_redis();

    py::set vocabulary;
    for (const char* name : {"bar", "before_trading", "after_trading", "open_auction"})
        vocabulary.add(py::str(name));

    ClassBuilder(module, "PTEventSource")
        .method("__init__", "self, redis_url, logger", &init_source)
        .method("set_state", "self, state", &set_state)
        .method("get_state", "self", &get_state)
        .method("_gen_trading_period", "self, *args", &gen_trading_period)
        .attr("EVENTS", vocabulary)
        .static_method("_is_valid_event", "e", &is_valid_event)
        .static_method("_filter_bars", "events", &filter_bars)
        .attr("EVENT_DELAY_MAX", py::int_(600))
        .generator_method("events", "self, start_date, end_date, frequency", &events)
        .build(py::make_tuple(names["AbstractEventSource"]));
}
