"""The mod object: its start-up wiring for each run type and frequency (what
is imported, made, read and installed, in which order), the tick-directory
migration of the data bundle, and the package entry."""
import builtins
import errno
import fcntl
import inspect
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import kavrix_mod_morvane_data
import zentripc
from kavrix import api
from kavrix.const import RUN_TYPE
from kavrix.environment import Environment
from kavrix.interface import AbstractMod
from kavrix_mod_morvane_data import data_sources, mod
from kavrix_mod_morvane_data.mod import MorvaneDataMod

PACKAGE = "kavrix_mod_morvane_data"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHONPATH = os.pathsep.join([ROOT, os.path.join(ROOT, "stand_ins"),
                              os.path.join(ROOT, "tests", "python")])

BT, PT, LIVE = RUN_TYPE.BACKTEST, RUN_TYPE.PAPER_TRADING, RUN_TYPE.LIVE_TRADING

COMPONENTS = [("data_sources", "BundleDataSource"), ("data_sources", "PTDataSource"),
              ("castevor", "RedisStore"), ("tamberlin", "TickPriceBoard"),
              ("ambergate", "MinutePriceBoard"), ("glimmerfell", "SnapshotPriceBoard"),
              ("dravelin", "PTEventSource"), ("wardelby", "TickPTIsTradingValidator"),
              ("quenlow", "TickPtEventSource")]


# ---------------------------------------------------------------------------
# A recording run: every component class replaced by a recorder, the
# environment's installers, its board assignments, the configuration reads
# and the mod's imports written to one trace.


class Made:
    def __init__(self, label):
        self.label = label


class Trace:
    def __init__(self):
        self.lines = []
        self._labels = {}

    def label(self, value, name):
        self._labels[id(value)] = (value, name)

    def show(self, value):
        known = self._labels.get(id(value))
        if known is not None and known[0] is value:
            return known[1]
        return repr(value)

    def call(self, name, args, kwargs):
        shown = [self.show(a) for a in args] + ["%s=%s" % (k, self.show(v))
                                                 for k, v in kwargs.items()]
        return "%s(%s)" % (name, ", ".join(shown))


class Reads:
    """A configuration section that writes each attribute read to the trace."""

    def __init__(self, values, section, trace):
        self.__dict__.update(_values=values, _section=section, _trace=trace)

    def __getattr__(self, name):
        self._trace.lines.append("read %s.%s" % (self._section, name))
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name)


class RecordingEnvironment(Environment):
    def __setattr__(self, name, value):
        if name == "price_board" and "_trace" in self.__dict__:
            self._trace.lines.append("price_board = " + self._trace.show(value))
        object.__setattr__(self, name, value)

    def _install(self, installer, value):
        self._trace.lines.append("%s(%s)" % (installer, self._trace.show(value)))

    def set_data_source(self, data_source):
        self._install("set_data_source", data_source)

    def set_price_board(self, price_board):
        self._install("set_price_board", price_board)

    def set_event_source(self, event_source):
        self._install("set_event_source", event_source)

    def add_frontend_validator(self, validator, validator_type=None):
        self._install("add_frontend_validator", validator)


def recorder(trace, name):
    def make(*args, **kwargs):
        made = Made(name)
        trace.lines.append("make " + trace.call(name, args, kwargs))
        trace.label(made, name)
        return made
    return make


