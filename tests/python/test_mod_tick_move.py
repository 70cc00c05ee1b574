"""The tick-folder move of start-up: the bundle's `h5/ticks` becomes `ticks`,
replacing an older `ticks`, whatever is killed, refused, linked or changed
between two start-ups."""
import contextlib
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


@contextlib.contextmanager
def h5_elsewhere(bundle):
    """Makes the bundle's `h5` folder a link to a folder on the tmpfs at
    /dev/shm, another file system, removed at the end."""
    elsewhere = second_file_system(os.path.dirname(bundle))
    try:
        os.makedirs(bundle, exist_ok=True)
        os.symlink(elsewhere, os.path.join(bundle, "h5"))
        yield elsewhere
    finally:
        shutil.rmtree(elsewhere)


@pytest.fixture
def split_bundle(bundle):
    """A bundle whose `h5` folder lies on another file system."""
    with h5_elsewhere(bundle):
        yield bundle


def entries_below(path):
    """`path` and every entry below it, links not followed."""
    for root, dirs, files in os.walk(path):
        yield root
        yield from (os.path.join(root, name) for name in dirs + files)


def give_to(path, uid, gid):
    for name in entries_below(path):
        os.lchown(name, uid, gid)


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
MOVE_SETUP = """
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
"""
MOVE_ONLY = MOVE_SETUP + """
    try:
        MorvaneDataMod().start_up(env, None)
    except Moved:
        print("done")
"""


def move_command(bundle_path, strace=(), user=()):
    """The command of a move-only start-up; `user` a command prefix that runs
    it as another user (`as_user`)."""
    prefix = ["strace", "-f", "-qq", "-o", "/dev/null", *strace] if strace else []
    return prefix + [*user, sys.executable, "-c", textwrap.dedent(MOVE_ONLY), bundle_path]


def start_process(bundle_path, strace=(), user=()):
    return subprocess.Popen(move_command(bundle_path, strace, user), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=CHILD_ENV)


def run_move(bundle_path, strace=(), user=(), **kwargs):
    return subprocess.run(move_command(bundle_path, strace, user), capture_output=True,
                          text=True, env=CHILD_ENV, timeout=60, **kwargs)


# The same, held until it is told to go (so that strace can attach first),
# printing the error it met instead of a traceback.
MOVE_WHEN_TOLD = MOVE_SETUP + """
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        MorvaneDataMod().start_up(env, None)
    except Moved:
        print("done")
    except OSError as error:
        print("error", error.errno, error)
"""


def needs_root(reason):
    if os.geteuid() != 0:
        pytest.skip("needs root " + reason)


def mount(*arguments):
    """Runs `mount` with `arguments`; the test skips where mounting is refused
    (root without the right to mount, as in some containers)."""
    run = subprocess.run(["mount", *arguments], capture_output=True, text=True)
    if run.returncode != 0:
        pytest.skip("cannot mount here: " + run.stderr.strip())


def as_user(uid, gid):
    """The command prefix that runs a command as the user `uid` of the group `gid` alone."""
    needs_root("to start a process as another user")
    if shutil.which("setpriv") is None:
        pytest.skip("needs setpriv")
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"]


class ReadyStartUp:
    """A start-up in a process of its own (as `user`, a command prefix),
    loaded and held until `go()` lets it run."""

    def __init__(self, bundle_path, user=()):
        self.process = subprocess.Popen(
            [*user, sys.executable, "-c", textwrap.dedent(MOVE_WHEN_TOLD), bundle_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=CHILD_ENV)
        ready = self.process.stdout.readline()
        assert ready.strip() == "ready", ready + self.process.stderr.read()

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def finish(self):
        """The process's exit code and its last line ("done", or "error ERRNO TEXT")."""
        out, err = self.process.communicate(timeout=60)
        lines = out.strip().splitlines()
        return self.process.returncode, lines[-1] if lines else err


class AttachedStartUp(ReadyStartUp):
    """The same, held until strace is attached with `strace_options`, so that
    only the move's system calls are traced."""

    def __init__(self, bundle_path, strace_options, user=()):
        super().__init__(bundle_path, user)
        self.tracer = subprocess.Popen(["strace", "-p", str(self.process.pid), *strace_options],
                                       stderr=subprocess.PIPE, text=True)
        attached = self.tracer.stderr.readline()  # printed once the process is held
        assert "attached" in attached, attached + self.tracer.stderr.read()

    def finish(self):
        done = super().finish()
        self.tracer.communicate(timeout=60)
        return done


def run_attached(bundle_path, strace_options, user=()):
    started = AttachedStartUp(bundle_path, strace_options, user)
    started.go()
    return started.finish()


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


@pytest.mark.parametrize("entry", ["file", "link to a file"])
@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_an_h5_ticks_that_is_no_folder_stops_start_up_unchanged(bundle, start_up, entry, old):
    tick_path = os.path.join(bundle, "h5", "ticks")
    fill(os.path.join(bundle, "h5"), {"one.h5": b"one tick file"})
    if entry == "file":
        os.rename(os.path.join(bundle, "h5", "one.h5"), tick_path)
    else:
        os.symlink("one.h5", tick_path)
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    before = files_below(bundle)
    with pytest.raises(NotADirectoryError) as raised:
        start_up(bundle)
    assert raised.value.filename == tick_path
    assert files_below(bundle) == before  # no lock file either


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_an_empty_h5_ticks_never_replaces_ticks(bundle, start_up, old):
    """An empty `h5/ticks` beside a `ticks` is what a start-up killed at the
    very end of removing a replaced `h5/ticks` where it stands leaves: it
    goes and `ticks` stays. Without a `ticks` it is moved as any set."""
    os.makedirs(os.path.join(bundle, "h5", "ticks"))
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    ticks = tree(os.path.join(bundle, "ticks")) or {}
    start_up(bundle)
    assert files_below(bundle) == bundle_holding(ticks)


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
    monkeypatch.setattr(shutil, "copyfile", FailAfter(shutil.copyfile, 25, error))
    with pytest.raises(type(error)):
        start_up(bundle)
    assert files_below(bundle) == before  # `ticks` wholly old, `h5/ticks` whole, no leftovers
    monkeypatch.undo()
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(many)


@pytest.fixture
def small_file_system(tmp_path):
    """A tmpfs of 256 KiB, mounted for the test."""
    needs_root("to mount a tmpfs")
    path = str(tmp_path / "small")
    os.mkdir(path)
    mount("-t", "tmpfs", "-o", "size=256k", "tmpfs", path)
    yield path
    subprocess.run(["umount", path], check=True)


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_a_full_disk_stops_the_copy_at_the_first_file_that_does_not_fit(
        tmp_path, small_file_system, start_up, monkeypatch, old):
    """The copy into a bundle whose file system fills up raises that file's
    OSError (not one error listing every file) and copies nothing after it;
    `ticks` stays old, `h5/ticks` whole, and the partial copy goes."""
    bundle = os.path.join(small_file_system, "bundle")
    os.mkdir(bundle)
    fill(os.path.join(tmp_path, "h5", "ticks"),
         {"f%03d.h5" % i: os.urandom(16384) for i in range(40)})
    os.symlink(os.path.join(tmp_path, "h5"), os.path.join(bundle, "h5"))
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    before = files_below(bundle)
    copies, real_copyfile = [], shutil.copyfile

    def copyfile(source, destination, **kwargs):
        copies.append("copied")
        try:
            return real_copyfile(source, destination, **kwargs)
        except OSError:
            copies[-1] = "failed"
            raise
    monkeypatch.setattr(shutil, "copyfile", copyfile)
    with pytest.raises(OSError) as raised:
        start_up(bundle)
    assert raised.value.errno == errno.ENOSPC and not isinstance(raised.value, shutil.Error)
    assert len(str(raised.value)) < 500
    assert copies.index("failed") == len(copies) - 1
    assert files_below(bundle) == before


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
                       (os, "symlink"), (shutil, "copyfile"), (os, "lchown")]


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


