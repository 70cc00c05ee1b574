"""Draining a subscription straight from redis-py's reply buffer must give
what redis-py's own `get_message` gives: the same messages in the same order,
the same debug lines, the same errors and the same subscription bookkeeping.

Each test runs on several roads: the sources' own clients and clients over
the server's unix socket (whose subscriptions are drained from the buffer),
and roads drained through `get_message` alone: publish/subscribe objects of
redis-py under a subclass, redis-py's pure-Python parser, and connections
that send health checks."""
import contextlib
import gc
import json
import math
import random
import sys
import threading
import weakref

import pytest
import redis

from event_source_helpers import (FakeTime, Pull, kill_subscriptions, pull, wait_subscribed,
                                  wait_unsubscribed, wait_until)
from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT
from kavrix.utils import logger as host_logger
from kavrix_mod_morvane_data import dravelin, quenlow
from kavrix_mod_morvane_data.dravelin import PTEventSource
from kavrix_mod_morvane_data.quenlow import TickPtEventSource, get_tick_trading_period

MARKET = "market_event"
STOCK, SH_STOCK, FUTURE = "000001.XSHE", "600000.XSHG", "IF2401"
BT = "before_trading 2024-01-02T08:30:00"
ROADS = ["buffer", "unix_socket", "reference", "python_parser", "health_check"]
BUFFER_ROADS = {"buffer", "unix_socket"}
# Roads for a connection closed under a backlog: not over a unix socket
# (which holds too little to take the backlog before the connection closes),
# nor with health checks (whose next write meets the closed connection, ahead
# of the backlog).
KILL_ROADS = [road for road in ROADS if road not in ("unix_socket", "health_check")]


class ReferencePubSub(redis.client.PubSub):
    """redis-py's publish/subscribe object, unchanged, under a class of its own."""


class Clients:
    """Stands in for a source's client: hands out publish/subscribe objects of
    the real client (or reference ones) and keeps weak references to them for
    inspection (a dropped one must close as it would without the test)."""

    def __init__(self, client, road):
        self._road = road
        self._client = client
        if road == "unix_socket":
            path = client.config_get("unixsocket")["unixsocket"]
            self._client = redis.Redis(unix_socket_path=path)
        elif road == "python_parser":
            self._client = redis.Redis(connection_pool=redis.ConnectionPool(
                parser_class=redis.connection.PythonParser,
                **client.connection_pool.connection_kwargs))
        elif road == "health_check":
            # a health check before nearly every read
            self._client = redis.Redis(connection_pool=redis.ConnectionPool(
                **dict(client.connection_pool.connection_kwargs, health_check_interval=1e-6)))
        self.made = []
        self.prepare = lambda ps: None  # run on each new publish/subscribe object

    def pubsub(self):
        if self._road == "reference":
            ps = ReferencePubSub(self._client.connection_pool)
        else:
            ps = self._client.pubsub()
        self.prepare(ps)
        self.made.append(weakref.ref(ps))
        return ps


@pytest.fixture(autouse=True)
def fresh_hours_cache():
    get_tick_trading_period.cache_clear()
    yield
    get_tick_trading_period.cache_clear()


@pytest.fixture
def clock(monkeypatch):
    fake = FakeTime(real_pause=0.01)
    monkeypatch.setattr(quenlow, "time", fake)
    monkeypatch.setattr(dravelin, "time", fake)
    return fake


def tick_source(make_env, redis_url, road, universe=(STOCK, SH_STOCK, FUTURE)):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", redis_url=redis_url,
                   universe=list(universe))
    source = TickPtEventSource(redis_url, env.system_log)
    clients = Clients(source._redis, road)
    source._tick_redis = source._bar_redis = clients
    return env, source, clients


def minute_source(make_env, redis_url, road):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m", redis_url=redis_url,
                   universe=[STOCK])
    source = PTEventSource(redis_url, env.system_log)
    clients = Clients(source._redis, road)
    source._redis = clients
    return env, source, clients


def publish(client, messages):
    """(channel, payload) pairs in one transaction, so that they arrive together."""
    pipe = client.pipeline(transaction=True)
    for name, payload in messages:
        pipe.publish(name, payload)
    pipe.execute()


def start(source, client, channels, frequency, messages=((MARKET, BT),)):
    sequence = source.events(None, None, frequency)
    pending = Pull(sequence)
    for name in channels:
        wait_subscribed(client, name)
    publish(client, messages)
    return sequence, pending.result()


