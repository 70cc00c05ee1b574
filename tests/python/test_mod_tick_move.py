"""The tick-folder move of start-up: the bundle's `h5/ticks` becomes `ticks`,
replacing an older `ticks`, whatever is killed, refused, linked or changed
between two start-ups."""
import errno
import fcntl
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from kavrix.const import RUN_TYPE
from kavrix_mod_morvane_data import data_sources
from kavrix_mod_morvane_data.mod import MorvaneDataMod

PACKAGE = "kavrix_mod_morvane_data"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHONPATH = os.pathsep.join([ROOT, os.path.join(ROOT, "stand_ins"),
                              os.path.join(ROOT, "tests", "python")])
CHILD_ENV = dict(os.environ, PYTHONPATH=PYTHONPATH, PYTHONDONTWRITEBYTECODE="1")
BT, PT = RUN_TYPE.BACKTEST, RUN_TYPE.PAPER_TRADING
LOCK_NAME = ".ticks-migration.lock"


def files_below(path):
    """Every entry below `path`: files with their bytes, folders (a link to a
    folder counts as the folder), other links."""
    found = {}
    for root, dirs, files in os.walk(path, followlinks=True):
        for name in dirs + files:
            full = os.path.join(root, name)
            key = os.path.relpath(full, path)
            if os.path.isdir(full):
                found[key] = "dir"
            elif os.path.islink(full):
                found[key] = "-> " + os.readlink(full)
            else:
                with open(full, "rb") as f:
                    found[key] = f.read()
    return found


def tree(path):
    return files_below(path) if os.path.isdir(path) else None


