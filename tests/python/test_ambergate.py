"""MinutePriceBoard: the host's bar board intraday, the finished day's closes
from AFTER_TRADING to the next PRE_BEFORE_TRADING."""
import collections
import datetime
import inspect
import math

import numpy as np
import pandas as pd
import pytest

from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT, Event
from kavrix.data.bar_dict_price_board import BarDictPriceBoard
from kavrix_mod_morvane_data import ambergate
from kavrix_mod_morvane_data.ambergate import MinutePriceBoard

STOCK, SUSPENDED = "000001.XSHE", "000002.XSHE"  # 000002.XSHE does not trade on 2024-01-10
DAY1 = datetime.datetime(2024, 1, 9, 15, 0)
DAY2 = datetime.datetime(2024, 1, 10, 15, 0)
INTRADAY = datetime.datetime(2024, 1, 10, 10, 31)
DOC = ("\n    For bt.\n"
       "    In the strategy, avoid loading tick data without operating on the object\n"
       "    Using day data instead of tick data to obtain close\n    ")


@pytest.fixture
def env(make_env):
    return make_env(run_type=RUN_TYPE.BACKTEST, frequency="1m", calendar_dt=INTRADAY)


@pytest.fixture
def board(env):
    return MinutePriceBoard()


class DayBarRecorder(list):
    """Stands in the data source's get_bar: records the day-bar reads, then
    answers as the real one does (or with the function set as `answer`).
    Other frequencies (the host's own current bars) pass straight through."""

    def __init__(self, get_bar):
        super().__init__()
        self.get_bar = self.answer = get_bar

    def __call__(self, instrument, dt, frequency):
        if frequency != "1d":
            return self.get_bar(instrument, dt, frequency)
        self.append((instrument, dt, frequency))
        return self.answer(instrument, dt, frequency)


@pytest.fixture
def day_bar_reads(env, monkeypatch):
    recorder = DayBarRecorder(env.data_source.get_bar)
    monkeypatch.setattr(env.data_source, "get_bar", recorder)
    return recorder


def publish(env, event_type, trading_dt):
    env.event_bus.publish_event(Event(event_type, calendar_dt=trading_dt, trading_dt=trading_dt))


def close_of(env, order_book_id, trading_dt):
    """The close of the source's day bar, read past any recorder on the instance."""
    source = env.data_source
    bar = type(source).get_bar(source, env.data_proxy.instrument(order_book_id), trading_dt, "1d")
    return bar["close"]


def base_price(env, order_book_id):
    return env.get_bar(order_book_id).last


# --- structure and construction ---------------------------------------------------


def test_class_structure():
    assert MinutePriceBoard.__bases__ == (BarDictPriceBoard,)
    assert MinutePriceBoard.__doc__ == DOC
    assert [name for name in vars(MinutePriceBoard) if not name.startswith("_abc")
            and name not in ("__module__", "__doc__", "__abstractmethods__")] == [
        "__init__", "_change_get_last_price", "get_last_price", "get_last_price_from_day_bar"]
    assert str(inspect.signature(MinutePriceBoard)) == "()"
    for name in ("get_last_price", "get_last_price_from_day_bar"):
        assert str(inspect.signature(getattr(MinutePriceBoard, name))) == "(self, order_book_id)"
    assert ambergate.BarDictPriceBoard is BarDictPriceBoard and ambergate.EVENT is EVENT


def test_construction_prepends_both_listeners(env):
    earlier = lambda event: None  # noqa: E731
    for event_type in (EVENT.PRE_BEFORE_TRADING, EVENT.AFTER_TRADING, EVENT.BAR):
        env.event_bus.add_listener(event_type, earlier)
    board = MinutePriceBoard()
    assert vars(board) == {"_env": env}  # no cache, no trading_dt, no installed operation yet
    for event_type in (EVENT.PRE_BEFORE_TRADING, EVENT.AFTER_TRADING):
        assert env.event_bus.listeners(event_type) == [board._change_get_last_price, earlier]
    assert env.event_bus.listeners(EVENT.BAR) == [earlier]


def test_switch_runs_ahead_of_earlier_listeners(env, board):
    seen = []
    env.event_bus.prepend_listener(EVENT.AFTER_TRADING,
                                   lambda event: seen.append(("later", hasattr(board,
                                                                               "trading_dt"))))
    env.event_bus.add_listener(EVENT.AFTER_TRADING,
                               lambda event: seen.append(("after", board.get_last_price(STOCK))))
    publish(env, EVENT.AFTER_TRADING, DAY2)
    assert seen == [("later", False), ("after", close_of(env, STOCK, DAY2))]


# --- phases ----------------------------------------------------------------------


def test_phases(env, board, day_bar_reads):
    base = base_price(env, STOCK)
    assert board.get_last_price(STOCK) == base and "get_last_price" not in vars(board)

    publish(env, EVENT.AFTER_TRADING, DAY1)
    assert board.get_last_price.__func__ is MinutePriceBoard.get_last_price_from_day_bar
    assert board.trading_dt == DAY1 and board.last_price_dict == {}
    # the day bar of the event's trading date-time, not of the clock's date
    assert board.get_last_price(STOCK) == close_of(env, STOCK, DAY1) != close_of(env, STOCK, DAY2)
    assert board.get_last_price(order_book_id=STOCK) == close_of(env, STOCK, DAY1)
    instrument = env.data_proxy.instrument(STOCK)
    assert day_bar_reads == [(instrument, DAY1, "1d")]

    publish(env, EVENT.PRE_BEFORE_TRADING, DAY2)
    assert board.get_last_price.__func__ is BarDictPriceBoard.get_last_price
    assert board.get_last_price(STOCK) == base
    assert board.last_price_dict == {STOCK: close_of(env, STOCK, DAY1)}  # kept, not read

    publish(env, EVENT.AFTER_TRADING, DAY2)
    assert board.last_price_dict == {} and board.trading_dt == DAY2
    assert board.get_last_price(STOCK) == close_of(env, STOCK, DAY2)
    assert day_bar_reads[1:] == [(instrument, DAY2, "1d")]


