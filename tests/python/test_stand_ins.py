"""The stand-ins serve what the mod's components read."""

import datetime

import numpy as np
import pandas as pd
import pytest

import zentripc
from kavrix.const import RUN_TYPE, TRADING_CALENDAR_TYPE
from kavrix.core.events import EVENT, Event
from kavrix.data.trading_dates_mixin import TradingDatesMixin
from kavrix.environment import Environment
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


def test_tick_object_fields_are_class_properties(make_env):
    env = make_env()
    ins = env.get_instrument("000001.XSHE")

    class Lazy(TickObject):
        @property
        def open(self):
            raise AttributeError("no bar")

    raw = {"datetime": 20240102093000500, "last": 9.9, "open": 1.0, "ask": [9.91]}
    tick = Lazy(ins, raw)
    assert tick.order_book_id == "000001.XSHE" and tick._tick_dict is raw
    assert tick.datetime == datetime.datetime(2024, 1, 2, 9, 30, 0, 500000)
    assert tick.last == 9.9 and tick["last"] == 9.9 and tick.asks == [9.91]
    with pytest.raises(AttributeError):
        tick.open  # the raw value is never a fallback
    with pytest.raises(KeyError):
        tick["limit_up"]
    assert np.isnan(TickObject(ins, NANDict)["last"])


def test_trading_dates_and_number_conversions():
    cal = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
                            "2024-01-08"])
    m = TradingDatesMixin({TRADING_CALENDAR_TYPE.EXCHANGE: cal})
    cases = [
        (m.get_previous_trading_date(datetime.datetime(2024, 1, 4, 10)), "2024-01-03"),
        (m.get_previous_trading_date("20240106000000", n=0), "2024-01-08"),
        (m.get_future_trading_date(datetime.datetime(2024, 1, 5, 21, 30)), "2024-01-08"),
        (m.get_future_trading_date(datetime.datetime(2024, 1, 6, 0, 30)), "2024-01-08"),
        (m.get_future_trading_date(datetime.datetime(2024, 1, 5, 14, 0)), "2024-01-05"),
    ]
    for got, want in cases:
        assert got == pd.Timestamp(want)
    assert list(m.get_trading_dates("2024-01-03", "2024-01-05")) == list(cal[1:4])
    with pytest.raises(RuntimeError):
        m.get_trading_dt(datetime.datetime(2024, 1, 9, 10))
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