def channel(order_book_id):
    return "tick_" + order_book_id


def tick(last, **fields):
    return json.dumps(dict({"date": 20240102, "time": 100000000, "last": last}, **fields))


def received(name, payload):
    """The debug line of a received message, as redis-py's mapping formats."""
    data = payload if isinstance(payload, bytes) else payload.encode()
    return "redis msg {}".format({"type": "message", "pattern": None,
                                  "channel": name.encode(), "data": data})


def debug_lines():
    return [t for t in host_logger.system_log.texts("debug") if t.startswith("redis msg ")]


def pull_until(sequence, wanted, limit=5000):
    """Pulls until every (order_book_id, last) of `wanted` came out."""
    wanted, events = set(wanted), []
    while wanted:
        event = pull(sequence)
        events.append(event)
        wanted.discard((event.tick.order_book_id, event.tick.last))
        assert len(events) < limit
    return events


@contextlib.contextmanager
def get_message_calls():
    """Records the calls of redis-py's PubSub.get_message, in every thread,
    without replacing it: [subscription, ignore_subscribe_messages, timeout,
    whether it answered None] each."""
    code = redis.client.PubSub.get_message.__code__
    calls = []

    def profile(frame, event, arg):
        if frame.f_code is not code:
            return
        if event == "call":
            args = frame.f_locals
            calls.append([args["self"], args["ignore_subscribe_messages"], args["timeout"], None])
        elif event == "return":
            calls[-1][3] = arg is None

    threading.setprofile(profile)
    sys.setprofile(profile)
    try:
        yield calls
    finally:
        sys.setprofile(None)
        threading.setprofile(None)


# ---------------------------------------------------------------------------
# Messages, debug lines and events


@pytest.mark.parametrize("road", ROADS)
def test_same_messages_and_debug_lines(make_env, redis_url, redis_client, clock, road):
    env, source, _ = tick_source(make_env, redis_url, road)
    universe = [STOCK, SH_STOCK, FUTURE]
    sequence, first = start(source, redis_client, [MARKET] + [channel(o) for o in universe],
                            "tick")
    assert first.event_type == EVENT.BEFORE_TRADING

    messages = [(channel(universe[i % 3]), tick(float(i))) for i in range(600)]
    messages += [
        (channel(STOCK), tick(1.5, note="it's a \"quote\" \\ and\u007f")),  # both quotes
        (channel(STOCK), tick(1.6, note="it's")),  # single quotes only: printed in "..."
        (channel(SH_STOCK), tick(1.7, note="caf\u00e9 \u4e2d", esc="a\nb")),  # beyond ASCII
        (channel(SH_STOCK), bytes(range(256))),  # every byte value, not UTF-8
        (channel(FUTURE), b""),
        (channel(FUTURE), tick(1.8, note="x" * 300_000)),  # over several socket reads
    ]
    markers = [(o, 1000.0 + k) for k, o in enumerate(universe)]
    messages += [(channel(o), tick(last)) for o, last in markers]
    with get_message_calls() as calls:
        publish(redis_client, messages)
        events = pull_until(sequence, markers)

    assert debug_lines() == [received(MARKET, BT)] + [received(n, p) for n, p in messages]
    assert all(e.event_type == EVENT.TICK for e in events)
    by_last = {e.tick.last: e for e in events}
    assert by_last[1000.0].tick.order_book_id == STOCK
    if 1.5 in by_last:  # a pass may have ended at that message
        assert by_last[1.5].tick.note == "it's a \"quote\" \\ and\u007f"
    if road in BUFFER_ROADS:
        assert len(calls) < len(messages) / 10
    else:  # every message through get_message
        assert len(calls) > len(messages)
    assert env.system_log.texts("warning") == []