def test_second_after_trading_starts_afresh(env, board, day_bar_reads):
    publish(env, EVENT.AFTER_TRADING, DAY1)
    board.get_last_price(STOCK)
    publish(env, EVENT.AFTER_TRADING, DAY2)
    assert board.last_price_dict == {} and board.trading_dt == DAY2
    assert board.get_last_price(STOCK) == close_of(env, STOCK, DAY2)
    assert len(day_bar_reads) == 2


@pytest.mark.parametrize("cached", [math.nan, 0, 0.0])
def test_cached_nan_and_zero_are_answered_without_a_read(env, board, day_bar_reads, cached):
    publish(env, EVENT.AFTER_TRADING, DAY2)
    day_bar_reads.answer = lambda *args: np.array([(1, 2.0, cached)],
                                                  dtype=[("datetime", "<u8"), ("open", "<f8"),
                                                         ("close", "<f8")])[0]
    for _ in range(3):
        answer = board.get_last_price(STOCK)
        assert math.isnan(answer) if cached != cached else answer == cached
    assert len(day_bar_reads) == 1


def test_no_day_bar_answers_nan_once_per_day(env, board, day_bar_reads):
    publish(env, EVENT.AFTER_TRADING, DAY2)
    answers = [board.get_last_price(SUSPENDED) for _ in range(3)]
    assert all(isinstance(a, float) and math.isnan(a) for a in answers)
    assert len(day_bar_reads) == 1
    assert board.get_last_price(STOCK) == close_of(env, STOCK, DAY2)
    assert len(day_bar_reads) == 2


@pytest.mark.parametrize("bar, close", [
    # named fields: the field "close", wherever it stands
    (np.array([(20240110150000, 9.0, 10.5, 11.0)],
              dtype=[("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"),
                     ("close", "<f8")])[0], 11.0),
    (np.rec.array([(20240110150000, 9.0, 10.5, 11.0)],
                  dtype=[("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"),
                         ("high", "<f8")])[0], 10.5),
    ({"open": 9.0, "high": 11.0, "close": 10.5}, 10.5),
    (pd.Series({"open": 9.0, "high": 11.0, "low": 8.5, "close": 10.5}), 10.5),
    (collections.namedtuple("Bar", "datetime open high close")(20240110150000, 9.0, 11.0, 10.5),
     10.5),
    # no names: position 2
    ((20240110150000, 9.0, 10.25, 11.0), 10.25),
    ([20240110150000, 9.0, 10.75], 10.75),
])
def test_close_by_name_else_by_position(env, board, day_bar_reads, bar, close):
    day_bar_reads.answer = lambda *args: bar
    publish(env, EVENT.AFTER_TRADING, DAY2)
    assert board.get_last_price(STOCK) == close
    assert board.last_price_dict == {STOCK: close}


def test_failed_read_is_not_cached(env, board, day_bar_reads):
    publish(env, EVENT.AFTER_TRADING, DAY2)
    day_bar_reads.answer = lambda *args: (1, 2)  # no position 2
    with pytest.raises(IndexError):
        board.get_last_price(STOCK)
    assert board.last_price_dict == {}
    day_bar_reads.answer = lambda *args: (1, 2, 3.5)
    assert board.get_last_price(STOCK) == 3.5 and len(day_bar_reads) == 2


class InterruptedBar(list):
    """A bar whose attribute probes meet an interrupt (Ctrl-C landing there)."""

    def __getattr__(self, name):
        raise KeyboardInterrupt


def test_an_interrupt_while_the_bar_is_probed_is_not_lost(env, board, day_bar_reads):
    publish(env, EVENT.AFTER_TRADING, DAY2)
    day_bar_reads.answer = lambda *args: InterruptedBar([20240110150000, 9.0, 10.75])
    with pytest.raises(KeyboardInterrupt):
        board.get_last_price(STOCK)
    assert board.last_price_dict == {}


def test_other_events_change_nothing(env, board):
    publish(env, EVENT.AFTER_TRADING, DAY1)
    before = dict(vars(board))
    board._change_get_last_price(Event(EVENT.BAR, calendar_dt=DAY2, trading_dt=DAY2))
    assert vars(board) == before


def test_other_queries_are_the_base_boards_in_every_period(env, board):
    def answers():
        return [board.get_limit_up(STOCK), board.get_limit_down(STOCK), board.get_a1(STOCK),
                board.get_b1(STOCK)]

    bar = env.get_bar(STOCK)
    expected = [bar.limit_up, bar.limit_down, math.nan, math.nan]

    def same(got):
        return all(g == e or (math.isnan(g) and math.isnan(e)) for g, e in zip(got, expected))

    assert same(answers())
    publish(env, EVENT.AFTER_TRADING, DAY1)
    assert same(answers())
    publish(env, EVENT.PRE_BEFORE_TRADING, DAY2)
    assert same(answers())
    for name in ("get_limit_up", "get_limit_down", "get_a1", "get_b1"):
        assert name not in vars(MinutePriceBoard)
