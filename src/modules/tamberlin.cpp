// tamberlin: the price board of tick-frequency runs.
//
// `TickPriceBoard` keeps the newest tick the host pushes for each instrument
// (its TICK listener runs ahead of every other one). With a real-time store,
// last and limit prices come from that tick while it is at most 5 seconds old
// by the environment's calendar clock, otherwise from the store's snapshot of
// the instrument, and the older tick is dropped. Without a store they come
// from the installed data source's tick snapshot, or from a tick whose every
// field is NaN. Best ask and bid come from the pushed tick alone, 0 without
// one.
//
// The queries run for every instrument on every tick, so they are written
// against the C API with interned names; each follows the Python-level
// behaviour step by step (the same look-ups in the same order, the same
// errors turned into NaN or 0, every other error passed on).
#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/civil_time.hpp"
#include "py/capi.hpp"
#include "py/datetime_api.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace {

namespace pb = pybind11;
namespace core = morvane::core;
using morvane::py::clear_error_if;
using morvane::py::get_item_or_missing;
using morvane::py::intern;
using morvane::py::steal_or_throw;

// A pushed tick answers last and limit queries while its age is at most this.
constexpr std::int64_t kFreshMicroseconds = 5 * core::kMicrosecondsPerSecond;

struct Names {
    // instance fields
    PyObject* env;
    PyObject* castevor;
    PyObject* tick_board;
    PyObject* tick_updated_dt;
    PyObject* get_last;
    // host
    PyObject* calendar_dt;
    PyObject* data_proxy;
    PyObject* instrument;
    PyObject* data_source;
    PyObject* current_snapshot;
    PyObject* get_snapshot;
    PyObject* total_seconds;
    PyObject* tick;
    PyObject* order_book_id;
    PyObject* datetime;
    // quote fields
    PyObject* last;
    PyObject* limit_up;
    PyObject* limit_down;
    PyObject* asks;
    PyObject* bids;
    // module globals
    PyObject* np;
    PyObject* nan;
    PyObject* TickObject;
    PyObject* NANDict;
};

Names names;
PyObject* module_dict = nullptr;        // borrowed: lives as long as the interpreter
PyObject* get_last_function = nullptr;  // TickPriceBoard._get_last, kept to the end
PyObject* tick_frequency = nullptr;     // "tick"
PyObject* best_quote_misses = nullptr;  // (KeyError, TypeError, IndexError)

using Ref = pb::object;
Ref own(PyObject* value) {
    return pb::reinterpret_steal<pb::object>(value);
}

PyObject* new_zero() {
    return PyLong_FromLong(0);
}

// `np.nan`, read through the module's `np` at each use.
PyObject* new_nan() {
    const Ref np = own(morvane::py::global(module_dict, names.np));
    return np ? morvane::py::get_attr(np.ptr(), names.nan) : nullptr;
}

// ---------------------------------------------------------------------------
// Recording a pushed tick

void on_tick(pb::handle self, pb::handle event) {
    // Everything is read before either dict changes, so a tick that fails to
    // give its time stamp leaves the two dicts with the same keys.
    const Ref tick = steal_or_throw(PyObject_GetAttr(event.ptr(), names.tick));
    const Ref order_book_id = steal_or_throw(PyObject_GetAttr(tick.ptr(), names.order_book_id));
    const Ref stamp = steal_or_throw(PyObject_GetAttr(tick.ptr(), names.datetime));
    const Ref board = steal_or_throw(PyObject_GetAttr(self.ptr(), names.tick_board));
    const Ref updated = steal_or_throw(PyObject_GetAttr(self.ptr(), names.tick_updated_dt));
    if (PyObject_SetItem(board.ptr(), order_book_id.ptr(), tick.ptr()) < 0)
        throw pb::error_already_set();
    if (PyObject_SetItem(updated.ptr(), order_book_id.ptr(), stamp.ptr()) < 0)
        throw pb::error_already_set();
}

// ---------------------------------------------------------------------------
// The current quote

