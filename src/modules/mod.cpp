// kavrix_mod_morvane_data.mod: the mod object the host starts and stops.
//
// `MorvaneDataMod.start_up` moves the bundle's tick directory up from
// `h5/ticks` to `ticks`, installs the data source, price board, event source
// and order validator that fit the run type and frequency, and registers the
// data client's "vavov" object as strategy API. Each component's module is
// imported inside its branch, right before its first use, so a run imports
// only what it installs. `tear_down` does nothing.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/path_exchange.hpp"
#include "py/function.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace {

namespace pb = pybind11;
using morvane::py::ClassBuilder;
using morvane::py::ModuleNamespace;

ModuleNamespace names;

// ---------------------------------------------------------------------------
// Imports made at start-up

// `from <module> import <name>` as the statement runs it inside a function of
// this module: through the `__import__` of the builtins at the time of the
// call, relative to the package when `level` is 1.
pb::object import_name(const char* module, const char* name, int level) {
    const pb::object import_ = morvane::py::builtins("__import__");
    pb::object imported = import_(module, names.dict(), pb::none(), pb::make_tuple(name), level);
    if (PyObject* value = PyObject_GetAttrString(imported.ptr(), name)) {
        return pb::reinterpret_steal<pb::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pb::error_already_set();
    PyErr_Clear();
    const auto module_name = pb::str(imported.attr("__name__")).cast<std::string>();
    PyErr_SetImportError(
        pb::str("cannot import name '{}' from '{}'").format(name, module_name).ptr(),
        imported.attr("__name__").ptr(), nullptr);
    throw pb::error_already_set();
}

// ---------------------------------------------------------------------------
// Tick-directory migration
//
// The new set is built beside `ticks` under a unique name (hard links where
// the file system allows, copies across file systems), exchanged with the
// old `ticks` in one step, and only then are the old set and `h5/ticks`
// removed; `h5/ticks` is first renamed out of the way so that a removal cut
// short never leaves a partial set where the next start-up would take it.
// Whatever fails, `ticks` is wholly old or wholly new, and while the new set
// is not in place `h5/ticks` still holds it, so the next start-up completes.

pb::object os_path() {
    return names["os"].attr("path");
}

bool exists(const pb::object& path) {
    return os_path().attr("exists")(path).cast<bool>();
}

// Removes a directory tree, or a single entry that is not a directory.
void remove_entry(const pb::object& path) {
    const pb::object path_module = os_path();
    if (path_module.attr("isdir")(path).cast<bool>() &&
        !path_module.attr("islink")(path).cast<bool>()) {
        names["shutil"].attr("rmtree")(path);
    } else {
        names["os"].attr("remove")(path);
    }
}

// A new empty directory of a unique name in `parent`.
pb::object unique_directory(const pb::object& parent, const char* prefix) {
    return names["tempfile"].attr("mkdtemp")(pb::arg("prefix") = prefix, pb::arg("dir") = parent);
}

[[noreturn]] void raise_os_error(const std::system_error& error, const pb::object& first,
                                 const pb::object& second) {
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, first.ptr(), second.ptr());
    (void)error;
    throw pb::error_already_set();
}

// Puts `staging` in place as `target`. On return `staging` holds the old set
// (or is gone when there was none).
void install(const pb::object& staging, const pb::object& target) {
    const auto staging_path = pb::str(staging).cast<std::string>();
    const auto target_path = pb::str(target).cast<std::string>();
    morvane::core::Exchange result;
    try {
        result = morvane::core::exchange_paths(staging_path, target_path);
    } catch (const std::system_error& error) {
        errno = error.code().value();
        raise_os_error(error, staging, target);
    }
    switch (result) {
        case morvane::core::Exchange::done:
            return;
        case morvane::core::Exchange::no_target:
            names["os"].attr("rename")(staging, target);
            return;
        case morvane::core::Exchange::unsupported: {
            // Two renames: only between them is `ticks` absent, and
            // `h5/ticks` still holds the new set.
            const pb::object parent = os_path().attr("dirname")(staging);
            const pb::object old_holder = unique_directory(parent, ".ticks-old-");
            const pb::object old = os_path().attr("join")(old_holder, "ticks");
            names["os"].attr("rename")(target, old);
            names["os"].attr("rename")(staging, target);
            names["os"].attr("rename")(old, staging);
            names["os"].attr("rmdir")(old_holder);
            return;
        }
    }
}

// Removes `h5/ticks` once `ticks` holds its content: renamed out of the way
// first, so a removal cut short leaves nothing under the name the next
// start-up moves. Gone already (another start-up did it): nothing to do.
void retire_source(const pb::object& tick_path) {
    const pb::object holder =
        unique_directory(os_path().attr("dirname")(tick_path), ".ticks-done-");
    try {
        names["os"].attr("rename")(tick_path, os_path().attr("join")(holder, "ticks"));
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError)) {
            names["os"].attr("rmdir")(holder);
            throw;
        }
    }
    names["shutil"].attr("rmtree")(holder);
}

