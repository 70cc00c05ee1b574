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
// `ticks` is at every moment wholly old or wholly new, and until it is new
// `h5/ticks` holds the whole new set, so the next start-up completes a move
// cut short. On one file system folders are only renamed, so the move needs
// no access to the tick files and works wherever a rename does: without a
// `ticks`, `h5/ticks` is renamed to it; else the two are exchanged in one step
// and the old set, now at `h5/ticks`, is removed. Before exchanging, a journal
// entry names the two folders as they stand once exchanged, so the next
// start-up tells an old set left at `h5/ticks` by a start-up killed there from
// a new set, and removes it instead of moving it back. Across file systems the
// new set is copied beside `ticks`, exchanged with it, and only then is
// `h5/ticks` removed. Start-ups of several processes on one bundle take turns
// through a lock on the bundle directory; work folders that a killed start-up
// left are removed by the next one.

constexpr const char* kWorkPrefix = ".ticks-migration-";

pb::object os_path() {
    return names["os"].attr("path");
}

bool exists(const pb::object& path) {
    return os_path().attr("exists")(path).cast<bool>();
}

bool lexists(const pb::object& path) {
    return os_path().attr("lexists")(path).cast<bool>();
}

pb::object join(const pb::object& a, const pb::handle& b) {
    return os_path().attr("join")(a, b);
}

// A path as the operating system takes it (text or bytes paths alike).
std::string native_path(const pb::object& path) {
    return names["os"].attr("fsencode")(path).cast<std::string>();
}

[[noreturn]] void raise_os_error(int error, const pb::object& first, const pb::object& second) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, first.ptr(),
                                          second.is_none() ? nullptr : second.ptr());
    throw pb::error_already_set();
}

bool is_os_error(pb::error_already_set& error, int code) {
    return error.matches(PyExc_OSError) && equals(error.value().attr("errno"), pb::int_(code));
}

void rename(const pb::object& source, const pb::object& destination) {
    names["os"].attr("rename")(source, destination);
}

void remove_tree(const pb::object& path) {
    names["shutil"].attr("rmtree")(path);
}

void remove_tree_quietly(const pb::object& path) {
    names["shutil"].attr("rmtree")(path, pb::arg("ignore_errors") = true);
}

// A new empty folder of a unique work name in `folder`.
pb::object make_work_folder(const pb::object& folder) {
    return names["tempfile"].attr("mkdtemp")(pb::arg("prefix") = kWorkPrefix,
                                             pb::arg("dir") = folder);
}

// Holds the bundle directory's lock while alive; a signal that arrives while
// waiting is handled as Python handles it (KeyboardInterrupt ends the wait).
class BundleLock {
  public:
    explicit BundleLock(const pb::object& bundle_path) : lock_(open(bundle_path)) {
        while (true) {
            bool taken;
            {
                const pb::gil_scoped_release unlocked;
                taken = lock_.wait();
            }
            if (taken) return;
            if (PyErr_CheckSignals() < 0) throw pb::error_already_set();
        }
    }

  private:
    static morvane::core::DirectoryLock open(const pb::object& bundle_path) {
        try {
            return morvane::core::DirectoryLock(native_path(bundle_path));
        } catch (const std::system_error& error) {
            raise_os_error(error.code().value(), bundle_path, pb::none());
        }
    }

    morvane::core::DirectoryLock lock_;
};

// Work folders that start-ups killed half-way left in `folder` (none when it
// cannot be listed).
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
            found.append(os_path().attr("join")(folder, name));
        }
    }
}

// Work folders left by killed start-ups: beside `ticks` in the bundle folder,
// and in `h5`, where `h5/ticks` is put aside before removal. Those of the
// bundle folder come first, so a journal entry is removed before the old set
// it names.
pb::list leftovers(const pb::object& bundle_path, const pb::object& tick_path) {
    pb::list found;
    add_work_folders(found, bundle_path);
    add_work_folders(found, os_path().attr("dirname")(tick_path));
    return found;
}

void remove_leftovers(const pb::object& bundle_path, const pb::object& tick_path) {
    for (const pb::handle folder : leftovers(bundle_path, tick_path)) {
        remove_tree_quietly(pb::reinterpret_borrow<pb::object>(folder));
    }
}

// `ticks` is replaced only where it could be removed as a directory tree:
// a symbolic link or a file there fails as that removal fails, before
// anything changes.
void check_replaceable(const pb::object& target) {
    if (os_path().attr("islink")(target).cast<bool>()) {
        PyErr_SetString(PyExc_OSError, "Cannot call rmtree on a symbolic link");
        throw pb::error_already_set();
    }
    if (lexists(target) && !os_path().attr("isdir")(target).cast<bool>()) {
        raise_os_error(ENOTDIR, target, pb::none());
    }
}

// Puts `source` in place as `target` (one file system) and answers how: after
// `done` the old `target` is at `source`; else `source` is gone and the old
// `target`, if there was one, is inside `work`.
morvane::core::Exchange install(const pb::object& source, const pb::object& target,
                                const pb::object& work) {
    morvane::core::Exchange result;
    try {
        result = morvane::core::exchange_paths(native_path(source), native_path(target));
    } catch (const std::system_error& error) {
        raise_os_error(error.code().value(), source, target);
    }
    switch (result) {
        case morvane::core::Exchange::done:
            break;
        case morvane::core::Exchange::no_target:
            rename(source, target);
            break;
        case morvane::core::Exchange::unsupported: {
            // Two renames: only between them is `ticks` absent, and
            // `h5/ticks` still holds the new set. If the second fails, the
            // old set goes back.
            const pb::object old = join(work, pb::str("old"));
            rename(target, old);
            try {
                rename(source, target);
            } catch (pb::error_already_set&) {
                try {
                    rename(old, target);
                } catch (pb::error_already_set&) {
                }
                throw;
            }
            break;
        }
    }
    return result;
}

