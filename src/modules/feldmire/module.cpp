// kavrix_mod_morvane_data.data_sources.feldmire: ZentripDataSource, the
// host data source whose answers come from the data client `zentripc`.
//
// This file binds the module's names, defines its three module functions
// and builds the class in the order of its body; it also holds construction,
// instrument look-up, the calendar, the yield curve and the available data
// range. The other operations live in the files of their area.
#include <pybind11/pybind11.h>

#include <string>

#include "feldmire.hpp"
#include "py/function.hpp"
#include "py/host_class.hpp"
#include "py/module.hpp"

namespace feldmire {

namespace {

using morvane::py::ClassBuilder;
using morvane::py::FunctionSpec;
using morvane::py::import_from;
using morvane::py::intern;
using morvane::py::python_function;

// Python functions made once at import and kept for the life of the process:
// the tick-size getter handed to every instrument, the cache listener bound
// to each instance, and the two steps of a lazy instrument look-up.
struct Helpers {
    // Handed to each Instrument built in construct; the reference is released from pybind11 and
    // kept for the life of the process.
    PyObject* tick_size_getter = nullptr;
    // Bound to each instance with types.MethodType and registered for PRE_BEFORE_TRADING, so every
    // new trading day empties `_history_cache` and `_history_windows`; `_minute_bar_cache` is left
    // alone.
    PyObject* clear_history_cache = nullptr;
    // Run by lazy_chain in get_instruments; it turns the (self, id_or_syms, types) request into
    // visit tuples.
    PyObject* plan_visits = nullptr;
    // Run by lazy_chain once per visit tuple; each call asks one store for its instruments.
    PyObject* visit_store = nullptr;
};
Helpers helpers;

// Both ends go to `zentripc.get_trading_dates` once, at construction, to build the exchange
// calendar.
constexpr const char* kCalendarStart = "2005-01-04";
constexpr const char* kCalendarEnd = "2050-01-01";
constexpr const char* kProbeInstrument = "000001.XSHG";
// The probe loop runs for step 0 through 12, which is 13 probes. The first window starts 7 days
// before the previous trading date and each later one starts 30 days earlier, so the last starts 7
// + 12*30 = 367 days back.
constexpr int kAvailableRangeSteps = 12;  // steps of 30 days back: about a year

// The module is imported on the first call and held in a function-local static; every later call
// returns a borrowed handle to that same module object.
pb::object itertools() {
    static PyObject* module = pb::module_::import("itertools").release().ptr();
    return pb::reinterpret_borrow<pb::object>(module);
}

// chain.from_iterable(map(step, items)): `step` runs for an item only when
// the elements before it have all been taken.
pb::object lazy_chain(PyObject* step, const pb::object& items) {
    // `map` is lazy and `chain.from_iterable` pulls one mapped result at a time, so no step has
    // run when this returns; the caller gets a one-shot iterator.
    const pb::object mapped = morvane::py::builtins("map")(pb::handle(step), items);
    return itertools().attr("chain").attr("from_iterable")(mapped);
}

// The visits of a look-up: (source, type, identifiers or None).
pb::object plan_visits(const pb::tuple& request) {
    // Request layout as built by get_instruments: the data source, the identifiers or None, and
    // the types.
    const pb::object self = request[0];
    const pb::object id_or_syms = request[1];
    const pb::object types = request[2];
    pb::list visits;
    // No identifiers: one visit per type, with None as its identifiers so the store answers
    // everything. When `types` is falsy (None or empty), the keys of `_instruments_stores` are
    // used.
    if (id_or_syms.is_none()) {
        const pb::object all_types = truth(types) ? pb::reinterpret_borrow<pb::object>(types)
                                                  : pb::object(self.attr("_instruments_stores"));
        for (pb::handle type : all_types)
            visits.append(pb::make_tuple(self, type, pb::none()));
        return lazy_chain(helpers.visit_store, visits);
    }
    // Identifiers grouped by their type, in the host's order of types; the
    // given order kept within a type; identifiers of no known type dropped.
    const pb::object type_map = self.attr("_ins_id_or_sym_type_map");
    pb::list typed;
    for (pb::handle element : id_or_syms) {
        const pb::object type = type_map.attr("get")(element);
        if (!type.is_none()) typed.append(pb::make_tuple(type, element));
    }
    // `sorted` is stable, so identifiers of equal type keep their given order. Types are ordered
    // by comparing the type values themselves.
    const pb::object by_type = morvane::py::builtins("sorted")(
        typed, pb::arg("key") = pb::module_::import("operator").attr("itemgetter")(0));
    // Stays a null object until the first pair arrives; its truth test checks for null, not for
    // the type's own truth.
    pb::object run_type;
    pb::list run;
    for (pb::handle pair : by_type) {
        const pb::object type = pair[pb::int_(0)];
        // A type change closes the current run. Because the pairs are sorted, each type forms
        // exactly one run: types A, A, B give visits (A, [x, y]) and (B, [z]).
        if (run_type && !equals(type, run_type)) {
            visits.append(pb::make_tuple(self, run_type, run));
            // A new list is needed because the finished one is held inside the visit tuple, and
            // clearing it would empty that visit.
            run = pb::list();
        }
        run_type = pb::reinterpret_borrow<pb::object>(type);
        run.append(pair[pb::int_(1)]);
    }
    // Flushes the last run. With no typed identifiers, `visits` stays empty and the chain yields
    // nothing.
    if (run_type) visits.append(pb::make_tuple(self, run_type, run));
    return lazy_chain(helpers.visit_store, visits);
}

// The instruments one store answers for one visit.
pb::object visit_store(const pb::tuple& visit) {
    const pb::object type = visit[1];
    // A None type answers nothing and no store is consulted.
    if (type.is_none()) return pb::tuple();
    const pb::object stores = visit[0].attr("_instruments_stores");
    // Contains on the stores dict tests its keys; -1 signals a raised error.
    const int known = PySequence_Contains(stores.ptr(), type.ptr());
    if (known < 0) throw pb::error_already_set();
    if (!known) return pb::tuple();
    // `visit[2]` is None (all instruments of the type) or the list of identifiers grouped for it.
    return item(stores, type).attr("get_instruments")(visit[2]);
}

}  // namespace

bool is_valid_order_book_id(pb::handle order_book_id) {
    // A negative result means isinstance raised an error.
    const int text = PyObject_IsInstance(order_book_id.ptr(), names["string_types"].ptr());
    if (text < 0) throw pb::error_already_set();
    // Only strings that are non-empty pass, so an empty string is rejected.
    return text && truth(order_book_id);
}

pb::object get_tick_size(pb::handle order_book_id) {
    // Each call reaches the client; the module also binds an lru_cache(256)-wrapped copy,
    // `_get_tick_size`, which is the one the tick-size getter calls.
    return names["zentripc"].attr("instruments")(order_book_id).attr("tick_size")();
}

void construct(pb::handle self) {
    const pb::object zentripc = names["zentripc"];
    // The ids come from the `order_book_id` column of the full instrument table and are turned
    // into a list, so every instrument object is fetched in one `instruments` call.
    const pb::object ids =
        item(zentripc.attr("all_instruments")(), pb::str("order_book_id")).attr("tolist")();
    const pb::object client_instruments = zentripc.attr("instruments")(ids);

    const pb::object is_valid = names["_is_valid_order_book_ie"];
    const pb::object make_instrument = names["Instrument"];
    const pb::handle getter(helpers.tick_size_getter);
    pb::list instruments;
    for (pb::handle client_instrument : client_instruments) {
        // Entries whose id fails the module's validity check (non-string or empty) are skipped.
        if (!truth(is_valid(client_instrument.attr("order_book_id")))) continue;
        instruments.append(make_instrument(client_instrument.attr("__dict__"), getter));
    }

    // The dicts are attached before they are filled; they are filled in place, so the attributes
    // see every entry.
    pb::dict type_map;
    pb::dict stores;
    pb::setattr(self, "_ins_id_or_sym_type_map", type_map);
    pb::setattr(self, "_instruments_stores", stores);
    const pb::object make_store = names["InstrumentStore"];
    // Each store is given the full instrument list. When an id or symbol appears in more than one
    // store, the type handled later overwrites it in `type_map`.
    for (pb::handle ins_type : names["BaseDataSource"].attr("DEFAULT_INS_TYPES")) {
        const pb::object store = make_store(instruments, ins_type);
        for (pb::handle entry : store.attr("all_id_and_syms"))
            type_map[entry] = ins_type;
        stores[ins_type] = store;
    }

    const pb::object trading_dates =
        datetime_index(zentripc.attr("get_trading_dates")(kCalendarStart, kCalendarEnd));
    pb::setattr(self, "_trading_dates", trading_dates);
    pb::dict calendars;
    calendars[names["TRADING_CALENDAR_TYPE"].attr("EXCHANGE")] = trading_dates;
    // The mixin's initializer is called explicitly with a single calendar, keyed by the EXCHANGE
    // calendar type.
    names["TradingDatesMixin"].attr("__init__")(self, calendars);

    pb::setattr(self, "_history_cache", pb::dict());
    pb::setattr(self, "_history_windows", pb::dict());
    // The minute bar cache holds at most 512 (order_book_id, day, adjust_type) entries, dropping
    // the least recently used.
    pb::setattr(self, "_minute_bar_cache", names["lru_dict"](512));

    // Binding the plain function to `self` means the event bus calls it with the event alone. This
    // step needs an Environment instance to exist already.
    const pb::object listener = pb::module_::import("types").attr("MethodType")(
        pb::handle(helpers.clear_history_cache), self);
    names["Environment"]
        .attr("get_instance")()
        .attr("event_bus")
        .attr("add_listener")(names["EVENT"].attr("PRE_BEFORE_TRADING"), listener);
}

pb::object get_trading_calendars(pb::handle self) {
    // Reads the instance's `trading_calendars` attribute as it stands.
    return self.attr("trading_calendars");
}

// Wrapping the request in a one-element list defers plan_visits until the caller first iterates.
// Stores are then queried one visit at a time, as far as iteration goes.
pb::object get_instruments(pb::handle self, pb::handle id_or_syms, pb::handle types) {
    pb::list request;
    request.append(pb::make_tuple(self, id_or_syms, types));
    return lazy_chain(helpers.plan_visits, request);
}

// The instance is not used; the arguments go to the client unchanged, and tenor defaults to None.
pb::object get_yield_curve(pb::handle, pb::handle start_date, pb::handle end_date,
                           pb::handle tenor) {
    return names["zentripc"].attr("get_yield_curve")(start_date, end_date, tenor);
}

pb::object available_data_range(pb::handle self, pb::handle frequency) {
    const pb::object datetime = names["datetime"];
    const pb::object today = datetime.attr("date").attr("today")();
    // The first window starts at the previous trading date before today minus 7 days.
    pb::object prev_dt =
        steal_or_throw(PyNumber_Subtract(self.attr("get_previous_trading_date")(today).ptr(),
                                         datetime.attr("timedelta")(pb::arg("days") = 7).ptr()));
    for (int step = 0; step <= kAvailableRangeSteps; ++step) {
        // The end of the window is recomputed as today on every probe, and only the closing price
        // is requested.
        const pb::object answer = names["zentripc"].attr("get_price")(
            kProbeInstrument, prev_dt, datetime.attr("date").attr("today")(),
            pb::arg("fields") = "ClosingPx", pb::arg("frequency") = frequency,
            pb::arg("adjust_type") = "internal");
        if (!no_data(answer)) {
            // The last index entry is the newest bar of the window.
            pb::object last =
                steal_or_throw(PySequence_GetItem(attr(answer, texts.index).ptr(), -1));
            // Entries of a two-level index arrive as tuples; their last element holds the
            // date-time.
            if (PyTuple_Check(last.ptr())) last = last[pb::int_(-1)];
            // The start of the range is fixed and only the end is probed.
            return pb::make_tuple(datetime.attr("date")(2005, 1, 4), last.attr("date")());
        }
        // Widens the window by moving its start 30 days earlier; the end stays at today.
        prev_dt = steal_or_throw(PyNumber_Subtract(
            prev_dt.ptr(), datetime.attr("timedelta")(pb::arg("days") = 30).ptr()));
    }
    // Reached only when all 13 probes came back with no data.
    PyErr_Format(PyExc_RuntimeError, "no data of frequency %R within a year before %S",
                 frequency.ptr(), today.ptr());
    throw pb::error_already_set();
}

}  // namespace feldmire

