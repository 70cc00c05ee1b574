// kavrix_mod_morvane_data.wardelby: the order validator of tick paper trading.
//
// `TickPTIsTradingValidator` refuses the submission of an order for a common
// stock of Shanghai (".XSHG") or Shenzhen (".XSHE") while the environment's
// calendar clock lies outside continuous trading: 09:30 to before 11:30 and
// 13:00 to before 15:00, for Shenzhen stocks only up to before 14:47. The
// refusal is a reason text; cancellations are always allowed.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "core/tick_time.hpp"
#include "py/capi.hpp"
#include "py/event_messages.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace {

namespace py = pybind11;
namespace core = morvane::core;
using morvane::py::ClassBuilder;
using morvane::py::ModuleNamespace;

// The module's imports, looked up at each use.
ModuleNamespace names;

void init_validator(const py::object& self, const py::object& env) {
    self.attr("_env") = env;
}

// `left <op> datetime.time(hour, minute)` or the reverse, by truth value.
bool compare(const py::object& left, int op, const py::object& right) {
    return py::bool_(
        morvane::py::steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), op)));
}

py::object bound(int hour, int minute) {
    return names["datetime"].attr("time")(hour, minute);
}

// The time-of-day test with the host's own comparisons, step by step, for a
// time of day that is not a plain standard one.
bool refused_by_comparisons(const py::object& t, bool shenzhen) {
    const bool morning = compare(bound(9, 30), Py_LE, t) && compare(t, Py_LT, bound(11, 30));
    if (!morning) {
        const bool afternoon = compare(bound(13, 0), Py_LE, t) && compare(t, Py_LT, bound(15, 0));
        if (!afternoon) return true;
    }
    return shenzhen && compare(bound(14, 47), Py_LE, t) && compare(t, Py_LE, bound(15, 0));
}

py::object validate_submission(const py::object& self, const py::object& order,
                               const py::object& /*account*/) {
    const py::object order_book_id = order.attr("order_book_id");
    const py::object instrument =
        self.attr("_env").attr("data_proxy").attr("instruments")(order.attr("order_book_id"));
    const py::str common_stock("CS");
    if (!compare(instrument.attr("type"), Py_EQ, common_stock)) return py::none();
    const py::object dt = self.attr("_env").attr("calendar_dt");

    core::StockExchange exchange = core::StockExchange::none;
    if (morvane::py::text_ends_with(order_book_id, ".XSHE")) {
        exchange = core::StockExchange::shenzhen;
    } else if (morvane::py::text_ends_with(order_book_id, ".XSHG")) {
        exchange = core::StockExchange::shanghai;
    } else {
        return py::none();
    }
    const py::object t = dt.attr("time")();
    const auto plain = morvane::py::time_of_day(t);
    const bool refused = plain && morvane::py::is_standard_datetime_module(names["datetime"])
                             ? core::submission_refused(exchange, *plain)
                             : refused_by_comparisons(t, exchange == core::StockExchange::shenzhen);
    if (!refused) return py::none();

    const py::object text =
        names["_"](py::str("Not supported trading period for {order_book_id} on {date}"));
    return text.attr("format")(py::arg("order_book_id") = order_book_id,
                               py::arg("date") = self.attr("_env").attr("trading_dt"));
}

py::object validate_cancellation(const py::object& /*self*/, const py::object& /*order*/,
                                 const py::object& /*account*/) {
    return py::none();
}

}  // namespace

MORVANE_MODULE(wardelby, module) {
    module.doc() = "Order validator of tick paper trading: continuous trading periods of stocks.";
    names = ModuleNamespace(module);
    names.bind("datetime", py::module_::import("datetime"));
    names.bind("Optional", morvane::py::import_from("typing", "Optional"));
    names.bind("AbstractFrontendValidator",
               morvane::py::import_from("kavrix.interface", "AbstractFrontendValidator"));
    names.bind("Order", morvane::py::import_from("kavrix.model.order", "Order"));
    names.bind("Account", morvane::py::import_from("kavrix.portfolio.account", "Account"));
    names.bind("_", morvane::py::import_from("kavrix.utils.i18n", "gettext"));

    const char* parameters = "self, order: 'Order', account: 'Optional[Account]' = None";
    ClassBuilder(module, "TickPTIsTradingValidator")
        .method("__init__", "self, env", &init_validator)
        .method("validate_submission", {parameters, "'Optional[str]'"}, &validate_submission)
        .method("validate_cancellation", {parameters, "'Optional[str]'"}, &validate_cancellation)
        .build(py::make_tuple(names["AbstractFrontendValidator"]));
}