def check_after_kill(bundle, new_set, old_set, removed_in_place=False):
    """`ticks` wholly old or wholly new, or absent between two renames (or,
    where the old set is removed where it stands, part of the old set); while
    it is not new, `h5/ticks` whole."""
    ticks = tree(os.path.join(bundle, "ticks"))
    if removed_in_place and ticks not in (new_set, None):
        assert ticks.items() <= old_set.items()
    else:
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


def kill_and_start_again(start_up, bundle, new_set, old_set, call, n, between,
                         removed_in_place=False):
    """Kills a start-up at its `n`th system call `call`, checks what it left,
    applies `between` and checks that the next start-up leaves the newest set
    whole at `ticks`."""
    status = traced_start_up(start_up, bundle, [
        "-o", "/dev/null", "-e", "inject=%s:signal=KILL:when=%d" % (call, n)])
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    check_after_kill(bundle, new_set, old_set, removed_in_place=removed_in_place)
    path, newest, put_back = between(bundle, new_set)
    try:
        start_up(path)
        assert files_below(path) == bundle_holding(newest), (call, n, between)
    finally:
        put_back()


def trace_of(start_up, bundle, calls):
    """The lines strace writes of the system calls `calls` that an undisturbed
    start-up makes."""
    log = os.path.join(os.path.dirname(bundle), "calls.log")
    status = traced_start_up(start_up, bundle, ["-o", log, "-e", "trace=" + ",".join(calls)])
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    with open(log) as f:
        lines = f.read().splitlines()
    os.remove(log)
    return lines


def calls_made(start_up, bundle):
    """How often an undisturbed start-up makes each file-changing system call."""
    lines = trace_of(start_up, bundle, FILE_CHANGING_CALLS)
    made = [m.group(1) for m in map(re.compile(r"^(\w+)\(").match, lines) if m]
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
                kill_and_start_again(start_up, bundle, new_set, old_set, call, n, between)


# ---------------------------------------------------------------------------
# Links


@pytest.mark.parametrize("links", [
    {"h5/ticks": "../ticks"},
    {"h5": "."},
    {"ticks": "store", "h5/ticks": "../store"},
    {"ticks": "store", "h5/ticks": "../ticks"},
], ids=["h5/ticks to ticks", "h5 to the bundle", "both to a store", "ticks to a store"])
def test_nothing_moves_when_h5_ticks_and_ticks_are_one_folder(bundle, start_up, links):
    """Every link stays as the user made it."""
    fill(os.path.join(bundle, "store" if "ticks" in links else "ticks"), NEW)
    for link, target in links.items():
        os.makedirs(os.path.dirname(os.path.join(bundle, link)), exist_ok=True)
        os.symlink(target, os.path.join(bundle, link))
    names = sorted(os.listdir(bundle))
    start_up(bundle)
    assert sorted(os.listdir(bundle)) == names
    assert {link: os.readlink(os.path.join(bundle, link)) for link in links} == links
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


@pytest.mark.parametrize("h5_is", ["folder", "link"])
def test_a_relative_link_still_follows_the_links_it_passes(tmp_path, bundle, start_up, h5_is):
    """`h5/ticks` -> `../../store/current` and `current` -> `v1`: `ticks` leads
    through `current` as well, so switching `current` switches the ticks.
    Only the way from `h5` (a folder, or a link to one elsewhere) changes."""
    store = os.path.join(tmp_path, "store")
    fill(os.path.join(store, "v1"), NEW)
    fill(os.path.join(store, "v2"), NEWER)
    os.symlink("v1", os.path.join(store, "current"))
    h5 = os.path.join(bundle, "h5")
    if h5_is == "link":
        os.makedirs(os.path.join(tmp_path, "elsewhere", "h5"))
        os.symlink(os.path.join(tmp_path, "elsewhere", "h5"), h5)
    else:
        os.mkdir(h5)
    os.symlink(os.path.join("..", "..", "store", "current"), os.path.join(h5, "ticks"))
    start_up(bundle)
    ticks = os.path.join(bundle, "ticks")
    assert os.readlink(ticks) == os.path.join("..", "store", "current")
    assert files_below(ticks) == {**NEW, "sub": "dir"}
    os.remove(os.path.join(store, "current"))
    os.symlink("v2", os.path.join(store, "current"))
    assert files_below(ticks) == {**NEWER, "sub": "dir"}


