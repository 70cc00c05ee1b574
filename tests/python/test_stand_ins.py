"""The stand-ins serve what the mod's components read."""

import datetime
import inspect

import numpy as np
import pandas as pd
import pytest

import zentripc
from kavrix.const import RUN_TYPE, TRADING_CALENDAR_TYPE
from kavrix.core.events import EVENT, Event
from kavrix.data.trading_dates_mixin import TradingDatesMixin
from kavrix.environment import Environment
from kavrix.interface import AbstractMod
from kavrix.model.bar import NANDict
from kavrix.model.instrument import Instrument
from kavrix.model.tick import TickObject
from kavrix.utils.datetime_func import (convert_dt_to_int, convert_int_to_datetime,
                                        convert_ms_int_to_datetime)
from kavrix.utils.functools import lru_cache
from kavrix.utils.logger import system_log


def test_make_env_config_singleton_and_event_bus(make_env):
    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", redis_url="redis://x/0",
                   future_info={"CU": {"long_margin_ratio": 0.2}},
                   calendar_dt=datetime.datetime(2024, 1, 2, 21, 30))
    assert Environment.get_instance() is env
    assert env.config.base.frequency == "tick"
    assert env.config.mod.morvane_data.redis_url == "redis://x/0"
    assert env.config.base.future_info["CU"]["long_margin_ratio"] == 0.2
    assert env.trading_dt == datetime.datetime(2024, 1, 3, 21, 30)  # night -> next day
    seen = []
    env.event_bus.add_listener(EVENT.TICK, lambda e: seen.append("added"))
    env.event_bus.prepend_listener(EVENT.TICK, lambda e: seen.append("prepended"))
    env.event_bus.publish_event(Event(EVENT.TICK, calendar_dt=None, trading_dt=None, tick=1))
    assert seen == ["prepended", "added"]
    system_log.debug("hello {}", "x")
    assert system_log.texts("debug") == ["hello x"]


def test_env_system_log_is_its_own_recording_logger(make_env):
    env = make_env()
    assert env.system_log is not system_log
    env.system_log.warn("redis error: {}".format("down"))
    system_log.info("own line")
    assert env.system_log.records == [("warning", "redis error: down")]
    assert system_log.records == [("info", "own line")]
    assert make_env().system_log.records == []  # each environment starts empty


def test_mod_hooks_signature_and_both_hooks_required():
    params = inspect.signature(AbstractMod.tear_down).parameters
    assert list(params) == ["self", "success", "exception"]
    assert params["exception"].default is None

    class StartOnly(AbstractMod):
        def start_up(self, env, mod_config):
            pass

    with pytest.raises(TypeError):
        StartOnly()


def test_client_shapes_read_by_the_data_sources(zentripc_market):
    ins = zentripc.instruments(list(zentripc.all_instruments()["order_book_id"]))
    host = {i.order_book_id: Instrument(i.__dict__, lambda x: 1.0) for i in ins}
    assert host["CU2402"].exchange == "SHFE" and host["IF88"].contract_multiplier == 300
    assert zentripc.instruments("CU2402").tick_size() == 10.0
    dates = zentripc.get_trading_dates("2005-01-04", "2050-01-01")
    assert dates[0] == datetime.date(2005, 1, 4) and datetime.date(2024, 1, 1) not in dates

    day = zentripc.get_price("000001.XSHE", "2024-01-02", "2024-01-05", frequency="1d",
                             adjust_type="pre")
    assert day.index.names == ["order_book_id", "date"] and len(day) == 4
    assert {"open", "close", "limit_up", "limit_down", "volume"} <= set(day.columns)
    minute = zentripc.get_price("CU2402", "2024-01-02", "2024-01-02", frequency="1m")
    stamps = minute.index.get_level_values("datetime")
    assert minute.index.names == ["order_book_id", "datetime"] and len(minute) == 465
    assert stamps[0] == pd.Timestamp("2023-12-29 21:01")  # night session of the Friday
    assert minute["trading_date"].dtype == np.dtype("<M8[ns]")
    assert len(zentripc.get_price("000001.XSHE", "2024-01-02", "2024-01-02", "1m")) == 240
    assert zentripc.get_price("CU2402", "2025-01-02", "2025-01-03", "1m") is None

    dominant = zentripc.get_dominant_future("CU", "2024-01-02", "2024-01-02")
    assert isinstance(dominant, pd.Series) and dominant.item() == "CU2402"
    assert zentripc.futures.get_dominant("IF", "2030-01-02", "2030-01-02") is None
    susp = zentripc.is_suspended("000002.XSHE", "2023-12-19", "2023-12-21")
    assert list(susp["000002.XSHE"].values) == [False, True, True]
    params = zentripc.futures.get_trading_parameters("CU2402", "2024-01-02", "2024-01-02")
    assert params.index.names == ["order_book_id", "trading_date"]
    assert zentripc.future_commission_margin("IF2401").iloc[0]["commission_type"] == "by_money"
    assert [c[0] for c in zentripc.call_log][:3] == ["all_instruments", "instruments",
                                                     "instruments"]

    zentripc_market.permission_denied.add("get_open_auction_info")
    with pytest.raises(zentripc.share.errors.PermissionDenied):
        zentripc.get_open_auction_info("000001.XSHE", "2024-01-02", "2024-01-02")