// `(now - stamp).total_seconds() <= 5`: 1, 0, or -1 with an error set. Two
// naive date-times of the standard class are compared without building the
// difference; anything else goes through its own subtraction.
int is_fresh(PyObject* now, PyObject* stamp) {
    if (PyDateTime_CheckExact(now) && PyDateTime_CheckExact(stamp) &&
        PyDateTime_DATE_GET_TZINFO(now) == Py_None &&
        PyDateTime_DATE_GET_TZINFO(stamp) == Py_None) {
        const auto broken_down = [](PyObject* moment) {
            return core::NaiveDateTime{PyDateTime_GET_YEAR(moment),
                                       PyDateTime_GET_MONTH(moment),
                                       PyDateTime_GET_DAY(moment),
                                       PyDateTime_DATE_GET_HOUR(moment),
                                       PyDateTime_DATE_GET_MINUTE(moment),
                                       PyDateTime_DATE_GET_SECOND(moment),
                                       PyDateTime_DATE_GET_MICROSECOND(moment)};
        };
        return core::microseconds_between(broken_down(stamp), broken_down(now)) <=
               kFreshMicroseconds;
    }
    const Ref age = own(PyNumber_Subtract(now, stamp));
    if (!age) return -1;
    const Ref seconds = own(PyObject_CallMethodNoArgs(age.ptr(), names.total_seconds));
    if (!seconds) return -1;
    const Ref five = own(PyLong_FromLong(5));
    return PyObject_RichCompareBool(seconds.ptr(), five.ptr(), Py_LE);
}

// No store: the data source's tick snapshot at the calendar clock, or the
// NaN tick of the instrument.
PyObject* data_source_quote(PyObject* self, PyObject* order_book_id) {
    const Ref env = own(PyObject_GetAttr(self, names.env));
    if (!env) return nullptr;
    const Ref proxy = own(PyObject_GetAttr(env.ptr(), names.data_proxy));
    if (!proxy) return nullptr;
    const Ref instrument =
        own(PyObject_CallMethodOneArg(proxy.ptr(), names.instrument, order_book_id));
    if (!instrument) return nullptr;
    const Ref source = own(PyObject_GetAttr(env.ptr(), names.data_source));
    if (!source) return nullptr;
    const Ref current_snapshot = own(PyObject_GetAttr(source.ptr(), names.current_snapshot));
    if (!current_snapshot) return nullptr;
    const Ref now = own(PyObject_GetAttr(env.ptr(), names.calendar_dt));
    if (!now) return nullptr;
    PyObject* snapshot_args[] = {instrument.ptr(), tick_frequency, now.ptr()};
    Ref quote = own(PyObject_Vectorcall(current_snapshot.ptr(), snapshot_args, 3, nullptr));
    if (!quote || !quote.is_none()) return quote.release().ptr();

    const Ref tick_class = own(morvane::py::global(module_dict, names.TickObject));
    if (!tick_class) return nullptr;
    const Ref nan_dict = own(morvane::py::global(module_dict, names.NANDict));
    if (!nan_dict) return nullptr;
    PyObject* tick_args[] = {instrument.ptr(), nan_dict.ptr()};
    return PyObject_Vectorcall(tick_class.ptr(), tick_args, 2, nullptr);
}

// `updated[order_book_id]` when `order_book_id in updated`; nullptr without an
// error when it is not.
PyObject* stamp_of(PyObject* updated, PyObject* order_book_id) {
    if (PyDict_CheckExact(updated)) {
        PyObject* stamp = PyDict_GetItemWithError(updated, order_book_id);
        return stamp == nullptr ? nullptr : Py_NewRef(stamp);
    }
    const int present = PySequence_Contains(updated, order_book_id);
    if (present <= 0) return nullptr;
    return PyObject_GetItem(updated, order_book_id);
}

