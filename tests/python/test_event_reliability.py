"""The event sources run unattended for whole trading days: malformed traffic
and a failing Redis server must not stop them. Every pull is bounded by a
time-out, so a hang fails the test."""
import datetime
import gc
import json
import os
import random
import socket
import subprocess
import sys
import time
import weakref

import pytest

from event_source_helpers import FakeTime, Pull, pull, wait_subscribed
from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT
from kavrix_mod_morvane_data import dravelin, quenlow
from kavrix_mod_morvane_data.dravelin import PTEventSource
from kavrix_mod_morvane_data.quenlow import TickPtEventSource
from redis_server import RedisServer

DT = datetime.datetime
MARKET = "market_event"
STOCK, FUTURE = "000001.XSHE", "IF2401"
BAD_STAMPS = ["2024-13-45T09:31:00", "99999999999999999999", "7138032124s2", "xx:yy",
              "1990-01-02T09:31:00", "2024-01-02T25:00:00"]


@pytest.fixture
def clock(monkeypatch):
    """Sleeps recorded; each pauses a little for real, so retries do not spin."""
    fake = FakeTime(real_pause=0.01)
    monkeypatch.setattr(dravelin, "time", fake)
    monkeypatch.setattr(quenlow, "time", fake)
    return fake


def garbage_texts(rng, count):
    """Random and malformed market-event payloads (bytes or text)."""
    alphabet = "abr_ \t\n:-T0123456789\u3000\u00e9\u4e2dXYZ"
    out = []
    while len(out) < count:
        kind = rng.randrange(5)
        if kind == 0:
            out.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 30))))
        elif kind == 1:
            out.append("".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 30))))
        elif kind == 2:
            name = rng.choice(["bar", "before_trading", "after_trading", "open_auction"])
            out.append(f"{name} {rng.choice(BAD_STAMPS)}")
        elif kind == 3:
            out.append(rng.choice(["BAR 2024-01-02T09:31:00", "bar 2024-01-02 09:31:00",
                                   "tick 2024-01-02T09:31:00", "bar", ""]))
        else:
            out.append(b"bar \xff\xfe2024-01-02T09:31:00")
    return out


def assert_invalid(texts):
    """The random texts are known to be invalid before they are used."""
    for text in texts:
        if isinstance(text, bytes):
            try:
                text = text.decode("utf-8")
            except UnicodeDecodeError:
                continue
        assert not PTEventSource._is_valid_event(text), text


def garbage_ticks(rng, count):
    bad = [b"\xff\xfe\xfd", "not json", "[1, 2, 3]", "42", "null", json.dumps({"last": 1.0}),
           json.dumps({"date": 20240102, "time": "09:30"}),
           json.dumps({"date": 20241399, "time": 93000000}),
           json.dumps({"date": 19900102, "time": 100000000}),
           json.dumps({"datetime": "soon"}), "{" * 5000, '{"date": 2024']
    return [rng.choice(bad) for _ in range(count)]


def publish(client, messages):
    pipe = client.pipeline(transaction=True)
    for name, payload in messages:
        pipe.publish(name, payload)
    pipe.execute()


def test_minute_source_survives_a_burst_of_malformed_texts(make_env, redis_url, redis_client,
                                                           clock):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m", redis_url=redis_url,
                   universe=[STOCK])
    rng = random.Random(20240102)
    expected, messages = [], []
    for i in range(60):
        minute = DT(2024, 1, 2, 9, 31) + datetime.timedelta(minutes=i)
        stamp = minute.isoformat()
        # a bar is always followed by another valid text, so no reduction applies
        if i % 3 == 0:
            messages.append(f"bar {stamp}")
            expected.append((EVENT.BAR, minute))
        messages.append(f"open_auction {stamp}")
        expected.append((EVENT.OPEN_AUCTION, minute))
        noise = garbage_texts(rng, rng.randrange(0, 6))
        assert_invalid(noise)
        messages.extend(noise)

    source = PTEventSource(redis_url, env.system_log)
    sequence = source.events(None, None, "1m")
    first = Pull(sequence)
    wait_subscribed(redis_client, MARKET)
    publish(redis_client, [(MARKET, m) for m in messages])
    events = [first.result()] + [pull(sequence) for _ in range(len(expected) - 1)]
    assert [(e.event_type, e.calendar_dt) for e in events] == expected


