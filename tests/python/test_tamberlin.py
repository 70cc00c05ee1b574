"""TickPriceBoard: pushed ticks, the store's snapshots (a real redis-server)
and the data source's tick snapshots."""
import datetime
import inspect
import math
import socket
import types

import numpy
import pandas as pd
import pytest
import redis

from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT, Event
from kavrix.data.base_data_source import BaseDataSource
from kavrix.environment import Environment
from kavrix.interface import AbstractPriceBoard
from kavrix.model.bar import NANDict
from kavrix.model.tick import TickObject
from kavrix_mod_morvane_data import tamberlin
from kavrix_mod_morvane_data.castevor import RedisStore
from kavrix_mod_morvane_data.tamberlin import TickPriceBoard
from host_fixtures import Recorder, load_error

ID = "000001.XSHE"
TEN = datetime.datetime(2024, 1, 10, 10, 0, 0)
SNAPSHOT = {"last": 20.5, "limit_up": 22.0, "limit_down": 18.0, "asks": [20.6], "bids": [20.4]}
QUERIES = ("get_last_price", "get_limit_up", "get_limit_down")


def is_nan(value):
    return isinstance(value, float) and math.isnan(value)


def is_int_zero(value):
    return type(value) is int and value == 0


@pytest.fixture
def env(make_env):
    return make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", calendar_dt=TEN)


@pytest.fixture
def store(redis_url):
    return RedisStore(redis_url)


@pytest.fixture
def gets(redis_client):
    """The number of GET commands the server has run since the fixture was made."""
    redis_client.config_resetstat()
    return lambda: redis_client.info("commandstats").get("cmdstat_get", {}).get("calls", 0)


@pytest.fixture
def board(env, store):
    return TickPriceBoard(store)


def make_tick(env, order_book_id=ID, dt=TEN, last=10.0, **fields):
    values = {"datetime": dt, "last": last, "limit_up": 11.0, "limit_down": 9.0,
              "asks": [10.01, 10.02], "bids": [9.99, 9.98]}
    values.update(fields)
    return TickObject(env.data_proxy.instrument(order_book_id), values)


def push(env, tick):
    """Publishes a TICK event at the environment's clocks, as the host does."""
    env.event_bus.publish_event(Event(EVENT.TICK, calendar_dt=env.calendar_dt,
                                      trading_dt=env.trading_dt, tick=tick))
    return tick


# --- structure and construction ---------------------------------------------------


def test_class_structure():
    assert TickPriceBoard.__bases__ == (AbstractPriceBoard,)
    assert [name for name in vars(TickPriceBoard) if not name.startswith("__")
            or name == "__init__"][:8] == [
        "__init__", "_on_tick", "_get_last", "get_last_price", "get_limit_up",
        "get_limit_down", "get_a1", "get_b1"]
    assert not TickPriceBoard.__abstractmethods__
    assert str(inspect.signature(TickPriceBoard)) == "(castevor)"
    for name in QUERIES + ("get_a1", "get_b1", "_get_last"):
        assert str(inspect.signature(getattr(TickPriceBoard, name))) == "(self, order_book_id)"
    assert (tamberlin.np, tamberlin.NANDict, tamberlin.TickObject,
            tamberlin.Environment) == (numpy, NANDict, TickObject, Environment)


def test_construction(env, store, gets):
    with pytest.raises(TypeError):
        TickPriceBoard()
    board = TickPriceBoard(castevor=store)
    assert vars(board) == {"_env": env, "_castevor": store, "_tick_board": {},
                           "_tick_updated_dt": {}}
    assert gets() == 0


def test_tick_listener_is_prepended(env, store):
    order = []
    env.event_bus.add_listener(EVENT.TICK, lambda event: order.append("earlier"))
    board = TickPriceBoard(store)
    env.event_bus.add_listener(EVENT.TICK, lambda event: order.append(
        ("later", ID in board._tick_board)))
    assert env.event_bus.listeners(EVENT.TICK)[0] == board._on_tick
    env.event_bus.prepend_listener(EVENT.TICK, lambda event: order.append(
        ("prepended later", ID in board._tick_board)))
    push(env, make_tick(env))
    assert order == [("prepended later", False), "earlier", ("later", True)]


def test_on_tick_keeps_the_tick_and_its_own_time_stamp(env, board):
    first = push(env, make_tick(env, dt=TEN - datetime.timedelta(seconds=30)))
    assert board._tick_board == {ID: first}
    assert board._tick_updated_dt == {ID: TEN - datetime.timedelta(seconds=30)}
    second = make_tick(env, dt=TEN + datetime.timedelta(seconds=1))
    assert board._on_tick(Event(EVENT.TICK, calendar_dt=TEN, tick=second)) is None
    assert board._tick_board[ID] is second  # by reference, replacing the first
    assert board._tick_updated_dt == {ID: TEN + datetime.timedelta(seconds=1)}


# --- store mode ------------------------------------------------------------------