// `_get_last`: the pushed tick, the store's snapshot (a dict or None), the
// data source's tick snapshot or the NaN tick.
PyObject* current_quote(PyObject* self, PyObject* order_book_id) {
    const Ref store = own(PyObject_GetAttr(self, names.castevor));
    if (!store) return nullptr;
    if (store.is_none()) return data_source_quote(self, order_book_id);

    const Ref updated = own(PyObject_GetAttr(self, names.tick_updated_dt));
    if (!updated) return nullptr;
    const Ref stamp = own(stamp_of(updated.ptr(), order_book_id));
    if (stamp) {
        const Ref env = own(PyObject_GetAttr(self, names.env));
        if (!env) return nullptr;
        const Ref now = own(PyObject_GetAttr(env.ptr(), names.calendar_dt));
        if (!now) return nullptr;
        const int fresh = is_fresh(now.ptr(), stamp.ptr());
        if (fresh < 0) return nullptr;
        const Ref board = own(PyObject_GetAttr(self, names.tick_board));
        if (!board) return nullptr;
        if (fresh) return PyObject_GetItem(board.ptr(), order_book_id);
        if (PyObject_DelItem(updated.ptr(), order_book_id) < 0) return nullptr;
        if (PyObject_DelItem(board.ptr(), order_book_id) < 0) return nullptr;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyObject_CallMethodOneArg(store.ptr(), names.get_snapshot, order_book_id);
}

// `self._get_last(order_book_id)`: the board's own operation is run directly;
// one replaced on a subclass or on the instance is called.
PyObject* quote_of(PyObject* self, PyObject* order_book_id) {
    const Ref method = own(PyObject_GetAttr(self, names.get_last));
    if (!method) return nullptr;
    if (PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == get_last_function &&
        PyMethod_GET_SELF(method.ptr()) == self) {
        return current_quote(self, order_book_id);
    }
    return PyObject_CallOneArg(method.ptr(), order_book_id);
}

// ---------------------------------------------------------------------------
// The queries

PyObject* last_price(PyObject* self, PyObject* order_book_id) {
    const Ref quote = own(quote_of(self, order_book_id));
    if (!quote) return nullptr;
    const int truth = quote.is_none() ? 0 : PyObject_IsTrue(quote.ptr());
    if (truth < 0) return nullptr;
    if (truth == 0) return new_nan();
    PyObject* value = get_item_or_missing(quote.ptr(), names.last);
    if (value != nullptr || PyErr_Occurred()) return value;
    return new_nan();
}

// A KeyError while the quote is obtained or looked up answers NaN, and so
// does having no quote at all (no fresh tick and no snapshot in the store).
PyObject* limit_price(PyObject* self, PyObject* order_book_id, PyObject* field) {
    const Ref quote = own(quote_of(self, order_book_id));
    if (!quote) return clear_error_if(PyExc_KeyError) ? new_nan() : nullptr;
    if (quote.is_none()) return new_nan();
    PyObject* value = get_item_or_missing(quote.ptr(), field);
    if (value != nullptr || PyErr_Occurred()) return value;
    return new_nan();
}

// The first price of the pushed tick's `asks` or `bids`, whatever the tick's
// age. KeyError, TypeError and IndexError on the way answer 0.
PyObject* best_quote(PyObject* self, PyObject* order_book_id, PyObject* side) {
    const auto missing = []() -> PyObject* {
        return clear_error_if(best_quote_misses) ? new_zero() : nullptr;
    };
    const Ref board = own(PyObject_GetAttr(self, names.tick_board));
    if (!board) return nullptr;
    const Ref tick = own(get_item_or_missing(board.ptr(), order_book_id));
    if (!tick) return PyErr_Occurred() ? missing() : new_zero();
    const Ref prices = own(PyObject_GetAttr(tick.ptr(), side));
    if (!prices) return missing();
    if (PyList_CheckExact(prices.ptr())) {
        if (PyList_GET_SIZE(prices.ptr()) == 0) return new_zero();
        return Py_NewRef(PyList_GET_ITEM(prices.ptr(), 0));
    }
    const Ref first_index = own(new_zero());
    PyObject* first = PyObject_GetItem(prices.ptr(), first_index.ptr());
    return first != nullptr ? first : missing();
}

// ---------------------------------------------------------------------------

// The module's namespace: the host names and numpy, as the module imports them.
morvane::py::ModuleNamespace module_ns;

void init_board(const pb::object& self, const pb::object& castevor) {
    self.attr("_env") = module_ns["Environment"].attr("get_instance")();
    self.attr("_castevor") = castevor;
    self.attr("_env")
        .attr("event_bus")
        .attr("prepend_listener")(module_ns["EVENT"].attr("TICK"), self.attr("_on_tick"));
    self.attr("_tick_board") = pb::dict();
    self.attr("_tick_updated_dt") = pb::dict();
}

Names make_names() {
    return Names{
        intern("_env"),         intern("_castevor"),
        intern("_tick_board"),  intern("_tick_updated_dt"),
        intern("_get_last"),    intern("calendar_dt"),
        intern("data_proxy"),   intern("instrument"),
        intern("data_source"),  intern("current_snapshot"),
        intern("get_snapshot"), intern("total_seconds"),
        intern("tick"),         intern("order_book_id"),
        intern("datetime"),     intern("last"),
        intern("limit_up"),     intern("limit_down"),
        intern("asks"),         intern("bids"),
        intern("np"),           intern("nan"),
        intern("TickObject"),   intern("NANDict"),
    };
}

// A native body answering a C-API result.
template <PyObject* (*Query)(PyObject*, PyObject*)>
pb::object query(pb::handle self, pb::handle order_book_id) {
    return steal_or_throw(Query(self.ptr(), order_book_id.ptr()));
}

template <PyObject* Names::*Field>
PyObject* limit_field(PyObject* self, PyObject* order_book_id) {
    return limit_price(self, order_book_id, names.*Field);
}

template <PyObject* Names::*Side>
PyObject* best_side(PyObject* self, PyObject* order_book_id) {
    return best_quote(self, order_book_id, names.*Side);
}

}  // namespace

