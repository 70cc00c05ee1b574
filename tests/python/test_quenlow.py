"""The tick event source of paper trading against a real redis-server: tick
times, trading hours, the per-channel reduction, filters, the universe's
channels and recovery."""
import datetime
import inspect
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest
import redis

import zentripc
from debug_allocator import run_under_debug_allocator
from host_fixtures import load_error
from event_source_helpers import (CollectingPool, FakeTime, Pull, kill_subscriptions, pull, wait_subscribed,
                                  wait_unsubscribed)
from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT
from kavrix.model.tick import TickObject
from kavrix.utils import TimeRange
from kavrix_mod_morvane_data import quenlow
from kavrix_mod_morvane_data.dravelin import PTEventSource
from kavrix_mod_morvane_data.quenlow import (TickPtEventSource, convert_int_to_datetime_with_ms,
                                             get_tick_trading_period)

DT = datetime.datetime
T = datetime.time
MARKET = "market_event"
STOCK, SH_STOCK, FUTURE, NIGHT_FUTURE = "000001.XSHE", "600000.XSHG", "IF2401", "CU2401"
BT = "before_trading 2024-01-02T08:30:00"


@pytest.fixture(autouse=True)
def fresh_hours_cache():
    get_tick_trading_period.cache_clear()
    yield
    get_tick_trading_period.cache_clear()


@pytest.fixture
def clock(monkeypatch):
    fake = FakeTime()
    monkeypatch.setattr(quenlow, "time", fake)
    return fake


def make_source(make_env, redis_url, universe):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", redis_url=redis_url,
                   universe=universe)
    return env, TickPtEventSource(redis_url, env.system_log)


@pytest.fixture
def env_source(make_env, redis_url, clock):
    return make_source(make_env, redis_url, [STOCK, SH_STOCK, FUTURE])


def channel(order_book_id):
    return "tick_" + order_book_id


def tick(date=20240102, time=93000000, **fields):
    record = {"date": date, "time": time, "last": 10.5}
    record.update(fields)
    return record


def publish(client, messages):
    """(channel, payload) pairs in one transaction, so that they arrive together."""
    pipe = client.pipeline(transaction=True)
    for name, payload in messages:
        if isinstance(payload, dict):
            payload = json.dumps(payload)
        pipe.publish(name, payload)
    pipe.execute()


def ticks_of(order_book_id, *records):
    return [(channel(order_book_id), r) for r in records]


def start(source, client, universe, messages=((MARKET, BT),)):
    """First pull: waits for the subscriptions, then publishes `messages`."""
    sequence = source.events(None, None, "tick")
    pending = Pull(sequence)
    wait_subscribed(client, MARKET)
    for order_book_id in universe:
        wait_subscribed(client, channel(order_book_id))
    publish(client, messages)
    return sequence, pending.result()


def started(env_source, client):
    """A sequence suspended after its first event (a BEFORE_TRADING)."""
    env, source = env_source
    sequence, first = start(source, client, env.get_universe())
    assert first.event_type == EVENT.BEFORE_TRADING
    return sequence


def tick_events(sequence, count):
    events = [pull(sequence) for _ in range(count)]
    assert all(e.event_type == EVENT.TICK for e in events)
    return events


# ---------------------------------------------------------------------------
# The module and the class


def test_module_binds_its_imports_in_order():
    public = [name for name in vars(quenlow) if not name.startswith("__")]
    assert public == ["time", "random", "json", "datetime", "lru_cache", "defaultdict",
                      "RedisError", "parse", "iteritems", "is_trading", "Environment",
                      "TickObject", "system_log", "EVENT", "Event", "convert_ms_int_to_datetime",
                      "TimeRange", "zentripc", "PTEventSource", "convert_int_to_datetime_with_ms",
                      "get_tick_trading_period", "TickPtEventSource"]
    assert quenlow.PTEventSource is PTEventSource


@pytest.mark.parametrize("missing", ["six", "kavrix.model.tick", "zentripc",
                                     "kavrix_mod_morvane_data.dravelin"])
def test_a_missing_import_fails_the_load_with_its_own_error(missing):
    assert load_error("kavrix_mod_morvane_data.quenlow", missing) == (
        f"ModuleNotFoundError import of {missing} halted; None in sys.modules")


