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

#include "core/lock_file.hpp"
#include "py/capi.hpp"
#include "py/host_class.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace {

namespace pb = pybind11;
using morvane::py::ClassBuilder;
using morvane::py::ModuleNamespace;

ModuleNamespace names;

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
// Tick-directory migration
//
// Every set of tick files sits, at every moment, under a name that says what
// it is, so the next start-up completes whatever a kill cut short without
// any record of its own: `h5/ticks` is the newest set until it has been
// moved; a work folder named "old" (beside `ticks`, or inside `h5`) holds a
// set already replaced and is always removable; one named "incoming" holds a
// copy that may be partial, so it is removed and the copy made again.
//
// On one file system the move only renames, so it needs no access to the
// tick files: an existing `ticks` goes aside as "old", `h5/ticks` is renamed
// to `ticks`, and the old set is removed. Across file systems `h5/ticks` is
// first copied beside `ticks` as "incoming"; then the old set goes aside,
// the copy is renamed to `ticks`, and only then is `h5/ticks` renamed aside
// as "old" inside `h5` and removed. A failure raised part-way puts the old
// set back at `ticks`, so after an error `ticks` is wholly old or wholly
// new, and `h5/ticks` whole while it is old.
//
// Links: a linked `h5/ticks` becomes a link `ticks` to the same folder; a
// `ticks` that is a link is replaced as a link, never followed; nothing is
// moved when the two names lead to one folder.
//
// Start-ups of several processes on one bundle take turns through a lock
// file in the bundle folder, which exists only while one of them works.
// Work folders are removed only under that lock, so never while the start-up
// that made them lives.

constexpr const char* kWorkPrefix = ".ticks-migration-";
constexpr const char* kOldSet = "old-";
constexpr const char* kIncomingSet = "incoming-";
constexpr const char* kLockName = ".ticks-migration.lock";

pb::object os_path() {
    return names["os"].attr("path");
}

bool exists(const pb::object& path) {
    return os_path().attr("exists")(path).cast<bool>();
}

bool lexists(const pb::object& path) {
    return os_path().attr("lexists")(path).cast<bool>();
}

bool is_link(const pb::object& path) {
    return os_path().attr("islink")(path).cast<bool>();
}

pb::object join(const pb::object& a, const pb::handle& b) {
    return os_path().attr("join")(a, b);
}

pb::object parent_of(const pb::object& path) {
    return os_path().attr("dirname")(path);
}

// A path as the operating system takes it (text or bytes paths alike).
std::string native_path(const pb::object& path) {
    return names["os"].attr("fsencode")(path).cast<std::string>();
}

[[noreturn]] void raise_os_error(int error, const pb::object& first) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, first.ptr());
    throw pb::error_already_set();
}

bool is_os_error(pb::error_already_set& error, int code) {
    return error.matches(PyExc_OSError) && equals(error.value().attr("errno"), pb::int_(code));
}

void rename(const pb::object& source, const pb::object& destination) {
    names["os"].attr("rename")(source, destination);
}

// Removes a folder tree, or only the link when `path` is one.
void remove_entry(const pb::object& path) {
    if (is_link(path)) {
        names["os"].attr("unlink")(path);
    } else {
        names["shutil"].attr("rmtree")(path);
    }
}