@pytest.mark.parametrize("road", ROADS)
def test_confirmations_among_messages(make_env, redis_url, redis_client, clock, road):
    env, source, clients = tick_source(make_env, redis_url, road, universe=[STOCK, FUTURE])
    sequence, _ = start(source, redis_client, [MARKET, channel(STOCK), channel(FUTURE)], "tick")
    tick_ps = clients.made[1]()
    warm_up = [(channel(STOCK), tick(-1.0))]
    publish(redis_client, warm_up)  # behind the confirmations of the first subscriptions
    assert pull(sequence).tick.last == -1.0

    # The universe changes while the pass is suspended; burst A is queued
    # before the pass ends, so the confirmations of its unsubscribing FUTURE
    # and subscribing SH_STOCK arrive behind burst A, in the same reads.
    env.update_universe([STOCK, SH_STOCK])
    burst_a = [(channel([STOCK, FUTURE][i % 2]), tick(float(i))) for i in range(200)]
    publish(redis_client, burst_a)
    events = pull_until(sequence, [(STOCK, 198.0), (FUTURE, 199.0)])

    wait_unsubscribed(redis_client, channel(FUTURE))
    wait_subscribed(redis_client, channel(SH_STOCK))
    burst_b = [(channel([STOCK, SH_STOCK, FUTURE][i % 3]), tick(300.0 + i)) for i in range(300)]
    publish(redis_client, burst_b)
    events += pull_until(sequence, [(STOCK, 597.0), (SH_STOCK, 598.0)])

    delivered = warm_up + burst_a + [m for m in burst_b if m[0] != channel(FUTURE)]
    assert debug_lines() == [received(MARKET, BT)] + [received(n, p) for n, p in delivered]
    assert tick_ps.channels == {channel(STOCK).encode(): None, channel(SH_STOCK).encode(): None}
    assert tick_ps.pending_unsubscribe_channels == set()
    assert tick_ps.subscribed
    assert all(e.tick.last < 300.0 for e in events if e.tick.order_book_id == FUTURE)
    assert env.system_log.texts("warning") == []




@pytest.mark.parametrize("road", ROADS)
def test_handler_and_pattern_messages_among_ticks(make_env, redis_url, redis_client, clock,
                                                  road):
    """A channel subscribed with a handler and a pattern, on the tick
    subscription: the handler gets its messages (never taken as ticks) and
    the pattern's messages come as redis-py's pmessage mappings."""
    env, source, clients = tick_source(make_env, redis_url, road, universe=[STOCK, FUTURE])
    handled = []

    def prepare(ps):
        if len(clients.made) == 1:  # the tick subscription, made second
            ps.subscribe(side=handled.append)
            ps.psubscribe("pat*")

    clients.prepare = prepare
    sequence, _ = start(source, redis_client, [MARKET, "side", channel(STOCK), channel(FUTURE)],
                        "tick")
    wait_until(lambda: redis_client.pubsub_numpat() == 1, what="a pattern subscriber")

    messages = []
    for i in range(300):
        messages.append((channel([STOCK, FUTURE][i % 2]), tick(float(i))))
        if i % 30 == 7:
            messages.append(("side", f"side {i}"))
        if i % 30 == 19:
            messages.append(("pat1", f"pat {i}"))
    markers = [(STOCK, 1000.0), (FUTURE, 1001.0)]
    messages += [(channel(o), tick(last)) for o, last in markers]
    publish(redis_client, messages)
    pull_until(sequence, markers)

    def line(name, payload):
        if name != "pat1":
            return received(name, payload)
        return "redis msg {}".format({"type": "pmessage", "pattern": b"pat*",
                                      "channel": name.encode(), "data": payload.encode()})

    assert handled == [{"type": "message", "pattern": None, "channel": b"side",
                        "data": p.encode()} for n, p in messages if n == "side"]
    assert debug_lines() == [received(MARKET, BT)] + [line(n, p) for n, p in messages
                                                      if n != "side"]
    assert env.system_log.texts("warning") == []

def waits_of(calls, subscription):
    """The time-outs of a subscription's calls, each after what the call
    before it answered ("start", "none" or "message")."""
    waits, before = [], "start"
    for ps, ignore, timeout, answered_none in calls:
        if ps is subscription:
            assert ignore is True
            waits.append((before, timeout))
            before = "none" if answered_none else "message"
    return waits


@pytest.mark.parametrize("road", ROADS)
def test_waits_of_the_tick_source(make_env, redis_url, redis_client, clock, road):
    """A pass waits for its first message only (0.01 s for market events,
    0.1 s for ticks), then takes what is queued without waiting (also after a
    None that stood for a confirmation read ahead of queued messages)."""
    env, source, clients = tick_source(make_env, redis_url, road, universe=[STOCK, FUTURE])
    with get_message_calls() as calls:
        sequence, _ = start(source, redis_client, [MARKET, channel(STOCK), channel(FUTURE)],
                            "tick")
        for burst in range(3):
            messages = [(channel([STOCK, FUTURE][i % 2]), tick(100.0 * burst + i))
                        for i in range(200)]
            publish(redis_client, messages)
            pull_until(sequence, [(STOCK, 100.0 * burst + 198), (FUTURE, 100.0 * burst + 199)])
    bar_ps, tick_ps = clients.made[0](), clients.made[1]()
    for ps, wait in ((bar_ps, 0.01), (tick_ps, 0.1)):
        waits = waits_of(calls, ps)
        assert waits and set(waits) <= {("start", wait), ("none", wait), ("none", 0),
                                         ("message", 0)}


