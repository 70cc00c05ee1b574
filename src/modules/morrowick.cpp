// LazyTick: a host tick whose day-level fields come from the instrument's
// daily bar of the tick's trading date, looked up only when first read.
//
// A tick whose open, previous close, previous settlement or limit prices are
// never read costs no look-up. A bar that exists is fetched once per tick and
// kept; a missing bar (None) is not remembered, so the next read asks again.
#include <pybind11/pybind11.h>

#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace pb = pybind11;
using morvane::py::ClassBuilder;
using morvane::py::ModuleNamespace;

namespace {

ModuleNamespace module_ns;

// The cached bar, under the name-mangled private attribute of the class.
constexpr const char* kCachedBar = "_LazyTick__bar";

constexpr const char* kDayFields[] = {"open", "prev_close", "prev_settlement", "limit_up",
                                      "limit_down"};

pb::object lazy_tick_bar(const pb::object& self) {
    if (self.attr(kCachedBar).is_none()) {
        pb::object datetime = module_ns["datetime"];
        pb::object day_end =
            datetime.attr("datetime")
                .attr("combine")(self.attr("_trading_date"), datetime.attr("time")(23, 59, 59));
        pb::object data_proxy = module_ns["Environment"].attr("get_instance")().attr("data_proxy");
        pb::object bar = data_proxy.attr("get_bar")(self.attr("order_book_id"), day_end,
                                                    pb::arg("frequency") = "1d");
        pb::setattr(self, kCachedBar, bar);
    }
    return self.attr(kCachedBar);
}

}  // namespace

MORVANE_MODULE(morrowick, m) {
    module_ns = ModuleNamespace(m);
    module_ns.bind("datetime", pb::module_::import("datetime"));
    module_ns.bind("Environment", morvane::py::import_from("kavrix.environment", "Environment"));
    module_ns.bind("TickObject", morvane::py::import_from("kavrix.model.tick", "TickObject"));

    // The class object, known once it is made; the constructor needs it for
    // super().
    auto lazy_tick_class = std::make_shared<pb::object>();

    ClassBuilder builder(m, "LazyTick");
    builder.doc("A tick whose day-level fields are read from the day's bar on first use.");
    builder.method("__init__", "self, instrument, raw_tick, trading_date",
                   [lazy_tick_class](pb::object self, pb::object instrument, pb::object raw_tick,
                                     pb::object trading_date) {
                       morvane::py::super_attr(*lazy_tick_class, self, "__init__")(instrument,
                                                                                   raw_tick);
                       pb::setattr(self, "_trading_date", trading_date);
                       pb::setattr(self, kCachedBar, pb::none());
                   });
    builder.property("_bar", &lazy_tick_bar);
    for (const char* field : kDayFields) {
        builder.property(field,
                         [field](const pb::object& self) { return self.attr("_bar").attr(field); });
    }
    *lazy_tick_class = builder.build(pb::make_tuple(module_ns["TickObject"]));
}
