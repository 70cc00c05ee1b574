"""One pass of the tick event source against the same pass in plain Python.

A round queues 1,000 tick messages for 300 instruments (plus one market-event
text) on a real redis-server, then pulls events until every instrument's
newest tick has come out: the drain, the newest tick per channel, the hours
and closing-window filters and the TICK events. Both sides read the same
subscriptions through redis-py and call the same host functions.

The host's data proxy is timed two ways: a light one (the trading date-time
and the instrument looked up in dicts), which leaves the sources' own work to
compare, and the stand-in host's, whose calendar arithmetic dominates.

Run: PYTHONPATH=$PWD:$PWD/stand_ins:$PWD/tests/python /usr/bin/python3 bench/tick_source_bench.py
Goal: 3x faster than plain Python with the light host.
"""
import datetime
import functools
import gc
import json
import os
import socket
import sys
import tempfile
import threading
import time
from collections import defaultdict

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
import redis  # noqa: E402

import zentripc  # noqa: E402
from host_fixtures import build_env, reset_host  # noqa: E402
from kavrix.const import RUN_TYPE  # noqa: E402
from kavrix.core.events import EVENT, Event  # noqa: E402
from kavrix.environment import Environment  # noqa: E402
from kavrix.model.tick import TickObject  # noqa: E402
from kavrix.utils import TimeRange, is_trading  # noqa: E402
from kavrix.utils.datetime_func import convert_ms_int_to_datetime  # noqa: E402
from kavrix.utils.logger import system_log  # noqa: E402
from redis_server import RedisServer  # noqa: E402
from zentripc._market import _stock  # noqa: E402

from kavrix_mod_morvane_data.quenlow import TickPtEventSource  # noqa: E402

INSTRUMENTS = [f"{600000 + i:06d}.XSHG" for i in range(300)]
MESSAGES = 1000
ROUNDS = 20


# ---------------------------------------------------------------------------
# The plain Python pass


def plain_filter_bars(texts):
    def is_valid(e):
        parts = e.split()
        if len(parts) != 2 or parts[0] not in ("bar", "before_trading", "after_trading",
                                                "open_auction"):
            return False
        try:
            Environment.get_instance().data_proxy.get_trading_dt(
                __import__("dateutil.parser").parser.parse(parts[1]))
        except (RuntimeError, ValueError, OverflowError):
            return False
        return True

    valid = [e for e in texts if is_valid(e)]
    return [e for i, e in enumerate(valid)
            if not (e.startswith("bar ") and i + 1 < len(valid) and valid[i + 1].startswith("bar "))]


@functools.lru_cache()
def plain_tick_trading_period(order_book_id):
    period = []
    text = zentripc.get_trading_hours(order_book_id, frequency="tick").replace("-", ":")
    for piece in text.split(","):
        sh, sm, eh, em = [int(x) for x in piece.split(":")]
        start, end = datetime.time(sh, sm), datetime.time(eh, em)
        if start > end:
            period += [TimeRange(start, datetime.time(23, 59, 59, 999999)),
                       TimeRange(datetime.time(0, 0), end)]
        else:
            period.append(TimeRange(start, end))
    return period