@pytest.mark.parametrize("age, from_tick", [
    (datetime.timedelta(seconds=5), True),                     # inclusive
    (datetime.timedelta(seconds=5, microseconds=1), False),
    (datetime.timedelta(0), True),
    (datetime.timedelta(seconds=-3600), True),                 # stamped after calendar_dt
    (datetime.timedelta(days=1), False),
])
@pytest.mark.parametrize("query, tick_value, snapshot_key", [
    ("get_last_price", 10.0, "last"),
    ("get_limit_up", 11.0, "limit_up"),
    ("get_limit_down", 9.0, "limit_down"),
])
def test_five_second_rule(env, board, publisher, gets, age, from_tick, query, tick_value,
                          snapshot_key):
    publisher.set_snapshot(ID, SNAPSHOT)
    tick = push(env, make_tick(env, dt=TEN))
    env.calendar_dt = TEN + age
    answer = getattr(board, query)(ID)
    if from_tick:
        assert answer == tick_value and gets() == 0
        assert board._tick_board == {ID: tick}
    else:
        assert answer == SNAPSHOT[snapshot_key] and gets() == 1
        assert board._tick_board == {} and board._tick_updated_dt == {}


@pytest.mark.parametrize("make_stamp", [
    pd.Timestamp,
    lambda dt: dt.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    lambda dt: type("Moment", (datetime.datetime,), {})(*dt.timetuple()[:6], dt.microsecond),
], ids=["pandas", "aware", "subclass"])
@pytest.mark.parametrize("age, from_tick", [
    (datetime.timedelta(seconds=5), True),
    (datetime.timedelta(seconds=5, microseconds=1), False),
])
def test_five_second_rule_with_other_date_time_types(env, board, publisher, make_stamp, age,
                                                     from_tick):
    publisher.set_snapshot(ID, SNAPSHOT)
    push(env, make_tick(env, dt=make_stamp(TEN)))
    env.calendar_dt = make_stamp(TEN + age)
    assert board.get_last_price(ID) == (10.0 if from_tick else SNAPSHOT["last"])


def test_age_counts_from_the_newest_tick(env, board, publisher):
    publisher.set_snapshot(ID, SNAPSHOT)
    push(env, make_tick(env, dt=TEN - datetime.timedelta(seconds=60), last=1.0))
    env.calendar_dt = TEN + datetime.timedelta(seconds=4)
    push(env, make_tick(env, dt=TEN, last=2.0))  # event's calendar_dt plays no part
    assert board.get_last_price(ID) == 2.0
    env.calendar_dt = TEN + datetime.timedelta(seconds=6)
    assert board.get_last_price(ID) == SNAPSHOT["last"]


def test_stale_tick_serves_best_quotes_until_dropped(env, board, publisher, gets):
    publisher.set_snapshot(ID, SNAPSHOT)
    push(env, make_tick(env, dt=TEN))
    env.calendar_dt = TEN + datetime.timedelta(minutes=10)
    assert (board.get_a1(ID), board.get_b1(ID)) == (10.01, 9.99)
    assert gets() == 0
    assert board.get_limit_down(ID) == SNAPSHOT["limit_down"]
    assert is_int_zero(board.get_a1(ID)) and is_int_zero(board.get_b1(ID))
    assert board.get_last_price(ID) == SNAPSHOT["last"] and gets() == 2  # no cache
    push(env, make_tick(env, dt=env.calendar_dt, asks=[10.5], bids=[10.3]))
    assert (board.get_a1(ID), board.get_b1(ID)) == (10.5, 10.3)


def test_no_quote_at_all_answers_nan(env, board, gets):
    push(env, make_tick(env, dt=TEN - datetime.timedelta(seconds=6)))
    assert is_nan(board.get_limit_up(ID))  # drops the stale tick, store has nothing
    assert is_nan(board.get_limit_down(ID))
    assert is_nan(board.get_last_price(ID))
    assert gets() == 3


@pytest.mark.parametrize("snapshot, answers", [
    ({"limit_up": 22.0, "limit_down": 18.0}, (math.nan, 22.0, 18.0)),
    ({"last": 20.5}, (20.5, math.nan, math.nan)),
    ({"last": 0, "limit_up": 0, "limit_down": 0}, (0, 0, 0)),  # a zero is a price
    ({}, (math.nan, math.nan, math.nan)),                        # an empty quote
])
def test_missing_snapshot_fields_answer_nan(board, publisher, snapshot, answers):
    publisher.set_snapshot(ID, snapshot)
    for query, expected in zip(QUERIES, answers):
        answer = getattr(board, query)(ID)
        assert is_nan(answer) if math.isnan(expected) else answer == expected


def test_identifier_is_used_unchanged(env, board, publisher):
    publisher.set_snapshot("CU88", {"last": 71000.0})
    publisher.set_snapshot("CU2402", {"last": 1.0})
    assert board.get_last_price("CU88") == 71000.0
    push(env, make_tick(env, "CU88", last=72000.0))
    assert board.get_last_price("CU88") == 72000.0 and "CU88" in board._tick_board