def _stamps(frame):
    return pd.DatetimeIndex(frame.index.get_level_values(-1))


def _raw_tick_times(order_book_id, date):
    answer = zentripc.client.get_client().execute("get_tickbar", order_book_id, date, date,
                                                  ["time"], "cn")
    return np.frombuffer(*answer[0][1]["time"])


def test_client_clock_serves_nothing_after_now(zentripc_market):
    zentripc_market.set_now(datetime.datetime(2024, 1, 10, 10, 0))
    now = pd.Timestamp("2024-01-10 10:00")
    day = zentripc.get_price("000001.XSHE", "2024-01-08", "2024-01-10", "1d")
    assert list(_stamps(day)) == [pd.Timestamp("2024-01-08"), pd.Timestamp("2024-01-09")]
    for frequency in ("1m", "tick"):
        frame = zentripc.get_price("000001.XSHE", "2024-01-10", "2024-01-10", frequency)
        assert _stamps(frame).max() == now
    assert zentripc.get_price("000001.XSHE", "2024-01-11", "2024-01-11", "1m") is None
    assert _raw_tick_times("000001.XSHE", 20240110).max() == 100000000
    auction = zentripc.get_open_auction_info(["000001.XSHE", "CU2402"], "2024-01-10",
                                             "2024-01-11")
    assert list(_stamps(auction)) == [pd.Timestamp("2024-01-10 09:25"),
                                      pd.Timestamp("2024-01-09 20:59")]
    assert zentripc_market.get_today() == datetime.date(2024, 1, 10)

    zentripc_market.set_now("2024-01-10 15:00")  # the close makes the day bar
    assert _stamps(zentripc.get_price("000001.XSHE", "2024-01-10", "2024-01-10", "1d"))[0] \
        == pd.Timestamp("2024-01-10")
    zentripc.reset()
    assert len(zentripc.get_price("000001.XSHE", "2024-01-11", "2024-01-11", "1m")) == 240
    assert _raw_tick_times("000001.XSHE", 20240111).max() == 150000000


def test_night_session_before_now_belongs_to_the_next_trading_date(zentripc_market):
    zentripc_market.set_now(datetime.datetime(2024, 1, 9, 21, 30))
    night = zentripc.get_price("CU2402", "2024-01-10", "2024-01-10", "1m")
    assert _stamps(night)[0] == pd.Timestamp("2024-01-09 21:01")
    assert _stamps(night)[-1] == pd.Timestamp("2024-01-09 21:30")
    assert set(night["trading_date"]) == {pd.Timestamp("2024-01-10")}
    day = zentripc.get_price("CU2402", "2024-01-09", "2024-01-10", "1d")
    assert list(_stamps(day)) == [pd.Timestamp("2024-01-09")]


def test_day_frames_omit_suspended_days(zentripc_market):
    day = zentripc.get_price("000002.XSHE", "2023-12-19", "2023-12-22", "1d")
    assert list(_stamps(day)) == [pd.Timestamp("2023-12-19"), pd.Timestamp("2023-12-22")]
    assert day["prev_close"].iloc[1] == day["close"].iloc[0]  # the last traded close
    assert zentripc.get_price("000002.XSHE", "2024-01-10", "2024-01-10", "1d") is None
    assert zentripc.get_price("000002.XSHE", "2024-01-10", "2024-01-10", "1m") is None
    flags = zentripc.is_suspended("000002.XSHE", "2023-12-19", "2023-12-22")["000002.XSHE"]
    assert list(flags) == [False, True, True, False]


@pytest.mark.parametrize("when, contract", [
    ("2023-11-30", "CU2401"),
    (datetime.datetime(2023, 11, 30, 14, 0), "CU2401"),
    (datetime.datetime(2023, 11, 30, 21, 30), "CU2402"),  # night of the roll date
    (datetime.datetime(2023, 12, 1, 0, 30), "CU2402"),
    (20231130213000, "CU2402"),
    ("2023-12-01", "CU2402"),
])
def test_dominant_contract_rolls_with_its_night_session(zentripc_market, when, contract):
    for ask in (zentripc.get_dominant_future, zentripc.futures.get_dominant):
        assert ask("CU", when, when).item() == contract
    # the contract's bar at that moment (or first of that day) has the same trading date
    bar = zentripc.get_price(contract, when, when, "1m").iloc[0]
    assert bar["trading_date"] == zentripc.get_dominant_future("CU", when, when).index[0]


def test_dominant_series_changes_contract_on_the_roll_date(zentripc_market):
    series = zentripc.get_dominant_future("CU", "2023-11-29", "2023-12-04")
    assert list(series) == ["CU2401", "CU2401", "CU2402", "CU2402"]
    assert series.index[2] == pd.Timestamp("2023-12-01")


