"""The minute event source of paper trading against a real redis-server:
market-event texts, the batch reduction, state, filters, delays and recovery."""
import datetime
import inspect
import json
import subprocess
import sys

import pytest
import redis

from host_fixtures import load_error
from event_source_helpers import (CollectingPool, FakeTime, Pull, fixed_random,
                                  kill_subscriptions, pull, wait_subscribed)
from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT
from kavrix.interface import AbstractEventSource
from kavrix.utils import logger as host_logger
from kavrix_mod_morvane_data import dravelin
from kavrix_mod_morvane_data.dravelin import PTEventSource

CHANNEL = "market_event"
DT = datetime.datetime


@pytest.fixture
def env(make_env, redis_url):
    return make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m", redis_url=redis_url,
                    universe=["000001.XSHE"])


@pytest.fixture
def clock(monkeypatch):
    """Sleeps recorded instead of slept; draws of 0.999."""
    fake = FakeTime()
    monkeypatch.setattr(dravelin, "time", fake)
    monkeypatch.setattr(dravelin, "random", fixed_random(0.999))
    return fake


@pytest.fixture
def source(env, redis_url, clock):
    return PTEventSource(redis_url, env.system_log)


def publish_all(client, texts, channel=CHANNEL):
    """Publishes the texts in one transaction, so that they arrive together."""
    pipe = client.pipeline(transaction=True)
    for text in texts:
        pipe.publish(channel, text)
    pipe.execute()


def start(source, client, texts):
    """First pull: waits for the subscription, then publishes the texts."""
    sequence = source.events(None, None, "1m")
    pending = Pull(sequence)
    wait_subscribed(client, CHANNEL)
    publish_all(client, texts)
    return sequence, pending.result()


def described(event):
    return event.event_type, event.calendar_dt, event.trading_dt


# ---------------------------------------------------------------------------
# The module and the class


def test_module_binds_its_imports_in_order_and_only_the_class():
    public = [name for name in vars(dravelin) if not name.startswith("__")]
    assert public == ["time", "random", "parse", "redis", "RedisError", "AbstractEventSource",
                      "Environment", "get_trading_period", "is_night_trading", "is_trading",
                      "json_utils", "system_log", "EVENT", "Event", "PTEventSource"]
    from kavrix.utils import zq_json
    assert dravelin.json_utils is zq_json


@pytest.mark.parametrize("missing", ["dateutil.parser", "redis.exceptions", "kavrix.core.events"])
def test_a_missing_import_fails_the_load_with_its_own_error(missing):
    assert load_error("kavrix_mod_morvane_data.dravelin", missing) == (
        f"ModuleNotFoundError import of {missing} halted; None in sys.modules")