def plain_tick_datetime(date, time_number):
    return datetime.datetime(date // 10000, date % 10000 // 100, date % 100,
                             time_number // 10000000, time_number % 10000000 // 100000,
                             time_number % 100000 // 1000, time_number % 1000 * 1000)


def plain_events(redis_url, env):
    client = redis.from_url(redis_url)
    bar_ps = client.pubsub()
    bar_ps.subscribe("market_event")
    tick_ps = client.pubsub()
    origin = env.get_universe()
    for order_book_id in env.get_universe():
        tick_ps.subscribe("tick_{}".format(order_book_id))
    while True:
        bar_events = []
        msg = bar_ps.get_message(ignore_subscribe_messages=True, timeout=0.01)
        while msg is not None:
            system_log.debug("redis msg {}".format(msg))
            bar_events.append(msg["data"].decode("utf-8"))
            msg = bar_ps.get_message(ignore_subscribe_messages=True)
        for text in plain_filter_bars(bar_events):
            pass  # the round's only text is an "open_auction", which the tick source passes over

        tick_events = defaultdict(list)
        msg = tick_ps.get_message(ignore_subscribe_messages=True, timeout=0.1)
        while msg is not None:
            system_log.debug("redis msg {}".format(msg))
            tick_events[msg["channel"].decode("utf-8")].append(msg["data"].decode("utf-8"))
            msg = tick_ps.get_message(ignore_subscribe_messages=True)
        newest = {name: texts[-1] for name, texts in tick_events.items()}

        for event_name, text in newest.items():
            order_book_id = event_name[5:]
            tick_dict = json.loads(text)
            try:
                calendar_dt = plain_tick_datetime(tick_dict["date"], tick_dict["time"])
            except KeyError:
                calendar_dt = convert_ms_int_to_datetime(tick_dict["datetime"])
            trading_dt = Environment.get_instance().data_proxy.get_trading_dt(calendar_dt)
            if not is_trading(calendar_dt, plain_tick_trading_period(order_book_id)):
                continue
            if order_book_id.endswith(".XSHE") or order_book_id.endswith(".XSHG"):
                if datetime.time(14, 57) <= calendar_dt.time() <= datetime.time(15, 0):
                    continue
            tick_dict["datetime"] = calendar_dt
            for plural, singular in (("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"),
                                     ("bid_vols", "bid_vol")):
                if plural not in tick_dict:
                    tick_dict[plural] = tick_dict.get(singular, [])
            instrument = Environment.get_instance().data_proxy.instruments(order_book_id)
            yield Event(EVENT.TICK, calendar_dt=calendar_dt, trading_dt=trading_dt,
                        tick=TickObject(instrument, tick_dict))

        new_universe = env.get_universe()
        for order_book_id in origin - new_universe:
            tick_ps.unsubscribe("tick_{}".format(order_book_id))
        for order_book_id in new_universe - origin:
            tick_ps.subscribe("tick_{}".format(order_book_id))
        origin = new_universe


# ---------------------------------------------------------------------------
# The rounds


class LightDataProxy:
    """Trading date-times and instruments from dicts, filled on first use."""

    def __init__(self, data_proxy):
        self._data_proxy = data_proxy
        self._trading_dates = {}
        self._instruments = {}

    def get_trading_dt(self, calendar_dt):
        day = calendar_dt.date()
        trading_date = self._trading_dates.get(day)
        if trading_date is None:
            trading_date = self._data_proxy.get_trading_dt(calendar_dt).date()
            self._trading_dates[day] = trading_date
        return datetime.datetime.combine(trading_date, calendar_dt.time())

    def instruments(self, order_book_id):
        instrument = self._instruments.get(order_book_id)
        if instrument is None:
            instrument = self._instruments[order_book_id] = self._data_proxy.instruments(
                order_book_id)
        return instrument

    def __getattr__(self, name):
        return getattr(self._data_proxy, name)


def round_messages(round_number):
    """(channel, payload) of one round and the last price each instrument ends with."""
    messages, final = [], {}
    for i in range(MESSAGES):
        order_book_id = INSTRUMENTS[i % len(INSTRUMENTS)]
        last = round(10 + round_number + i / 1000, 3)
        tick = {"date": 20240102, "time": 100000000 + 3000 * (i // len(INSTRUMENTS)),
                "last": last, "open": 10.0, "high": 11.0, "low": 9.5, "prev_close": 10.0,
                "volume": 1000 * i, "total_turnover": 10500.0 * i, "limit_up": 11.0,
                "limit_down": 9.0, "asks": [10.6, 10.7, 10.8, 10.9, 11.0],
                "bids": [10.4, 10.3, 10.2, 10.1, 10.0], "ask_vols": [100, 200, 300, 400, 500],
                "bid_vols": [100, 200, 300, 400, 500]}
        messages.append(("tick_" + order_book_id, json.dumps(tick)))
        final[order_book_id] = last
    return messages, final


def encoded_round(round_number):
    """One round as raw PUBLISH commands, its command count and final prices."""
    messages, final = round_messages(round_number)
    commands = [("market_event", "open_auction 2024-01-02T09:25:00")] + messages
    raw = b"".join(b"*3\r\n$7\r\nPUBLISH\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n"
                   % (len(name), name.encode(), len(payload.encode()), payload.encode())
                   for name, payload in commands)
    return raw, len(commands), final


class Feeder:
    """Publishes encoded rounds on one server and waits for every reply."""

    def __init__(self, server):
        self._socket = socket.create_connection(("127.0.0.1", server.port))

    def publish(self, raw, count):
        self._socket.sendall(raw)
        received = b""
        while received.count(b"\r\n") < count:
            received += self._socket.recv(1 << 16)

    def close(self):
        self._socket.close()


def first_pull(sequence, server, feeder):
    """The first pull subscribes; it is driven until every channel is
    subscribed and one round has come out."""
    box = {}
    thread = threading.Thread(target=lambda: box.update(event=next(sequence)), daemon=True)
    thread.start()
    # The universe is a set: its channels are subscribed in no fixed order.
    channels = ["tick_" + order_book_id for order_book_id in INSTRUMENTS]
    while any(count < 1 for _, count in server.client.pubsub_numsub(*channels)):
        time.sleep(0.01)
    consume(sequence, feeder, encoded_round(0), first=box, thread=thread)


def consume(sequence, feeder, encoded, first=None, thread=None):
    """Publishes a round, then pulls until every instrument's newest tick came
    out; answers the time the pulls took."""
    raw, count, final = encoded
    feeder.publish(raw, count)
    remaining = dict(final)
    if thread is not None:
        thread.join(30)
        remaining.pop(first["event"].tick.order_book_id, None)
    time.sleep(0.05)  # the whole round is queued on the subscriptions
    system_log.clear()
    gc.collect()
    gc.disable()  # as timeit does: a collection belongs to neither side
    try:
        started = time.perf_counter()
        while remaining:
            event = next(sequence)
            if remaining.get(event.tick.order_book_id) == event.tick.last:
                del remaining[event.tick.order_book_id]
        return time.perf_counter() - started
    finally:
        gc.enable()


def environment(light):
    reset_host()
    zentripc.reset()
    for order_book_id in INSTRUMENTS:
        zentripc.market.instruments[order_book_id] = _stock(order_book_id, "Stock", "XSHG",
                                                            "2000-01-04")
    env = build_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", universe=INSTRUMENTS)
    if light:
        env.data_proxy = LightDataProxy(env.data_proxy)
    return env


def measure(servers, light, rounds):
    """Best time of a round for each side; each side has a server of its own,
    and the rounds alternate between them."""
    env = environment(light)
    ours_server, theirs_server = servers
    sides = {
        "ours": (TickPtEventSource(ours_server.url, env.system_log).events(None, None, "tick"),
                 Feeder(ours_server), ours_server),
        "theirs": (plain_events(theirs_server.url, env), Feeder(theirs_server), theirs_server),
    }
    for sequence, feeder, server in sides.values():
        first_pull(sequence, server, feeder)
    best = {"ours": float("inf"), "theirs": float("inf")}
    for r in range(1, rounds + 1):
        encoded = encoded_round(r)
        order = list(sides.items())
        if r % 2:
            order.reverse()  # neither side always goes first
        for label, (sequence, feeder, _) in order:
            best[label] = min(best[label], consume(sequence, feeder, encoded))
    for sequence, feeder, _ in sides.values():
        sequence.close()
        feeder.close()
    reset_host()
    return best["ours"], best["theirs"]


def main():
    servers = [RedisServer(tempfile.mkdtemp(prefix="tick_bench_")) for _ in range(2)]
    try:
        print(f"one pass: {MESSAGES} tick messages for {len(INSTRUMENTS)} instruments, "
              f"best of {ROUNDS} rounds")
        print(f"{'host data proxy':18} {'quenlow':>10} {'plain Python':>13} {'ratio':>7}")
        results = {}
        for light in (True, False):
            t_ours, t_theirs = measure(servers, light, ROUNDS)
            label = "light" if light else "stand-in"
            results[label] = t_theirs / t_ours
            print(f"{label:18} {t_ours * 1e3:8.2f}ms {t_theirs * 1e3:11.2f}ms "
                  f"{t_theirs / t_ours:6.1f}x")
        print(f"ratio with the light host {results['light']:.1f}x (goal: 3x)")
    finally:
        for server in servers:
            server.stop()


if __name__ == "__main__":
    main()
