// The tick-folder move of start-up: the bundle's `h5/ticks` becomes `ticks`,
// replacing an older `ticks`.
//
// Every set of tick files sits, at every moment, under a name that says what
// it is, so the next start-up completes whatever a kill cut short without
// any record of its own:
// - `h5/ticks` is the newest set, unless it is marked replaced (below);
// - once `h5/ticks` is absent or marked, `ticks` holds the newest set whole;
// - an entry named ".ticks-migration-…" beside `ticks` or inside `h5` is a
//   leftover and always removable: "old-…" holds a set already replaced,
//   "incoming-…" a copy that may be partial, "lock-…" a lock file that never
//   got its name.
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
// A folder that no rename may move (EXDEV: a folder in a lower layer of an
// overlay without redirect_dir) is removed where it stands instead: the old
// `ticks` once the whole copy is beside it, and `h5/ticks` once `ticks`
// holds that copy and `h5/ticks` has been marked replaced by the file
// `ticks-migration-replaced` inside it. A marked `h5/ticks` is a leftover,
// and its removal takes the mark last; an empty `h5/ticks` beside a `ticks`
// (what a kill between the mark's removal and the folder's leaves) is one
// too. The mark's name has no leading dot, so that copies that leave dot
// files out keep it.
//
// A copy is written to disk before anything of the set it copies goes, as
// a power cut must not leave the only copy half written. Copies keep the
// owner (where this process may give it) and the mode of what they copy.
//
// Links: a linked `h5/ticks` becomes a link `ticks` to the same folder; a
// `ticks` that is a link is replaced as a link, never followed; nothing is
// moved, and both links stay, when the two names lead to one folder.
//
// Start-ups of several processes on one bundle take turns through a lock
// file in the bundle folder, which exists only while one of them works.
// What a start-up sees before it holds the lock is only a hint: another
// may be moving the set meanwhile. A set to move, or a look that fails,
// sends it to the lock, and under the lock it looks again; one that waited
// while another moved the set then finds nothing to move. Under the lock,
// and before its first change, it also makes sure the move can be
// finished: `h5/ticks` and `ticks` must be neither mount points nor in a
// folder it may not change. Leftovers are removed only under that lock, so
// never while the start-up that made them lives. A start-up with nothing to
// move takes no lock and writes nothing, unless leftovers are there to
// remove; it removes them only if the lock is free at once and the bundle
// folder writable.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "core/folder_changes.hpp"
#include "core/lock_file.hpp"
#include "mod.hpp"