@pytest.mark.parametrize("road", ROADS)
def test_waits_of_the_minute_source(make_env, redis_url, redis_client, clock, road):
    """The minute source waits up to 60 s between drains that do not wait."""
    env, source, clients = minute_source(make_env, redis_url, road)
    with get_message_calls() as calls:
        sequence, _ = start(source, redis_client, [MARKET], "1m")
        for minute in range(31, 34):
            publish(redis_client, [(MARKET, f"bar 2024-01-02T09:{m}:00")
                                   for m in range(minute, minute + 100)])
            assert pull(sequence).event_type == EVENT.BAR
    ps = clients.made[0]()
    mine = [(timeout, answered_none) for p, _, timeout, answered_none in calls if p is ps]
    # a drain (no wait) until None with nothing left to read, then a wait,
    # whatever it answered, then a drain
    assert mine[0][0] == 0 and any(timeout == 60 for timeout, _ in mine)
    for (timeout, answered_none), (next_timeout, _) in zip(mine, mine[1:]):
        assert next_timeout in ((60, 0) if timeout == 0 and answered_none else (0,))


# ---------------------------------------------------------------------------
# Errors


class InterruptedOnce:
    """A subscription's `subscribed_event` whose `is_set` raises one
    KeyboardInterrupt, after `calls` answers: what a Ctrl-C does when its
    handler runs inside redis-py's `subscribed` property."""

    def __init__(self, event, calls):
        self._event, self._calls = event, calls

    def __getattr__(self, name):
        return getattr(self._event, name)

    def is_set(self):
        self._calls -= 1
        if self._calls == 0:
            raise KeyboardInterrupt
        return self._event.is_set()


@pytest.mark.parametrize("road", ROADS)
def test_an_interrupt_during_a_drain_is_never_lost(make_env, redis_url, redis_client, clock,
                                                   road):
    env, source, clients = tick_source(make_env, redis_url, road)
    sequence, _ = start(source, redis_client, [MARKET, channel(STOCK)], "tick")
    ps = clients.made[1]()
    ps.subscribed_event = InterruptedOnce(ps.subscribed_event, calls=50)
    publish(redis_client, [(channel(STOCK), tick(float(i))) for i in range(200)])
    with pytest.raises(KeyboardInterrupt):
        pull_until(sequence, [(STOCK, 199.0)])


def bars_backlog(count):
    return [f"bar 2024-01-02T09:{31 + i % 20}:00" for i in range(count)]


@pytest.mark.parametrize("road", KILL_ROADS)
def test_connection_killed_mid_drain_minute_source(make_env, redis_url, redis_client, clock,
                                                   road):
    env, source, _ = minute_source(make_env, redis_url, road)
    sequence, first = start(source, redis_client, [MARKET], "1m")
    assert first.event_type == EVENT.BEFORE_TRADING
    # More than one socket read's worth, all handed to the socket, then the
    # connection closed: the wait takes the first text, the drain reads the
    # rest, then meets the end.
    texts = ["open_auction 2024-01-02T09:25:00"] + bars_backlog(3000) + [
        "after_trading 2024-01-02T15:30:00"]
    publish(redis_client, [(MARKET, t) for t in texts])
    kill_subscriptions(redis_client)
    events = [pull(sequence) for _ in range(3)]
    assert [e.event_type for e in events] == [EVENT.OPEN_AUCTION, EVENT.BAR,
                                              EVENT.AFTER_TRADING]
    assert events[1].calendar_dt.minute == 31 + 2999 % 20
    assert env.system_log.texts("warning") == ["redis error: Connection closed by server."]
    assert debug_lines()[-(len(texts) - 1):] == [received(MARKET, t) for t in texts[1:]]