@pytest.mark.parametrize("relative", [True, False], ids=["relative link", "absolute link"])
def test_a_ticks_link_to_a_folder_holding_the_new_set_is_replaced(tmp_path, bundle, start_up,
                                                                  relative):
    """Replacing a link removes nothing, so `ticks` may lead to a folder that
    holds the new set, here the bundle's parent."""
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    os.symlink(".." if relative else str(tmp_path), os.path.join(bundle, "ticks"))
    start_up(bundle)
    assert not os.path.islink(os.path.join(bundle, "ticks"))
    assert files_below(bundle) == expected_after_move(NEW)
    assert sorted(os.listdir(tmp_path)) == ["bundle"]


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


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
@pytest.mark.parametrize("file_systems", ["one", "two"])
def test_the_move_needs_no_rename_exchange(request, strace, bundle, start_up, file_systems, old):
    """Which seccomp filters, old kernels and sandboxes refuse: every rename
    of the move is a plain one."""
    if file_systems == "two":
        request.getfixturevalue("split_bundle")
    set_up_move(bundle, old)
    renames = trace_of(start_up, bundle, ["rename", "renameat", "renameat2"])
    assert len(renames) >= (2 if old else 1)
    assert not [line for line in renames if "RENAME_EXCHANGE" in line]


# Open-file-description locks refused as a kernel older than them refuses
# them: the first fcntl call of the move is the first lock call.
DESCRIPTION_LOCKS_REFUSED = ["-e", "inject=fcntl:error=EINVAL:when=1"]


@pytest.mark.parametrize("file_systems, process_locks", [("one", False), ("two", True)],
                         ids=["one file system", "h5 elsewhere, process locks"])
def test_two_start_ups_at_once_leave_the_new_set(request, bundle, file_systems, process_locks):
    """The start-ups take turns, so neither removes the other's copy while it
    is being made; also with process locks, where a kernel refuses
    open-file-description locks."""
    if file_systems == "two":
        request.getfixturevalue("split_bundle")
    if process_locks:
        request.getfixturevalue("strace")
    many = {"d%02d/f%03d.h5" % (i % 7, i): os.urandom(64) for i in range(300)}
    for _ in range(3):
        shutil.rmtree(os.path.join(bundle, "ticks"), ignore_errors=True)
        fill(os.path.join(bundle, "h5", "ticks"), many)
        fill(os.path.join(bundle, "ticks"), OLD)
        if process_locks:
            started = [AttachedStartUp(bundle, ["-o", "/dev/null", *DESCRIPTION_LOCKS_REFUSED])
                       for _ in range(2)]
            for process in started:
                process.go()
            assert [process.finish() for process in started] == [(0, "done")] * 2
        else:
            processes = [start_process(bundle) for _ in range(2)]
            for process in processes:
                out, err = process.communicate(timeout=60)
                assert (process.returncode, out.strip()) == (0, "done"), err
        found = files_below(bundle)
        assert {k: v for k, v in found.items() if not v == "dir"} == {
            "ticks/" + n: c for n, c in many.items()}
        assert sorted(os.listdir(bundle)) == ["h5", "ticks"]
        assert os.listdir(os.path.join(bundle, "h5")) == []


def test_start_ups_at_once_complete_while_one_of_them_looks_slowly(strace, bundle):
    """A parameter sweep started right after a data update: four start-ups at
    once, one of them with its file look-ups slowed by 20 ms, as on a network
    file system, so that the others move the set while it looks."""
    for _ in range(3):
        new_set, _ = set_up_move(bundle, OLD)
        slowed = AttachedStartUp(bundle, ["-o", "/dev/null", "-e",
                                          "inject=newfstatat,statx:delay_exit=20000"])
        others = [ReadyStartUp(bundle) for _ in range(3)]
        for started in [slowed, *others]:
            started.go()
        assert [started.finish() for started in [slowed, *others]] == [(0, "done")] * 4
        assert files_below(bundle) == bundle_holding(new_set)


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


def wait_until_waiting_for(lock_path, process=None):
    """Until a process (`process`, with a process lock, when given) waits for
    the lock on `lock_path`: a line "->" of /proc/locks, which shows each
    lock request that waits. Bounded: fails after a minute."""
    inode = ":%d " % os.stat(lock_path).st_ino
    for _ in range(6000):
        with open("/proc/locks") as f:
            waiting = [line for line in f if "->" in line and inode in line]
        if process is None and waiting:
            return
        if any("POSIX" in line.split() and str(process.pid) in line.split() for line in waiting):
            return
        time.sleep(0.01)
    pytest.fail("no process waits for the lock on " + lock_path)


def test_where_description_locks_are_refused_a_process_lock_takes_turns(strace, tmp_path,
                                                                        bundle):
    """Where the kernel refuses open-file-description locks (EINVAL), the
    move waits on a process lock of the same fcntl call instead."""
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    lock_path = os.path.join(bundle, LOCK_NAME)
    log = str(tmp_path / "fcntl.log")
    held = os.open(lock_path, os.O_RDWR | os.O_CREAT)
    try:
        fcntl.lockf(held, fcntl.LOCK_EX)
        started = AttachedStartUp(bundle, ["-o", log, "-e", "trace=fcntl",
                                           *DESCRIPTION_LOCKS_REFUSED])
        started.go()
        wait_until_waiting_for(lock_path, started.process)
        assert os.path.isdir(os.path.join(bundle, "h5", "ticks"))
    finally:
        os.close(held)
    assert started.finish() == (0, "done")
    assert files_below(bundle) == expected_after_move(NEW)
    with open(log) as f:
        refused, taken = f.read().splitlines()[:2]
    assert "F_OFD_SETLKW" in refused and refused.endswith("EINVAL (Invalid argument) (INJECTED)")
    assert "F_SETLKW" in taken and taken.endswith(" = 0")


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
        give_to(bundle_path, nobody.pw_uid, nobody.pw_gid)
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


@pytest.mark.parametrize("call", ["fchown", "fchmod", "link", "unlink"])
def test_the_owner_completes_after_a_start_up_of_root_killed_making_the_lock_file(
        strace, unprivileged_start_up, call):
    """The lock file appears under its name only once it is the bundle
    owner's: a root start-up killed before leaves a work-named file, which
    the owner's start-up removes; killed after, a lock file the owner may
    take."""
    bundle, give_to_nobody, run = unprivileged_start_up
    set_up_root_only_files(bundle, give_to_nobody, OLD)
    killed = run_attached(bundle, ["-o", "/dev/null", "-e",
                                   "inject=%s:signal=KILL:when=1" % call])
    assert killed[0] == -signal.SIGKILL, killed
    assert any(name.startswith(".ticks-migration") for name in os.listdir(bundle))
    result = run()
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    assert files_below(bundle) == expected_after_move(NEW)