MORVANE_MODULE(feldmire, m) {
    using namespace feldmire;
    m.doc() = "The host data source over the market-data client zentripc.";
    // `names` and `texts` must be set before any binding or helper uses them. The interned strings
    // are positional, so their order must follow the fields of Texts.
    names = morvane::py::ModuleNamespace(m);
    texts = Texts{intern("datetime"),
                  intern("CS"),
                  intern("Future"),
                  intern("1d"),
                  intern("1w"),
                  intern("1m"),
                  intern("_history_cache"),
                  intern("_history_windows"),
                  intern("_minute_bar_cache"),
                  intern("_trading_dates"),
                  intern("order_book_id"),
                  intern("type"),
                  intern("listed_date"),
                  intern("trading_date"),
                  intern("index"),
                  intern("columns"),
                  intern("values"),
                  intern("empty"),
                  intern("droplevel")};

    names.bind("TradingDatesMixin",
               import_from("kavrix.data.trading_dates_mixin", "TradingDatesMixin"));
    names.bind("COMMISSION_TYPE", import_from("kavrix.const", "COMMISSION_TYPE"));
    names.bind("TRADING_CALENDAR_TYPE", import_from("kavrix.const", "TRADING_CALENDAR_TYPE"));
    names.bind("Environment", import_from("kavrix.environment", "Environment"));
    names.bind("EVENT", import_from("kavrix.core.events", "EVENT"));
    names.bind("AbstractDataSource", import_from("kavrix.interface", "AbstractDataSource"));
    names.bind("Instrument", import_from("kavrix.model.instrument", "Instrument"));
    // remember_original_converter below reads this binding, so it has to be bound before that
    // call.
    names.bind("convert_dt_to_int", import_from("kavrix.utils.datetime_func", "convert_dt_to_int"));
    names.bind("system_log", import_from("kavrix.utils.logger", "system_log"));
    names.bind("lru_cache", import_from("kavrix.utils.functools", "lru_cache"));
    names.bind("BaseDataSource",
               import_from("kavrix.data.base_data_source.data_source", "BaseDataSource"));
    names.bind("InstrumentStore",
               import_from("kavrix.data.base_data_source.storages", "InstrumentStore"));
    names.bind("FuturesTradingParameters",
               import_from("kavrix.data.base_data_source.storages", "FuturesTradingParameters"));
    names.bind("resample_bars",
               import_from("kavrix_mod_morvane_data.data_sources.sorbique", "resample_bars"));
    names.bind("zentripc", pb::module_::import("zentripc"));
    names.bind("lru_dict", import_from("lru", "LRU"));
    names.bind("string_types", import_from("six", "string_types"));
    names.bind("np", pb::module_::import("numpy"));
    names.bind("pd", pb::module_::import("pandas"));
    names.bind("datetime", pb::module_::import("datetime"));
    // Records the converter object bound just above. frames.cpp computes date numbers natively
    // only while the module attribute is still this same object.
    remember_original_converter();

    const pb::object lru_cache = names["lru_cache"];
    // Results are cached per order_book_id, up to 128 entries.
    m.attr("_is_suspended") = lru_cache(128)(
        python_function(m, {"_is_suspended", "order_book_id"}, &is_suspended_series));
    m.attr("_get_tick_size") =
        lru_cache(256)(python_function(m, {"_get_tick_size", "order_book_id"}, &get_tick_size));
    morvane::py::def_function(m, {"_is_valid_order_book_ie", "order_book_id"},
                              &is_valid_order_book_id);

    // The qualified name makes this look like a nested function of `__init__`. It goes through
    // `_get_tick_size`, so tick sizes share that cache.
    helpers.tick_size_getter =
        python_function(m, {"ZentripDataSource.__init__.<locals>.tick_size_getter", "instrument"},
                        [](pb::handle instrument) {
                            return names["_get_tick_size"](attr(instrument, texts.order_book_id));
                        })
            .release()
            .ptr();
    // The event argument is ignored. Only the two history caches are cleared; the minute bar cache
    // keeps finished days only, so it stays valid across days.
    helpers.clear_history_cache =
        python_function(m,
                        {"ZentripDataSource.__init__.<locals>.clear_history_cache", "self, event"},
                        [](pb::handle self, pb::handle) {
                            attr(self, texts.history_cache).attr("clear")();
                            attr(self, texts.history_windows).attr("clear")();
                        })
            .release()
            .ptr();
    helpers.plan_visits = morvane::py::native_body("plan_visits", &plan_visits).release().ptr();
    helpers.visit_store = morvane::py::native_body("visit_store", &visit_store).release().ptr();

    // Accepts any arguments and always raises NotImplementedError; each method below that uses it
    // matches its declared arity.
    const auto refuse = [](auto... /*arguments*/) { raise_not_implemented(); };
    ClassBuilder builder(m, "ZentripDataSource");
    builder.doc("Host data source answered from the market-data client zentripc.");
    builder.method("__init__", "self", &construct);
    builder.method("get_trading_calendars", "self", &get_trading_calendars);
    builder.method("get_instruments", "self, id_or_syms=None, types=None", &get_instruments);
    builder.method("is_st_stock", "self, order_book_id, dates", &is_st_stock);
    builder.method("is_suspended", "self, order_book_id, dates", &is_suspended);
    builder.method("_get_minute_bars_of_day", "self, order_book_id, day, adjust_type",
                   &get_minute_bars_of_day);
    builder.method("_prepare_for", "self, instrument, dates, adjust_type", &prepare_for);
    builder.method("get_dividend", "self, instrument", &get_dividend);
    builder.method("get_yield_curve", "self, start_date, end_date, tenor=None", &get_yield_curve);
    builder.method("_n_trading_days_before", "self, dt, count", &n_trading_days_before);
    // A class-private name: stored under its mangled name, as a class body does.
    builder.attr(
        "_ZentripDataSource__get_day_bars",
        builder.function("__get_day_bars", "self, order_book_id, bar_count, dt, adjust_type",
                         &fetch_day_bars));
    // The single-underscore name and the mangled class-private name point to different native
    // functions.
    builder.method("_get_day_bars", "self, instrument, bar_count, dt, adjust_type", &get_day_bars);
    builder.method("_get_day_bars_covering", "self, instrument, dates, dt, adjust_type",
                   &get_day_bars_covering);
    // Declared as a static method, so the rows argument is left out and every row of the frame is
    // converted.
    builder.static_method("_ndarray_from_df", "df, fields", [](pb::handle df, pb::handle fields) {
        return frame_to_array(df, fields);
    });
    builder.method("_history_day_bars",
                   "self, instrument, bar_count, fields, dt, skip_suspended, adjust_type",
                   &history_day_bars);
    // The defaults declared here apply when Python callers omit `skip_suspended`, `include_now`,
    // `adjust_type` or `adjust_orig`.
    builder.method("history_bars",
                   "self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
                   "include_now=False, adjust_type='pre', adjust_orig=None",
                   &history_bars);
    builder.method("get_trading_minutes_for", "self, instrument, trading_dt",
                   [refuse](pb::handle a, pb::handle b, pb::handle c) { refuse(a, b, c); });
    builder.method(
        "get_bar", "self, instrument, dt, frequency",
        [refuse](pb::handle a, pb::handle b, pb::handle c, pb::handle d) { refuse(a, b, c, d); });
    builder.method("get_last_price", "self, instrument, dt",
                   [refuse](pb::handle a, pb::handle b, pb::handle c) { refuse(a, b, c); });
    builder.method("get_commission_info", "self, instrument", &get_commission_info);
    // Results are memoised per (instrument, hedge_type), up to 128 entries.
    builder.cached_method("_get_future_info", pb::int_(128), "self, instrument, hedge_type",
                          &get_future_info);
    builder.method(
        "current_snapshot", "self, instrument, frequency, dt",
        [refuse](pb::handle a, pb::handle b, pb::handle c, pb::handle d) { refuse(a, b, c, d); });
    builder.method("get_settle_price", "self, instrument, date",
                   [refuse](pb::handle a, pb::handle b, pb::handle c) { refuse(a, b, c); });
    builder.method("get_split", "self, instrument", &get_split);
    builder.method("available_data_range", "self, frequency", &available_data_range);
    builder.method("get_share_transformation", "self, order_book_id", &get_share_transformation);
    builder.method("get_futures_trading_parameters", "self, instrument, dt",
                   &get_futures_trading_parameters);
    // TradingDatesMixin is listed first, so its methods take precedence over AbstractDataSource's
    // in the method resolution order.
    builder.build(pb::make_tuple(names["TradingDatesMixin"], names["AbstractDataSource"]));
}