@pytest.fixture
def wiring(make_env, monkeypatch, tmp_path):
    """Runs start-up for (run_type, frequency) and answers its trace."""
    trace = Trace()
    # Every component module loaded before any is patched (quenlow's class
    # derives from dravelin's); set in the modules' namespaces, as data_sources
    # loads its classes on first look-up.
    targets = [data_sources if module == "data_sources" else
               __import__(PACKAGE + "." + module, fromlist=[name]) for module, name in COMPONENTS]
    for target, (_, name) in zip(targets, COMPONENTS):
        monkeypatch.setitem(vars(target), name, recorder(trace, name))
    monkeypatch.setattr(api, "register_api",
                        lambda *args: trace.lines.append(trace.call("register_api", args, {})))
    real_import = builtins.__import__

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        if globals is not None and globals.get("__name__") == PACKAGE + ".mod":
            trace.lines.append("import %s%s %s" % ("." * level, name, " ".join(fromlist or ())))
        return real_import(name, globals, locals, fromlist, level)

    def run(run_type, frequency):
        env = make_env(run_type=run_type, frequency=frequency, data_source=False)
        base = {"data_bundle_path": str(tmp_path), "run_type": run_type, "frequency": frequency,
                "future_info": {"CU": {"long_margin_ratio": 0.2}}}
        settings = {"h5_minbar_path": "/minbars", "h5_tick_path": "/ticks", "tick_type": "h5",
                    "redis_url": "redis://127.0.0.1:1/0"}
        env.config["base"] = Reads(base, "base", trace)
        mod_config = Reads(settings, "mod", trace)
        for value, label in ((base["data_bundle_path"], "BUNDLE"), (base["future_info"], "INFO"),
                             (settings["h5_minbar_path"], "MINBARS"),
                             (settings["h5_tick_path"], "TICKS"), (settings["tick_type"], "TYPE"),
                             (settings["redis_url"], "URL"), (env, "ENV"),
                             (env.system_log, "LOG"), (zentripc.vavov, "VAVOV")):
            trace.label(value, label)
        env.__class__ = RecordingEnvironment
        env.__dict__["_trace"] = trace
        monkeypatch.setattr(builtins, "__import__", recording_import)
        try:
            assert MorvaneDataMod().start_up(env, mod_config) is None
        finally:
            monkeypatch.setattr(builtins, "__import__", real_import)
        return trace.lines
    return run


START = ["read base.data_bundle_path", "read base.run_type"]
VAVOV = ["import zentripc vavov", "import kavrix.api register_api",
         "register_api('vavov', VAVOV)"]
BUNDLE = ["import .data_sources BundleDataSource", "read base.data_bundle_path",
          "read mod.h5_minbar_path", "read mod.h5_tick_path", "read mod.tick_type",
          "read base.future_info",
          "make BundleDataSource(BUNDLE, MINBARS, TICKS, tick_type=TYPE, custom_future_info=INFO)",
          "set_data_source(BundleDataSource)"]
LIVE_SOURCE = ["import .data_sources PTDataSource", "import .castevor RedisStore",
               "read mod.redis_url", "make RedisStore(URL)", "read base.future_info",
               "make PTDataSource(RedisStore, INFO)", "set_data_source(PTDataSource)"]
SNAPSHOT_BOARD = ["read base.frequency", "import .glimmerfell SnapshotPriceBoard",
                  "make SnapshotPriceBoard(ENV)", "set_price_board(SnapshotPriceBoard)",
                  "read base.run_type"]
TICK_BOARD = ["read base.frequency", "read base.frequency", "import .tamberlin TickPriceBoard",
              "import .wardelby TickPTIsTradingValidator", "make TickPriceBoard(RedisStore)",
              "price_board = TickPriceBoard", "read base.run_type"]
NO_LIVE_BOARD = ["read base.frequency", "read base.frequency"]

ROWS = {
    (BT, "tick"): START + BUNDLE + [
        "read base.frequency", "import .tamberlin TickPriceBoard", "make TickPriceBoard(None)",
        "price_board = TickPriceBoard", "read base.frequency"] + VAVOV,
    (BT, "1m"): START + BUNDLE + [
        "read base.frequency", "read base.frequency", "import .ambergate MinutePriceBoard",
        "make MinutePriceBoard()", "price_board = MinutePriceBoard"] + VAVOV,
    (BT, "1d"): START + BUNDLE + ["read base.frequency", "read base.frequency"] + VAVOV,
    (PT, "1m"): START + LIVE_SOURCE + SNAPSHOT_BOARD + [
        "import .dravelin PTEventSource", "read mod.redis_url", "make PTEventSource(URL, LOG)",
        "set_event_source(PTEventSource)"] + VAVOV,
    (PT, "tick"): START + LIVE_SOURCE + TICK_BOARD + [
        "import .quenlow TickPtEventSource", "read mod.redis_url",
        "make TickPtEventSource(URL, LOG)", "set_event_source(TickPtEventSource)",
        "make TickPTIsTradingValidator(ENV)",
        "add_frontend_validator(TickPTIsTradingValidator)"] + VAVOV,
    (PT, "1d"): START + LIVE_SOURCE + NO_LIVE_BOARD + VAVOV,
    (LIVE, "1m"): START + LIVE_SOURCE + SNAPSHOT_BOARD + VAVOV,
    (LIVE, "tick"): START + LIVE_SOURCE + TICK_BOARD + VAVOV,
    (LIVE, "1d"): START + LIVE_SOURCE + NO_LIVE_BOARD + VAVOV,
}


