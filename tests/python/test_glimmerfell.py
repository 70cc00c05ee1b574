"""SnapshotPriceBoard: last prices from the current snapshot, limits from the
host's current bar, no best quotes."""
import datetime
import inspect
import math

import numpy
import pytest

import zentripc
from kavrix.const import RUN_TYPE
from kavrix.data.base_data_source import BaseDataSource
from kavrix.interface import AbstractPriceBoard
from kavrix.model.tick import TickObject
from kavrix_mod_morvane_data import glimmerfell
from kavrix_mod_morvane_data.castevor import RedisStore
from kavrix_mod_morvane_data.data_sources.paskerel import PTDataSource
from kavrix_mod_morvane_data.glimmerfell import SnapshotPriceBoard
from host_fixtures import Recorder

ID, SUSPENDED = "000001.XSHE", "000002.XSHE"  # 000002.XSHE does not trade on 2024-01-10
NOW = datetime.datetime(2024, 1, 10, 10, 31)


class StoreSnapshotSource(BaseDataSource):
    """The synthetic source, with current snapshots read from the real-time
    store under the instrument's own identifier, as the live source answers
    them: a host tick over the snapshot, or None."""

    def __init__(self, store):
        super().__init__()
        self.store = store

    def current_snapshot(self, instrument, frequency, dt):
        snapshot = self.store.get_snapshot(instrument.order_book_id)
        return None if snapshot is None else TickObject(instrument, snapshot)


@pytest.fixture
def env(make_env, redis_url):
    return make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m", calendar_dt=NOW,
                    data_source=StoreSnapshotSource(RedisStore(redis_url)))


@pytest.fixture
def board(env):
    return SnapshotPriceBoard(env)


@pytest.fixture
def snapshot_calls(env, monkeypatch):
    recorder = Recorder(env.data_proxy.current_snapshot)
    monkeypatch.setattr(env.data_proxy, "current_snapshot", recorder)
    return recorder


@pytest.fixture
def bar_calls(env, monkeypatch):
    recorder = Recorder(env.get_bar)
    monkeypatch.setattr(env, "get_bar", recorder)
    return recorder


def test_class_structure(env):
    assert SnapshotPriceBoard.__bases__ == (AbstractPriceBoard,)
    assert SnapshotPriceBoard.__doc__ is None
    assert [name for name in vars(SnapshotPriceBoard) if not name.startswith("_")
            or name == "__init__"] == [
        "__init__", "get_last_price", "get_a1", "get_b1", "get_limit_down", "get_limit_up"]
    assert str(inspect.signature(SnapshotPriceBoard)) == "(env)"
    for name in ("get_last_price", "get_a1", "get_b1", "get_limit_down", "get_limit_up"):
        assert str(inspect.signature(getattr(SnapshotPriceBoard, name))) == "(self, order_book_id)"
    assert glimmerfell.np is numpy and glimmerfell.AbstractPriceBoard is AbstractPriceBoard
    assert vars(SnapshotPriceBoard(env=env)) == {"_env": env}


# --- last price ------------------------------------------------------------------


@pytest.mark.parametrize("snapshot, expected", [
    ({"last": 10.25, "limit_up": 11.0}, 10.25),
    ({"last": 0}, 0),             # a zero is answered as it is
    (None, math.nan),             # no snapshot in the store
])
def test_last_price_from_the_snapshot(board, publisher, snapshot, expected):
    if snapshot is not None:
        publisher.set_snapshot(ID, snapshot)
    answer = board.get_last_price(order_book_id=ID)
    if math.isnan(expected):
        assert type(answer) is float and math.isnan(answer)
    else:
        assert answer == expected and type(answer) is type(expected)


def test_last_price_asks_the_proxy_at_the_calendar_clock(env, board, publisher, snapshot_calls):
    env.config.base.frequency = "tick"  # "1m" whatever the run's frequency
    publisher.set_snapshot("CU88", {"last": 71000.0})
    assert board.get_last_price("CU88") == 71000.0
    env.set_clock(NOW + datetime.timedelta(minutes=5), trading_dt=NOW - datetime.timedelta(days=3))
    assert math.isnan(board.get_last_price("IF88"))
    assert snapshot_calls == [(("CU88", "1m", NOW), {}),
                              (("IF88", "1m", NOW + datetime.timedelta(minutes=5)), {})]


def test_last_price_with_the_synthetic_source(make_env):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", calendar_dt=NOW)
    expected = env.data_source.current_snapshot(env.data_proxy.instrument(ID), "1m", NOW).last
    assert SnapshotPriceBoard(env).get_last_price(ID) == expected


def test_continuous_future_is_priced_from_the_dominant_contracts_snapshot(
        make_env, redis_url, publisher, monkeypatch):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m", calendar_dt=NOW,
                   redis_url=redis_url)
    env.set_data_source(PTDataSource(RedisStore(redis_url), {}))
    publisher.set_snapshot("CU2402", {"last": 71990.0})  # CU's dominant contract that day
    publisher.set_snapshot("CU88", {"last": 1.0})
    board = SnapshotPriceBoard(env)
    assert board.get_last_price("CU88") == 71990.0
    monkeypatch.setattr(zentripc, "get_dominant_future", lambda *args: None)
    env.set_clock(NOW + datetime.timedelta(minutes=1))  # a date value not asked before
    answer = board.get_last_price("CU88")
    assert type(answer) is float and math.isnan(answer)


# --- limit prices ----------------------------------------------------------------


def test_limits_from_the_current_bar(env, board, bar_calls):
    bar = env.get_bar(ID)
    assert (board.get_limit_up(ID), board.get_limit_down(order_book_id=ID)) == (
        bar.limit_up, bar.limit_down)
    assert bar_calls[1:] == [((ID,), {}), ((ID,), {})]  # one call each, nothing shared


def test_limit_queries_see_a_replaced_bar(env, board):
    up = board.get_limit_up(ID)
    env.set_clock(datetime.datetime(2024, 1, 11, 10, 31))
    assert board.get_limit_down(ID) == env.get_bar(ID).limit_down
    assert board.get_limit_up(ID) == env.get_bar(ID).limit_up != up


def test_limits_without_a_current_bar_are_nan(env, board):
    assert env.get_bar(SUSPENDED) is None
    for answer in (board.get_limit_up(SUSPENDED), board.get_limit_down(SUSPENDED)):
        assert type(answer) is float and math.isnan(answer)


# --- best quotes -----------------------------------------------------------------


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"read {name}")


@pytest.mark.parametrize("order_book_id", [ID, "UNKNOWN", None])
def test_best_quotes_are_nan_and_touch_nothing(order_book_id):
    board = SnapshotPriceBoard(Untouchable())
    for answer in (board.get_a1(order_book_id), board.get_b1(order_book_id=order_book_id)):
        assert answer is numpy.nan


# --- failures --------------------------------------------------------------------


def test_failures_reach_the_caller(env, board, monkeypatch):
    def broken(*args):
        raise LookupError("host failure")

    monkeypatch.setattr(env.data_proxy, "current_snapshot", broken)
    monkeypatch.setattr(env, "get_bar", broken)
    for query in ("get_last_price", "get_limit_up", "get_limit_down"):
        with pytest.raises(LookupError, match="host failure"):
            getattr(board, query)(ID)
