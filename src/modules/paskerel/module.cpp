// kavrix_mod_morvane_data.data_sources.paskerel: PTDataSource, the host data
// source of every run that is not a backtest. It answers history and
// reference data from its own ZentripDataSource and the present moment from
// the real-time store it is given, continuous futures contracts read under
// the day's dominant contract.
//
// This file binds the module's names and builds the class in the order of
// its body; it also holds construction, the operations passed on to the
// inner source, commission overrides and the dominant-contract rule. The
// other operations live in the files of their area.
#include "py/module.hpp"

#include <pybind11/pybind11.h>

#include "paskerel.hpp"
#include "py/capi.hpp"
#include "py/function.hpp"
#include "py/host_class.hpp"

namespace paskerel {

namespace {

using morvane::py::ClassBuilder;
using morvane::py::import_from;
using morvane::py::intern;

// Looked up again on each call, so an instance whose attribute is replaced answers from the new
// object.
pb::object inner_source(pb::handle self) {
    return attr(self, texts.zentrip_source);
}

// The layout of one-minute bars with their day's limit prices.
pb::list future_min_field_type_list() {
    // Each entry is a (name, dtype text) pair for a numpy structured dtype: "datetime" as
    // little-endian unsigned 64-bit, every other field as little-endian 64-bit float, in the order
    // listed.
    pb::list layout;
    for (const char* name :
         {"datetime", "low", "open", "high", "volume", "close", "limit_up", "limit_down"}) {
        layout.append(pb::make_tuple(name, std::string_view(name) == "datetime" ? "<u8" : "<f8"));
    }
    return layout;
}

}  // namespace

// Creates the inner source with no arguments and keeps it, the real-time store and the commission
// overrides as instance attributes.
void construct(pb::handle self, pb::handle castevor, pb::handle future_info) {
    const pb::object source = names["ZentripDataSource"]();
    pb::setattr(self, texts.zentrip_source, source);
    pb::setattr(self, texts.castevor, castevor);
    pb::setattr(self, "_customized_future_info", future_info);
    // These four lookups are set on the instance as the inner source's bound methods; instance
    // lookup finds them before the class, so those calls go straight to the inner source.
    for (const char* name :
         {"is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"}) {
        pb::setattr(self, name, source.attr(name));
    }
}

// Answers the override for the instrument's underlying symbol when the overrides mapping holds
// one, else asks the inner source.
pb::object get_commission_info(pb::handle self, pb::handle instrument) {
    const pb::object symbol = attr(instrument, texts.underlying_symbol);
    const pb::object overrides = self.attr("_customized_future_info");
    PyObject* entry = PyObject_GetItem(overrides.ptr(), symbol.ptr());
    if (entry != nullptr) return pb::reinterpret_steal<pb::object>(entry);
    // Only a missing key falls back; any other lookup error propagates, and the KeyError must be
    // cleared before the Python call below runs.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw pb::error_already_set();
    PyErr_Clear();
    return inner_source(self).attr("get_commission_info")(instrument);
}

// The same span for every frequency: a fixed first day up to the largest date datetime.date can
// hold.
pb::object available_data_range(pb::handle, pb::handle) {
    const pb::object date = names["datetime"].attr("date");
    return pb::make_tuple(date(2005, 1, 4), date.attr("max"));
}

pb::object dominant_future(pb::handle, pb::handle underlying_symbol, pb::handle date) {
    // Asks the remote service for the dominant contract over the one-day range [date, date].
    const pb::object answer =
        names["zentripc"].attr("get_dominant_future")(underlying_symbol, date, date);
    const int series = PyObject_IsInstance(answer.ptr(), names["pd"].attr("Series").ptr());
    // PyObject_IsInstance returns -1 with an exception set when the check itself fails.
    if (series < 0) throw pb::error_already_set();
    // Only a Series of exactly one element yields an answer, that element as a plain value; an
    // empty or longer Series or any other result gives None, meaning no store identifier.
    if (series && equals(answer.attr("size"), pb::int_(1))) return answer.attr("item")();
    return pb::none();
}

bool is_continuous_future(pb::handle instrument) {
    // A non-future is rejected before its identifier is read; a future whose identifier is "AB88"
    // is continuous.
    if (!equals(attr(instrument, texts.type), texts.future)) return false;
    const pb::object order_book_id = attr(instrument, texts.order_book_id);
    if (PyUnicode_Check(order_book_id.ptr())) {
        // Direction 1 tests the end of the string over its whole length; the result is 1 for a
        // match, 0 for none and -1 on error.
        const Py_ssize_t match =
            PyUnicode_Tailmatch(order_book_id.ptr(), texts.suffix_88, 0, PY_SSIZE_T_MAX, 1);
        if (match < 0) throw pb::error_already_set();
        return match == 1;
    }
    // An identifier that is not a str is asked through its own endswith, and the truth of the
    // answer decides.
    return truth(order_book_id.attr("endswith")(pb::handle(texts.suffix_88)));
}

pb::object store_identifier(pb::handle self, pb::handle instrument, pb::handle date) {
    if (is_continuous_future(instrument)) {
        // Called through the instance attribute, so the method registered on the class, or an
        // override of it, answers; None from it is passed on to the caller.
        return attr(self, texts.dominant_future)(attr(instrument, texts.underlying_symbol), date);
    }
    return attr(instrument, texts.order_book_id);
}

}  // namespace paskerel