def test_an_old_set_the_user_cannot_remove_is_logged_and_left(unprivileged_start_up):
    """The move is complete once the new set is `ticks`: an old set holding a
    folder the user may not empty stays aside under a work name, a warning
    in the system log names it, and a later start-up that may remove it
    does."""
    bundle, give_to_nobody, run = unprivileged_start_up
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    give_to_nobody()
    os.chown(os.path.join(bundle, "ticks", "deep", "er"), 0, 0)
    result = run()
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    left = [name for name in os.listdir(bundle) if name.startswith(".ticks-migration-old-")]
    assert len(left) == 1
    assert os.path.join(bundle, left[0]) in result.stderr
    assert {k: v for k, v in files_below(bundle).items() if not k.startswith(".")} == \
        expected_after_move(NEW)
    result = run_move(bundle)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    assert files_below(bundle) == expected_after_move(NEW)


# ---------------------------------------------------------------------------
# Bundles the user may not write, shared bundles, refused locks


NOBODY = 65534  # the user nobody, and the group nogroup


@pytest.fixture
def roots_bundle():
    """A bundle folder of root's, in a folder every user may enter."""
    needs_root("to make a bundle another user may read but not write")
    parent = tempfile.mkdtemp(prefix="morvane-bundle-")
    os.chmod(parent, 0o755)
    bundle = os.path.join(parent, "bundle")
    os.mkdir(bundle)
    yield bundle
    shutil.rmtree(parent)


@pytest.fixture
def read_only_view(tmp_path):
    """Mounts a read-only view of a folder, as a container mounts a data
    volume read-only, and answers its path."""
    needs_root("to mount a read-only view")
    views = []

    def view_of(folder):
        view = str(tmp_path / ("view%d" % len(views)))
        os.mkdir(view)
        mount("--bind", folder, view)
        views.append(view)
        mount("-o", "remount,bind,ro", view)
        return view
    yield view_of
    for view in views:
        subprocess.run(["umount", view], check=True)


def stale_lock_file(bundle):
    """As a start-up of the previous version left it: root's, mode 644."""
    open(os.path.join(bundle, LOCK_NAME), "w").close()


def old_set_aside(bundle):
    fill(os.path.join(bundle, ".ticks-migration-old-0123"), {"a.h5": b"old"})


def incoming_copy_in_h5(bundle):
    fill(os.path.join(bundle, "h5", ".ticks-migration-incoming-4567"), {"a.h5": b"partial"})


def lock_file_under_its_work_name(bundle):
    open(os.path.join(bundle, ".ticks-migration-lock-89abcdef"), "w").close()


def h5_ticks_marked_replaced(bundle):
    """As a start-up killed while removing a replaced `h5/ticks` in place left it."""
    fill(os.path.join(bundle, "h5", "ticks"),
         {"ticks-migration-replaced": b"", "sub/IF2401.h5": b"not yet removed"})


LEFTOVERS = [stale_lock_file, old_set_aside, incoming_copy_in_h5, lock_file_under_its_work_name,
             h5_ticks_marked_replaced]


def h5_ticks_linking_to_ticks(bundle):
    os.symlink("../ticks", os.path.join(bundle, "h5", "ticks"))


def two_links_to_one_folder(bundle):
    """The user's store linked as `ticks` and as `h5/ticks` (also what a
    start-up killed between making the link `ticks` and removing the link
    `h5/ticks` leaves): both stay."""
    os.rename(os.path.join(bundle, "ticks"), os.path.join(bundle, "store"))
    os.symlink("store", os.path.join(bundle, "ticks"))
    os.symlink("../store", os.path.join(bundle, "h5", "ticks"))


def set_up_moved_bundle(bundle, layout):
    fill(os.path.join(bundle, "ticks"), NEW)
    os.makedirs(os.path.join(bundle, "h5"), exist_ok=True)
    layout(bundle)


@pytest.mark.parametrize("layout", LEFTOVERS + [h5_ticks_linking_to_ticks,
                                                 two_links_to_one_folder])
@pytest.mark.parametrize("reader", ["another user", "read-only mount"])
def test_a_start_up_with_nothing_to_move_needs_no_write(roots_bundle, read_only_view, reader,
                                                        layout):
    """Root's bundle read by another user, or a read-only mount: with nothing
    to move, start-up completes and leaves what it cannot remove."""
    bundle = roots_bundle
    set_up_moved_bundle(bundle, layout)
    before = files_below(bundle)
    if reader == "another user":
        result = run_move(bundle, user=as_user(NOBODY, NOBODY))
    else:
        result = run_move(read_only_view(bundle))
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    assert files_below(bundle) == before


@pytest.mark.parametrize("layout", LEFTOVERS)
@pytest.mark.parametrize("lock_held", [False, True], ids=["lock free", "lock held"])
def test_leftovers_go_while_the_lock_is_free_and_never_hold_up_a_start_up(bundle, layout,
                                                                          lock_held):
    """With nothing to move, what earlier start-ups left is removed when the
    lock is free at once, and left when another start-up holds it."""
    set_up_moved_bundle(bundle, layout)
    lock_path = os.path.join(bundle, LOCK_NAME)
    held = os.open(lock_path, os.O_RDWR | os.O_CREAT) if lock_held else None
    # Read before the lock is taken: closing any file of the lock file would
    # release this process's lock.
    before = files_below(bundle)
    try:
        if lock_held:
            fcntl.lockf(held, fcntl.LOCK_EX)
        result = run_move(bundle)
    finally:
        if lock_held:
            os.close(held)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    left = (".ticks-migration", "h5/.ticks-migration", "h5/ticks")
    assert files_below(bundle) == (before if lock_held else {
        k: v for k, v in before.items() if not k.startswith(left)})


@pytest.mark.parametrize("stale_lock", [False, True], ids=["no lock file", "stale lock file"])
@pytest.mark.parametrize("reader", ["another user", "read-only mount"])
def test_a_set_to_move_in_a_bundle_the_user_cannot_write_fails_naming_the_move(
        roots_bundle, read_only_view, reader, stale_lock):
    bundle = roots_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    if stale_lock:
        stale_lock_file(bundle)
    before = files_below(bundle)
    if reader == "another user":
        path, error = bundle, "PermissionError: [Errno %d]" % errno.EACCES
        result = run_move(path, user=as_user(NOBODY, NOBODY))
    else:
        path, error = read_only_view(bundle), "OSError: [Errno %d]" % errno.EROFS
        result = run_move(path)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(error), last
    assert last.endswith("%r -> %r" % (os.path.join(path, "h5", "ticks"),
                                       os.path.join(path, "ticks"))), last
    assert files_below(bundle) == before