@pytest.mark.parametrize("run_type, frequency", list(ROWS), ids=lambda v: str(v))
def test_every_row_imports_makes_reads_and_installs_in_order(wiring, run_type, frequency):
    assert wiring(run_type, frequency) == ROWS[run_type, frequency]


@pytest.mark.parametrize("frequency", ["5m", "1M", " 1m", "1m ", "TICK", "tick\n", "1d"])
@pytest.mark.parametrize("run_type", [BT, PT])
def test_frequencies_match_by_exact_text(wiring, run_type, frequency):
    assert wiring(run_type, frequency) == ROWS[run_type, "1d"]


def test_start_up_with_the_real_components_of_a_backtest(make_env, tmp_path):
    for frequency, board in (("tick", "TickPriceBoard"), ("1m", "MinutePriceBoard"),
                             ("1d", None)):
        env = make_env(run_type=BT, frequency=frequency, data_bundle_path=str(tmp_path),
                       tick_type="zentripc", data_source=False)
        MorvaneDataMod().start_up(env, env.config.mod.morvane_data)
        assert type(env.data_source).__name__ == "BundleDataSource"
        assert (type(env.price_board).__name__ if env.price_board else None) == board
        assert env.event_source is None and env.frontend_validators == []
        assert api.apis["vavov"] is zentripc.vavov
        assert env.data_source._tick_type == "zentripc"


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize("run_type, frequency, board, source, validators", [
    (PT, "1m", "SnapshotPriceBoard", "PTEventSource", []),
    (PT, "tick", "TickPriceBoard", "TickPtEventSource", ["TickPTIsTradingValidator"]),
    (LIVE, "tick", "TickPriceBoard", None, []),
])
def test_paper_trading_start_up_completes_without_a_redis_server(
        make_env, tmp_path, run_type, frequency, board, source, validators):
    env = make_env(run_type=run_type, frequency=frequency, data_bundle_path=str(tmp_path),
                   redis_url="redis://127.0.0.1:%d/0" % closed_port(), data_source=False)
    MorvaneDataMod().start_up(env, env.config.mod.morvane_data)
    assert type(env.data_source).__name__ == "PTDataSource"
    assert type(env.price_board).__name__ == board
    assert (type(env.event_source).__name__ if env.event_source else None) == source
    assert [type(v).__name__ for v in env.frontend_validators] == validators
    if frequency == "tick":
        assert env.price_board._castevor is env.data_source._castevor
    assert api.apis["vavov"] is zentripc.vavov


def test_missing_vavov_fails_after_every_component_was_installed(make_env, monkeypatch,
                                                                 tmp_path):
    monkeypatch.delattr(zentripc, "vavov")
    env = make_env(run_type=BT, frequency="1m", data_bundle_path=str(tmp_path),
                   tick_type="h5", data_source=False)
    with pytest.raises(ImportError, match=r"cannot import name 'vavov' from 'zentripc' \(") as e:
        MorvaneDataMod().start_up(env, env.config.mod.morvane_data)
    assert e.value.name == "zentripc" and e.value.path == zentripc.__file__
    assert type(env.price_board).__name__ == "MinutePriceBoard"
    assert "vavov" not in api.apis