def test_tick_object_fields_are_class_properties(make_env):
    env = make_env()
    ins = env.get_instrument("000001.XSHE")

    class Lazy(TickObject):
        @property
        def open(self):
            raise AttributeError("no bar")

    raw = {"datetime": 20240102093000500, "last": 9.9, "open": 1.0, "ask": [9.91],
           "trading_phase_code": "T", "_hidden": 1}
    tick = Lazy(ins, raw)
    assert tick.order_book_id == "000001.XSHE" and tick._tick_dict is raw
    assert tick.datetime == datetime.datetime(2024, 1, 2, 9, 30, 0, 500000)
    assert tick.last == 9.9 and tick["last"] == 9.9 and tick.asks == [9.91]
    assert tick.trading_phase_code == "T" == tick["trading_phase_code"]  # any key
    with pytest.raises(AttributeError, match="no bar"):
        tick.open  # the raw value is never a fallback
    for name in ("_hidden", "no_such_field"):
        with pytest.raises(AttributeError):
            getattr(tick, name)
    with pytest.raises(KeyError):
        tick["limit_up"]
    assert np.isnan(TickObject(ins, NANDict)["last"])


SHORT_CALENDAR = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
                                   "2024-01-08"])


def _dt(text):
    return datetime.datetime.fromisoformat(text)


@pytest.mark.parametrize("moment, trading_dt", [
    (_dt("2024-01-05 14:00"), "2024-01-05 14:00"),
    (_dt("2024-01-05 21:30"), "2024-01-08 21:30"),
    (_dt("2024-01-06 00:30"), "2024-01-08 00:30"),  # Friday's night session
    (_dt("2024-01-06 10:00"), "2024-01-08 10:00"),  # Saturday daytime: next trading date
    (20240104213000, "2024-01-05 21:30"),  # the time of a datetime_number counts
    ("20240104213000", "2024-01-05 21:30"),
    (20240104213000500, "2024-01-05 21:30:00.500"),  # ms_datetime_number
    (20240104, "2024-01-04 00:00"),  # date_number
    ("2024-01-04 21:30", "2024-01-05 21:30"),
])
def test_future_trading_date_and_trading_dt_keep_the_time(moment, trading_dt):
    m = TradingDatesMixin({TRADING_CALENDAR_TYPE.EXCHANGE: SHORT_CALENDAR})
    assert m.get_trading_dt(moment) == _dt(trading_dt)
    assert m.get_future_trading_date(moment) == pd.Timestamp(_dt(trading_dt).date())


@pytest.mark.parametrize("moment", [
    datetime.datetime(2024, 1, 8, 21, 0),  # evening of the last trading date
    datetime.datetime(2024, 1, 9, 10, 0),  # after the calendar
    datetime.datetime(2024, 1, 1, 10, 0),  # before the calendar
    20240109100000,
    datetime.datetime(1, 1, 1),  # far outside: not a pandas time stamp either
    datetime.datetime(9999, 12, 31, 10),
    datetime.datetime(2024, 1, 5, 10, tzinfo=datetime.timezone.utc),
])
def test_trading_dt_refuses_moments_outside_the_calendar(moment):
    m = TradingDatesMixin({TRADING_CALENDAR_TYPE.EXCHANGE: SHORT_CALENDAR})
    with pytest.raises(RuntimeError):
        m.get_trading_dt(moment)


def test_data_proxy_maps_datetime_numbers_with_their_time(make_env):
    proxy = make_env().data_proxy
    assert proxy.get_trading_dt(20240105213000) == datetime.datetime(2024, 1, 8, 21, 30)
    assert proxy.get_trading_dt("20240108093000") == datetime.datetime(2024, 1, 8, 9, 30)
    with pytest.raises(RuntimeError):
        proxy.get_trading_dt(datetime.datetime(2051, 1, 3, 10))


def test_trading_dates_and_number_conversions():
    cal = SHORT_CALENDAR
    m = TradingDatesMixin({TRADING_CALENDAR_TYPE.EXCHANGE: cal})
    assert m.get_previous_trading_date(datetime.datetime(2024, 1, 4, 10)) == cal[1]
    assert m.get_previous_trading_date("20240106000000", n=0) == cal[4]
    assert list(m.get_trading_dates("2024-01-03", "2024-01-05")) == list(cal[1:4])
    dt = datetime.datetime(2024, 1, 2, 9, 30, 5)
    assert convert_dt_to_int(dt) == 20240102093005
    assert convert_int_to_datetime(20240102093005) == dt
    assert convert_ms_int_to_datetime(20240102093005250) == dt.replace(microsecond=250000)


def test_lru_cache_keys_instances_and_evicts():
    calls = []

    class Source(object):
        @lru_cache(2)
        def lookup(self, key):
            calls.append(key)
            return [key]

    a, b = Source(), Source()
    assert a.lookup("x") is a.lookup("x")
    b.lookup("x")
    a.lookup("y")  # evicts (a, "x") -- (b, "x") was used more recently
    a.lookup("x")
    assert calls == ["x", "x", "y", "x"]