@pytest.fixture
def shared_bundle():
    """A bundle of root's that the group nogroup may write (folders 2775,
    files 664), and two users of that group."""
    needs_root("to make a bundle several users share")
    parent = tempfile.mkdtemp(prefix="morvane-bundle-")
    os.chmod(parent, 0o755)
    bundle = os.path.join(parent, "bundle")
    os.mkdir(bundle)

    def share():
        for name in entries_below(bundle):
            os.lchown(name, 0, NOBODY)
            os.chmod(name, 0o2775 if os.path.isdir(name) else 0o664)
    yield bundle, share, as_user(NOBODY - 1, NOBODY), as_user(NOBODY - 2, NOBODY)
    shutil.rmtree(parent)


def test_users_of_a_shared_bundle_take_turns(strace, shared_bundle):
    """A start-up of one user killed while it held the lock leaves a lock
    file every user of the bundle's group may take: another user's start-up
    waits on it while it is held, then completes the move."""
    bundle, share, first, second = shared_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    share()
    killed = run_move(bundle, ["-e", "inject=rename:signal=KILL:when=1"], user=first)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    lock_path = os.path.join(bundle, LOCK_NAME)
    lock = os.stat(lock_path)
    assert (lock.st_uid, lock.st_gid, lock.st_mode & 0o7777) == (NOBODY - 1, NOBODY, 0o664)
    held = os.open(lock_path, os.O_RDWR)
    try:
        fcntl.lockf(held, fcntl.LOCK_EX)
        waiting = start_process(bundle, user=second)
        wait_until_waiting_for(lock_path)
        assert waiting.poll() is None
    finally:
        os.close(held)
    out, err = waiting.communicate(timeout=60)
    assert (waiting.returncode, out.strip()) == (0, "done"), err
    assert files_below(bundle) == expected_after_move(NEW)


@pytest.mark.parametrize("refusal", ["ENOLCK", "EOPNOTSUPP"])
def test_a_lock_the_file_system_refuses_stops_the_move_and_leaves_no_lock_file(strace, bundle,
                                                                               refusal):
    """The move stops with the refusal and nothing changed; once the set is
    moved by hand, start-ups there need no lock."""
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    before = files_below(bundle)
    refused = ["-o", "/dev/null", "-e", "inject=fcntl:error=" + refusal]
    code, line = run_attached(bundle, refused)
    assert line.startswith("error %d " % getattr(errno, refusal)), line
    assert LOCK_NAME in line
    assert files_below(bundle) == before
    shutil.rmtree(os.path.join(bundle, "ticks"))
    os.rename(os.path.join(bundle, "h5", "ticks"), os.path.join(bundle, "ticks"))
    assert run_attached(bundle, refused) == (0, "done")
    assert files_below(bundle) == expected_after_move(NEW)


def test_where_the_file_system_makes_no_hard_links_the_lock_file_is_made_in_place(strace,
                                                                                bundle):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    no_links = ["-o", "/dev/null", "-e", "inject=link,linkat:error=EPERM"]
    assert run_attached(bundle, no_links) == (0, "done")
    assert files_below(bundle) == expected_after_move(NEW)


# ---------------------------------------------------------------------------
# A bundle in a container image layer


class Overlay:
    """A bundle in the lower layer of an overlay mount without redirect_dir,
    as a bundle in a container image: no folder there may be renamed
    (EXDEV). `lower` is the bundle in that layer; `mount()` mounts afresh,
    every change of an earlier mount dropped, and answers the bundle's path
    in the mount."""

    def __init__(self, root):
        self.root = root
        self.lower = os.path.join(root, "lower", "bundle")
        self.merged = os.path.join(root, "merged")
        self.mounted = False
        os.makedirs(self.lower)
        os.makedirs(self.merged)

    def mount(self):
        self.unmount()
        for layer in ("upper", "work"):
            shutil.rmtree(os.path.join(self.root, layer), ignore_errors=True)
            os.mkdir(os.path.join(self.root, layer))
        options = "lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work,redirect_dir=off"
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options.format(self.root),
                        self.merged], check=True, capture_output=True, text=True)
        self.mounted = True
        return os.path.join(self.merged, "bundle")

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", self.merged], check=True)
            self.mounted = False


@pytest.fixture
def overlay(tmp_path):
    needs_root("to mount an overlay")
    layers = Overlay(str(tmp_path / "overlay"))
    try:
        layers.mount()
    except subprocess.CalledProcessError as error:
        pytest.skip("cannot mount an overlay here: " + error.stderr)
    yield layers
    layers.unmount()


def set_up_image(overlay, old, new_set="in the image"):
    """NEW (with a link) as `h5/ticks` and `old` as `ticks`, in the image;
    the new set may instead be added in the mount, or be a link to a folder
    of the image beside the bundle. Answers the bundle in a fresh mount and
    the trees of the new and the old set."""
    overlay.unmount()
    shutil.rmtree(os.path.dirname(overlay.lower))
    os.makedirs(os.path.join(overlay.lower, "h5"))
    if old:
        fill(os.path.join(overlay.lower, "ticks"), old)
    folder = {"in the image": os.path.join(overlay.lower, "h5", "ticks"),
              "linked": os.path.join(os.path.dirname(overlay.lower), "store")}.get(new_set)
    if folder:
        fill(folder, NEW)
        os.symlink("CU2402.h5", os.path.join(folder, "CU88.h5"))
    if new_set == "linked":
        os.symlink(os.path.join("..", "..", "store"), os.path.join(overlay.lower, "h5", "ticks"))
    bundle = overlay.mount()
    tick_path = os.path.join(bundle, "h5", "ticks")
    if new_set == "added":
        fill(tick_path, NEW)
        os.symlink("CU2402.h5", os.path.join(tick_path, "CU88.h5"))
    return bundle, tree(tick_path), tree(os.path.join(bundle, "ticks"))