// Renames the folder at `tick_path` into a new work folder beside it (in
// `h5`, so on its file system) and answers that work folder, for removal:
// a removal cut short never leaves a partial set under the name the next
// start-up moves.
pb::object put_aside(const pb::object& tick_path) {
    const pb::object holder = make_work_folder(os_path().attr("dirname")(tick_path));
    try {
        rename(tick_path, join(holder, pb::str("ticks")));
    } catch (pb::error_already_set&) {
        try {
            names["os"].attr("rmdir")(holder);
        } catch (pb::error_already_set&) {
        }
        throw;
    }
    return holder;
}

// The journal entry of exchanging `h5/ticks` with `ticks`: the identities
// (device and inode) of the folders `new_set` and `old_set`. Made before the
// exchange from `h5/ticks` and `ticks`, it matches afterwards from `ticks`
// and `h5/ticks`. A folder's identity is not reused while the folder exists,
// and the entry is removed before the old set is.
pb::str exchange_record(const pb::object& new_set, const pb::object& old_set) {
    const pb::object lstat = names["os"].attr("lstat");
    const pb::object a = lstat(new_set);
    const pb::object b = lstat(old_set);
    return pb::str("exchanged-{}-{}-{}-{}")
        .format(a.attr("st_dev"), a.attr("st_ino"), b.attr("st_dev"), b.attr("st_ino"));
}

// A start-up killed after exchanging `h5/ticks` with `ticks` left the old set
// at `h5/ticks` beside its journal entry: that set is put aside (and removed
// with the leftovers) rather than moved back.
void finish_exchange(const pb::object& bundle_path, const pb::object& tick_path,
                     const pb::object& target) {
    if (!lexists(tick_path) || !lexists(target)) return;
    const pb::str record = exchange_record(target, tick_path);
    pb::list journals;
    add_work_folders(journals, bundle_path);
    for (const pb::handle journal : journals) {
        if (lexists(join(pb::reinterpret_borrow<pb::object>(journal), record))) {
            put_aside(tick_path);
            return;
        }
    }
}

// The move on one file system, by renames only; false, with nothing changed,
// when `h5/ticks` and `ticks` are on different file systems.
bool rename_into_place(const pb::object& bundle_path, const pb::object& tick_path,
                       const pb::object& target) {
    if (!lexists(target)) {
        try {
            rename(tick_path, target);
            return true;
        } catch (pb::error_already_set& error) {
            if (is_os_error(error, EXDEV)) return false;
            throw;
        }
    }
    const pb::object journal = make_work_folder(bundle_path);
    bool exchanged;
    try {
        names["os"].attr("mkdir")(join(journal, exchange_record(tick_path, target)));
        exchanged = install(tick_path, target, journal) == morvane::core::Exchange::done;
    } catch (pb::error_already_set& error) {
        remove_tree_quietly(journal);
        if (is_os_error(error, EXDEV)) return false;
        throw;
    }
    if (!exchanged) {  // `h5/ticks` was renamed to `ticks`; an old set is in the journal
        remove_tree(journal);
        return true;
    }
    // `h5/ticks` holds the old set: the journal goes only once that set is
    // out of the way, and before the set is removed.
    const pb::object holder = put_aside(tick_path);
    remove_tree(journal);
    remove_tree(holder);
    return true;
}

// The move across file systems: a copy of the new set is put in place, and
// `h5/ticks` removed after.
void copy_into_place(const pb::object& bundle_path, const pb::object& tick_path,
                     const pb::object& target) {
    const pb::object work = make_work_folder(bundle_path);
    try {
        const pb::object staging = join(work, pb::str("new"));
        names["shutil"].attr("copytree")(tick_path, staging, pb::arg("symlinks") = true,
                                         pb::arg("copy_function") = names["shutil"].attr("copy2"));
        install(staging, target, work);  // the old set, if any, ends up in `work`
        remove_tree(put_aside(tick_path));
    } catch (...) {
        // Whatever the work folder holds now is a copy or the old set.
        remove_tree_quietly(work);
        throw;
    }
    remove_tree(work);
}

void migrate_ticks(const pb::object& bundle_path, const pb::object& tick_path) {
    if (!exists(tick_path)) {
        if (pb::len(leftovers(bundle_path, tick_path)) == 0) return;
        const BundleLock lock(bundle_path);
        remove_leftovers(bundle_path, tick_path);
        return;
    }
    const BundleLock lock(bundle_path);
    if (!exists(tick_path)) return;  // another start-up moved it meanwhile
    const pb::object target = join(bundle_path, pb::str("ticks"));
    finish_exchange(bundle_path, tick_path, target);
    remove_leftovers(bundle_path, tick_path);
    if (!exists(tick_path)) return;  // it held the old set of an exchange
    check_replaceable(target);
    if (!rename_into_place(bundle_path, tick_path, target)) {
        copy_into_place(bundle_path, tick_path, target);
    }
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
    names.bind("tempfile", pb::module_::import("tempfile"));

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