MORVANE_MODULE(tamberlin, m) {
    m.doc() = "Price board of tick-frequency runs: pushed ticks, store snapshots, data source.";
    morvane::py::ensure_datetime_api();

    module_ns = morvane::py::ModuleNamespace(m);
    module_dict = m.attr("__dict__").ptr();
    names = make_names();
    tick_frequency = intern("tick");
    best_quote_misses = pb::make_tuple(pb::handle(PyExc_KeyError), pb::handle(PyExc_TypeError),
                                       pb::handle(PyExc_IndexError))
                            .release()
                            .ptr();

    using morvane::py::import_from;
    module_ns.bind("np", pb::module_::import("numpy"));
    module_ns.bind("Environment", import_from("kavrix.environment", "Environment"));
    module_ns.bind("AbstractPriceBoard", import_from("kavrix.interface", "AbstractPriceBoard"));
    module_ns.bind("EVENT", import_from("kavrix.core.events", "EVENT"));
    module_ns.bind("NANDict", import_from("kavrix.model.bar", "NANDict"));
    module_ns.bind("TickObject", import_from("kavrix.model.tick", "TickObject"));

    morvane::py::ClassBuilder board(m, "TickPriceBoard");
    board.method("__init__", "self, castevor", &init_board);
    board.method("_on_tick", "self, event", &on_tick);
    pb::object get_last = board.function("_get_last", "self, order_book_id", &query<current_quote>);
    get_last_function = get_last.inc_ref().ptr();  // compared by identity on every query
    board.attr("_get_last", get_last);
    board.method("get_last_price", "self, order_book_id", &query<last_price>);
    board.method("get_limit_up", "self, order_book_id", &query<limit_field<&Names::limit_up>>);
    board.method("get_limit_down", "self, order_book_id", &query<limit_field<&Names::limit_down>>);
    board.method("get_a1", "self, order_book_id", &query<best_side<&Names::asks>>);
    board.method("get_b1", "self, order_book_id", &query<best_side<&Names::bids>>);
    board.build(pb::make_tuple(module_ns["AbstractPriceBoard"]));
}