@pytest.mark.parametrize("new_set", ["in the image", "added", "linked"])
@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_a_bundle_in_an_image_layer_is_moved(overlay, start_up, old, new_set):
    bundle, new_tree, _ = set_up_image(overlay, old, new_set)
    start_up(bundle)
    assert files_below(bundle) == bundle_holding(new_tree)
    start_up(bundle)
    assert files_below(bundle) == bundle_holding(new_tree)
    if new_set == "linked":
        assert os.readlink(os.path.join(bundle, "ticks")) == os.path.join("..", "store")


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_a_bundle_in_an_image_layer_killed_at_any_system_call_is_completed_by_the_next(
        strace, overlay, start_up, old):
    """Killed at each file-changing system call, then, with nothing between or
    after the bundle was copied without dot files, the next start-up: a
    partly removed `h5/ticks` is never taken for the newest set."""
    bundle, _, _ = set_up_image(overlay, old)
    counts = calls_made(start_up, bundle)
    assert counts.get("unlinkat", 0) > 0  # `h5/ticks` removed where it stands
    for call, count in counts.items():
        for n in range(1, count + 1):
            for between in [nothing_between, copied_without_dot_files]:
                bundle, new_set, old_set = set_up_image(overlay, old)
                kill_and_start_again(start_up, bundle, new_set, old_set, call, n, between,
                                     removed_in_place=True)


# ---------------------------------------------------------------------------
# Interpreter exit


# A daemon thread's start-up waits for the lock that the main thread holds
# through a file object; the object is freed, and so the lock released, as
# the interpreter finalises, and the finaliser of another object then waits
# until the thread has ended or been parked (prints which). Nothing the
# thread holds refers to this module's globals, so that they are freed.
# Finalisers see no builtins, so they use names they keep.
EXIT_WHILE_WAITING = """
    import fcntl, os, signal, sys, threading, time, types
    from kavrix_mod_morvane_data.mod import MorvaneDataMod

    bundle = sys.argv[1]
    lock_path = os.path.join(bundle, ".ticks-migration.lock")
    holder = open(lock_path, "w")
    fcntl.lockf(holder, fcntl.LOCK_EX)

    def syscall(thread):
        with open("/proc/self/task/%d/syscall" % thread.native_id) as f:
            return f.read().split()[0]

    def until(condition):
        for _ in range(6000):
            if condition():
                return
            time.sleep(0.01)
        sys.exit("gave up waiting")

    # The system call a parked thread waits in: the one of signal.pause().
    pausing = threading.Thread(target=signal.pause, daemon=True)
    pausing.start()
    until(lambda: syscall(pausing) != "running")
    pause_call = syscall(pausing)

    env = types.SimpleNamespace(config=types.SimpleNamespace(
        base=types.SimpleNamespace(data_bundle_path=bundle)))
    waiting = threading.Thread(target=MorvaneDataMod().start_up, args=(env, None), daemon=True)
    waiting.start()
    inode = ":%d " % os.stat(lock_path).st_ino

    def lock_waited_for():
        with open("/proc/locks") as f:
            return any("->" in line and inode in line for line in f)
    until(lock_waited_for)


    class FreedLast:
        def __init__(self, holder, thread):
            self.holder, self.os, self.time = holder, os, time
            self.path = "/proc/self/task/%d/syscall" % thread.native_id
            self.pause_call = pause_call.encode()

        def __del__(self):
            os = self.os
            self.holder.close()
            tries = 0
            while tries < 6000:
                try:
                    fd = os.open(self.path, os.O_RDONLY)
                    call = os.read(fd, 100).split()[0]
                    os.close(fd)
                except OSError:
                    os.write(1, b"ended\\n")
                    return
                if call == self.pause_call:
                    os.write(1, b"parked\\n")
                    return
                self.time.sleep(0.01)
                tries += 1
            os.write(1, b"neither\\n")


    freed_last = FreedLast(holder, waiting)
    del holder
    print("waiting", flush=True)
"""


def test_a_thread_waiting_for_the_lock_as_the_interpreter_exits_is_parked(bundle):
    """The thread is ended as it takes the GIL back once the lock came free:
    the process exits normally, without std::terminate."""
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_WHILE_WAITING), bundle],
                            capture_output=True, text=True, env=CHILD_ENV, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() in (["waiting", "parked"], ["waiting", "ended"]), result.stdout
    assert os.path.isdir(os.path.join(bundle, "h5", "ticks"))


# ---------------------------------------------------------------------------
# Start-ups at once


LOOKS = ["exists", "lexists", "islink", "isdir", "samefile", "realpath"]


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_a_start_up_that_looks_while_another_moves_the_set_completes(bundle, start_up,
                                                                     monkeypatch, old):
    """Before it holds the lock a start-up only looks, and another start-up
    may move the set right after any of its questions: this one then takes
    the lock, finds nothing to move, and completes."""
    lock_path = os.path.join(bundle, LOCK_NAME)
    tick_path, ticks = os.path.join(bundle, "h5", "ticks"), os.path.join(bundle, "ticks")
    real = {name: getattr(os.path, name) for name in LOOKS}
    moved_after = 0
    while True:
        moved_after += 1
        new_set, _ = set_up_move(bundle, old)
        asked = []

        def other_start_up_moves():
            if real["lexists"](ticks):
                shutil.rmtree(ticks)
            os.rename(tick_path, ticks)

        def look(name):
            def answer(*args, **kwargs):
                answered = real[name](*args, **kwargs)
                if "moved" not in asked and real["lexists"](tick_path):
                    if not real["lexists"](lock_path):  # before this start-up takes the lock
                        asked.append(name)
                        if len(asked) == moved_after:
                            other_start_up_moves()
                            asked.append("moved")
                return answered
            return answer
        for name in LOOKS:
            monkeypatch.setattr(os.path, name, look(name))
        start_up(bundle)
        monkeypatch.undo()
        assert files_below(bundle) == bundle_holding(new_set), asked
        if "moved" not in asked:
            break
    assert moved_after > 3


# ---------------------------------------------------------------------------
# Layouts the move cannot finish


@pytest.fixture
def mounts():
    """Mounts for one test, unmounted at its end, the last first."""
    made = []

    def mount_at(path, *options):
        needs_root("to mount")
        mount(*options, path)
        if path not in made:
            made.append(path)
    yield mount_at
    for path in reversed(made):
        subprocess.run(["umount", path], check=True)