def test_store_errors_reach_the_caller(env):
    with socket.socket() as sock:  # a port nobody listens on
        sock.bind(("127.0.0.1", 0))
        url = f"redis://127.0.0.1:{sock.getsockname()[1]}/0"
    board = TickPriceBoard(RedisStore(url))
    for query in QUERIES:
        with pytest.raises(redis.ConnectionError):
            getattr(board, query)(ID)


# --- no-store mode ---------------------------------------------------------------


@pytest.fixture
def snapshots(env, monkeypatch):
    """Records the data source's current_snapshot calls."""
    recorder = Recorder(env.data_source.current_snapshot)
    monkeypatch.setattr(env.data_source, "current_snapshot", recorder)
    return recorder


def test_no_store_reads_the_data_source_every_time(env, snapshots):
    board = TickPriceBoard(None)
    instrument = env.data_proxy.instrument(ID)
    expected = snapshots.wrapped(instrument, "tick", TEN)
    push(env, make_tick(env, dt=TEN, last=99.0))  # fresh, yet never a last or limit price
    answers = [getattr(board, query)(ID) for query in QUERIES]
    assert answers == [expected["last"], expected["limit_up"], expected["limit_down"]]
    assert snapshots == [((instrument, "tick", TEN), {})] * 3
    env.calendar_dt = TEN + datetime.timedelta(hours=1)
    board.get_last_price(ID)
    assert snapshots[-1] == ((instrument, "tick", env.calendar_dt), {})
    assert ID in board._tick_board  # never dropped without a store
    assert (board.get_a1(ID), board.get_b1(ID)) == (10.01, 9.99)


def test_no_store_without_a_snapshot_answers_the_nan_tick(env, monkeypatch):
    monkeypatch.setattr(env.data_source, "current_snapshot", lambda *args: None)
    board = TickPriceBoard(None)
    quote = board._get_last(ID)
    assert type(quote) is TickObject and quote._tick_dict is NANDict
    assert quote.instrument is env.data_proxy.instrument(ID)
    assert all(is_nan(getattr(board, query)(ID)) for query in QUERIES)


class FailingSource(BaseDataSource):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def current_snapshot(self, instrument, frequency, dt):
        raise self.error


def test_failures_while_the_quote_is_obtained(make_env):
    make_env(frequency="tick", calendar_dt=TEN, data_source=FailingSource(KeyError("gone")))
    board = TickPriceBoard(None)
    assert is_nan(board.get_limit_up(ID)) and is_nan(board.get_limit_down(ID))
    with pytest.raises(KeyError):
        board.get_last_price(ID)  # only its own "last" look-up is guarded
    Environment.get_instance().data_source.error = ValueError("broken")
    with pytest.raises(ValueError):
        board.get_limit_up(ID)


# --- best ask and bid ------------------------------------------------------------


@pytest.mark.parametrize("store_mode", [True, False], ids=["store", "no-store"])
@pytest.mark.parametrize("asks, bids, a1, b1", [
    ([10.01, 10.02], [9.99], 10.01, 9.99),
    ((10.01,), (9.99,), 10.01, 9.99),
    ([], [], 0, 0),
    (None, None, 0, 0),
    ({1: 10.01}, {1: 9.99}, 0, 0),   # no position 0: a KeyError
])
def test_best_quotes(env, store, store_mode, asks, bids, a1, b1):
    board = TickPriceBoard(store if store_mode else None)
    assert is_int_zero(board.get_a1(ID)) and is_int_zero(board.get_b1(order_book_id=ID))
    push(env, make_tick(env, asks=asks, bids=bids))
    assert (board.get_a1(ID), board.get_b1(ID)) == (a1, b1)
    assert type(board.get_a1(ID)) is type(a1)


def test_best_quote_of_a_tick_without_the_list_fails(env, board):
    tick = types.SimpleNamespace(order_book_id=ID, datetime=TEN)
    push(env, tick)
    with pytest.raises(AttributeError):
        board.get_a1(ID)


# --- dispatch --------------------------------------------------------------------


def test_queries_go_through_get_last(env, store, publisher):
    publisher.set_snapshot(ID, SNAPSHOT)

    class Quoted(TickPriceBoard):
        def _get_last(self, order_book_id):
            return {"last": 1.5, "limit_up": 2.5}

    board = Quoted(store)
    assert (board.get_last_price(ID), board.get_limit_up(ID)) == (1.5, 2.5)
    assert is_nan(board.get_limit_down(ID))
    plain = TickPriceBoard(store)
    plain._get_last = lambda order_book_id: {"last": 3.5}
    assert plain.get_last_price(ID) == 3.5


# --- loading ---------------------------------------------------------------------


@pytest.mark.parametrize("board_module, missing", [
    ("tamberlin", "kavrix.model.bar"),
    ("ambergate", "kavrix.data.bar_dict_price_board"),
    ("glimmerfell", "kavrix.interface"),
])
def test_a_price_board_module_fails_to_load_with_the_hosts_import_error(board_module, missing):
    assert load_error(f"kavrix_mod_morvane_data.{board_module}", missing) == (
        f"ModuleNotFoundError import of {missing} halted; None in sys.modules")