def test_tick_source_survives_bursts_of_malformed_ticks_and_texts(make_env, redis_url,
                                                                  redis_client, clock):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", redis_url=redis_url,
                   universe=[STOCK, FUTURE])
    rng = random.Random(7)
    source = TickPtEventSource(redis_url, env.system_log)
    sequence = source.events(None, None, "tick")
    first = Pull(sequence)
    for name in (MARKET, "tick_" + STOCK, "tick_" + FUTURE):
        wait_subscribed(redis_client, name)

    rounds = 25
    for r in range(rounds):
        moment = DT(2024, 1, 2, 10, 0) + datetime.timedelta(seconds=3 * r)
        texts = garbage_texts(rng, 3)
        assert_invalid(texts)
        valid_tick = {"date": 20240102, "time": int(moment.strftime("%H%M%S")) * 1000,
                      "last": float(r)}
        messages = ([(MARKET, t) for t in texts]
                    + [(MARKET, f"open_auction {moment.isoformat()}")]
                    + [("tick_" + STOCK, t) for t in garbage_ticks(rng, 4)]
                    + [("tick_" + STOCK, json.dumps(valid_tick))]
                    + [("tick_" + FUTURE, t) for t in garbage_ticks(rng, 2)])
        publish(redis_client, messages)
        if r == 0:
            # the tick source passes "open_auction" over: the round yields its tick only
            event = first.result()
        else:
            event = pull(sequence)
        assert (event.event_type, event.tick.order_book_id, event.tick.last) == (
            EVENT.TICK, STOCK, float(r))
        assert event.calendar_dt == moment


@pytest.fixture
def private_server(tmp_path):
    """A redis-server of its own, to be stopped and restarted by the test."""
    server = RedisServer(tmp_path)
    yield server
    server.stop()


def test_minute_source_outlives_server_restarts(make_env, private_server, clock):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m", universe=[STOCK])
    source = PTEventSource(private_server.url, env.system_log)
    sequence = source.events(None, None, "1m")

    pending = Pull(sequence)
    wait_subscribed(private_server.client, MARKET)
    publish(private_server.client, [(MARKET, "before_trading 2024-01-02T08:30:00")])
    assert pending.result().event_type == EVENT.BEFORE_TRADING

    # between pulls
    private_server.restart()
    pending = Pull(sequence)
    wait_subscribed(private_server.client, MARKET)
    publish(private_server.client, [(MARKET, "open_auction 2024-01-02T09:25:00")])
    assert pending.result().event_type == EVENT.OPEN_AUCTION

    # during a pull, with the server away for a while
    pending = Pull(sequence)
    private_server.stop()
    failures = len(env.system_log.texts("warning"))
    clock_sleeps = len(clock.sleeps)
    time.sleep(0.3)
    private_server._start()
    wait_subscribed(private_server.client, MARKET)
    publish(private_server.client, [(MARKET, "bar 2024-01-02T09:31:00")])
    event = pending.result()
    assert (event.event_type, event.calendar_dt) == (EVENT.BAR, DT(2024, 1, 2, 9, 31))

    warnings = env.system_log.texts("warning")
    assert len(warnings) > failures >= 1
    assert all(w.startswith("redis error: ") for w in warnings)
    assert len(clock.sleeps) > clock_sleeps and set(clock.sleeps[clock_sleeps:]) == {3}


def test_tick_source_outlives_server_restarts(make_env, private_server, clock):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", universe=[STOCK])
    source = TickPtEventSource(private_server.url, env.system_log)
    sequence = source.events(None, None, "tick")
    client = private_server.client
    tick = {"date": 20240102, "time": 100000000, "last": 1.0}

    pending = Pull(sequence)
    wait_subscribed(client, "tick_" + STOCK)
    publish(client, [("tick_" + STOCK, json.dumps(tick))])
    assert pending.result().tick.last == 1.0

    # between pulls, and during the next one
    private_server.restart()
    pending = Pull(sequence)
    wait_subscribed(client, "tick_" + STOCK)
    private_server.stop()
    private_server._start()
    wait_subscribed(client, MARKET)
    wait_subscribed(client, "tick_" + STOCK)
    publish(client, [(MARKET, "after_trading 2024-01-02T15:30:00")])
    assert pending.result().event_type == EVENT.AFTER_TRADING
    publish(client, [("tick_" + STOCK, json.dumps(dict(tick, last=2.0)))])
    assert pull(sequence).tick.last == 2.0
    assert len(env.system_log.texts("warning")) >= 2