def h5_ticks_a_mount_point(bundle, mounts):
    tick_path = os.path.join(bundle, "h5", "ticks")
    os.makedirs(tick_path)
    mounts(tick_path, "-t", "tmpfs", "tmpfs")
    fill(tick_path, NEW)
    return tick_path, errno.EBUSY, "Is a mount point; the tick-folder move cannot remove it"


def ticks_a_mount_point(bundle, mounts):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    ticks = os.path.join(bundle, "ticks")
    os.mkdir(ticks)
    mounts(ticks, "-t", "tmpfs", "tmpfs")
    fill(ticks, OLD)
    return ticks, errno.EBUSY, "Is a mount point; the tick-folder move cannot replace it"


def h5_a_read_only_mount(bundle, mounts):
    """As a container mounts a volume read-only into a writable bundle."""
    h5 = os.path.join(bundle, "h5")
    fill(os.path.join(h5, "ticks"), NEW)
    mounts(h5, "--bind", h5)
    mounts(h5, "-o", "remount,bind,ro", h5)
    return (os.path.join(h5, "ticks"), errno.EROFS,
            "Read-only file system; the tick-folder move cannot remove it")


@pytest.mark.parametrize("layout, old", [
    (h5_ticks_a_mount_point, None), (h5_ticks_a_mount_point, OLD), (ticks_a_mount_point, None),
    (h5_a_read_only_mount, None), (h5_a_read_only_mount, OLD),
], ids=["h5/ticks a mount point", "h5/ticks a mount point, old ticks", "ticks a mount point",
        "h5 a read-only mount", "h5 a read-only mount, old ticks"])
def test_a_move_that_cannot_be_finished_fails_before_it_changes_anything(bundle, start_up,
                                                                         mounts, layout, old):
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    path, code, why = layout(bundle, mounts)
    before = files_below(bundle)
    for _ in range(2):
        with pytest.raises(OSError) as raised:
            start_up(bundle)
        assert (raised.value.errno, raised.value.filename) == (code, path)
        assert why in str(raised.value)
        assert files_below(bundle) == before  # no copy, no lock file


def test_a_linked_h5_ticks_in_a_read_only_h5_is_linked_as_ticks_once(tmp_path, bundle, start_up,
                                                                     mounts):
    """A link needs no removal to finish the move: once `ticks` leads where
    `h5/ticks` does, there is nothing left to move."""
    store = str(tmp_path / "store")
    fill(store, NEW)
    h5 = os.path.join(bundle, "h5")
    os.makedirs(h5)
    os.symlink(store, os.path.join(h5, "ticks"))
    fill(os.path.join(bundle, "ticks"), OLD)
    mounts(h5, "--bind", h5)
    mounts(h5, "-o", "remount,bind,ro", h5)
    for _ in range(2):
        start_up(bundle)
        assert sorted(os.listdir(bundle)) == ["h5", "ticks"]
        assert [os.readlink(os.path.join(bundle, name)) for name in ("ticks", "h5/ticks")] == [
            store, store]


def test_a_set_in_a_folder_the_user_may_not_change_fails_before_it_is_copied(
        unprivileged_start_up):
    """`h5` on another file system, where the user may not remove `h5/ticks`:
    the set is not copied only to fail at the end."""
    bundle, give_to_nobody, run = unprivileged_start_up
    with h5_elsewhere(bundle) as elsewhere:
        os.chmod(elsewhere, 0o755)
        fill(os.path.join(bundle, "h5", "ticks"), NEW)
        fill(os.path.join(bundle, "ticks"), OLD)
        give_to_nobody()
        before = files_below(bundle)
        result = run()
        last = result.stderr.strip().splitlines()[-1]
        assert last == ("PermissionError: [Errno 13] Permission denied in its folder; the "
                        "tick-folder move cannot remove it: %r"
                        % os.path.join(bundle, "h5", "ticks")), result.stderr
        assert files_below(bundle) == before


# ---------------------------------------------------------------------------
# Copies: on disk before their source goes, with the owners of what they copy


CHANGES = ("rename(", "unlink(", "rmdir(", "mkdir(", "symlink(")


def changes_path(line, folder):
    """Whether the traced call `line` makes, renames or removes an entry
    whose path (its first one) lies in `folder`."""
    paths = re.findall(r'"([^"]*)"', line)
    creates = line.startswith(CHANGES) or (line.startswith("openat(") and "O_CREAT" in line)
    return creates and bool(paths) and paths[0].startswith(folder + os.sep)


@pytest.mark.parametrize("layout", ["h5 on another file system", "an image layer",
                                    "one file system"])
def test_a_copy_is_on_disk_before_anything_of_its_source_goes(request, strace, bundle,
                                                              start_up, layout):
    if layout == "an image layer":
        bundle, _, _ = set_up_image(request.getfixturevalue("overlay"), OLD)
    else:
        if layout == "h5 on another file system":
            request.getfixturevalue("split_bundle")
        set_up_move(bundle, OLD)
    lines = trace_of(start_up, bundle, ["openat", "mkdir", "symlink", "rename", "unlink",
                                        "unlinkat", "rmdir", "syncfs"])
    synced = [i for i, line in enumerate(lines) if line.startswith("syncfs(")]
    if layout == "one file system":
        assert synced == []  # renames alone
        return
    incoming = os.path.join(bundle, ".ticks-migration-incoming-")
    copied = [i for i, line in enumerate(lines) if changes_path(line, os.path.dirname(incoming))
              and incoming in line]
    in_h5 = [i for i, line in enumerate(lines) if changes_path(line, os.path.join(bundle, "h5"))]
    assert copied and in_h5 and len(synced) == 1, lines
    assert max(copied) < synced[0] < min(in_h5), lines