def test_loading_reseeds_the_random_generator():
    code = ("import random; random.seed(7); first = random.random(); random.seed(7); "
            "import kavrix_mod_morvane_data.dravelin; print(random.random() != first)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_class_body_and_attributes():
    assert PTEventSource.__bases__ == (AbstractEventSource,)
    assert PTEventSource.__doc__ is None
    members = [n for n in vars(PTEventSource) if not n.startswith("__") and n != "_abc_impl"]
    assert members == ["set_state", "get_state", "_gen_trading_period", "EVENTS",
                       "_is_valid_event", "_filter_bars", "EVENT_DELAY_MAX", "events"]
    assert PTEventSource.EVENTS == {"bar", "before_trading", "after_trading", "open_auction"}
    assert PTEventSource.EVENT_DELAY_MAX == 600
    assert isinstance(vars(PTEventSource)["_is_valid_event"], staticmethod)
    assert isinstance(vars(PTEventSource)["_filter_bars"], staticmethod)
    assert inspect.isgeneratorfunction(PTEventSource.events)
    assert str(inspect.signature(PTEventSource)) == "(redis_url, logger)"
    assert str(inspect.signature(PTEventSource._gen_trading_period)) == "(self, *args)"


def test_construction_keeps_state_and_listens_without_touching_redis(make_env):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m")
    # Nothing listens on this port: the constructor must not connect.
    source = PTEventSource("redis://127.0.0.1:1/0", env.system_log)
    assert source._logger is env.system_log
    assert source._env is env
    assert source._trading_period is None
    assert source._need_night_trading is False
    assert source._is_first_before_trading_bar is True
    assert source._redis.connection_pool.connection_kwargs["port"] == 1
    assert env.event_bus.listeners(EVENT.POST_UNIVERSE_CHANGED)[-1] == source._gen_trading_period


def test_universe_changes_recompute_periods_and_night_flag(env, source):
    env.update_universe(["000001.XSHE", "CU2401"])
    assert source._need_night_trading is True
    assert datetime.time(21, 1) in [r.start for r in source._trading_period]
    source._gen_trading_period("any", "arguments")
    env.update_universe(["000001.XSHE"])
    assert source._need_night_trading is False


# ---------------------------------------------------------------------------
# State


def test_state_is_utf8_json_of_the_night_flag(source):
    state = source.get_state()
    assert isinstance(state, bytes)
    assert json.loads(state.decode("utf-8")) == {"_need_night_trading": False}
    source.set_state(state)
    assert source._need_night_trading is False
    source.set_state(b'{"_need_night_trading": true, "other": 1}')
    assert source._need_night_trading is True
    assert json.loads(source.get_state()) == {"_need_night_trading": True}


@pytest.mark.parametrize("state, error", [
    (b'{"other": 1}', KeyError),
    (b"\xff\xfe", UnicodeDecodeError),
    (b"not json", ValueError),
])
def test_bad_state_leaves_the_flag(source, state, error):
    source.set_state(b'{"_need_night_trading": true}')
    with pytest.raises(error):
        source.set_state(state)
    assert source._need_night_trading is True


# ---------------------------------------------------------------------------
# Validity and the batch reduction


@pytest.mark.parametrize("text, valid", [
    ("bar 2024-01-02T09:31:00", True),
    ("before_trading 2024-01-02T08:30:00", True),
    ("after_trading 2024-01-02T15:30:00", True),
    ("open_auction 2024-01-02T09:25:00", True),
    ("bar 20240102093100", True),
    ("  bar \t 2024-01-02T09:31:00\n", True),
    ("bar\u3000\u20002024-01-02T09:31:00", True),
    ("bar 2024-01-02 09:31:00", False),
    ("bar", False),
    ("bar 2024-01-02T09:31:00 extra", False),
    ("BAR 2024-01-02T09:31:00", False),
    ("tick 2024-01-02T09:31:00", False),
    ("bar\u200b2024-01-02T09:31:00", False),
    ("", False),
    # refused by the host's mapping (outside its calendar)
    ("bar 1990-01-02T09:31:00", False),
    ("bar 0001-01-01T09:31:00", False),
    ("bar 2024-01-02T09:31:00+08:00", False),
    ("bar 2024-01-02T09:31:00+24:00", False),  # an offset its own text form refuses
    # stamps the parser cannot read are invalid too, not an error
    ("bar not-a-date", False),
    ("bar 2024-13-45T09:31:00", False),
    ("bar 99999999999999999999", False),
    # a stamp of up to 64 characters is read; a longer one is no stamp
    ("bar 2024-01-02T09:31:00." + "0" * 44, True),
    ("bar 2024-01-02T09:31:00." + "0" * 45, False),
])
def test_validity(env, text, valid):
    assert PTEventSource._is_valid_event(text) is valid


def test_an_overlong_stamp_is_dropped_unparsed(env, monkeypatch):
    parsed = []
    read = dravelin.parse
    monkeypatch.setattr(dravelin, "parse", lambda text: parsed.append(text) or read(text))
    huge = "bar " + "1" * 1_000_000
    assert PTEventSource._filter_bars([B1, huge, "after_trading " + "2" * 65]) == [B1]
    assert parsed == [B1.split()[1]]


def test_validity_lets_other_host_errors_through(env, monkeypatch):
    def refuse(dt):
        raise LookupError("no calendar")
    monkeypatch.setattr(env.data_proxy, "get_trading_dt", refuse)
    with pytest.raises(LookupError):
        PTEventSource._is_valid_event("bar 2024-01-02T09:31:00")


B1, B2, B3 = ("bar 2024-01-02T09:31:00", "bar 2024-01-02T09:32:00", "bar 2024-01-02T09:33:00")
BT, AT, OA = ("before_trading 2024-01-02T08:30:00", "after_trading 2024-01-02T15:30:00",
              "open_auction 2024-01-02T09:25:00")
BAD = "bar not-a-date"
SPACED_BAR, TAB_BAR = " bar 2024-01-02T09:34:00", "bar\t2024-01-02T09:35:00"


@pytest.mark.parametrize("batch, expected", [
    ([], []),
    ([BAD, "nonsense", BAD], []),
    ([BT], [BT]),
    ([B1], [B1]),
    ([OA], [OA]),
    ([B1, B2, B3], [B3]),
    ([BT, B1, B2], [BT, B2]),
    ([B1, B2, AT], [B2, AT]),
    ([B1, AT, B2], [B1, AT, B2]),
    ([B1, BAD, B2], [B2]),
    ([BT, BT], [BT, BT]),
    ([B3, B1], [B1]),
    ([SPACED_BAR, B1], [SPACED_BAR, B1]),
    ([TAB_BAR, B1], [TAB_BAR, B1]),
    ([B1, TAB_BAR], [B1, TAB_BAR]),
])
def test_filter_bars(env, batch, expected):
    given = list(batch)
    result = PTEventSource._filter_bars(batch)
    assert result == expected
    assert batch == given
    assert result is not batch


def test_filter_bars_asks_the_class_for_each_text(env, monkeypatch):
    seen = []
    monkeypatch.setattr(PTEventSource, "_is_valid_event",
                        staticmethod(lambda e: seen.append(e) or e != "drop"))
    assert PTEventSource._filter_bars(iter(["a", "drop", "b"])) == ["a", "b"]
    assert seen == ["a", "drop", "b"]


# ---------------------------------------------------------------------------
# The event sequence


def test_wrong_frequency_fails_at_the_first_pull_after_recomputing(env, source):
    source.set_state(b'{"_need_night_trading": true}')
    sequence = source.events(None, None, "tick")
    assert source._trading_period is None
    with pytest.raises(RuntimeError, match="^PT event source support 1m only$"):
        next(sequence)
    assert source._trading_period is not None
    assert source._need_night_trading is False
    with pytest.raises(StopIteration):
        next(sequence)


def test_events_in_order_with_their_dates(env, source, redis_client):
    sequence, first = start(source, redis_client, [BT, OA, B1, B2, AT])
    events = [first] + [pull(sequence) for _ in range(3)]
    assert [described(e) for e in events] == [
        (EVENT.BEFORE_TRADING, DT(2024, 1, 2, 8, 30), DT(2024, 1, 2, 8, 30)),
        (EVENT.OPEN_AUCTION, DT(2024, 1, 2, 9, 25), DT(2024, 1, 2, 9, 25)),
        (EVENT.BAR, DT(2024, 1, 2, 9, 32), DT(2024, 1, 2, 9, 32)),
        (EVENT.AFTER_TRADING, DT(2024, 1, 2, 15, 30), DT(2024, 1, 2, 15, 30)),
    ]
    assert host_logger.system_log.texts("info") == [f"Event Source: {t}" for t in [BT, OA, B2, AT]]
    debug = host_logger.system_log.texts("debug")
    assert all(line.startswith("redis msg {'type': 'message'") for line in debug)


def test_night_texts_need_a_night_instrument(env, source, redis_client):
    night = ["open_auction 2024-01-02T20:00:00", "open_auction 2024-01-02T23:30:00",
             "open_auction 2024-01-03T03:59:59"]
    day = ["open_auction 2024-01-02T19:59:59", "open_auction 2024-01-03T04:00:00"]
    sequence, first = start(source, redis_client, [night[0], day[0], night[1], night[2], day[1]])
    assert [first.calendar_dt, pull(sequence).calendar_dt] == [DT(2024, 1, 2, 19, 59, 59),
                                                               DT(2024, 1, 3, 4)]
    # every text of the batch was logged, skipped ones too
    assert len(host_logger.system_log.texts("info")) == 5

    env.update_universe(["000001.XSHE", "CU2401"])
    publish_all(redis_client, night)
    assert [pull(sequence).calendar_dt for _ in night] == [DT(2024, 1, 2, 20), DT(2024, 1, 2, 23, 30),
                                                           DT(2024, 1, 3, 3, 59, 59)]


def test_night_bar_maps_to_the_next_trading_date(env, source, redis_client):
    env.update_universe(["CU2401"])
    sequence, event = start(source, redis_client, ["bar 2023-11-30T21:30:00"])
    assert described(event) == (EVENT.BAR, DT(2023, 11, 30, 21, 30), DT(2023, 12, 1, 21, 30))


def test_universe_change_between_pulls_applies_to_the_rest_of_the_batch(env, source, redis_client):
    sequence, first = start(source, redis_client, [OA, "open_auction 2024-01-02T21:00:00", AT])
    assert first.event_type == EVENT.OPEN_AUCTION
    env.update_universe(["000001.XSHE", "CU2401"])
    assert pull(sequence).calendar_dt == DT(2024, 1, 2, 21)


def test_bar_outside_trading_periods_is_passed_over_in_the_same_pull(env, source, redis_client):
    sequence, event = start(source, redis_client, ["bar 2024-01-02T12:00:00", BT])
    assert event.event_type == EVENT.BEFORE_TRADING
    assert "Event Source: bar 2024-01-02T12:00:00" in host_logger.system_log.texts("info")


def test_random_delays(env, source, redis_client, clock):
    night_bt = "before_trading 2024-01-02T21:00:00"
    sequence, first = start(source, redis_client, [BT, BT, AT, night_bt, BT])
    assert clock.sleeps == [9.0]  # 0.999 * 600 // 60: whole seconds below 10
    assert pull(sequence).event_type == EVENT.BEFORE_TRADING
    assert clock.sleeps == [9.0]
    assert pull(sequence).event_type == EVENT.AFTER_TRADING
    assert clock.sleeps == [9.0, 0.999 * 600]
    # the night text is skipped and leaves the delay armed
    assert pull(sequence).calendar_dt == DT(2024, 1, 2, 8, 30)
    assert clock.sleeps == [9.0, 0.999 * 600, 9.0]
    assert source._is_first_before_trading_bar is False


def test_delay_bound_is_read_through_the_instance(env, source, redis_client, clock):
    source.EVENT_DELAY_MAX = 60
    start(source, redis_client, [BT])
    assert clock.sleeps == [0.999 * 60 // 60]


def test_bad_texts_are_dropped_and_the_sequence_goes_on(env, source, redis_client):
    bad = [b"\xff\xfe bar", "bar 2024-13-45T99:99:00", "bar 1990-01-02T09:31:00", "bar"]
    sequence, event = start(source, redis_client, bad + [BT])
    assert event.calendar_dt == DT(2024, 1, 2, 8, 30)


def test_redis_error_in_the_wait_subscribes_afresh(env, source, redis_client, clock):
    sequence, _ = start(source, redis_client, [BT])
    pending = Pull(sequence)
    wait_subscribed(redis_client, CHANNEL)
    kill_subscriptions(redis_client)
    # the source reports, pauses 3 seconds and subscribes again
    wait_subscribed(redis_client, CHANNEL)
    publish_all(redis_client, [OA])
    assert pending.result().event_type == EVENT.OPEN_AUCTION
    warnings = env.system_log.texts("warning")
    assert len(warnings) == 1 and warnings[0].startswith("redis error: ")
    assert clock.sleeps[-1] == 3


def test_abandoned_subscription_is_let_go_before_subscribing_afresh(env, source, redis_client,
                                                                   redis_url, clock):
    # The subscription dropped after a Redis error sits in a reference cycle
    # (the error's traceback). Collected while the new subscription holds its
    # pool's lock, it would hand its connection back there and deadlock.
    source._redis = redis.Redis(connection_pool=CollectingPool.from_url(redis_url))
    sequence, _ = start(source, redis_client, [BT])
    publish_all(redis_client, [OA])
    kill_subscriptions(redis_client)
    assert pull(sequence).event_type == EVENT.OPEN_AUCTION


def test_redis_error_in_a_drain_keeps_the_texts_taken(env, source, redis_client, clock):
    sequence, _ = start(source, redis_client, [BT])
    publish_all(redis_client, [OA, B1, AT])
    kill_subscriptions(redis_client)
    events = [pull(sequence) for _ in range(3)]
    assert [e.event_type for e in events] == [EVENT.OPEN_AUCTION, EVENT.BAR, EVENT.AFTER_TRADING]
    assert len(env.system_log.texts("warning")) == 1
