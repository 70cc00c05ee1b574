// ambergate: the price board of minute-frequency backtests.
//
// `MinutePriceBoard` answers as the host's bar-dictionary board, except that
// from a trading day's AFTER_TRADING to the next PRE_BEFORE_TRADING last
// prices are the closes of that day's daily bars, read once per instrument
// and kept until the next AFTER_TRADING. The switch replaces the board's own
// `get_last_price` at each of the two events, so a query makes no phase test.
#include <pybind11/pybind11.h>

#include "py/capi.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace {

namespace pb = pybind11;
using morvane::py::steal_or_throw;

morvane::py::ModuleNamespace module_ns;

// Names read on every query, made once.
PyObject* get_last_price_name = nullptr;
PyObject* last_price_dict_name = nullptr;

// The class, for super(); set once it is made and kept to the end.
PyObject* minute_board_class = nullptr;

pb::object board_class() {
    return pb::reinterpret_borrow<pb::object>(minute_board_class);
}

constexpr const char* kDoc =
    "\n"
    "    For bt.\n"
    "    In the strategy, avoid loading tick data without operating on the object\n"
    "    Using day data instead of tick data to obtain close\n"
    "    ";

pb::object base_get_last_price(const pb::object& self) {
    return morvane::py::super_attr(board_class(), self, "get_last_price");
}

void init_board(const pb::object& self) {
    morvane::py::super_attr(board_class(), self, "__init__")();
    const pb::object events = module_ns["EVENT"];
    const pb::object event_bus = self.attr("_env").attr("event_bus");
    event_bus.attr("prepend_listener")(events.attr("PRE_BEFORE_TRADING"),
                                       self.attr("_change_get_last_price"));
    event_bus.attr("prepend_listener")(events.attr("AFTER_TRADING"),
                                       self.attr("_change_get_last_price"));
}

void change_get_last_price(const pb::object& self, const pb::object& event) {
    const pb::object events = module_ns["EVENT"];
    if (event.attr("event_type").equal(events.attr("PRE_BEFORE_TRADING"))) {
        self.attr("get_last_price") = base_get_last_price(self);
    } else if (event.attr("event_type").equal(events.attr("AFTER_TRADING"))) {
        self.attr("last_price_dict") = pb::dict();
        self.attr("trading_dt") = event.attr("trading_dt");
        self.attr("get_last_price") = self.attr("get_last_price_from_day_bar");
    }
}

// `super().get_last_price(order_book_id)`
pb::object get_last_price(pb::handle self, pb::handle order_book_id) {
    PyObject* super_args[] = {minute_board_class, self.ptr()};
    const pb::object base = steal_or_throw(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), super_args, 2, nullptr));
    const pb::object method = steal_or_throw(PyObject_GetAttr(base.ptr(), get_last_price_name));
    return steal_or_throw(PyObject_CallOneArg(method.ptr(), order_book_id.ptr()));
}

// How the close is read from a day bar: by the name "close" from a record
// with named fields (by item from a numpy structured record, a mapping or
// anything else with `keys()`, such as a pandas Series; by attribute from a
// named tuple), by position 2 from any other.
enum class CloseRead { by_item, by_attribute, by_position };

CloseRead close_read(const pb::object& bar) {
    if (PyDict_Check(bar.ptr())) return CloseRead::by_item;
    const pb::object dtype = morvane::py::attr_or(bar, "dtype", pb::none());
    if (!dtype.is_none() && !morvane::py::attr_or(dtype, "names", pb::none()).is_none())
        return CloseRead::by_item;
    if (pb::isinstance(bar, module_ns["Mapping"])) return CloseRead::by_item;
    if (PyTuple_Check(bar.ptr()) && morvane::py::has_attr(bar, "_fields"))
        return CloseRead::by_attribute;
    if (PyCallable_Check(morvane::py::attr_or(bar, "keys", pb::none()).ptr()))
        return CloseRead::by_item;
    return CloseRead::by_position;
}

// The close of a day bar; NaN when there is no bar.
pb::object close_of(const pb::object& bar) {
    if (bar.is_none()) return module_ns["np"].attr("nan");
    switch (close_read(bar)) {
        case CloseRead::by_item:
            return bar["close"];
        case CloseRead::by_attribute:
            return bar.attr("close");
        case CloseRead::by_position:
            break;
    }
    return bar[pb::int_(2)];
}

// `self.last_price_dict.get(order_book_id)`
pb::object cached_close(const pb::object& self, const pb::object& order_book_id) {
    const pb::object cache = steal_or_throw(PyObject_GetAttr(self.ptr(), last_price_dict_name));
    if (!PyDict_CheckExact(cache.ptr())) return cache.attr("get")(order_book_id);
    PyObject* close = PyDict_GetItemWithError(cache.ptr(), order_book_id.ptr());
    if (close != nullptr) return pb::reinterpret_borrow<pb::object>(close);
    if (PyErr_Occurred()) throw pb::error_already_set();
    return pb::none();
}

// One day-bar read per instrument between two AFTER_TRADING events: only a
// missing (or None) entry is read again.
pb::object get_last_price_from_day_bar(const pb::object& self, const pb::object& order_book_id) {
    pb::object last_price = cached_close(self, order_book_id);
    if (last_price.is_none()) {
        const pb::object env = self.attr("_env");
        const pb::object instrument = env.attr("data_proxy").attr("instruments")(order_book_id);
        const pb::object bar =
            env.attr("data_source").attr("get_bar")(instrument, self.attr("trading_dt"), "1d");
        last_price = close_of(bar);
        self.attr("last_price_dict")[order_book_id] = last_price;
    }
    return last_price;
}

}  // namespace

MORVANE_MODULE(ambergate, m) {
    m.doc() = "Price board of minute backtests: the host's bar board, day-bar closes after close.";
    module_ns = morvane::py::ModuleNamespace(m);
    get_last_price_name = morvane::py::intern("get_last_price");
    last_price_dict_name = morvane::py::intern("last_price_dict");
    module_ns.bind("np", pb::module_::import("numpy"));
    module_ns.bind("Mapping", morvane::py::import_from("collections.abc", "Mapping"));
    module_ns.bind("BarDictPriceBoard", morvane::py::import_from("kavrix.data.bar_dict_price_board",
                                                                 "BarDictPriceBoard"));
    module_ns.bind("EVENT", morvane::py::import_from("kavrix.core.events", "EVENT"));

    minute_board_class =
        morvane::py::ClassBuilder(m, "MinutePriceBoard")
            .doc(kDoc)
            .method("__init__", "self", &init_board)
            .method("_change_get_last_price", "self, event", &change_get_last_price)
            .method("get_last_price", "self, order_book_id", &get_last_price)
            .method("get_last_price_from_day_bar", "self, order_book_id",
                    &get_last_price_from_day_bar)
            .build(pb::make_tuple(module_ns["BarDictPriceBoard"]))
            .release()
            .ptr();
}
