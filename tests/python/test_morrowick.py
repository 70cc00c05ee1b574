"""LazyTick: day-level fields from the day bar, looked up on first read."""
import datetime
import math
import types

import pytest

from kavrix.environment import Environment
from kavrix.model.tick import TickObject
from kavrix_mod_morvane_data.data_sources.morrowick import LazyTick
from host_fixtures import Recorder, load_error

DAY_FIELDS = ("open", "prev_close", "prev_settlement", "limit_up", "limit_down")
TRADING_DATE = datetime.date(2024, 1, 10)
RAW_TICK = {"datetime": 20240110093512500, "last": 10.5, "volume": 1200.0,
            "open": -1.0, "prev_close": -1.0, "prev_settlement": -1.0,
            "limit_up": -1.0, "limit_down": -1.0}


@pytest.fixture
def env(make_env):
    return make_env(calendar_dt=datetime.datetime(2024, 1, 10, 9, 35))


@pytest.fixture
def stock(env):
    return env.data_proxy.instrument("000001.XSHE")


@pytest.fixture
def get_bar_calls(env, monkeypatch):
    """The data proxy's get_bar, recording each call; `answer_with` sets its answer."""
    recorder = Recorder(env.data_proxy.get_bar)
    monkeypatch.setattr(env.data_proxy, "get_bar", recorder)
    return recorder


def test_is_a_host_tick_with_the_day_fields_as_its_own_properties():
    assert issubclass(LazyTick, TickObject)
    assert LazyTick.__module__ == "kavrix_mod_morvane_data.data_sources.morrowick"
    for name in ("_bar",) + DAY_FIELDS:
        assert isinstance(LazyTick.__dict__[name], property)


def test_construction_looks_nothing_up(stock):
    Environment.reset_instance()  # get_instance() now answers None
    tick = LazyTick(instrument=stock, raw_tick=RAW_TICK, trading_date=TRADING_DATE)
    assert tick._trading_date is TRADING_DATE
    assert tick.order_book_id == "000001.XSHE"
    assert tick.last == 10.5 and tick.volume == 1200.0  # other fields from the raw tick
    with pytest.raises(AttributeError):
        tick.open  # the first day-level read is the first to reach the environment


def test_day_fields_come_from_one_day_bar_lookup(env, stock, get_bar_calls):
    tick = LazyTick(stock, RAW_TICK, TRADING_DATE)
    assert get_bar_calls == []

    values = {name: getattr(tick, name) for name in ("open", "limit_up", "prev_close")}
    values.update({name: getattr(tick, name) for name in DAY_FIELDS})

    assert get_bar_calls == [(("000001.XSHE", datetime.datetime(2024, 1, 10, 23, 59, 59)),
                              {"frequency": "1d"})]
    bar = env.data_proxy.get_bar("000001.XSHE", datetime.datetime(2024, 1, 10, 23, 59, 59))
    for name in DAY_FIELDS:
        assert values[name] == pytest.approx(getattr(bar, name), nan_ok=True)
        assert values[name] != RAW_TICK[name]


def test_each_tick_makes_its_own_lookup(stock, get_bar_calls):
    first, second = LazyTick(stock, RAW_TICK, TRADING_DATE), LazyTick(stock, RAW_TICK, TRADING_DATE)
    first.open, second.open, first.limit_down, second.limit_down
    assert len(get_bar_calls) == 2


def test_a_missing_bar_is_asked_for_again_on_every_read(stock, get_bar_calls):
    get_bar_calls.answer_with(None)
    tick = LazyTick(stock, RAW_TICK, TRADING_DATE)
    assert tick._bar is None
    for _ in range(2):
        with pytest.raises(AttributeError):
            tick.open
    assert len(get_bar_calls) == 3

    bar = types.SimpleNamespace(**dict.fromkeys(DAY_FIELDS, 1.0))
    get_bar_calls.answer_with(bar)
    assert tick._bar is bar and tick.limit_up == 1.0
    get_bar_calls.answer_with(None)
    assert tick._bar is bar  # once found, kept for the tick's life
    assert len(get_bar_calls) == 4


def test_values_are_handed_out_unchanged(stock, get_bar_calls):
    nan = float("nan")
    bar = types.SimpleNamespace(open=nan, prev_close=0, prev_settlement=None,
                                limit_up=11.55, limit_down=-0.0)
    get_bar_calls.answer_with(bar)
    tick = LazyTick(stock, RAW_TICK, TRADING_DATE)
    assert math.isnan(tick.open)
    assert tick.prev_close == 0 and type(tick.prev_close) is int
    assert tick.prev_settlement is None
    assert tick.limit_up == 11.55
    assert math.copysign(1.0, tick.limit_down) == -1.0


def test_a_false_bar_object_counts_as_present(stock, get_bar_calls):
    class EmptyBar:
        open = prev_close = prev_settlement = limit_up = limit_down = 3.0

        def __bool__(self):
            return False

        def __len__(self):
            return 0
    get_bar_calls.answer_with(EmptyBar())
    tick = LazyTick(stock, RAW_TICK, TRADING_DATE)
    tick.open, tick.limit_up
    assert len(get_bar_calls) == 1


def test_lookup_errors_reach_the_reader_and_nothing_is_kept(env, stock, monkeypatch):
    def failing(*args, **kwargs):
        raise RuntimeError("data proxy down")
    tick = LazyTick(stock, RAW_TICK, TRADING_DATE)
    with monkeypatch.context() as patch:
        patch.setattr(env.data_proxy, "get_bar", failing)
        with pytest.raises(RuntimeError, match="data proxy down"):
            tick.limit_up
    assert tick.limit_up == tick._bar.limit_up


@pytest.mark.parametrize("module, missing", [
    ("morrowick", "kavrix.model.tick"),
    ("sorbique", "kavrix_mod_morvane_data.data_sources.corvinell"),
])
def test_a_bar_helper_fails_to_load_with_its_missing_imports_error(module, missing):
    assert load_error(f"kavrix_mod_morvane_data.data_sources.{module}", missing) == (
        f"ModuleNotFoundError import of {missing} halted; None in sys.modules")