def test_failing_constructor_reaches_the_host_with_earlier_steps_done(make_env, tmp_path):
    (tmp_path / "h5" / "ticks").mkdir(parents=True)
    env = make_env(run_type=BT, frequency="1m", data_bundle_path=str(tmp_path),
                   tick_type="csv", data_source=False)
    with pytest.raises(ValueError, match='"h5" or "zentripc"'):
        MorvaneDataMod().start_up(env, env.config.mod.morvane_data)
    assert (tmp_path / "ticks").is_dir() and not (tmp_path / "h5" / "ticks").exists()
    assert env.data_source is None


def test_mod_class_hooks_and_tear_down():
    assert MorvaneDataMod.__bases__ == (AbstractMod,)
    assert [n for n in vars(MorvaneDataMod) if callable(vars(MorvaneDataMod)[n])] == [
        "__init__", "start_up", "tear_down"]
    assert str(inspect.signature(MorvaneDataMod.start_up)) == "(self, env, mod_config)"
    assert str(inspect.signature(MorvaneDataMod.tear_down)) == "(self, success, exception=None)"
    the_mod = MorvaneDataMod()
    assert vars(the_mod) == {}
    assert the_mod.tear_down(True) is None
    assert the_mod.tear_down(False, RuntimeError("boom")) is None
    assert vars(the_mod) == {}


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=PYTHONPATH), **kwargs)


