"""The mod object: its start-up wiring for each run type and frequency (what
is imported, made, read and installed, in which order) and the package entry.
The tick-folder move of start-up has its own file."""
import builtins
import inspect
import os
import socket
import subprocess
import sys
import textwrap

import pytest

import kavrix_mod_morvane_data
import zentripc
from kavrix import api
from kavrix.const import RUN_TYPE
from kavrix.environment import Environment
from kavrix.interface import AbstractMod
from kavrix_mod_morvane_data import data_sources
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
        assert names == ["RUN_TYPE", "AbstractMod", "os", "shutil",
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