def fill(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


NEW = {"000001.XSHE.h5": b"new one", "CU2402.h5": b"new two", "sub/IF2401.h5": b"new three"}
OLD = {"000001.XSHE.h5": b"old one", "stale.h5": b"old only", "deep/er/x.h5": b"old deep"}
UPDATE = {"000001.XSHE.h5": b"updated one", "added.h5": b"added"}
NEWER = {"000002.XSHE.h5": b"newer one", "sub/IF2402.h5": b"newer two"}


def bundle_holding(ticks):
    """What the bundle holds once the move is done: `h5`, empty, and `ticks`
    with the tree `ticks` (as `files_below` gives it); no work folder, no
    lock file."""
    return {"h5": "dir", "ticks": "dir", **{"ticks/" + k: v for k, v in ticks.items()}}


def expected_after_move(files):
    return {**{"h5": "dir", "ticks": "dir"}, **{"ticks/sub": "dir" for n in files if "/" in n},
            **{"ticks/" + n: c for n, c in files.items()}}


@pytest.fixture
def bundle(tmp_path):
    path = tmp_path / "bundle"
    path.mkdir()
    return str(path)


def second_file_system(near):
    """A fresh folder on the tmpfs at /dev/shm, another file system than `near`'s."""
    shared = "/dev/shm"
    if not os.path.isdir(shared) or os.stat(shared).st_dev == os.stat(near).st_dev:
        pytest.skip("needs a second file system at /dev/shm")
    return tempfile.mkdtemp(dir=shared, prefix="morvane-")


@pytest.fixture
def split_bundle(bundle):
    """A bundle whose `h5` folder lies on another file system: a link to a
    folder on the tmpfs at /dev/shm."""
    elsewhere = second_file_system(bundle)
    os.symlink(elsewhere, os.path.join(bundle, "h5"))
    yield bundle
    shutil.rmtree(elsewhere)


@pytest.fixture
def start_up(make_env):
    def run(bundle_path, run_type=BT):
        env = make_env(run_type=run_type, frequency="1d", data_bundle_path=bundle_path,
                       tick_type="h5", redis_url="redis://127.0.0.1:1/0", data_source=False)
        MorvaneDataMod().start_up(env, env.config.mod.morvane_data)
        return env
    return run


# A start-up in a process of its own that ends right after the move: the run
# type, read next, stops it, so that it loads no component.
MOVE_ONLY = """
    import sys, types
    from kavrix_mod_morvane_data.mod import MorvaneDataMod

    class Moved(Exception):
        pass

    class Base:
        data_bundle_path = sys.argv[1]

        @property
        def run_type(self):
            raise Moved

    env = types.SimpleNamespace(config=types.SimpleNamespace(base=Base()))
    try:
        MorvaneDataMod().start_up(env, None)
    except Moved:
        print("done")
"""


def move_command(bundle_path, strace=()):
    prefix = ["strace", "-f", "-qq", "-o", "/dev/null", *strace] if strace else []
    return prefix + [sys.executable, "-c", textwrap.dedent(MOVE_ONLY), bundle_path]


def start_process(bundle_path, strace=()):
    return subprocess.Popen(move_command(bundle_path, strace), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=CHILD_ENV)


def run_move(bundle_path, strace=(), **kwargs):
    return subprocess.run(move_command(bundle_path, strace), capture_output=True, text=True,
                          env=CHILD_ENV, timeout=60, **kwargs)


@pytest.fixture(scope="session")
def strace():
    """System calls made to fail or to kill, through strace, which must be
    able to attach to a running process of ours."""
    if shutil.which("strace") is None:
        pytest.skip("needs strace")
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        probe = subprocess.Popen(["strace", "-o", "/dev/null", "-p", str(sleeper.pid)],
                                 stderr=subprocess.PIPE, text=True)
        attached = "attached" in probe.stderr.readline()
    finally:
        sleeper.kill()
        sleeper.wait()
    probe.communicate(timeout=30)
    if not attached:
        pytest.skip("strace cannot trace here")


# ---------------------------------------------------------------------------
# The move itself


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_migration_puts_exactly_the_new_set_in_place(bundle, start_up, old):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    os.symlink("CU2402.h5", os.path.join(bundle, "h5", "ticks", "CU88.h5"))
    if old:
        fill(os.path.join(bundle, "ticks"), OLD)
    start_up(bundle)
    assert files_below(bundle) == {**expected_after_move(NEW), "ticks/CU88.h5": "-> CU2402.h5"}
    # A second start-up finds nothing to move.
    start_up(bundle)
    assert files_below(bundle) == {**expected_after_move(NEW), "ticks/CU88.h5": "-> CU2402.h5"}


@pytest.mark.parametrize("layout", [{}, {"ticks/a.h5": b"kept"}, {"h5/other.h5": b"kept"}])
def test_nothing_changes_without_h5_ticks(bundle, start_up, layout):
    fill(bundle, layout)
    before = files_below(bundle)
    start_up(bundle)
    assert files_below(bundle) == before


def test_migration_runs_before_any_component_is_made(bundle, make_env, monkeypatch):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    seen = []

    def store(url):
        seen.append(sorted(os.listdir(bundle)))
        raise RuntimeError("stop here")
    monkeypatch.setitem(vars(data_sources), "PTDataSource", object())
    monkeypatch.setattr(PACKAGE + ".castevor.RedisStore", store)
    env = make_env(run_type=PT, frequency="1m", data_bundle_path=bundle,
                   redis_url="redis://127.0.0.1:1/0", data_source=False)
    with pytest.raises(RuntimeError, match="stop here"):
        MorvaneDataMod().start_up(env, env.config.mod.morvane_data)
    assert seen == [["h5", "ticks"]]


def test_copies_across_file_systems_are_whole_files(split_bundle, start_up):
    bundle = split_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(NEW)
    assert os.stat(os.path.join(bundle, "ticks", "CU2402.h5")).st_nlink == 1


def test_a_ticks_file_stops_start_up_unchanged(bundle, start_up):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    open(os.path.join(bundle, "ticks"), "wb").close()
    before = files_below(bundle)
    with pytest.raises(NotADirectoryError):
        start_up(bundle)
    assert files_below(bundle) == before


# ---------------------------------------------------------------------------
# Failures raised part-way


class FailAfter:
    """A file operation that works `count` times, then raises `error`."""

    def __init__(self, operation, count, error):
        self.operation, self.count, self.error, self.calls = operation, count, error, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls > self.count:
            raise self.error
        return self.operation(*args, **kwargs)


class FailOnce(FailAfter):
    """A file operation whose `at`-th call alone raises `error`."""

    def __init__(self, operation, at, error):
        super().__init__(operation, at - 1, error)

    def __call__(self, *args, **kwargs):
        if self.calls == self.count + 1:
            return self.operation(*args, **kwargs)
        return super().__call__(*args, **kwargs)


@pytest.mark.parametrize("error", [OSError(errno.ENOSPC, "No space left on device"),
                                   KeyboardInterrupt()], ids=["no space", "interrupted"])
@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_a_copy_failing_part_way_loses_nothing(split_bundle, start_up, monkeypatch, error, old):
    bundle = split_bundle
    many = {"f%03d.h5" % i: b"tick file %d" % i for i in range(40)}
    fill(os.path.join(bundle, "h5", "ticks"), many)
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    before = files_below(bundle)
    # The copies across file systems stop after 25 files.
    monkeypatch.setattr(shutil, "copy2", FailAfter(shutil.copy2, 25, error))
    with pytest.raises(type(error)):
        start_up(bundle)
    assert files_below(bundle) == before  # `ticks` wholly old, `h5/ticks` whole, no leftovers
    monkeypatch.undo()
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(many)


@pytest.mark.parametrize("file_systems", ["one", "two"])
@pytest.mark.parametrize("refused", [1, 2], ids=["putting old aside", "putting new in place"])
def test_a_refused_rename_leaves_the_old_set_in_place(request, bundle, start_up, monkeypatch,
                                                      file_systems, refused):
    """After an error `ticks` is wholly old, not absent: the old set goes back."""
    if file_systems == "two":
        request.getfixturevalue("split_bundle")
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    before = files_below(bundle)
    monkeypatch.setattr(os, "rename", FailOnce(
        os.rename, refused, PermissionError(errno.EACCES, "Permission denied")))
    with pytest.raises(PermissionError):
        start_up(bundle)
    assert files_below(bundle) == before
    monkeypatch.undo()
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(NEW)


def test_a_failing_removal_of_h5_ticks_keeps_both_sets_and_the_next_start_up_completes(
        split_bundle, start_up, monkeypatch):
    """Across file systems `h5/ticks` is removed after its copy is in place."""
    bundle = split_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    tick_path = os.path.join(bundle, "h5", "ticks")
    real_rename = os.rename

    def rename(source, destination, *args, **kwargs):
        if os.fspath(source) == tick_path:
            raise PermissionError(errno.EACCES, "Permission denied", source)
        return real_rename(source, destination, *args, **kwargs)
    monkeypatch.setattr(os, "rename", rename)
    with pytest.raises(PermissionError):
        start_up(bundle)
    found = files_below(bundle)
    assert {k: v for k, v in found.items() if k.startswith("ticks")} == {
        k: v for k, v in expected_after_move(NEW).items() if k.startswith("ticks")}
    assert {k for k in found if k.startswith("h5/ticks/")} == {"h5/ticks/" + n for n in NEW} | {
        "h5/ticks/sub"}
    assert sorted(os.listdir(bundle)) == ["h5", "ticks"]
    monkeypatch.undo()
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(NEW)


@pytest.mark.parametrize("interrupted", [False, True])
def test_h5_on_another_file_system(split_bundle, start_up, monkeypatch, interrupted):
    """`h5/ticks` cannot be renamed out of `h5`: it is copied, then renamed
    aside inside `h5` and removed there, and a removal cut short there is
    finished by the next start-up."""
    bundle = split_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    h5 = os.path.join(bundle, "h5")
    real_rmtree = shutil.rmtree

    def rmtree(path, *args, **kwargs):
        if interrupted and os.path.dirname(os.fspath(path)) == h5:
            os.remove(os.path.join(path, "CU2402.h5"))
            raise KeyboardInterrupt()
        return real_rmtree(path, *args, **kwargs)
    monkeypatch.setattr(shutil, "rmtree", rmtree)
    if interrupted:
        with pytest.raises(KeyboardInterrupt):
            start_up(bundle)
        assert {k: v for k, v in files_below(bundle).items() if k.startswith("ticks")} == {
            k: v for k, v in expected_after_move(NEW).items() if k.startswith("ticks")}
        assert not os.path.exists(os.path.join(h5, "ticks"))
        monkeypatch.undo()
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(NEW)


@pytest.mark.parametrize("with_new_set", [True, False])
@pytest.mark.parametrize("folder", [".", "h5"])  # h5: removing h5/ticks on its own file system
@pytest.mark.parametrize("name", [".ticks-migration-k1ll3d", ".ticks-migration-old-0123",
                                  ".ticks-migration-incoming-4567"])
def test_work_folders_of_a_killed_start_up_are_removed(bundle, start_up, with_new_set, folder,
                                                       name):
    fill(os.path.join(bundle, folder, name, "new"), {"a.h5": b"partial"})
    if with_new_set:
        fill(os.path.join(bundle, "h5", "ticks"), NEW)
    start_up(bundle)
    expected = expected_after_move(NEW) if with_new_set else {}
    if folder == "h5":
        expected.setdefault("h5", "dir")
    assert files_below(bundle) == expected


# ---------------------------------------------------------------------------
# Kills


FILE_SYSTEM_CHANGES = [(os, "mkdir"), (os, "rename"), (os, "rmdir"), (os, "unlink"),
                       (os, "symlink"), (shutil, "copy2")]


def killed_before_change(start_up, bundle, change):
    """Runs a start-up in a child process that is killed (SIGKILL, so nothing
    is cleaned up) right before its `change`-th change to the file system
    made through Python; False when the start-up finished first."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            calls = []

            def killing(operation):
                def call(*args, **kwargs):
                    calls.append(None)
                    if len(calls) == change:
                        os.kill(os.getpid(), signal.SIGKILL)
                    return operation(*args, **kwargs)
                return call
            for owner, name in FILE_SYSTEM_CHANGES:
                setattr(owner, name, killing(getattr(owner, name)))
            start_up(bundle)
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        assert os.WTERMSIG(status) == signal.SIGKILL
        return True
    assert os.WEXITSTATUS(status) == 0
    return False


def set_up_move(bundle, old):
    """Empties the bundle, then puts NEW (with a link) in `h5/ticks` and `old`
    in `ticks`; answers the trees of the new and the old set."""
    h5, ticks = os.path.join(bundle, "h5"), os.path.join(bundle, "ticks")
    for name in os.listdir(bundle):
        if name != "h5":
            entry = os.path.join(bundle, name)
            shutil.rmtree(entry) if os.path.isdir(entry) else os.remove(entry)
    for name in os.listdir(h5) if os.path.isdir(h5) else []:
        shutil.rmtree(os.path.join(h5, name))
    fill(os.path.join(h5, "ticks"), NEW)
    os.symlink("CU2402.h5", os.path.join(h5, "ticks", "CU88.h5"))
    if old:
        fill(ticks, old)
    return tree(os.path.join(h5, "ticks")), tree(ticks)


def check_after_kill(bundle, new_set, old_set):
    """`ticks` wholly old or wholly new, or absent between two renames; while
    it is not new, `h5/ticks` whole."""
    ticks = tree(os.path.join(bundle, "ticks"))
    assert ticks in (old_set, new_set, None)
    if ticks != new_set:
        assert tree(os.path.join(bundle, "h5", "ticks")) == new_set


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
@pytest.mark.parametrize("file_systems", ["one", "two"])
def test_a_start_up_killed_at_any_step_loses_nothing_and_the_next_completes(
        request, bundle, start_up, file_systems, old):
    """A kill before each change made through Python, on one file system
    (renames) and across two (copies)."""
    if file_systems == "two":
        request.getfixturevalue("split_bundle")
    change = 0
    while True:
        change += 1
        new_set, old_set = set_up_move(bundle, old)
        if not killed_before_change(start_up, bundle, change):
            break
        check_after_kill(bundle, new_set, old_set)
        start_up(bundle)
        assert files_below(bundle) == bundle_holding(new_set), change
    assert change > 1
    assert files_below(bundle) == bundle_holding(new_set)


# What happens to a bundle between a killed start-up and the next: each
# answers the path of the bundle then, the set its `ticks` must end as, and
# what puts the bundle back in its place afterwards.


def nothing_between(bundle, new_set):
    return bundle, new_set, lambda: None


def moved_to_another_file_system(bundle, new_set):
    elsewhere = second_file_system(bundle)
    destination = os.path.join(elsewhere, "bundle")
    shutil.move(bundle, destination)

    def move_back():
        shutil.move(destination, bundle)
        shutil.rmtree(elsewhere)
    return destination, new_set, move_back


def copied_without_dot_files(bundle, new_set):
    destination = bundle + "-copy"
    shutil.copytree(bundle, destination, symlinks=True, ignore=shutil.ignore_patterns(".*"))
    return destination, new_set, lambda: shutil.rmtree(destination)


def update_unpacked_into_h5_ticks(bundle, new_set):
    tick_path = os.path.join(bundle, "h5", "ticks")
    fill(tick_path, UPDATE)
    return bundle, tree(tick_path), lambda: None


def h5_ticks_deleted_and_made_again(bundle, new_set):
    tick_path = os.path.join(bundle, "h5", "ticks")
    if os.path.isdir(tick_path):
        shutil.rmtree(tick_path)
    fill(tick_path, NEWER)
    return bundle, tree(tick_path), lambda: None


BETWEEN = [nothing_between, moved_to_another_file_system, copied_without_dot_files,
           update_unpacked_into_h5_ticks, h5_ticks_deleted_and_made_again]
FILE_CHANGING_CALLS = ["rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "unlink",
                       "unlinkat", "symlink", "symlinkat", "link", "linkat"]


def traced_start_up(start_up, bundle, strace_options):
    """Runs a start-up in a forked child under strace with `strace_options`,
    attached once the child is ready to move, so that only the move's system
    calls are counted; answers the child's wait status."""
    go_read, go_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(go_write)
            os.read(go_read, 1)
            start_up(bundle)
            status = 0
        finally:
            os._exit(status)
    os.close(go_read)
    try:
        tracer = subprocess.Popen(["strace", "-p", str(pid), *strace_options],
                                  stderr=subprocess.PIPE, text=True)
        attached = tracer.stderr.readline()  # printed once the child is held
        assert "attached" in attached, attached + tracer.stderr.read()
        os.write(go_write, b"g")
    finally:
        os.close(go_write)
    _, status = os.waitpid(pid, 0)
    tracer.communicate(timeout=60)
    return status


def calls_made(start_up, bundle):
    """How often an undisturbed start-up makes each file-changing system call."""
    log = os.path.join(os.path.dirname(bundle), "calls.log")
    status = traced_start_up(start_up, bundle,
                             ["-o", log, "-e", "trace=" + ",".join(FILE_CHANGING_CALLS)])
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    with open(log) as f:
        made = [m.group(1) for m in map(re.compile(r"^(\w+)\(").match, f) if m]
    os.remove(log)
    return {call: made.count(call) for call in FILE_CHANGING_CALLS if call in made}


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
@pytest.mark.parametrize("file_systems", ["one", "two"])
def test_a_start_up_killed_at_any_system_call_is_completed_by_the_next(
        request, strace, bundle, start_up, file_systems, old):
    """A start-up killed at each file-changing system call it makes, then,
    with nothing between or after the bundle was moved, copied or its
    `h5/ticks` changed, the next start-up: `ticks` ends as the newest set,
    with no `h5/ticks`, no work folder and no lock file left."""
    if file_systems == "two":
        request.getfixturevalue("split_bundle")
    set_up_move(bundle, old)
    counts = calls_made(start_up, bundle)
    assert counts.get("rename", 0) >= (2 if old else 1)
    for call, count in counts.items():
        for n in range(1, count + 1):
            for between in BETWEEN:
                new_set, old_set = set_up_move(bundle, old)
                status = traced_start_up(start_up, bundle, [
                    "-o", "/dev/null", "-e", "inject=%s:signal=KILL:when=%d" % (call, n)])
                assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
                check_after_kill(bundle, new_set, old_set)
                path, newest, put_back = between(bundle, new_set)
                try:
                    start_up(path)
                    assert files_below(path) == bundle_holding(newest), (call, n, between)
                finally:
                    put_back()


# ---------------------------------------------------------------------------
# Links


@pytest.mark.parametrize("link, target", [("h5/ticks", "../ticks"), ("h5", ".")])
def test_nothing_moves_when_h5_ticks_and_ticks_are_one_folder(bundle, start_up, link, target):
    fill(os.path.join(bundle, "ticks"), NEW)
    os.makedirs(os.path.dirname(os.path.join(bundle, link)), exist_ok=True)
    os.symlink(target, os.path.join(bundle, link))
    start_up(bundle)
    assert sorted(os.listdir(bundle)) == sorted({"h5", "ticks"})
    assert os.readlink(os.path.join(bundle, link)) == target
    assert files_below(os.path.join(bundle, "ticks")) == {**NEW, "sub": "dir"}


@pytest.mark.parametrize("relative", [True, False], ids=["relative link", "absolute link"])
@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_a_linked_h5_ticks_stays_reachable_as_ticks(tmp_path, bundle, start_up, relative, old):
    """The user's own tick store outside the bundle: `ticks` becomes a link to
    it, and when an update later brings a real `h5/ticks`, that set replaces
    the link, never the store."""
    store = os.path.join(tmp_path, "store")
    fill(store, NEW)
    os.mkdir(os.path.join(bundle, "h5"))
    os.symlink(os.path.join("..", "..", "store") if relative else store,
               os.path.join(bundle, "h5", "ticks"))
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    start_up(bundle)
    ticks = os.path.join(bundle, "ticks")
    assert os.path.islink(ticks) and os.path.samefile(ticks, store)
    assert os.path.isabs(os.readlink(ticks)) is not relative
    assert files_below(bundle) == expected_after_move(NEW)
    fill(os.path.join(bundle, "h5", "ticks"), NEWER)
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(NEWER)
    assert files_below(store) == {**NEW, "sub": "dir"}


@pytest.mark.parametrize("link, target", [("h5/ticks", "../ticks/h5/ticks"),
                                          ("h5", "ticks/h5")])
def test_a_new_set_inside_ticks_stops_start_up_unchanged(bundle, start_up, link, target):
    """Replacing `ticks` would remove the new set with it."""
    fill(os.path.join(bundle, "ticks", "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    os.makedirs(os.path.dirname(os.path.join(bundle, link)), exist_ok=True)
    os.symlink(target, os.path.join(bundle, link))
    before = files_below(os.path.join(bundle, "ticks"))
    with pytest.raises(OSError) as raised:
        start_up(bundle)
    assert raised.value.errno == errno.EINVAL
    assert files_below(os.path.join(bundle, "ticks")) == before
    assert sorted(os.listdir(bundle)) == ["h5", "ticks"]


def test_a_ticks_link_is_replaced_as_a_link(tmp_path, bundle, start_up):
    elsewhere = os.path.join(tmp_path, "elsewhere")
    fill(elsewhere, OLD)
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    os.symlink(elsewhere, os.path.join(bundle, "ticks"))
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(NEW)
    assert not os.path.islink(os.path.join(bundle, "ticks"))
    assert tree(elsewhere) == {**OLD, "deep": "dir", "deep/er": "dir"}


# ---------------------------------------------------------------------------
# Systems that refuse an exchange or directory locks


@pytest.mark.parametrize("refusal", ["ENOSYS", "EINVAL"])
@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_the_move_needs_no_rename_exchange(strace, split_bundle, refusal, old):
    """As under a seccomp filter, an old kernel or a sandbox."""
    bundle = split_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    result = run_move(bundle, ["-e", "inject=renameat2:error=" + refusal])
    assert result.stdout.strip() == "done", result.stderr
    assert files_below(bundle) == expected_after_move(NEW)


@pytest.mark.parametrize("file_systems, refused_flock", [("one", False), ("two", True)],
                         ids=["one file system", "h5 elsewhere, flock refused"])
def test_two_start_ups_at_once_leave_the_new_set(request, bundle, file_systems, refused_flock):
    """The start-ups take turns, so neither removes the other's copy while it
    is being made; also where flock is refused, as on NFS."""
    if file_systems == "two":
        request.getfixturevalue("split_bundle")
    refusal = []
    if refused_flock:
        request.getfixturevalue("strace")
        refusal = ["-e", "inject=flock:error=EBADF"]
    many = {"d%02d/f%03d.h5" % (i % 7, i): os.urandom(64) for i in range(300)}
    for _ in range(3):
        shutil.rmtree(os.path.join(bundle, "ticks"), ignore_errors=True)
        fill(os.path.join(bundle, "h5", "ticks"), many)
        fill(os.path.join(bundle, "ticks"), OLD)
        processes = [start_process(bundle, refusal) for _ in range(2)]
        for process in processes:
            out, err = process.communicate(timeout=60)
            assert (process.returncode, out.strip()) == (0, "done"), err
        found = files_below(bundle)
        assert {k: v for k, v in found.items() if not v == "dir"} == {
            "ticks/" + n: c for n, c in many.items()}
        assert sorted(os.listdir(bundle)) == ["h5", "ticks"]
        assert os.listdir(os.path.join(bundle, "h5")) == []


def test_a_start_up_waits_while_another_holds_the_lock(bundle):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    held = os.open(os.path.join(bundle, LOCK_NAME), os.O_RDWR | os.O_CREAT)
    try:
        fcntl.lockf(held, fcntl.LOCK_EX)
        process = start_process(bundle)
        time.sleep(1.0)
        assert process.poll() is None
        assert os.path.isdir(os.path.join(bundle, "h5", "ticks"))
    finally:
        os.close(held)
    out, err = process.communicate(timeout=60)
    assert out.strip() == "done", err
    assert files_below(bundle) == expected_after_move(NEW)


# ---------------------------------------------------------------------------
# Another user


@pytest.fixture
def unprivileged_start_up():
    """A bundle folder owned by the user nobody, below a folder that nobody can
    enter (pytest's tmp folders are root's alone), and a start-up run as nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to start a process as another user")
    if shutil.which("setpriv") is None:
        pytest.skip("needs setpriv")
    nobody = pwd.getpwnam("nobody")
    parent = tempfile.mkdtemp(prefix="morvane-bundle-")
    os.chmod(parent, 0o755)
    bundle_path = os.path.join(parent, "bundle")

    def run():
        return subprocess.run(
            ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
             "--clear-groups", *move_command(bundle_path)],
            capture_output=True, text=True, timeout=60, env=CHILD_ENV)

    def give_to_nobody():
        for root, dirs, files in os.walk(bundle_path):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, nobody.pw_uid, nobody.pw_gid)
    yield bundle_path, give_to_nobody, run
    shutil.rmtree(parent)


def set_up_root_only_files(bundle, give_to_nobody, old):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    give_to_nobody()
    root_only = ["h5/ticks/CU2402.h5"] + (["ticks/deep/er/x.h5"] if old else [])
    for name in root_only:
        os.chown(os.path.join(bundle, name), 0, 0)
        os.chmod(os.path.join(bundle, name), 0o600)


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_a_user_moves_tick_files_it_may_not_read(unprivileged_start_up, old):
    """Renames need no access to the files moved: a user who may rename in the
    bundle folders moves the set although a new and an old tick file are root's
    alone (mode 600), which it can neither copy nor hard-link."""
    bundle, give_to_nobody, run = unprivileged_start_up
    set_up_root_only_files(bundle, give_to_nobody, old)
    result = run()
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    assert files_below(bundle) == expected_after_move(NEW)
    moved = os.stat(os.path.join(bundle, "ticks", "CU2402.h5"))
    assert (moved.st_uid, moved.st_mode & 0o777, moved.st_nlink) == (0, 0o600, 1)


@pytest.mark.parametrize("rename", [1, 2], ids=["before any rename", "old set aside"])
def test_the_user_completes_a_start_up_of_root_killed_part_way(strace, unprivileged_start_up,
                                                               rename):
    """Root's killed start-up leaves its lock file and work folders; the
    user's start-up after it can take that lock and completes the move."""
    bundle, give_to_nobody, run = unprivileged_start_up
    set_up_root_only_files(bundle, give_to_nobody, OLD)
    killed = run_move(bundle, ["-e", "inject=rename:signal=KILL:when=%d" % rename])
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert os.path.exists(os.path.join(bundle, LOCK_NAME))
    result = run()
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    assert files_below(bundle) == expected_after_move(NEW)