class Frequency(str):
    """A frequency text that can hold the sequence it was handed to."""


@pytest.mark.parametrize("source_class, frequency, channel, message", [
    (PTEventSource, "1m", MARKET, "open_auction 2024-01-02T09:25:00"),
    (TickPtEventSource, "tick", "tick_" + STOCK,
     json.dumps({"date": 20240102, "time": 100000000, "last": 1.0})),
], ids=["minute", "tick"])
def test_started_sequence_in_a_reference_cycle_is_collected(make_env, redis_url, redis_client,
                                                             clock, source_class, frequency,
                                                             channel, message):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency=frequency, redis_url=redis_url,
                   universe=[STOCK])
    source = source_class(redis_url, env.system_log)
    held = Frequency(frequency)
    sequence = source.events(None, None, held)
    pending = Pull(sequence)
    wait_subscribed(redis_client, channel)
    publish(redis_client, [(channel, message)])
    assert pending.result() is not None

    # sequence -> its state -> frequency -> sequence: garbage only the
    # collector can see through the state's references
    held.sequence = sequence
    gone = weakref.ref(held)
    del held, sequence, pending
    gc.collect()
    assert gone() is None


EXIT_PROGRAM = os.path.join(os.path.dirname(__file__), "exit_while_pulling.py")


def closed_port_url():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return "redis://127.0.0.1:%d/0" % sock.getsockname()[1]


def exit_runs(kind, url, traffic, how, seconds):
    """One run of the exit program per entry of `seconds`, all at once."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    return [subprocess.Popen([sys.executable, EXIT_PROGRAM, kind, url, str(s), traffic, how],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for s in seconds]


def assert_exit_cleanly(runs, timeout=60):
    for run in runs:
        try:
            _, errors = run.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            for other in runs:
                other.kill()
            pytest.fail("the interpreter hung at exit")
        assert run.returncode == 0, errors.decode(errors="replace")[-2000:]


@pytest.mark.parametrize("how", ["main", "after-subinterpreter"])
@pytest.mark.parametrize("kind, traffic", [("minute", "redis down"), ("tick", "redis down"),
                                           ("tick", "ticks")])
def test_the_interpreter_exits_cleanly_while_a_thread_pulls(redis_url, kind, traffic, how):
    # The main thread returns at moments spread over the pull's waits,
    # retries and work; each process must exit with status 0. A
    # subinterpreter created and destroyed first must not change which
    # threads are taken for ended ones (about half the runs crashed when
    # it did).
    url = closed_port_url() if traffic == "redis down" else redis_url
    assert_exit_cleanly(exit_runs(kind, url, "ticks" if traffic == "ticks" else "quiet", how,
                                  [0.2 + 0.03 * i for i in range(6)]))


@pytest.mark.parametrize("kind", ["minute", "tick"])
def test_a_pull_started_in_an_exit_callback_ends_with_the_interpreter(kind):
    # The module is first imported while the exit callbacks run, so it can
    # register none that the interpreter would still call; the interpreter
    # finalises while the pull retries against a server that is down.
    assert_exit_cleanly(exit_runs(kind, closed_port_url(), "quiet", "exit-callback",
                                  [0.3 + 0.03 * i for i in range(6)]))


@pytest.mark.parametrize("kind", ["minute", "tick"])
def test_sequences_dropped_by_daemon_threads_as_the_interpreter_exits(redis_url, kind):
    # Daemon threads keep making a source, taking one event of a new
    # sequence and dropping it while the interpreter exits. A dropped
    # sequence's subscriptions give up the GIL in their finalisers, where the
    # interpreter ends the thread: it must unwind as out of plain Python code
    # (nearly every run aborted in std::terminate when the sequence released
    # them from its destructor).
    assert_exit_cleanly(exit_runs(kind, redis_url, "ticks", "churn",
                                  [0.2 + 0.05 * i for i in range(4)]))


def test_exit_callbacks_run_on_a_worker_leave_the_main_thread_free_to_finalise(redis_url):
    # The main thread releases a started sequence as it finalises, after a
    # worker thread ran the exit callbacks: it must not be taken for a
    # thread the interpreter ended.
    assert_exit_cleanly(exit_runs("tick", redis_url, "ticks", "worker-runs-exit-callbacks",
                                  [0.2, 0.3, 0.4]), timeout=30)