MORVANE_MODULE(paskerel, m) {
    using namespace paskerel;
    m.doc() = "The paper-trading data source: real-time data joined to the remote history.";
    // Bound before the class is built, since construct and the other methods look names up through
    // this namespace at each call.
    names = morvane::py::ModuleNamespace(m);
    // Given in the declaration order of Texts, which aggregate initialisation maps field by field;
    // a new text must go in at the same position in both places, or every later field holds the
    // wrong text.
    texts = Texts{intern("type"),
                  intern("order_book_id"),
                  intern("underlying_symbol"),
                  intern("Future"),
                  intern("88"),
                  intern("_zentrip_source"),
                  intern("_castevor"),
                  intern("datetime"),
                  intern("trading_date"),
                  intern("date"),
                  intern("time"),
                  intern("last"),
                  intern("close"),
                  intern("limit_up"),
                  intern("limit_down"),
                  intern("1d"),
                  intern("1m"),
                  intern("1w"),
                  intern("_dominant_future"),
                  intern("history_bars"),
                  intern("_history_bars"),
                  intern("_redis_history"),
                  intern("_filter_out"),
                  intern("_convert_tick_datetime"),
                  intern("is_suspended"),
                  intern("get_previous_trading_date"),
                  intern("current_snapshot"),
                  intern("_tick_dict")};

    // Every import runs while the module loads, so a missing package makes the import of this
    // module fail rather than a later call.
    names.bind("np", pb::module_::import("numpy"));
    names.bind("pd", pb::module_::import("pandas"));
    names.bind("datetime", pb::module_::import("datetime"));
    names.bind("Environment", import_from("kavrix.environment", "Environment"));
    names.bind("AbstractDataSource", import_from("kavrix.interface", "AbstractDataSource"));
    names.bind("BaseDataSource",
               import_from("kavrix.data.base_data_source.data_source", "BaseDataSource"));
    names.bind("TickObject", import_from("kavrix.model.tick", "TickObject"));
    names.bind("convert_dt_to_int", import_from("kavrix.utils.datetime_func", "convert_dt_to_int"));
    names.bind("convert_int_to_datetime",
               import_from("kavrix.utils.datetime_func", "convert_int_to_datetime"));
    names.bind("convert_ms_int_to_datetime",
               import_from("kavrix.utils.datetime_func", "convert_ms_int_to_datetime"));
    names.bind("lru_cache", import_from("kavrix.utils.functools", "lru_cache"));
    names.bind("zentripc", pb::module_::import("zentripc"));
    names.bind("ZentripDataSource",
               import_from("kavrix_mod_morvane_data.data_sources.feldmire", "ZentripDataSource"));
    names.bind("resample_bars",
               import_from("kavrix_mod_morvane_data.data_sources.sorbique", "resample_bars"));

    // A new list: the host's open-auction fields followed by "last".
    const pb::object auction_fields = steal_or_throw(
        PySequence_List(names["BaseDataSource"].attr("OPEN_AUCTION_BAR_FIELDS").ptr()));
    // PySequence_List made a new list, so appending here leaves the base class's attribute
    // unchanged; get_open_auction_bar reads each of these names from the tick object.
    if (PyList_Append(auction_fields.ptr(), pb::str("last").ptr()) != 0) {
        throw pb::error_already_set();
    }

    ClassBuilder builder(m, "PTDataSource");
    builder.doc(
        "Host data source of paper trading: real-time bars, ticks and quotes from the "
        "real-time store joined to the history of a ZentripDataSource.");
    // Class attributes, shared by every instance unless an instance or subclass shadows them.
    builder.attr("future_min_field_type_list", future_min_field_type_list());
    builder.attr("OPEN_AUCTION_BAR_FIELDS", auction_fields);

    // construction, delegation, costs, dominant contract
    builder.method("__init__", "self, castevor, future_info", &construct);
    // Each delegating method finds the inner source at call time and passes its arguments on
    // unchanged.
    builder.method("get_dividend", "self, instrument", [](pb::handle self, pb::handle instrument) {
        return attr(self, texts.zentrip_source).attr("get_dividend")(instrument);
    });
    builder.method("get_split", "self, instrument", [](pb::handle self, pb::handle instrument) {
        return attr(self, texts.zentrip_source).attr("get_split")(instrument);
    });
    builder.method(
        "get_share_transformation", "self, order_book_id",
        [](pb::handle self, pb::handle order_book_id) {
            return attr(self, texts.zentrip_source).attr("get_share_transformation")(order_book_id);
        });
    builder.method(
        "get_yield_curve", "self, start_date, end_date, tenor=None",
        [](pb::handle self, pb::handle start, pb::handle end, pb::handle tenor) {
            return attr(self, texts.zentrip_source).attr("get_yield_curve")(start, end, tenor);
        });
    builder.method("get_futures_trading_parameters", "self, instrument, dt",
                   [](pb::handle self, pb::handle instrument, pb::handle dt) {
                       return attr(self, texts.zentrip_source)
                           .attr("get_futures_trading_parameters")(instrument, dt);
                   });
    builder.method("get_commission_info", "self, instrument", &get_commission_info);
    builder.method("available_data_range", "self, frequency", &available_data_range);
    // Raises NotImplementedError whatever the arguments.
    builder.method("get_trading_minutes_for", "self, instrument, trading_dt",
                   [](pb::handle, pb::handle, pb::handle) {
                       PyErr_SetNone(PyExc_NotImplementedError);
                       throw pb::error_already_set();
                   });
    // Registered through the builder's cached-method form with 512 as its size; store_identifier
    // reaches it through the instance attribute.
    builder.cached_method("_dominant_future", pb::int_(512), "self, underlying_symbol, date",
                          &dominant_future);

    // real-time quotes
    builder.method("get_bar", "self, instrument, dt, frequency='1d'", &get_bar);
    builder.method("get_settle_price", "self, instrument, date", &get_settle_price);
    builder.method("current_snapshot", "self, instrument, frequency, dt", &current_snapshot);
    builder.method("get_open_auction_bar", "self, instrument, dt", &get_open_auction_bar);

    // tick history
    builder.method("history_ticks", "self, instrument, count, dt", &history_ticks);
    builder.method("_redis_ticks_history", "self, instrument, ticks_needed, dt",
                   &redis_ticks_history);
    builder.static_method("_convert_tick_datetime", "date, time", &convert_tick_datetime);

    // merged bar history
    builder.method("history_bars",
                   "self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
                   "include_now=False, adjust_type='pre', adjust_orig=None",
                   &history_bars);
    // The underscored methods here and below are looked up again once the class exists, so a
    // replacement of them can be told apart from the original.
    builder.method("_history_bars",
                   "self, instrument, bar_count, frequency, fields, dt, skip_suspended, "
                   "include_now, adjust_type, adjust_orig",
                   &history_bars_minute);
    builder.method("_redis_history", "self, instrument, bars_needed, dt", &redis_history);

    // minute bars with limit prices
    builder.method("add_limit_fields", "self, instrument, day, adjust_type, bars",
                   &add_limit_fields);

    // current-day filter and snapshot row
    builder.method("_filter_out", "self, instrument, dt, bars", &filter_out);
    builder.method("_append_snapshot", "self, bars, fields, snapshot", &append_snapshot);
    builder.static_method("_get_item", "obj, key, default", &get_item);

    // The class derives from the host's AbstractDataSource, and must be built before the originals
    // below can be found in it.
    const pb::object cls = builder.build(pb::make_tuple(names["AbstractDataSource"]));

    const auto keep = [&cls](PyObject* name) {
        // _PyType_Lookup searches the type's MRO and returns a borrowed reference, or null with no
        // error set.
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
        Py_XINCREF(found);  // held for the life of the process, like the class
        return found;
    };
    // answers_with compares each original against what an instance finds under the same name; the
    // added reference keeps each original alive, so its address identifies it.
    originals.history_bars_minute = keep(texts.history_bars_minute);
    originals.redis_history = keep(texts.redis_history);
    originals.filter_out = keep(texts.filter_out);
    originals.convert_tick_datetime = keep(texts.convert_tick_datetime);
}
