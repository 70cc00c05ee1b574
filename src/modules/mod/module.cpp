// kavrix_mod_morvane_data.mod: the mod object the host starts and stops.
//
// `MorvaneDataMod.start_up` moves the bundle's tick directory up from
// `h5/ticks` to `ticks` (tick_move.cpp), installs the data source, price
// board, event source and order validator that fit the run type and
// frequency, and registers the data client's "vavov" object as strategy
// API. Each component's module is imported inside its branch, right before
// its first use, so a run imports only what it installs. `tear_down` does
// nothing.
#include <pybind11/pybind11.h>

#include "mod.hpp"
#include "py/capi.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace mod {

morvane::py::ModuleNamespace names;

}  // namespace mod

namespace {

using namespace mod;
using morvane::py::ClassBuilder;
using morvane::py::ModuleNamespace;

// ---------------------------------------------------------------------------
// Python semantics the wiring relies on

// `a == b` as the comparison operator evaluates it (no identity shortcut).
bool equals(const pb::handle& a, const pb::handle& b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr) throw pb::error_already_set();
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) throw pb::error_already_set();
    return truth != 0;
}

// `env.config.base`, read afresh at each use.
pb::object base_config(const pb::object& env) {
    return env.attr("config").attr("base");
}

bool frequency_is(const pb::object& env, const char* frequency) {
    const pb::object value = base_config(env).attr("frequency");
    return equals(value, pb::str(frequency));
}

bool run_type_is(const pb::object& env, const char* run_type) {
    const pb::object value = base_config(env).attr("run_type");
    return equals(value, names["RUN_TYPE"].attr(run_type));
}