// The same, as far as it goes: what cannot be removed stays.
void remove_entry_quietly(const pb::object& path) {
    if (!is_link(path)) {
        names["shutil"].attr("rmtree")(path, pb::arg("ignore_errors") = true);
        return;
    }
    try {
        names["os"].attr("unlink")(path);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// A free work name in `folder` for a set of the kind `kind`.
pb::object work_path(const pb::object& folder, const char* kind) {
    while (true) {
        const pb::str token = names["os"].attr("urandom")(6).attr("hex")();
        const pb::object path = join(folder, pb::str("{}{}{}").format(kWorkPrefix, kind, token));
        if (!lexists(path)) return path;
    }
}

// Renames the entry at `path` to a new "old" work name in `folder` and
// answers that name; None when there is no entry.
pb::object put_aside(const pb::object& path, const pb::object& folder) {
    if (!lexists(path)) return pb::none();
    const pb::object aside = work_path(folder, kOldSet);
    rename(path, aside);
    return aside;
}

// Undoes `put_aside` after a failure; the error in flight is the one raised,
// so a failure here leaves the old set aside, where the next start-up
// removes it.
void put_back(const pb::object& aside, const pb::object& path) {
    if (aside.is_none()) return;
    try {
        rename(aside, path);
    } catch (pb::error_already_set&) {
    }
}

void remove_old(const pb::object& aside) {
    if (!aside.is_none()) remove_entry(aside);
}

// Holds the migration's lock file while alive; a signal that arrives while
// waiting is handled as Python handles it (KeyboardInterrupt ends the wait).
class MigrationLock {
  public:
    MigrationLock(const pb::object& bundle_path, const pb::object& lock_path)
        : lock_(native_path(lock_path), native_path(bundle_path)) {
        while (true) {
            bool taken;
            try {
                const pb::gil_scoped_release unlocked;
                taken = lock_.wait();
            } catch (const std::system_error& error) {
                raise_os_error(error.code().value(), lock_path);
            }
            if (taken) return;
            if (PyErr_CheckSignals() < 0) throw pb::error_already_set();
        }
    }

  private:
    morvane::core::LockFile lock_;
};

// Work folders in `folder` (none when it cannot be listed).
void add_work_folders(pb::list& found, const pb::object& folder) {
    pb::object names_here;
    try {
        names_here = names["os"].attr("listdir")(folder);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return;
    }
    const pb::object prefix = names["os"].attr("fsencode")(pb::str(kWorkPrefix));
    for (const pb::handle name : names_here) {
        if (names["os"].attr("fsencode")(name).attr("startswith")(prefix).cast<bool>()) {
            found.append(join(folder, name));
        }
    }
}

// Work folders of earlier start-ups: beside `ticks` and inside `h5`.
pb::list leftovers(const pb::object& bundle_path, const pb::object& h5_path) {
    pb::list found;
    add_work_folders(found, bundle_path);
    add_work_folders(found, h5_path);
    return found;
}

// Whether both paths lead to one folder.
bool same_folder(const pb::object& a, const pb::object& b) {
    if (!exists(a) || !exists(b)) return false;
    return os_path().attr("samefile")(a, b).cast<bool>();
}

// `ticks` is replaced only where it is a folder or a link: a file there
// fails as removing it as a folder tree would, before anything changes.
void check_replaceable(const pb::object& target) {
    if (lexists(target) && !is_link(target) && !os_path().attr("isdir")(target).cast<bool>()) {
        raise_os_error(ENOTDIR, target);
    }
}

// A linked `h5/ticks` becomes a link `ticks` to the same folder: an absolute
// link as it stands, a relative one as the path from the bundle folder.
void relink(const pb::object& tick_path, const pb::object& target, const pb::object& bundle_path) {
    pb::object link = names["os"].attr("readlink")(tick_path);
    if (!os_path().attr("isabs")(link).cast<bool>()) {
        const pb::object realpath = os_path().attr("realpath");
        link = os_path().attr("relpath")(realpath(tick_path), realpath(bundle_path));
    }
    const pb::object old = put_aside(target, bundle_path);
    try {
        names["os"].attr("symlink")(link, target);
    } catch (pb::error_already_set&) {
        put_back(old, target);
        throw;
    }
    remove_old(old);
    names["os"].attr("unlink")(tick_path);
}

bool on_one_file_system(const pb::object& tick_path, const pb::object& bundle_path) {
    const pb::object stat = names["os"].attr("stat");
    return equals(stat(tick_path).attr("st_dev"), stat(bundle_path).attr("st_dev"));
}

// The move by renames; false, with nothing changed, when the rename crosses
// file systems after all (as between two mounts of one file system).
bool rename_into_place(const pb::object& tick_path, const pb::object& target,
                       const pb::object& bundle_path) {
    const pb::object old = put_aside(target, bundle_path);
    try {
        rename(tick_path, target);
    } catch (pb::error_already_set& error) {
        put_back(old, target);
        if (is_os_error(error, EXDEV)) return false;
        throw;
    }
    remove_old(old);
    return true;
}

// The move across file systems: a whole copy is put in place before
// `h5/ticks` is renamed aside inside `h5` and removed there.
void copy_into_place(const pb::object& tick_path, const pb::object& target,
                     const pb::object& bundle_path, const pb::object& h5_path) {
    const pb::object incoming = work_path(bundle_path, kIncomingSet);
    pb::object old;
    try {
        names["shutil"].attr("copytree")(tick_path, incoming, pb::arg("symlinks") = true,
                                         pb::arg("copy_function") = names["shutil"].attr("copy2"));
        old = put_aside(target, bundle_path);
        try {
            rename(incoming, target);
        } catch (...) {
            put_back(old, target);
            throw;
        }
    } catch (...) {
        if (lexists(incoming)) remove_entry_quietly(incoming);
        throw;
    }
    remove_old(old);
    remove_old(put_aside(tick_path, h5_path));
}

// Whether the folder `h5/ticks` leads to lies inside the one `ticks` leads
// to: replacing `ticks` would then remove the new set with the old.
bool inside(const pb::object& tick_path, const pb::object& target) {
    if (!exists(target)) return false;
    const pb::object realpath = os_path().attr("realpath");
    const pb::object folder = realpath(target);
    return equals(os_path().attr("commonpath")(pb::make_tuple(realpath(tick_path), folder)),
                  folder);
}

void move_ticks(const pb::object& bundle_path, const pb::object& tick_path,
                const pb::object& target) {
    if (same_folder(tick_path, target)) {
        // Nothing to move. Two links to one folder are what a relink cut
        // short leaves: the one at `h5/ticks` goes.
        if (is_link(tick_path) && is_link(target)) names["os"].attr("unlink")(tick_path);
        return;
    }
    check_replaceable(target);
    if (inside(tick_path, target)) raise_os_error(EINVAL, tick_path);
    if (is_link(tick_path)) {
        relink(tick_path, target, bundle_path);
    } else if (!on_one_file_system(tick_path, bundle_path) ||
               !rename_into_place(tick_path, target, bundle_path)) {
        copy_into_place(tick_path, target, bundle_path, parent_of(tick_path));
    }
}

void migrate_ticks(const pb::object& bundle_path, const pb::object& tick_path) {
    const pb::object h5_path = parent_of(tick_path);
    const pb::object lock_path = join(bundle_path, pb::str(kLockName));
    if (!exists(tick_path) && pb::len(leftovers(bundle_path, h5_path)) == 0 &&
        !lexists(lock_path)) {
        return;
    }
    const MigrationLock lock(bundle_path, lock_path);
    for (const pb::handle folder : leftovers(bundle_path, h5_path)) {
        remove_entry_quietly(pb::reinterpret_borrow<pb::object>(folder));
    }
    if (exists(tick_path)) move_ticks(bundle_path, tick_path, join(bundle_path, pb::str("ticks")));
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
    migrate_ticks(bundle_path, os_path().attr("join")(bundle_path, "h5", "ticks"));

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