def test_copies_made_by_root_keep_owners_and_modes_so_the_owner_moves_the_next_set(
        unprivileged_start_up):
    """Root moves a user's set across file systems; the user then moves the
    next set, removing the one root copied, and nothing is left behind."""
    bundle, give_to_nobody, run = unprivileged_start_up
    with h5_elsewhere(bundle) as elsewhere:
        tick_path = os.path.join(bundle, "h5", "ticks")
        fill(tick_path, NEW)
        os.symlink("CU2402.h5", os.path.join(tick_path, "CU88.h5"))
        give_to(elsewhere, NOBODY, NOBODY)
        give_to_nobody()
        os.chmod(os.path.join(tick_path, "sub"), 0o750)
        os.chmod(os.path.join(tick_path, "CU2402.h5"), 0o640)
        result = run_move(bundle)
        assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
        ticks = os.path.join(bundle, "ticks")
        copied = {os.path.relpath(name, ticks): os.lstat(name) for name in entries_below(ticks)}
        assert {name: (s.st_uid, s.st_gid) for name, s in copied.items()} == {
            name: (NOBODY, NOBODY) for name in copied}
        assert (copied["sub"].st_mode & 0o7777, copied["CU2402.h5"].st_mode & 0o7777) == (
            0o750, 0o640)
        fill(tick_path, NEWER)
        give_to(tick_path, NOBODY, NOBODY)
        result = run()
        assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
        assert sorted(os.listdir(bundle)) == ["h5", "ticks"]
        assert files_below(bundle) == expected_after_move(NEWER)


# ---------------------------------------------------------------------------
# The lock file: made in place, by root without CAP_FOWNER


def waits_for_lock_or_ends(process, lock_path):
    """Until `process` waits for the lock on `lock_path` (True) or ends
    (False). Bounded: fails after a minute."""
    inode = ":%d " % os.stat(lock_path).st_ino
    for _ in range(6000):
        os.kill(process.pid, signal.SIGCONT)  # again until it has stopped and resumed
        with open("/proc/locks") as f:
            if any("->" in line and inode in line for line in f):
                return True
        if process.poll() is not None:
            return False
        time.sleep(0.01)
    pytest.fail("the start-up neither waits for the lock nor ends")


def test_a_lock_file_made_in_place_and_removed_before_it_was_locked_is_made_again(strace,
                                                                                bundle):
    """Without hard links the lock file is made under its name. Another
    start-up may open, lock, use and remove it before its maker locks it; a
    third then holds a new one. The maker must wait for that one, not hold
    the removed file."""
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    lock_path = os.path.join(bundle, LOCK_NAME)
    # Stopped at the mode change of the lock file it made in place (the
    # second fchmod: the first is of the work file whose link failed).
    started = AttachedStartUp(bundle, ["-o", "/dev/null", "-e", "inject=link,linkat:error=EPERM",
                                       "-e", "inject=fchmod:signal=STOP:when=2"])
    started.go()
    for _ in range(6000):
        if os.path.exists(lock_path):
            break
        time.sleep(0.01)
    other = os.open(lock_path, os.O_RDWR)
    fcntl.lockf(other, fcntl.LOCK_EX)
    os.unlink(lock_path)
    os.close(other)
    third = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_EXCL)
    try:
        fcntl.lockf(third, fcntl.LOCK_EX)
        assert waits_for_lock_or_ends(started.process, lock_path)
        assert os.path.isdir(os.path.join(bundle, "h5", "ticks"))
    finally:
        os.unlink(lock_path)
        os.close(third)
    assert started.finish() == (0, "done")
    assert files_below(bundle) == expected_after_move(NEW)


def test_root_without_cap_fowner_links_a_lock_file_every_user_of_the_bundle_may_take(
        strace, tmp_path, shared_bundle):
    """Root without CAP_FOWNER may set the lock file's mode only while it is
    root's, and where hard links are restricted to a file's owner may link it
    only while it is root's: the file still gets the bundle's owner, group
    and write bits, and is linked, not made under its name."""
    bundle, share, first, second = shared_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    share()
    os.chown(bundle, NOBODY, NOBODY)
    log = str(tmp_path / "calls.log")
    killed = run_move(bundle, ["-o", log, "-e", "trace=link,linkat,openat,rename",
                               "-e", "inject=link,linkat:error=EPERM:when=1",
                               "-e", "inject=rename:signal=KILL:when=1"],
                      user=["setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner"])
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    lock = os.stat(os.path.join(bundle, LOCK_NAME))
    assert (lock.st_uid, lock.st_gid, lock.st_mode & 0o7777) == (NOBODY, NOBODY, 0o664)
    with open(log) as f:  # lines after the process number
        lines = [line.split(None, 1)[1] for line in f.read().splitlines()]
    links = [line for line in lines if line.startswith(("link(", "linkat("))]
    assert len(links) == 2 and links[0].endswith("(INJECTED)") and links[1].endswith(" = 0")
    assert not [line for line in lines if LOCK_NAME + '"' in line and "O_EXCL" in line]
    result = run_move(bundle, user=second)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    assert files_below(bundle) == expected_after_move(NEW)


# ---------------------------------------------------------------------------
# Smaller failures around the move


def test_a_look_into_a_folder_that_cannot_be_read_closes_it(bundle, start_up, monkeypatch):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    tick_path = os.path.join(bundle, "h5", "ticks")
    opened, closed, real_scandir = [], [], os.scandir

    class Unreadable:
        def __init__(self, entries):
            self.entries = entries
            opened.append(self)

        def __iter__(self):
            return self

        def __next__(self):
            raise OSError(errno.EIO, "Input/output error")

        def close(self):
            closed.append(self)
            self.entries.close()

    def scandir(path="."):
        entries = real_scandir(path)
        return Unreadable(entries) if path == tick_path else entries
    monkeypatch.setattr(os, "scandir", scandir)
    start_up(bundle)
    assert opened and closed == opened
    assert files_below(bundle) == expected_after_move(NEW)


def test_a_host_without_its_system_log_still_completes_the_move(bundle, start_up, monkeypatch):
    """An old set that cannot be removed is warned of through the host's
    system log; a host without that log loses the warning, not the start-up."""
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    real_rmtree = shutil.rmtree

    def rmtree(path, *args, **kwargs):
        if os.path.basename(os.fspath(path)).startswith(".ticks-migration-old-"):
            raise PermissionError(errno.EACCES, "Permission denied", path)
        return real_rmtree(path, *args, **kwargs)
    monkeypatch.setattr(shutil, "rmtree", rmtree)
    monkeypatch.setitem(sys.modules, "kavrix.utils.logger", None)
    start_up(bundle)
    monkeypatch.undo()
    left = [name for name in os.listdir(bundle) if name.startswith(".ticks-migration-old-")]
    assert sorted(os.listdir(bundle)) == sorted(["h5", "ticks"] + left) and len(left) == 1
    assert tree(os.path.join(bundle, "ticks")) == {**NEW, "sub": "dir"}