namespace mod {

namespace {

constexpr const char* kWorkPrefix = ".ticks-migration-";
constexpr const char* kOldSet = "old-";
constexpr const char* kIncomingSet = "incoming-";
constexpr const char* kLockFile = "lock-";  // a lock file before it gets its name
constexpr const char* kLockName = ".ticks-migration.lock";
constexpr const char* kReplacedMark = "ticks-migration-replaced";

// The paths of one bundle's move.
struct Move {
    pb::object bundle;   // the bundle folder
    pb::object h5;       // its `h5` folder
    pb::object new_set;  // `h5/ticks`
    pb::object ticks;    // `ticks`
    pb::object lock;     // the lock file
};

// ---------------------------------------------------------------------------
// File operations, each through the `os` or `shutil` function of its name

pb::object os() {
    return names["os"];
}

pb::object shutil() {
    return names["shutil"];
}

pb::object os_path() {
    return os().attr("path");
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

bool is_dir(const pb::object& path) {
    return os_path().attr("isdir")(path).cast<bool>();
}

pb::object join(const pb::object& a, const pb::handle& b) {
    return os_path().attr("join")(a, b);
}

pb::object parent_of(const pb::object& path) {
    return os_path().attr("dirname")(path);
}

// A path as the operating system takes it.
std::string native_path(const pb::object& path) {
    return os().attr("fsencode")(path).cast<std::string>();
}

[[noreturn]] void raise_os_error(int error, const pb::object& first,
                                 const pb::object& second = pb::object()) {
    errno = error;
    if (second) {
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, first.ptr(), second.ptr());
    } else {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, first.ptr());
    }
    throw pb::error_already_set();
}

// An OSError (of the subclass its errno calls for) naming `path` and saying
// why the move cannot change it.
[[noreturn]] void raise_cannot(int error, const std::string& why, const char* change,
                               const pb::object& path) {
    const pb::object exception = pb::handle(PyExc_OSError)(
        error, pb::str("{}; the tick-folder move cannot {} it").format(why, change), path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw pb::error_already_set();
}

bool is_os_error(pb::error_already_set& error, int code) {
    if (!error.matches(PyExc_OSError)) return false;
    const pb::object number = error.value().attr("errno");
    return number.equal(pb::int_(code));
}

void rename(const pb::object& source, const pb::object& destination) {
    os().attr("rename")(source, destination);
}

// Removes a folder tree, or the entry alone when it is a link or a file.
void remove_entry(const pb::object& path) {
    if (!is_link(path) && is_dir(path)) {
        shutil().attr("rmtree")(path);
    } else {
        os().attr("unlink")(path);
    }
}

// The same, as far as it goes: what cannot be removed stays.
void remove_entry_quietly(const pb::object& path) {
    if (!is_link(path) && is_dir(path)) {
        shutil().attr("rmtree")(path, pb::arg("ignore_errors") = true);
        return;
    }
    try {
        os().attr("unlink")(path);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// Gives the copy `to` the owner and group of `from`, as far as this process
// may (root may; a user keeps its own), before its mode and times are
// copied: a change of owner may clear mode bits.
void copy_owner(const pb::object& from, const pb::object& to) {
    const pb::object status = os().attr("lstat")(from);
    try {
        os().attr("lchown")(to, status.attr("st_uid"), status.attr("st_gid"));
    } catch (pb::error_already_set& error) {
        if (!is_os_error(error, EPERM) && !is_os_error(error, EINVAL)) throw;
    }
}

// Copies the folder tree `source` to the new folder `destination`, links as
// links, owners and modes kept, stopping at the first error, which is
// raised as it came.
void copy_tree(const pb::object& source, const pb::object& destination) {
    os().attr("mkdir")(destination);
    const pb::list entries(os().attr("scandir")(source));
    for (const pb::handle entry : entries) {
        const pb::object from = entry.attr("path");
        const pb::object to = join(destination, entry.attr("name"));
        if (entry.attr("is_symlink")().cast<bool>()) {
            os().attr("symlink")(os().attr("readlink")(from), to);
            copy_owner(from, to);
            shutil().attr("copystat")(from, to, pb::arg("follow_symlinks") = false);
        } else if (entry.attr("is_dir")().cast<bool>()) {
            copy_tree(from, to);
        } else {
            shutil().attr("copyfile")(from, to);
            copy_owner(from, to);
            shutil().attr("copystat")(from, to);
        }
    }
    copy_owner(source, destination);
    shutil().attr("copystat")(source, destination);
}

// Writes the copy now at `ticks` to disk, with the rename that put it there,
// before the set it copies goes.
void sync_copy(const Move& move) {
    const int error = morvane::core::sync_file_system(native_path(move.bundle));
    if (error != 0) raise_os_error(error, move.ticks);
}

// A warning in the host's system log that `folder`, a set the move has
// replaced, is still there. The move is complete, so a host without that
// log, or a log that fails, loses the warning but fails nothing.
void warn_left_behind(const pb::object& folder, pb::error_already_set& error) {
    const pb::str message = pb::str(
                                "The tick-folder move left replaced tick files at {}, which "
                                "could not be removed ({}); a later start-up removes them.")
                                .format(folder, error.value());
    try {
        const pb::object log = morvane::py::import_from("kavrix.utils.logger", "system_log");
        log.attr("warning")(message);
    } catch (pb::error_already_set& failure) {
        if (!failure.matches(PyExc_Exception)) throw;
    }
}

// ---------------------------------------------------------------------------
// Work names

// A free work name in `folder` for a set of the kind `kind`.
pb::object work_path(const pb::object& folder, const char* kind) {
    while (true) {
        const pb::str token = os().attr("urandom")(6).attr("hex")();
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

// Removes a set put aside; the move is complete, so a set that cannot be
// removed is logged and left to a later start-up.
void remove_old(const pb::object& aside) {
    if (aside.is_none()) return;
    try {
        remove_entry(aside);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        warn_left_behind(aside, error);
    }
}

// Entries named as work in `folder` (none when it cannot be listed).
void add_work_entries(pb::list& found, const pb::object& folder) {
    pb::object names_here;
    try {
        names_here = os().attr("listdir")(folder);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return;
    }
    const pb::object prefix = os().attr("fsencode")(pb::str(kWorkPrefix));
    for (const pb::handle name : names_here) {
        if (os().attr("fsencode")(name).attr("startswith")(prefix).cast<bool>()) {
            found.append(join(folder, name));
        }
    }
}

// Work entries of earlier start-ups: beside `ticks` and inside `h5`.
pb::list leftovers(const Move& move) {
    pb::list found;
    add_work_entries(found, move.bundle);
    add_work_entries(found, move.h5);
    return found;
}

// ---------------------------------------------------------------------------
// What the bundle holds

// Whether `folder` holds no entry; false when it cannot be read.
bool is_empty(const pb::object& folder) {
    pb::object scan;
    try {
        scan = os().attr("scandir")(folder);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
    try {
        const bool empty = morvane::py::builtins("next")(scan, pb::none()).is_none();
        scan.attr("close")();
        return empty;
    } catch (pb::error_already_set& error) {
        scan.attr("close")();
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
}

// Whether `h5/ticks` is a folder whose set an earlier move put in place.
bool replaced(const Move& move) {
    if (is_link(move.new_set) || !is_dir(move.new_set)) return false;
    if (lexists(join(move.new_set, pb::str(kReplacedMark)))) return true;
    return lexists(move.ticks) && is_empty(move.new_set);
}

// Whether both paths lead to one folder.
bool same_folder(const pb::object& a, const pb::object& b) {
    if (!exists(a) || !exists(b)) return false;
    return os_path().attr("samefile")(a, b).cast<bool>();
}

// Whether the folder `h5/ticks` leads to lies inside the real folder
// `ticks`: replacing `ticks` would then remove the new set with the old.
bool inside_ticks(const Move& move) {
    if (is_link(move.ticks) || !exists(move.ticks)) return false;
    const pb::object realpath = os_path().attr("realpath");
    const pb::object folder = realpath(move.ticks);
    return os_path()
        .attr("commonpath")(pb::make_tuple(realpath(move.new_set), folder))
        .equal(folder);
}

// Whether there is a set to move. A layout the move cannot take raises
// before anything changes: `h5/ticks` or `ticks` not a folder (nor a link to
// one where a link may stand), the new set inside `ticks`.
bool set_to_move(const Move& move) {
    if (!exists(move.new_set) || replaced(move) || same_folder(move.new_set, move.ticks)) {
        return false;
    }
    if (!is_dir(move.new_set)) raise_os_error(ENOTDIR, move.new_set);
    if (lexists(move.ticks) && !is_link(move.ticks) && !is_dir(move.ticks)) {
        raise_os_error(ENOTDIR, move.ticks);
    }
    if (inside_ticks(move)) raise_os_error(EINVAL, move.new_set);
    return true;
}

// Raises, naming `path` and saying why, when the move could not make the
// change `change` ("remove", "replace") to it: it is a mount point, or its
// folder `folder` may not be changed (a read-only mount, no write access).
void check_may_change(const pb::object& path, const pb::object& folder, const char* change) {
    if (morvane::core::is_mount_point(native_path(path))) {
        raise_cannot(EBUSY, "Is a mount point", change, path);
    }
    const int refused = morvane::core::folder_change_refused(native_path(folder));
    if (refused == EROFS) raise_cannot(refused, std::strerror(refused), change, path);
    if (refused != 0) {
        raise_cannot(refused, std::string(std::strerror(refused)) + " in its folder", change, path);
    }
}

// Raises before the first change when the move could not be finished whole:
// a folder `h5/ticks` must be removable from `h5` (a link there may stay,
// leading where `ticks` will), and `ticks` replaceable (or makable) in the
// bundle folder. Else every start-up would copy the set and replace `ticks`
// again, only to fail at the end.
void check_move_can_finish(const Move& move) {
    if (!is_link(move.new_set)) check_may_change(move.new_set, move.h5, "remove");
    check_may_change(move.ticks, move.bundle, "replace");
}

// ---------------------------------------------------------------------------
// Removing leftovers

// Removes a replaced `h5/ticks` where it stands, its mark last; raises at the
// first entry that cannot be removed, the mark still in place.
void remove_replaced(const pb::object& new_set) {
    const pb::object mark = join(new_set, pb::str(kReplacedMark));
    const pb::object names_here = os().attr("listdir")(new_set);
    for (const pb::handle name : names_here) {
        const pb::object path = join(new_set, name);
        if (!path.equal(mark)) remove_entry(path);
    }
    if (lexists(mark)) os().attr("unlink")(mark);
    os().attr("rmdir")(new_set);
}

bool anything_to_remove(const Move& move) {
    return lexists(move.lock) || pb::len(leftovers(move)) != 0 || replaced(move);
}

// Removes, as far as it can, what earlier start-ups left; under the lock.
void remove_leftovers(const Move& move) {
    for (const pb::handle entry : leftovers(move)) {
        remove_entry_quietly(pb::reinterpret_borrow<pb::object>(entry));
    }
    try {
        if (replaced(move)) remove_replaced(move.new_set);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// What a start-up does, from what the bundle holds before it takes the lock.
enum class BeforeLock { nothing_to_do, remove_leftovers, take_the_lock };

// The look before the lock is only a hint: another start-up may move the set
// between two of its questions, and an error here may be no more than that.
// A set to move, or a look that cannot be finished, sends the start-up to
// the lock, under which it looks again.
BeforeLock look_before_lock(const Move& move) {
    try {
        if (set_to_move(move)) return BeforeLock::take_the_lock;
        return anything_to_remove(move) ? BeforeLock::remove_leftovers : BeforeLock::nothing_to_do;
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return BeforeLock::take_the_lock;
    }
}

// ---------------------------------------------------------------------------
// The lock

// Whether this user may make and remove entries in the bundle folder.
bool bundle_writable(const Move& move) {
    const pb::object access_bits = os().attr("W_OK") | os().attr("X_OK");
    return os().attr("access")(move.bundle, access_bits).cast<bool>();
}

class MoveLock {
  public:
    explicit MoveLock(const Move& move)
        : lock_(native_path(move.lock), std::string(kWorkPrefix) + kLockFile) {}

    // Waits while another start-up holds the lock; a signal that arrives
    // meanwhile is handled as Python handles it (KeyboardInterrupt ends the
    // wait). True once it holds the lock. A lock file that cannot be made or
    // opened in a bundle this user may not write leaves this start-up
    // unable to change anything, so a look of its own decides: false when
    // nothing is to move; a layout the move cannot take raises its error;
    // a set to move fails as the move itself would, naming `h5/ticks` and
    // `ticks`. Any other failure names the lock file. A lock the file
    // system refuses leaves nothing behind.
    bool wait(const Move& move) {
        while (true) {
            std::exception_ptr failure;
            bool taken = false;
            PyThreadState* const state = PyEval_SaveThread();
            try {
                taken = lock_.wait();
            } catch (const std::exception&) {
                failure = std::current_exception();
            }
            // The GIL is taken back here rather than in a guard's destructor:
            // a thread that waited here while the interpreter exits is ended
            // in this call, and that unwind may pass no noexcept frame.
            PyEval_RestoreThread(state);
            if (failure) return fail(failure, move);
            if (taken) return true;
            if (PyErr_CheckSignals() < 0) throw pb::error_already_set();
        }
    }

    // Takes the lock only if it is free and can be had at all.
    bool try_take() {
        try {
            return lock_.try_take();
        } catch (const std::system_error&) {
            return false;
        }
    }

  private:
    static bool fail(const std::exception_ptr& failure, const Move& move) {
        try {
            std::rethrow_exception(failure);
        } catch (const morvane::core::LockFile::Refused& error) {
            raise_os_error(error.code().value(), move.lock);
        } catch (const std::system_error& error) {
            const int code = error.code().value();
            if (bundle_writable(move)) raise_os_error(code, move.lock);
            if (!set_to_move(move)) return false;
            raise_os_error(code, move.new_set, move.ticks);
        }
    }

    morvane::core::LockFile lock_;
};

// Removes leftovers when nothing is to move: only if the lock is free at
// once and the bundle folder writable, else they stay.
void remove_leftovers_if_free(const Move& move) {
    if (!bundle_writable(move)) return;
    MoveLock lock(move);
    if (lock.try_take()) remove_leftovers(move);
}

// ---------------------------------------------------------------------------
// The move

// A relative link as the folder `h5` holds it, rewritten for the bundle
// folder: its leading ".." steps are taken from the real path of `h5`, and
// the rest is kept as written, so that links it passes are still followed.
pb::object link_from_bundle(const Move& move) {
    const pb::object text = os().attr("readlink")(move.new_set);
    if (os_path().attr("isabs")(text).cast<bool>()) return text;
    const pb::object realpath = os_path().attr("realpath");
    const pb::object separator = os().attr("sep");
    const pb::list parts = text.attr("split")(separator);
    pb::object base = realpath(move.h5);
    std::size_t first = 0;
    for (; first < parts.size(); ++first) {
        const pb::object part = parts[first];
        if (part.equal(pb::str(".."))) {
            base = parent_of(base);
        } else if (!part.equal(pb::str(".")) && !part.equal(pb::str(""))) {
            break;
        }
    }
    const pb::object from_bundle = os_path().attr("relpath")(base, realpath(move.bundle));
    if (first == parts.size()) return from_bundle;
    const pb::object rest = separator.attr("join")(parts[pb::slice(
        static_cast<pb::ssize_t>(first), static_cast<pb::ssize_t>(parts.size()), 1)]);
    if (from_bundle.equal(pb::str("."))) return rest;
    return separator.attr("join")(pb::make_tuple(from_bundle, rest));
}

// Clears the way for the new set at `ticks`: renames an existing `ticks`
// aside and answers that name (to be removed, or put back on failure), or,
// where no rename may move that folder, removes it where it stands and
// answers None.
pb::object clear_ticks(const Move& move) {
    try {
        return put_aside(move.ticks, move.bundle);
    } catch (pb::error_already_set& error) {
        if (!is_os_error(error, EXDEV)) throw;
    }
    remove_entry(move.ticks);
    return pb::none();
}

// A linked `h5/ticks` becomes a link `ticks` to the same folder.
void relink(const Move& move) {
    const pb::object link = link_from_bundle(move);
    const pb::object old = clear_ticks(move);
    try {
        os().attr("symlink")(link, move.ticks);
    } catch (...) {
        morvane::py::ensure_thread_may_touch_python();
        put_back(old, move.ticks);
        throw;
    }
    remove_old(old);
    // A link `h5/ticks` that may not be removed (`h5` read-only) stays: it
    // leads where `ticks` does, so nothing is left to move.
    try {
        os().attr("unlink")(move.new_set);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

bool on_one_file_system(const Move& move) {
    const pb::object stat = os().attr("stat");
    return stat(move.new_set).attr("st_dev").equal(stat(move.bundle).attr("st_dev"));
}

// The move by renames; false, with nothing changed, when a rename is refused
// with EXDEV after all (two mounts of one file system, a folder no rename
// may move).
bool rename_into_place(const Move& move) {
    pb::object old;
    try {
        old = put_aside(move.ticks, move.bundle);
    } catch (pb::error_already_set& error) {
        if (is_os_error(error, EXDEV)) return false;
        throw;
    }
    try {
        rename(move.new_set, move.ticks);
    } catch (pb::error_already_set& error) {
        put_back(old, move.ticks);
        if (is_os_error(error, EXDEV)) return false;
        throw;
    } catch (...) {
        morvane::py::ensure_thread_may_touch_python();
        put_back(old, move.ticks);
        throw;
    }
    remove_old(old);
    return true;
}

// `h5/ticks`, whose copy is now `ticks`, goes: renamed aside inside `h5` and
// removed there, or, where no rename may move it, marked replaced and
// removed where it stands.
void retire_new_set(const Move& move) {
    pb::object aside;
    try {
        aside = put_aside(move.new_set, move.h5);
    } catch (pb::error_already_set& error) {
        if (!is_os_error(error, EXDEV)) throw;
        const pb::object mark =
            os().attr("open")(join(move.new_set, pb::str(kReplacedMark)),
                              os().attr("O_WRONLY") | os().attr("O_CREAT"), 0644);
        os().attr("close")(mark);
        try {
            remove_replaced(move.new_set);
        } catch (pb::error_already_set& failure) {
            if (!failure.matches(PyExc_OSError)) throw;
            warn_left_behind(move.new_set, failure);
        }
        return;
    }
    remove_old(aside);
}

// The move by a copy: a whole copy is put in place before `h5/ticks` goes.
void copy_into_place(const Move& move) {
    const pb::object incoming = work_path(move.bundle, kIncomingSet);
    pb::object old;
    try {
        copy_tree(move.new_set, incoming);
        old = clear_ticks(move);
        try {
            rename(incoming, move.ticks);
        } catch (...) {
            morvane::py::ensure_thread_may_touch_python();
            put_back(old, move.ticks);
            throw;
        }
    } catch (...) {
        morvane::py::ensure_thread_may_touch_python();
        if (lexists(incoming)) remove_entry_quietly(incoming);
        throw;
    }
    sync_copy(move);
    remove_old(old);
    retire_new_set(move);
}

void move_set(const Move& move) {
    if (is_link(move.new_set)) {
        relink(move);
    } else if (!on_one_file_system(move) || !rename_into_place(move)) {
        copy_into_place(move);
    }
}

}  // namespace

void migrate_ticks(const pb::object& bundle_path, const pb::object& tick_path) {
    const pb::object h5 = parent_of(tick_path);
    const Move move{bundle_path, h5, tick_path, join(bundle_path, pb::str("ticks")),
                    join(bundle_path, pb::str(kLockName))};
    switch (look_before_lock(move)) {
        case BeforeLock::nothing_to_do:
            return;
        case BeforeLock::remove_leftovers:
            remove_leftovers_if_free(move);
            return;
        case BeforeLock::take_the_lock:
            break;
    }
    MoveLock lock(move);
    if (!lock.wait(move)) return;
    remove_leftovers(move);
    if (!set_to_move(move)) return;
    check_move_can_finish(move);
    move_set(move);
}

}  // namespace mod