@pytest.mark.parametrize("road", KILL_ROADS)
def test_connection_killed_mid_drain_tick_source(make_env, redis_url, redis_client, clock, road):
    env, source, _ = tick_source(make_env, redis_url, road)
    sequence, _ = start(source, redis_client,
                        [MARKET] + [channel(o) for o in (STOCK, SH_STOCK, FUTURE)], "tick")
    # Suspended at a tick, so the failure meets the next pass's market-event drain.
    publish(redis_client, [(channel(STOCK), tick(1.0))])
    assert pull(sequence).tick.last == 1.0
    texts = bars_backlog(3000) + ["after_trading 2024-01-02T15:30:00"]
    publish(redis_client, [(MARKET, t) for t in texts])
    kill_subscriptions(redis_client)
    events = [pull(sequence) for _ in range(2)]
    assert [e.event_type for e in events] == [EVENT.BAR, EVENT.AFTER_TRADING]
    assert env.system_log.texts("warning") == ["redis error: Connection closed by server."]
    assert clock.sleeps == [3]
    lines = debug_lines()
    assert lines[-len(texts):] == [received(MARKET, t) for t in texts]


def refusal_text(redis_client):
    """What the server answers a plain command on a subscribed connection."""
    ps = redis_client.pubsub()
    ps.subscribe("refusal")
    ps.execute_command("GET", "x")
    try:
        with pytest.raises(redis.ResponseError) as error:
            for _ in range(10):
                ps.get_message(ignore_subscribe_messages=True, timeout=1)
        return str(error.value)
    finally:
        ps.close()


@pytest.mark.parametrize("road", ROADS)
def test_error_reply_among_messages(make_env, redis_url, redis_client, clock, road):
    expected = "redis error: " + refusal_text(redis_client)
    env, source, clients = tick_source(make_env, redis_url, road)
    universe = [STOCK, SH_STOCK, FUTURE]
    sequence, _ = start(source, redis_client, [MARKET] + [channel(o) for o in universe], "tick")
    burst_a = [(channel(universe[i % 3]), tick(float(i))) for i in range(300)]
    publish(redis_client, burst_a)
    clients.made[1]().execute_command("GET", "x")  # answered with an error, behind burst A

    pending = Pull(sequence)

    def resubscribed():
        # redis-py's error keeps the dropped subscription in a reference cycle
        # (its traceback holds the frame holding the error): collect it, so
        # that only the new subscriptions stay
        gc.collect()
        pubsub_clients = redis_client.client_list(_type="pubsub")
        return len(clients.made) == 4 and sorted(int(c["sub"]) for c in pubsub_clients) == [1, 3]

    wait_until(resubscribed, what="new subscriptions only")
    publish(redis_client, [(channel(SH_STOCK), tick(700.0))])
    assert pending.result().tick.last == 700.0
    assert env.system_log.texts("warning") == [expected]
    # every message up to the error was taken; the interrupted pass's ticks dropped
    assert debug_lines() == ([received(MARKET, BT)] + [received(n, p) for n, p in burst_a] +
                             [received(channel(SH_STOCK), tick(700.0))])


# ---------------------------------------------------------------------------
# Tick texts decoded as the standard JSON module decodes them


def typed(value):
    """A value with the type of every part spelt out (floats by their bits)."""
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [typed(v) for v in value])
    if isinstance(value, float):
        return ("float", "nan" if math.isnan(value) else value.hex())
    return (type(value).__name__, value)


def as_handed_on(text, calendar_dt):
    """json.loads of a tick text with the source's two changes."""
    expected = json.loads(text)
    expected["datetime"] = calendar_dt
    for plural, singular in (("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"),
                             ("bid_vols", "bid_vol")):
        if plural not in expected:
            expected[plural] = expected.get(singular, [])
    return expected


STAMP = '"date": 20240102, "time": 100000000'
JSON_TEXTS = [
    '{%s, "last": 0.1, "a": 1e-7, "b": 1E+300, "c": 5e-324, "d": 1.7976931348623157e308}' % STAMP,
    '{%s, "last": -0.0, "a": 1e999, "b": -1e999, "c": 123456789.123456789, "d": 0e5}' % STAMP,
    '{%s, "last": 2.5, "a": 4611686018427387904, "b": -9223372036854775808,'
    ' "c": 1000000000000000000000000000000, "d": 999999999999999999, "e": -0}' % STAMP,
    '{%s, "last": 3.5, "x": {"y": [1, [2, {"z": null}]], "t": true, "f": false}}' % STAMP,
    '{%s, "last": 4.5, "last": 5.5, "date": 20240102}' % STAMP,  # repeated keys
    '{%s, "last": 6.5, "note": "a\\nb\\t\\"c\\" \\/ \\\\ \\b\\f\\r"}' % STAMP,
    '{%s, "last": 7.5, "note": "\\u00e9\\ud83d\\ude00"}' % STAMP,
    ' \n\t{ "date" : 20240102 ,\r"time":100000000,"last":8.5 , "asks":[ ] } \r\n',
    '{%s, "last": 9.5, "ask": [1.5, 2.5], "bids": [], "bid": [3.5], "ask_vol": 7}' % STAMP,
    '{%s, "last": 10.5, "deep": %s}' % (STAMP, "[" * 20 + "1" + "]" * 20),
    '{%s, "last": 11.5, "a": 1.0000000000000002, "b": 0.30000000000000004}' % STAMP,
    '{%s, "last": 12.5, "a": NaN, "b": Infinity, "c": -Infinity}' % STAMP,
    '{%s, "last": 13.5, "deep": %s}' % (STAMP, "[" * 200 + "1" + "]" * 200),
    '{%s, "last": 14.5, "note": "caf\u00e9 \u4e2d"}' % STAMP,  # UTF-8 beyond ASCII
]