// `from <module> import <name>` as the statement runs inside a function of
// this module: through the builtins' `__import__` at the time of the call,
// relative to the package when `level` is 1; a submodule of that name when
// the module has no such attribute; else ImportError.
pb::object import_name(const char* module, const char* name, int level) {
    const pb::object import_ = morvane::py::builtins("__import__");
    const pb::object imported =
        import_(module, names.dict(), pb::none(), pb::make_tuple(name), level);
    if (PyObject* value = PyObject_GetAttrString(imported.ptr(), name)) {
        return pb::reinterpret_steal<pb::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pb::error_already_set();
    PyErr_Clear();
    const pb::object package = morvane::py::attr_or(imported, "__name__", pb::none());
    if (!package.is_none()) {
        const pb::object modules = pb::module_::import("sys").attr("modules");
        const pb::object submodule =
            modules.attr("get")(pb::str("{}.{}").format(package, name), pb::none());
        if (!submodule.is_none()) return submodule;
    }
    const pb::object path = morvane::py::attr_or(imported, "__file__", pb::none());
    const pb::object shown_package = package.is_none() ? pb::str("<unknown module name>") : package;
    const pb::object shown_path = PyUnicode_Check(path.ptr()) ? path : pb::str("unknown location");
    const pb::str message =
        pb::str("cannot import name {!r} from {!r} ({})").format(name, shown_package, shown_path);
    PyErr_SetImportError(message.ptr(), package.ptr(),
                         PyUnicode_Check(path.ptr()) ? path.ptr() : nullptr);
    throw pb::error_already_set();
}

// ---------------------------------------------------------------------------
// Installation

// Every Python read below happens in the order of the statement it stands
// for: `env.set_data_source(BundleDataSource(a, b, ...))` looks up the
// installer, then reads the arguments, then makes the component.

void install_backtest(const pb::object& env, const pb::object& mod_config) {
    const pb::object bundle_data_source = import_name("data_sources", "BundleDataSource", 1);
    const pb::object set_data_source = env.attr("set_data_source");
    const pb::object data_bundle_path = base_config(env).attr("data_bundle_path");
    const pb::object h5_minbar_path = mod_config.attr("h5_minbar_path");
    const pb::object h5_tick_path = mod_config.attr("h5_tick_path");
    const pb::object tick_type = mod_config.attr("tick_type");
    const pb::object future_info = base_config(env).attr("future_info");
    set_data_source(bundle_data_source(data_bundle_path, h5_minbar_path, h5_tick_path,
                                       pb::arg("tick_type") = tick_type,
                                       pb::arg("custom_future_info") = future_info));

    if (frequency_is(env, "tick")) {
        const pb::object board = import_name("tamberlin", "TickPriceBoard", 1);
        env.attr("price_board") = board(pb::none());
    }
    if (frequency_is(env, "1m")) {
        const pb::object board = import_name("ambergate", "MinutePriceBoard", 1);
        env.attr("price_board") = board();
    }
}

void install_event_source(const pb::object& env, const pb::object& mod_config,
                          const pb::object& source_class) {
    const pb::object set_event_source = env.attr("set_event_source");
    const pb::object redis_url = mod_config.attr("redis_url");
    const pb::object logger = env.attr("system_log");
    set_event_source(source_class(redis_url, logger));
}

void install_live(const pb::object& env, const pb::object& mod_config) {
    const pb::object pt_data_source = import_name("data_sources", "PTDataSource", 1);
    const pb::object redis_store = import_name("castevor", "RedisStore", 1);
    const pb::object store = redis_store(mod_config.attr("redis_url"));
    const pb::object set_data_source = env.attr("set_data_source");
    const pb::object future_info = base_config(env).attr("future_info");
    set_data_source(pt_data_source(store, future_info));

    if (frequency_is(env, "1m")) {
        const pb::object board = import_name("glimmerfell", "SnapshotPriceBoard", 1);
        const pb::object set_price_board = env.attr("set_price_board");
        set_price_board(board(env));
        if (run_type_is(env, "PAPER_TRADING")) {
            install_event_source(env, mod_config, import_name("dravelin", "PTEventSource", 1));
        }
    } else if (frequency_is(env, "tick")) {
        const pb::object board = import_name("tamberlin", "TickPriceBoard", 1);
        const pb::object validator = import_name("wardelby", "TickPTIsTradingValidator", 1);
        env.attr("price_board") = board(store);
        if (run_type_is(env, "PAPER_TRADING")) {
            install_event_source(env, mod_config, import_name("quenlow", "TickPtEventSource", 1));
            const pb::object add_frontend_validator = env.attr("add_frontend_validator");
            add_frontend_validator(validator(env));
        }
    }
}

// ---------------------------------------------------------------------------
// MorvaneDataMod

void start_up(const pb::object& /*self*/, const pb::object& env, const pb::object& mod_config) {
    const pb::object bundle_path = base_config(env).attr("data_bundle_path");
    migrate_ticks(bundle_path, names["os"].attr("path").attr("join")(bundle_path, "h5", "ticks"));

    if (run_type_is(env, "BACKTEST")) {
        install_backtest(env, mod_config);
    } else {
        install_live(env, mod_config);
    }

    const pb::object vavov = import_name("zentripc", "vavov", 0);
    const pb::object register_api = import_name("kavrix.api", "register_api", 0);
    register_api("vavov", vavov);
}

}  // namespace

MORVANE_MODULE(mod, m) {
    m.doc() = "The mod object: tick-directory migration and start-up wiring of the run.";
    names = ModuleNamespace(m);
    names.bind("RUN_TYPE", morvane::py::import_from("kavrix.const", "RUN_TYPE"));
    names.bind("AbstractMod", morvane::py::import_from("kavrix.interface", "AbstractMod"));
    names.bind("os", pb::module_::import("os"));
    names.bind("shutil", pb::module_::import("shutil"));

    ClassBuilder(m, "MorvaneDataMod")
        .doc(
            "The data mod: installs the run's data source, price board, event source and\n"
            "order validator at start-up.")
        .method("__init__", "self", [](const pb::object&) {})
        .method("start_up", "self, env, mod_config", &start_up)
        .method("tear_down", "self, success, exception=None",
                [](const pb::object&, const pb::object&, const pb::object&) {})
        .build(pb::make_tuple(names["AbstractMod"]));
}