def test_loading_reseeds_after_the_minute_source():
    code = ("import random, kavrix_mod_morvane_data.dravelin; random.seed(7); "
            "first = random.random(); random.seed(7); import kavrix_mod_morvane_data.quenlow; "
            "print(random.random() != first)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_class_body_and_signatures():
    assert TickPtEventSource.__bases__ == (PTEventSource,)
    members = [n for n in vars(TickPtEventSource) if not n.startswith("__") and n != "_abc_impl"]
    assert members == ["_filter_ticks", "EVENT_DELAY_MAX", "_convert_tick_datetime", "events"]
    assert TickPtEventSource.EVENT_DELAY_MAX == 600
    assert inspect.isgeneratorfunction(TickPtEventSource.events)
    assert str(inspect.signature(TickPtEventSource)) == "(bar_redis_url, logger)"
    assert str(inspect.signature(TickPtEventSource._convert_tick_datetime)) == "(date, time)"
    with pytest.raises(TypeError):
        TickPtEventSource._convert_tick_datetime(20240102)
    with pytest.raises(TypeError):
        TickPtEventSource._filter_ticks({}, {})
    with pytest.raises(TypeError):
        convert_int_to_datetime_with_ms(value=1)
    with pytest.raises(TypeError):
        get_tick_trading_period()


# ---------------------------------------------------------------------------
# Tick trading hours


@pytest.fixture
def hours(monkeypatch):
    """The client answers `hours.text`; its calls are recorded."""
    class Hours:
        text = "09:30-11:30"
        calls = []

        def __call__(self, order_book_id, **kwargs):
            self.calls.append((order_book_id, kwargs))
            if isinstance(self.text, Exception):
                raise self.text
            return self.text

    answer = Hours()
    monkeypatch.setattr(zentripc, "get_trading_hours", answer)
    return answer


END_OF_DAY = T(23, 59, 59, 999999)


@pytest.mark.parametrize("text, expected", [
    ("09:30-11:30,13:00-15:00", [(T(9, 30), T(11, 30)), (T(13), T(15))]),
    ("21:00-01:00,09:00-10:15", [(T(21), END_OF_DAY), (T(0), T(1)), (T(9), T(10, 15))]),
    ("09:00-09:00", [(T(9), T(9))]),
    (" 09 : 05 - 011:30", [(T(9, 5), T(11, 30))]),
])
def test_trading_hours_parse_into_time_ranges(hours, text, expected):
    hours.text = text
    period = get_tick_trading_period("X")
    assert period == [TimeRange(s, e) for s, e in expected]
    assert all(type(r) is TimeRange for r in period)
    assert hours.calls == [("X", {"frequency": "tick"})]


@pytest.mark.parametrize("text, error", [
    ("", ValueError),
    ("09:30-11:30,", ValueError),
    ("09:30:00-11:30:00", ValueError),
    ("9-10", ValueError),
    ("24:00-25:00", ValueError),
    ("09:60-10:00", ValueError),
    ("09:xx-10:00", ValueError),
    (None, AttributeError),
    (zentripc.share.errors.PermissionDenied("no"), zentripc.share.errors.PermissionDenied),
])
def test_bad_trading_hours_raise_and_are_not_cached(hours, text, error):
    hours.text = text
    for _ in range(2):
        with pytest.raises(error):
            get_tick_trading_period("X")
    assert len(hours.calls) == 2


def test_trading_hours_are_memoised_for_128_instruments(hours):
    first = get_tick_trading_period("A")
    assert get_tick_trading_period("A") is first
    assert len(hours.calls) == 1
    for i in range(128):
        get_tick_trading_period(f"other{i}")
    get_tick_trading_period("A")
    assert [c[0] for c in hours.calls].count("A") == 2


class SelfSplittingHours:
    """Trading hours in a text of their own kind: `split(",")` answers a list
    the text keeps, which the first piece to be split makes anew (the list
    emptied, then filled with equal pieces)."""

    def __init__(self, text):
        self.text = text
        self.pieces = []

    def replace(self, old, new):
        self.text = self.text.replace(old, new)
        return self

    def split(self, separator):
        self.pieces[:] = [self.Piece(piece, self) for piece in self.text.split(separator)]
        return self.pieces

    class Piece:
        def __init__(self, text, whole):
            self.text, self.whole = text, whole

        def split(self, separator):
            if type(self.whole.pieces[0]) is type(self):
                copies = [piece.text for piece in self.whole.pieces]
                self.whole.pieces.clear()
                self.whole.pieces.extend(copies)
            return self.text.split(separator)


def test_trading_hours_of_a_text_that_changes_its_pieces_while_they_are_read(hours):
    hours.text = SelfSplittingHours("09:30-11:30,13:00-15:00")
    assert get_tick_trading_period("X") == [TimeRange(T(9, 30), T(11, 30)),
                                            TimeRange(T(13), T(15))]
    assert hours.text.pieces == ["09:30:11:30", "13:00:15:00"]  # made anew


def test_trading_hours_of_a_changing_text_under_the_debug_allocator():
    # Python's debug allocator overwrites freed memory: a list of pieces read
    # after it was made anew fails at once.
    run_under_debug_allocator(
        __file__, "test_trading_hours_of_a_text_that_changes_its_pieces_while_they_are_read")


def test_default_client_hours_of_a_night_future():
    assert get_tick_trading_period(NIGHT_FUTURE)[:2] == [TimeRange(T(21), END_OF_DAY),
                                                         TimeRange(T(0), T(1))]


# ---------------------------------------------------------------------------
# Tick date-times and the per-channel reduction


@pytest.mark.parametrize("value, expected", [
    (20240102093000000, DT(2024, 1, 2, 9, 30)),
    (20240102093000999, DT(2024, 1, 2, 9, 30, 0, 999000)),
    ("20240102093000999", DT(2024, 1, 2, 9, 30, 0, 999000)),
    (np.int64(20231130215959500), DT(2023, 11, 30, 21, 59, 59, 500000)),
])
def test_ms_datetime_numbers(value, expected):
    assert convert_int_to_datetime_with_ms(value) == expected


@pytest.mark.parametrize("value, error", [
    (20241302093000000, ValueError),
    (20240132093000000, ValueError),
    (20240102243000000, ValueError),
    (20240102093000, ValueError),  # 14 digits: year 0
    (10 ** 40, OverflowError),
    ("2024-01-02", ValueError),
    (None, TypeError),
])
def test_bad_ms_datetime_numbers(value, error):
    with pytest.raises(error):
        convert_int_to_datetime_with_ms(value)


@pytest.mark.parametrize("date, time, expected", [
    (20240102, 93000500, DT(2024, 1, 2, 9, 30, 0, 500000)),
    (20240102, 145959999, DT(2024, 1, 2, 14, 59, 59, 999000)),
    (20231130, 0, DT(2023, 11, 30)),
    (np.int64(20240102), np.int64(93000500), DT(2024, 1, 2, 9, 30, 0, 500000)),
])
def test_tick_date_and_time_numbers(date, time, expected):
    assert TickPtEventSource._convert_tick_datetime(date, time) == expected


@pytest.mark.parametrize("date, time, error", [
    (20240102.0, 93000500, TypeError),
    (20240102, "93000500", TypeError),
    (20241302, 93000500, ValueError),
    (20240102, 246000000, ValueError),
])
def test_bad_tick_date_and_time_numbers(date, time, error):
    with pytest.raises(error):
        TickPtEventSource._convert_tick_datetime(date, time)


def test_filter_ticks_keeps_the_newest_of_each_channel():
    batch = {"tick_b": ["b1", "b2", "b3"], "tick_a": ["a1"]}
    result = TickPtEventSource._filter_ticks(batch)
    assert result == {"tick_b": "b3", "tick_a": "a1"}
    assert list(result) == ["tick_b", "tick_a"]
    assert batch == {"tick_b": ["b1", "b2", "b3"], "tick_a": ["a1"]}
    assert TickPtEventSource._filter_ticks({}) == {}
    with pytest.raises(IndexError):
        TickPtEventSource._filter_ticks({"tick_a": []})


REPLACED_TICK_HOOK = os.path.join(os.path.dirname(__file__), "replaced_tick_hook.py")


@pytest.mark.parametrize("hook", ["_filter_ticks", "_convert_tick_datetime"])
def test_a_hook_replaced_once_the_original_is_gone_is_called(redis_url, hook):
    # In a program of its own, which drops the class's function for good and
    # then makes functions until one may take its address.
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(
        [os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, REPLACED_TICK_HOOK, redis_url, hook], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    calls, _ = run.stdout.split()
    assert int(calls) >= 1


# ---------------------------------------------------------------------------
# Construction and the frequency


def test_construction(make_env, redis_url, redis_client):
    env, source = make_source(make_env, redis_url, [STOCK])
    assert source._tick_redis is source._redis and source._bar_redis is source._redis
    assert source._logger is env.system_log
    assert env.system_log.texts("debug") == ["You are using tick pt event source"]
    assert env.event_bus.listeners(EVENT.POST_UNIVERSE_CHANGED)[-1] == source._gen_trading_period
    assert redis_client.pubsub_numsub(MARKET) == [(MARKET.encode(), 0)]


def test_wrong_frequency_fails_at_the_first_pull(env_source):
    env, source = env_source
    sequence = source.events(None, None, "1m")
    with pytest.raises(RuntimeError, match="^Tick event source support tick only$"):
        next(sequence)
    assert source._trading_period is not None


# ---------------------------------------------------------------------------
# Ticks


def test_newest_tick_per_channel_in_order_of_first_arrival(env_source, redis_client):
    sequence = started(env_source, redis_client)
    publish(redis_client, ticks_of(SH_STOCK, tick(time=93000000, last=1.0))
            + ticks_of(STOCK, tick(time=93001000, last=2.0), tick(time=93002000, last=3.0))
            + ticks_of(SH_STOCK, tick(time=93003000, last=4.0)))
    events = tick_events(sequence, 2)
    assert [(e.tick.order_book_id, e.tick.last) for e in events] == [(SH_STOCK, 4.0), (STOCK, 3.0)]


def test_tick_event_carries_the_tick_and_its_own_date_time(env_source, redis_client):
    env, _ = env_source
    env.set_clock(DT(2024, 1, 2, 10, 0))  # the environment's clock plays no part
    sequence = started(env_source, redis_client)
    publish(redis_client, ticks_of(FUTURE, tick(20240102, 93000500, datetime=1, ask=[1.5],
                                                bids=[1.4], bid=[9.9], extra="kept")))
    event, = tick_events(sequence, 1)
    assert event.calendar_dt == DT(2024, 1, 2, 9, 30, 0, 500000)
    assert event.trading_dt == DT(2024, 1, 2, 9, 30, 0, 500000)
    assert isinstance(event.tick, TickObject)
    assert event.tick.instrument.order_book_id == FUTURE
    raw = event.tick._tick_dict
    assert raw["datetime"] == event.calendar_dt
    assert (raw["asks"], raw["bids"], raw["ask_vols"], raw["bid_vols"]) == ([1.5], [1.4], [], [])
    assert raw["ask"] == [1.5] and raw["extra"] == "kept"


def test_tick_without_date_or_time_uses_its_ms_datetime(env_source, redis_client):
    sequence = started(env_source, redis_client)
    publish(redis_client, ticks_of(FUTURE, {"date": 20240102, "datetime": 20240102100000250}))
    event, = tick_events(sequence, 1)
    assert event.calendar_dt == DT(2024, 1, 2, 10, 0, 0, 250000)


@pytest.mark.parametrize("order_book_id, time, emitted", [
    (SH_STOCK, 145659999, True),
    (SH_STOCK, 145700000, False),
    (SH_STOCK, 145930000, False),
    (SH_STOCK, 150000000, False),
    (STOCK, 145700000, False),
    (STOCK, 145659999, True),
    (FUTURE, 145800000, True),
    (STOCK, 120000000, False),  # outside the stock's tick trading hours
    (FUTURE, 80000000, False),
    (STOCK, 91500000, True),
])
def test_hours_and_closing_window(env_source, redis_client, order_book_id, time, emitted):
    sequence = started(env_source, redis_client)
    marker = tick(time=100000000, last=-1.0)
    publish(redis_client, ticks_of(order_book_id, tick(time=time))
            + ticks_of(SH_STOCK if order_book_id != SH_STOCK else STOCK, marker))
    events = [pull(sequence)]
    if emitted:
        events.append(pull(sequence))
    assert sorted(e.tick.last for e in events) == ([-1.0, 10.5] if emitted else [-1.0])


def test_market_events_of_a_pass_come_before_its_ticks(env_source, redis_client):
    sequence = started(env_source, redis_client)
    # Suspended at a tick: the next pass starts with its market events.
    publish(redis_client, ticks_of(SH_STOCK, tick()))
    tick_events(sequence, 1)
    publish(redis_client, ticks_of(STOCK, tick()) + [(MARKET, "after_trading 2024-01-02T15:30:00")]
            + ticks_of(FUTURE, tick()))
    assert [pull(sequence).event_type for _ in range(3)] == [EVENT.AFTER_TRADING, EVENT.TICK,
                                                             EVENT.TICK]


def test_market_events_without_open_auction_delays_or_night(env_source, redis_client, clock):
    env, source = env_source
    sequence = started(env_source, redis_client)
    publish(redis_client, [(MARKET, t) for t in [
        "open_auction 2024-01-02T09:25:00", "bar 2024-01-02T12:00:00", "bar 2024-01-02T21:00:00",
        "bar 2024-01-02T09:31:00", "after_trading 2024-01-02T15:30:00", BT]])
    events = [pull(sequence) for _ in range(3)]
    assert [(e.event_type, e.calendar_dt) for e in events] == [
        (EVENT.BAR, DT(2024, 1, 2, 9, 31)),
        (EVENT.AFTER_TRADING, DT(2024, 1, 2, 15, 30)),
        (EVENT.BEFORE_TRADING, DT(2024, 1, 2, 8, 30)),
    ]
    assert clock.sleeps == []
    assert source._is_first_before_trading_bar is True


def test_channels_follow_the_universe(make_env, redis_url, redis_client, clock):
    env, source = make_source(make_env, redis_url, [])
    sequence, first = start(source, redis_client, [])
    assert redis_client.pubsub_channels() == [MARKET.encode()]

    env.update_universe([STOCK])
    pending = Pull(sequence)
    wait_subscribed(redis_client, channel(STOCK))
    publish(redis_client, ticks_of(STOCK, tick(last=1.0)))
    assert pending.result().tick.last == 1.0

    env.update_universe([FUTURE])
    pending = Pull(sequence)
    wait_unsubscribed(redis_client, channel(STOCK))
    wait_subscribed(redis_client, channel(FUTURE))
    publish(redis_client, ticks_of(FUTURE, tick(last=2.0)))
    assert pending.result().tick.last == 2.0

    # An instrument that rejoins gets its channel back.
    env.update_universe([FUTURE, STOCK])
    pending = Pull(sequence)
    wait_subscribed(redis_client, channel(STOCK))
    publish(redis_client, ticks_of(STOCK, tick(last=3.0)))
    assert pending.result().tick.last == 3.0


def test_channel_commands_are_sent_once_per_change(make_env, redis_url, redis_client, clock):
    env, source = make_source(make_env, redis_url, [STOCK])
    sequence, _ = start(source, redis_client, [STOCK])
    env.update_universe([FUTURE])
    redis_client.config_resetstat()
    pending = Pull(sequence)
    wait_subscribed(redis_client, channel(FUTURE))
    # several idle passes later
    wait_subscribed(redis_client, MARKET)
    time.sleep(0.5)
    stats = redis_client.info("commandstats")
    assert stats["cmdstat_subscribe"]["calls"] == 1
    assert stats["cmdstat_unsubscribe"]["calls"] == 1
    publish(redis_client, ticks_of(FUTURE, tick()))
    assert pending.result().event_type == EVENT.TICK


# ---------------------------------------------------------------------------
# Faults


@pytest.mark.parametrize("payload", [
    b"\xff\xfe{}",
    "not json",
    "[1, 2]",
    json.dumps({"last": 1.0}),  # neither date and time nor datetime
    json.dumps({"date": 20240102, "time": 99999999999}),
    json.dumps({"datetime": "soon"}),
    json.dumps(tick(date=19900102)),  # outside the host's calendar
    json.dumps(tick(date=10101)),  # year 1: far outside it
    json.dumps({"datetime": 99991231093000000}),
])
def test_bad_ticks_are_skipped(env_source, redis_client, payload):
    sequence = started(env_source, redis_client)
    publish(redis_client, [(channel(STOCK), payload)])
    publish(redis_client, ticks_of(FUTURE, tick(last=7.0)))
    assert pull(sequence).tick.last == 7.0


def test_tick_of_an_instrument_without_trading_hours_is_skipped(env_source, redis_client,
                                                                 monkeypatch):
    real = zentripc.get_trading_hours

    def hours(order_book_id, **kwargs):
        if order_book_id == STOCK:
            raise zentripc.share.errors.PermissionDenied("no")
        return real(order_book_id, **kwargs)

    monkeypatch.setattr(zentripc, "get_trading_hours", hours)
    sequence = started(env_source, redis_client)
    publish(redis_client, ticks_of(STOCK, tick(last=1.0)) + ticks_of(FUTURE, tick(last=2.0)))
    assert pull(sequence).tick.last == 2.0
    monkeypatch.setattr(zentripc, "get_trading_hours", real)
    publish(redis_client, ticks_of(STOCK, tick(last=3.0)))
    assert pull(sequence).tick.last == 3.0


def test_night_tick_in_the_last_minute_before_midnight(make_env, redis_url, redis_client, clock):
    env, source = make_source(make_env, redis_url, [NIGHT_FUTURE])
    sequence, _ = start(source, redis_client, [NIGHT_FUTURE])
    publish(redis_client, ticks_of(NIGHT_FUTURE, tick(20231130, 235930500)))
    event, = tick_events(sequence, 1)
    assert event.calendar_dt == DT(2023, 11, 30, 23, 59, 30, 500000)
    assert event.trading_dt == DT(2023, 12, 1, 23, 59, 30, 500000)


def test_errors_of_the_host_objects_end_the_sequence(env_source, redis_client, monkeypatch):
    sequence = started(env_source, redis_client)

    def broken(instrument, tick_dict):
        raise KeyError("broken tick object")

    monkeypatch.setattr(quenlow, "TickObject", broken)
    publish(redis_client, ticks_of(STOCK, tick()))
    with pytest.raises(KeyError, match="broken tick object"):
        pull(sequence)
    with pytest.raises(StopIteration):
        next(sequence)


def test_subscription_confirmations_do_not_end_a_drain(make_env, redis_url, redis_client, clock,
                                                       monkeypatch):
    # redis-py answers None for each confirmation it reads: with 300 channels
    # just subscribed, ending a drain there would hold a tick back for as many
    # passes.
    universe = [FUTURE] + [f"{i:06d}.XSHE" for i in range(1, 300)]
    env, source = make_source(make_env, redis_url, universe)
    sequence, first = start(source, redis_client, universe[-1:])
    assert first.event_type == EVENT.BEFORE_TRADING
    passes = []
    get_message = redis.client.PubSub.get_message

    def counted(self, *args, **kwargs):
        if kwargs.get("timeout") == 0.1:
            passes.append(1)
        return get_message(self, *args, **kwargs)

    monkeypatch.setattr(redis.client.PubSub, "get_message", counted)
    publish(redis_client, ticks_of(FUTURE, tick(last=1.0), tick(last=3.0)))
    assert pull(sequence).tick.last == 3.0
    assert len(passes) <= 2


def test_abandoned_subscriptions_are_let_go_before_subscribing_afresh(env_source, redis_client,
                                                                     redis_url, clock):
    # As for the minute source: subscriptions dropped after a Redis error must
    # not reach their pool's lock from the garbage collector.
    _, source = env_source
    client = redis.Redis(connection_pool=CollectingPool.from_url(redis_url))
    source._redis = source._bar_redis = source._tick_redis = client
    sequence = started(env_source, redis_client)
    kill_subscriptions(redis_client)
    # A text published before the kill may still sit unread in the market-event
    # subscription when the tick subscription meets the error; publish after
    # the source has subscribed afresh.
    pending = Pull(sequence)
    wait_subscribed(redis_client, MARKET)
    publish(redis_client, [(MARKET, "bar 2024-01-02T09:31:00")])
    assert pending.result().event_type == EVENT.BAR


def test_redis_error_keeps_the_market_events_taken(env_source, redis_client, clock):
    env, _ = env_source
    sequence = started(env_source, redis_client)
    # Suspended at a tick, so the failure meets the next pass's market-event drain.
    publish(redis_client, ticks_of(SH_STOCK, tick()))
    tick_events(sequence, 1)
    publish(redis_client, [(MARKET, "bar 2024-01-02T09:31:00"),
                           (MARKET, "after_trading 2024-01-02T15:30:00")])
    kill_subscriptions(redis_client)
    assert [pull(sequence).event_type for _ in range(2)] == [EVENT.BAR, EVENT.AFTER_TRADING]
    warnings = env.system_log.texts("warning")
    assert len(warnings) == 1 and warnings[0].startswith("redis error: ")
    assert clock.sleeps == [3]
    # subscribed afresh to the market events and to every channel of the universe
    for order_book_id in env.get_universe():
        wait_subscribed(redis_client, channel(order_book_id))
    publish(redis_client, ticks_of(STOCK, tick(last=5.0)))
    assert pull(sequence).tick.last == 5.0