def handed_on_ticks(sequence, client, texts):
    """Each text published and handled in a pass of its own."""
    out = []
    for text in texts:
        publish(client, [(channel(FUTURE), text)])
        event = pull(sequence)
        out.append((text, event))
    return out


def test_tick_texts_decode_as_the_standard_module(make_env, redis_url, redis_client, clock):
    env, source, _ = tick_source(make_env, redis_url, "buffer")
    sequence, _ = start(source, redis_client, [MARKET, channel(FUTURE)], "tick")
    rng = random.Random(7)
    numbers = []
    for _ in range(300):
        kind = rng.randrange(4)
        if kind == 0:
            numbers.append(repr(rng.uniform(-1e6, 1e6)))
        elif kind == 1:
            numbers.append(repr(struct_double(rng)))
        elif kind == 2:
            numbers.append(f"{rng.randrange(10**15)}.{rng.randrange(10**6)}e{rng.randrange(-30, 30)}")
        else:
            numbers.append(str(rng.randrange(-10**20, 10**20)))
    random_texts = ['{%s, "last": %d.25, "v": [%s]}' % (STAMP, i, ", ".join(numbers[i::30]))
                    for i in range(30)]
    for text, event in handed_on_ticks(sequence, redis_client, JSON_TEXTS + random_texts):
        assert typed(event.tick._tick_dict) == typed(as_handed_on(text, event.calendar_dt)), text


def struct_double(rng):
    """A random finite double from random bits."""
    while True:
        value = float.fromhex(f"{rng.choice('+-')}0x1.{rng.getrandbits(52):013x}p{rng.randrange(-1074, 1024)}")
        if math.isfinite(value):
            return value


# ---------------------------------------------------------------------------
# Replaced parts are used, not passed by


class Recording:
    """Wraps a callable and counts its calls."""

    def __init__(self, target):
        self.target = target
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.target(*args, **kwargs)


def test_replaced_parts_are_called(make_env, redis_url, redis_client, clock, monkeypatch):
    loads = Recording(json.loads)
    monkeypatch.setattr(quenlow, "json", type("Json", (), {"loads": staticmethod(loads)}))
    get_message = Recording(redis.client.PubSub.get_message)
    monkeypatch.setattr(redis.client.PubSub, "get_message",
                        lambda self, *a, **k: get_message(self, *a, **k))

    env, source, _ = tick_source(make_env, redis_url, "buffer")
    sequence, _ = start(source, redis_client, [MARKET, channel(STOCK), channel(FUTURE)], "tick")
    messages = [(channel([STOCK, FUTURE][i % 2]), tick(float(i))) for i in range(100)]
    calls_before = get_message.calls
    publish(redis_client, messages)
    events = pull_until(sequence, [(STOCK, 98.0), (FUTURE, 99.0)])
    assert get_message.calls - calls_before >= len(messages)
    assert loads.calls == len(events)


def test_trading_hours_of_a_known_text_are_equal_new_lists(make_env, monkeypatch):
    make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick")
    first = get_tick_trading_period(STOCK)
    again = get_tick_trading_period("000002.XSHE")  # the same hours text, parsed before
    assert again == first and again is not first
    assert all(type(r) is quenlow.TimeRange for r in again)

    # a replaced TimeRange builds every range of every look-up
    time_range = Recording(quenlow.TimeRange)
    monkeypatch.setattr(quenlow, "TimeRange", time_range)
    get_tick_trading_period.cache_clear()
    assert get_tick_trading_period(STOCK) == first
    assert get_tick_trading_period("000002.XSHE") == first
    assert time_range.calls == 2 * len(first)
