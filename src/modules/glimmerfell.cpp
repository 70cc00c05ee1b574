// glimmerfell: the price board of minute-frequency runs outside backtests.
//
// `SnapshotPriceBoard` keeps no prices: the last price is the `last` of the
// instrument's current snapshot (through the host's data proxy), the limit
// prices are those of the host's current bar, and best ask and bid are not
// offered (NaN).
#include <pybind11/pybind11.h>

#include "py/capi.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace {

namespace pb = pybind11;
using morvane::py::intern;
using morvane::py::steal_or_throw;

struct Names {
    PyObject* env;
    PyObject* data_proxy;
    PyObject* calendar_dt;
    PyObject* current_snapshot;
    PyObject* get_bar;
    PyObject* last;
    PyObject* limit_up;
    PyObject* limit_down;
    PyObject* np;
    PyObject* nan;
};

Names names;
PyObject* module_dict = nullptr;       // borrowed: lives as long as the interpreter
PyObject* minute_frequency = nullptr;  // "1m"

using Ref = pb::object;
Ref own(PyObject* value) {
    return pb::reinterpret_steal<pb::object>(value);
}

// `np.nan`, read through the module's `np` at each use.
PyObject* new_nan() {
    const Ref np = own(morvane::py::global(module_dict, names.np));
    return np ? morvane::py::get_attr(np.ptr(), names.nan) : nullptr;
}

void init_board(const pb::object& self, const pb::object& env) {
    self.attr("_env") = env;
}

// The `last` of the "1m" snapshot at the calendar clock; NaN without one.
PyObject* last_price(PyObject* self, PyObject* order_book_id) {
    const Ref env = own(PyObject_GetAttr(self, names.env));
    if (!env) return nullptr;
    const Ref proxy = own(PyObject_GetAttr(env.ptr(), names.data_proxy));
    if (!proxy) return nullptr;
    const Ref now = own(PyObject_GetAttr(env.ptr(), names.calendar_dt));
    if (!now) return nullptr;
    // A free slot ahead of the arguments, which the offset flag lets the
    // callee use.
    PyObject* slots[] = {nullptr, proxy.ptr(), order_book_id, minute_frequency, now.ptr()};
    const Ref snapshot = own(PyObject_VectorcallMethod(
        names.current_snapshot, slots + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!snapshot) return nullptr;
    if (snapshot.is_none()) return new_nan();
    return PyObject_GetAttr(snapshot.ptr(), names.last);
}

// One attribute of the host's current bar; NaN when the host has no bar.
PyObject* bar_field(PyObject* self, PyObject* order_book_id, PyObject* field) {
    const Ref env = own(PyObject_GetAttr(self, names.env));
    if (!env) return nullptr;
    const Ref bar = own(PyObject_CallMethodOneArg(env.ptr(), names.get_bar, order_book_id));
    if (!bar) return nullptr;
    if (bar.is_none()) return new_nan();
    return PyObject_GetAttr(bar.ptr(), field);
}

Names make_names() {
    return Names{
        intern("_env"),    intern("data_proxy"), intern("calendar_dt"), intern("current_snapshot"),
        intern("get_bar"), intern("last"),       intern("limit_up"),    intern("limit_down"),
        intern("np"),      intern("nan")};
}

template <PyObject* Names::*Field>
pb::object limit(pb::handle self, pb::handle order_book_id) {
    return steal_or_throw(bar_field(self.ptr(), order_book_id.ptr(), names.*Field));
}

pb::object get_last_price(pb::handle self, pb::handle order_book_id) {
    return steal_or_throw(last_price(self.ptr(), order_book_id.ptr()));
}

pb::object no_best_quote(pb::handle /*self*/, pb::handle /*order_book_id*/) {
    return steal_or_throw(new_nan());
}

}  // namespace

MORVANE_MODULE(glimmerfell, m) {
    m.doc() = "Price board of minute paper trading: snapshot last prices, current-bar limits.";
    module_dict = m.attr("__dict__").ptr();
    names = make_names();
    minute_frequency = intern("1m");

    const morvane::py::ModuleNamespace module_ns(m);
    module_ns.bind("np", pb::module_::import("numpy"));
    module_ns.bind("AbstractPriceBoard",
                   morvane::py::import_from("kavrix.interface", "AbstractPriceBoard"));

    morvane::py::ClassBuilder(m, "SnapshotPriceBoard")
        .method("__init__", "self, env", &init_board)
        .method("get_last_price", "self, order_book_id", &get_last_price)
        .method("get_a1", "self, order_book_id", &no_best_quote)
        .method("get_b1", "self, order_book_id", &no_best_quote)
        .method("get_limit_down", "self, order_book_id", &limit<&Names::limit_down>)
        .method("get_limit_up", "self, order_book_id", &limit<&Names::limit_up>)
        .build(pb::make_tuple(module_ns["AbstractPriceBoard"]));
}