def test_loading_imports_no_component_and_the_package_entry_hands_out_the_mod():
    result = run_python("""
        import sys
        import kavrix_mod_morvane_data as package
        assert not [m for m in sys.modules if m.startswith("kavrix_mod_morvane_data.")]
        the_mod = package.load_mod()
        loaded = sorted(m for m in sys.modules if m.startswith("kavrix_mod_morvane_data."))
        assert loaded == ["kavrix_mod_morvane_data.mod"], loaded
        from kavrix_mod_morvane_data import mod
        names = [n for n in vars(mod) if not n.startswith("__")]
        assert names == ["RUN_TYPE", "AbstractMod", "os", "shutil", "tempfile",
                         "MorvaneDataMod"], names
        assert type(the_mod) is mod.MorvaneDataMod
        from kavrix_mod_morvane_data.data_sources import BundleDataSource
        assert "kavrix_mod_morvane_data.data_sources.paskerel" not in sys.modules
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr
    assert kavrix_mod_morvane_data.__config__ == {
        "h5_minbar_path": None, "h5_tick_path": None, "tick_type": "h5",
        "redis_url": "redis://127.0.0.1:6379/0"}
    assert sorted(data_sources.__all__) == ["BundleDataSource", "PTDataSource"]


# ---------------------------------------------------------------------------
# Tick-directory migration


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


def fill(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


NEW = {"000001.XSHE.h5": b"new one", "CU2402.h5": b"new two", "sub/IF2401.h5": b"new three"}
OLD = {"000001.XSHE.h5": b"old one", "stale.h5": b"old only", "deep/er/x.h5": b"old deep"}


@pytest.fixture
def bundle(tmp_path):
    path = tmp_path / "bundle"
    path.mkdir()
    return str(path)


@pytest.fixture
def split_bundle(bundle):
    """A bundle whose `h5` folder lies on another file system: a link to a
    folder on the tmpfs at /dev/shm."""
    shared = "/dev/shm"
    if not os.path.isdir(shared) or os.stat(shared).st_dev == os.stat(bundle).st_dev:
        pytest.skip("needs a second file system at /dev/shm")
    elsewhere = tempfile.mkdtemp(dir=shared, prefix="morvane-h5-")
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


def expected_after_move(files):
    return {**{"h5": "dir", "ticks": "dir"}, **{"ticks/sub": "dir" for n in files if "/" in n},
            **{"ticks/" + n: c for n, c in files.items()}}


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


class FailAfter:
    """A file operation that works `count` times, then raises `error`."""

    def __init__(self, operation, count, error):
        self.operation, self.count, self.error, self.calls = operation, count, error, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls > self.count:
            raise self.error
        return self.operation(*args, **kwargs)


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


def test_copies_across_file_systems_are_whole_files(split_bundle, start_up):
    bundle = split_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(NEW)
    assert os.stat(os.path.join(bundle, "ticks", "CU2402.h5")).st_nlink == 1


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
    """`h5/ticks` cannot be renamed out of `h5`: it is copied, then removed inside
    `h5`, and a removal cut short there is finished by the next start-up."""
    bundle = split_bundle
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    fill(os.path.join(bundle, "ticks"), OLD)
    h5 = os.path.join(bundle, "h5")
    real_rmtree = shutil.rmtree

    def rmtree(path, *args, **kwargs):
        if interrupted and os.path.dirname(os.fspath(path)) == h5:
            os.remove(os.path.join(path, "ticks", "CU2402.h5"))
            raise KeyboardInterrupt()
        return real_rmtree(path, *args, **kwargs)
    monkeypatch.setattr(shutil, "rmtree", rmtree)
    if interrupted:
        with pytest.raises(KeyboardInterrupt):
            start_up(bundle)
        assert {k: v for k, v in files_below(bundle).items() if k.startswith("ticks")} == {
            k: v for k, v in expected_after_move(NEW).items() if k.startswith("ticks")}
        monkeypatch.undo()
    start_up(bundle)
    assert files_below(bundle) == expected_after_move(NEW)


@pytest.mark.parametrize("make_entry, error", [
    (lambda path: os.symlink("elsewhere", path), OSError),
    (lambda path: open(path, "wb").close(), NotADirectoryError)], ids=["link", "file"])
def test_a_ticks_entry_that_is_no_directory_tree_stops_start_up_unchanged(bundle, start_up,
                                                                         make_entry, error):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    make_entry(os.path.join(bundle, "ticks"))
    before = files_below(bundle)
    with pytest.raises(error):
        start_up(bundle)
    assert files_below(bundle) == before


@pytest.mark.parametrize("with_new_set", [True, False])
@pytest.mark.parametrize("folder", [".", "h5"])  # h5: removing h5/ticks on its own file system
def test_work_folders_of_a_killed_start_up_are_removed(bundle, start_up, with_new_set, folder):
    fill(os.path.join(bundle, folder, ".ticks-migration-k1ll3d", "new"), {"a.h5": b"partial"})
    if with_new_set:
        fill(os.path.join(bundle, "h5", "ticks"), NEW)
    start_up(bundle)
    expected = expected_after_move(NEW) if with_new_set else {}
    if folder == "h5":
        expected.setdefault("h5", "dir")
    assert files_below(bundle) == expected


FILE_SYSTEM_CHANGES = [(os, "mkdir"), (os, "rename"), (os, "rmdir"), (os, "unlink"),
                       (os, "symlink"), (shutil, "copy2")]


def killed_before_change(start_up, bundle, change):
    """Runs a start-up in a child process that is killed (SIGKILL, so nothing
    is cleaned up) right before its `change`-th change to the file system;
    False when the start-up finished first."""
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


def tree(path):
    return files_below(path) if os.path.isdir(path) else None


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
@pytest.mark.parametrize("file_systems", ["one", "two"])
def test_a_start_up_killed_at_any_step_loses_nothing_and_the_next_completes(
        request, bundle, start_up, file_systems, old):
    """A kill before each change the move makes, on one file system (renames)
    and across two (copies)."""
    if file_systems == "two":
        request.getfixturevalue("split_bundle")
    h5, ticks = os.path.join(bundle, "h5"), os.path.join(bundle, "ticks")
    change = 0
    while True:
        change += 1
        for name in os.listdir(bundle):
            if name != "h5":
                shutil.rmtree(os.path.join(bundle, name))
        for name in os.listdir(h5) if os.path.isdir(h5) else []:
            shutil.rmtree(os.path.join(h5, name))
        fill(os.path.join(h5, "ticks"), NEW)
        os.symlink("CU2402.h5", os.path.join(h5, "ticks", "CU88.h5"))
        if old:
            fill(ticks, old)
        new_set, old_set = tree(os.path.join(h5, "ticks")), tree(ticks)
        if not killed_before_change(start_up, bundle, change):
            break
        # `ticks` wholly old or wholly new; while it is old, `h5/ticks` whole.
        assert tree(ticks) in (old_set, new_set)
        if tree(ticks) != new_set:
            assert tree(os.path.join(h5, "ticks")) == new_set
        start_up(bundle)
        assert files_below(bundle) == {**expected_after_move(NEW),
                                       "ticks/CU88.h5": "-> CU2402.h5"}, change
    assert change > 1
    assert files_below(bundle) == {**expected_after_move(NEW), "ticks/CU88.h5": "-> CU2402.h5"}


MIGRATE = """
    import sys
    from host_fixtures import build_env
    from kavrix.const import RUN_TYPE
    from kavrix_mod_morvane_data.mod import MorvaneDataMod
    env = build_env(run_type=RUN_TYPE.BACKTEST, frequency="1d", data_bundle_path=sys.argv[1],
                    tick_type="h5", data_source=False)
    MorvaneDataMod().start_up(env, env.config.mod.morvane_data)
    print("done")
"""


def start_process(bundle_path):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(MIGRATE), bundle_path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=PYTHONPATH))


def test_two_start_ups_at_once_leave_the_new_set(bundle):
    many = {"d%02d/f%03d.h5" % (i % 7, i): os.urandom(64) for i in range(400)}
    fill(os.path.join(bundle, "h5", "ticks"), many)
    fill(os.path.join(bundle, "ticks"), OLD)
    processes = [start_process(bundle) for _ in range(2)]
    for process in processes:
        out, err = process.communicate(timeout=60)
        assert (process.returncode, out.strip()) == (0, "done"), err
    found = files_below(bundle)
    assert {k: v for k, v in found.items() if not v == "dir"} == {
        "ticks/" + n: c for n, c in many.items()}
    assert sorted(os.listdir(bundle)) == ["h5", "ticks"] and os.listdir(
        os.path.join(bundle, "h5")) == []


def test_a_start_up_waits_while_another_holds_the_bundle(bundle):
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    held = os.open(bundle, os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        process = start_process(bundle)
        time.sleep(1.0)
        assert process.poll() is None
        assert os.path.isdir(os.path.join(bundle, "h5", "ticks"))
    finally:
        os.close(held)
    out, err = process.communicate(timeout=60)
    assert out.strip() == "done", err
    assert files_below(bundle) == expected_after_move(NEW)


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
             "--clear-groups", sys.executable, "-c", textwrap.dedent(MIGRATE), bundle_path],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, PYTHONPATH=PYTHONPATH, PYTHONDONTWRITEBYTECODE="1"))

    def give_to_nobody():
        for root, dirs, files in os.walk(bundle_path):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, nobody.pw_uid, nobody.pw_gid)
    yield bundle_path, give_to_nobody, run
    shutil.rmtree(parent)


@pytest.mark.parametrize("old", [None, OLD], ids=["no ticks", "old ticks"])
def test_a_user_moves_tick_files_it_may_not_read(unprivileged_start_up, old):
    """Renames need no access to the files moved: a user who may rename in the
    bundle folders moves the set although a new and an old tick file are root's
    alone (mode 600), which it can neither copy nor hard-link."""
    bundle, give_to_nobody, run = unprivileged_start_up
    fill(os.path.join(bundle, "h5", "ticks"), NEW)
    if old:
        fill(os.path.join(bundle, "ticks"), old)
    give_to_nobody()
    root_only = ["h5/ticks/CU2402.h5"] + (["ticks/deep/er/x.h5"] if old else [])
    for name in root_only:
        os.chown(os.path.join(bundle, name), 0, 0)
        os.chmod(os.path.join(bundle, name), 0o600)
    result = run()
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    assert files_below(bundle) == expected_after_move(NEW)
    moved = os.stat(os.path.join(bundle, "ticks", "CU2402.h5"))
    assert (moved.st_uid, moved.st_mode & 0o777, moved.st_nlink) == (0, 0o600, 1)