void migrate_ticks(const pb::object& bundle_path, const pb::object& tick_path) {
    if (!exists(tick_path)) return;
    const pb::object target = os_path().attr("join")(bundle_path, "ticks");
    const pb::object staging = unique_directory(bundle_path, ".ticks-new-");
    try {
        names["shutil"].attr("copytree")(tick_path, staging, pb::arg("symlinks") = true,
                                         pb::arg("copy_function") = names["_link_or_copy"],
                                         pb::arg("dirs_exist_ok") = true);
        install(staging, target);
    } catch (...) {
        names["shutil"].attr("rmtree")(staging, pb::arg("ignore_errors") = true);
        throw;
    }
    // `staging` now holds the old `ticks`, if there was one.
    if (exists(staging)) remove_entry(staging);
    retire_source(tick_path);
}

// copytree's copy function: a hard link where the file system allows one,
// else a copy with the file's times and mode.
void link_or_copy(const pb::object& source, const pb::object& destination) {
    try {
        names["os"].attr("link")(source, destination);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        names["shutil"].attr("copy2")(source, destination);
    }
}

// ---------------------------------------------------------------------------
// Installation

bool equals(const pb::object& a, const pb::object& b) {
    return a.equal(b);
}

void install_backtest(const pb::object& env, const pb::object& mod_config) {
    const pb::object base = env.attr("config").attr("base");
    const pb::object bundle_data_source = import_name("data_sources", "BundleDataSource", 1);
    env.attr("set_data_source")(bundle_data_source(
        base.attr("data_bundle_path"), mod_config.attr("h5_minbar_path"),
        mod_config.attr("h5_tick_path"), pb::arg("tick_type") = mod_config.attr("tick_type"),
        pb::arg("custom_future_info") = base.attr("future_info")));

    if (equals(base.attr("frequency"), pb::str("tick"))) {
        const pb::object board = import_name("tamberlin", "TickPriceBoard", 1);
        env.attr("price_board") = board(pb::none());
    }
    if (equals(base.attr("frequency"), pb::str("1m"))) {
        const pb::object board = import_name("ambergate", "MinutePriceBoard", 1);
        env.attr("price_board") = board();
    }
}

bool paper_trading(const pb::object& base) {
    return equals(base.attr("run_type"), names["RUN_TYPE"].attr("PAPER_TRADING"));
}

void install_live(const pb::object& env, const pb::object& mod_config) {
    const pb::object base = env.attr("config").attr("base");
    const pb::object pt_data_source = import_name("data_sources", "PTDataSource", 1);
    const pb::object redis_store = import_name("castevor", "RedisStore", 1);
    const pb::object store = redis_store(mod_config.attr("redis_url"));
    env.attr("set_data_source")(pt_data_source(store, base.attr("future_info")));

    if (equals(base.attr("frequency"), pb::str("1m"))) {
        const pb::object board = import_name("glimmerfell", "SnapshotPriceBoard", 1);
        env.attr("set_price_board")(board(env));
        if (paper_trading(base)) {
            const pb::object source = import_name("dravelin", "PTEventSource", 1);
            env.attr("set_event_source")(
                source(mod_config.attr("redis_url"), env.attr("system_log")));
        }
    } else if (equals(base.attr("frequency"), pb::str("tick"))) {
        const pb::object board = import_name("tamberlin", "TickPriceBoard", 1);
        const pb::object validator = import_name("wardelby", "TickPTIsTradingValidator", 1);
        env.attr("price_board") = board(store);
        if (paper_trading(base)) {
            const pb::object source = import_name("quenlow", "TickPtEventSource", 1);
            env.attr("set_event_source")(
                source(mod_config.attr("redis_url"), env.attr("system_log")));
            env.attr("add_frontend_validator")(validator(env));
        }
    }
}

// ---------------------------------------------------------------------------
// MorvaneDataMod

void start_up(const pb::object& /*self*/, const pb::object& env, const pb::object& mod_config) {
    const pb::object bundle_path = env.attr("config").attr("base").attr("data_bundle_path");
    migrate_ticks(bundle_path, os_path().attr("join")(bundle_path, "h5", "ticks"));

    const pb::object base = env.attr("config").attr("base");
    if (equals(base.attr("run_type"), names["RUN_TYPE"].attr("BACKTEST"))) {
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
    names.bind("tempfile", pb::module_::import("tempfile"));

    morvane::py::def_function(
        m,
        {"_link_or_copy",
         {"source, destination", "",
          "A hard link where the file system allows one, else a copy with times and mode."}},
        &link_or_copy);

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
