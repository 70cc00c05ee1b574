"""PTDataSource against a real redis-server (filled the way the market-data
publisher fills it) and the data-client stand-in: construction and the
operations passed on, commission overrides, the dominant contract, real-time
quotes, the tick history, the merged bar history with its three branches,
minute bars with limit prices, and the current-day filter and snapshot row.

Redis commands are counted with a recording wrapper around the store's
client; calls to the inner remote source with recording wrappers on it."""
import datetime
import inspect
import math
import sys
import types

import numpy as np
import pandas as pd
import pytest
import simplejson

import zentripc
from bar_samples import FIELD_CONTAINERS
from debug_allocator import run_under_debug_allocator
from kavrix.const import RUN_TYPE
from kavrix.data.base_data_source.data_source import BaseDataSource
from kavrix.interface import AbstractDataSource
from kavrix.model.tick import TickObject
from kavrix.utils.datetime_func import convert_dt_to_int
from kavrix_mod_morvane_data import data_sources
from kavrix_mod_morvane_data.castevor import RedisStore
from kavrix_mod_morvane_data.data_sources import feldmire as paskerel_feldmire
from kavrix_mod_morvane_data.data_sources import paskerel
from kavrix_mod_morvane_data.data_sources.feldmire import ZentripDataSource
from kavrix_mod_morvane_data.data_sources.paskerel import PTDataSource

STOCK, SUSPENDED_STOCK = "000001.XSHE", "000002.XSHE"
FUTURE, CONTINUOUS, INDEX_FUTURE = "CU2402", "CU88", "IF2402"
MONDAY = datetime.datetime(2024, 1, 8, 10, 0)        # a stock's morning
MONDAY_OPEN = datetime.datetime(2024, 1, 8, 9, 30)   # futures: after Friday night's session
BARS = ["datetime", "open", "close", "high", "low", "volume"]
LIMIT_LAYOUT = ["datetime", "low", "open", "high", "volume", "close", "limit_up", "limit_down"]


# ---- fixtures and helpers ----------------------------------------------------------------

@pytest.fixture
def env(make_env, redis_url):
    return make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m", calendar_dt=MONDAY,
                    redis_url=redis_url)


def make_source(env, store, future_info=None):
    source = PTDataSource(store, {} if future_info is None else future_info)
    env.set_data_source(source)
    return source


@pytest.fixture
def source(env, redis_url):
    zentripc.market.set_now(env.calendar_dt)
    made = make_source(env, RedisStore(redis_url))
    zentripc.call_log.clear()
    return made


def at(env, moment):
    """Moves the host's clocks and the data client's clock to `moment`."""
    env.set_clock(moment)
    zentripc.market.set_now(moment)


def instrument(source, order_book_id):
    (found,) = source.get_instruments([order_book_id])
    return found


class RecordingRedis:
    """Passes every command on to the client and logs it."""

    def __init__(self, client):
        self.client, self.commands = client, []

    def __getattr__(self, name):
        method = getattr(self.client, name)

        def record(*args, **kwargs):
            self.commands.append((name,) + args)
            return method(*args, **kwargs)
        return record


@pytest.fixture
def commands(source):
    recorder = RecordingRedis(source._castevor._redis)
    source._castevor._redis = recorder
    return recorder.commands


@pytest.fixture
def inner_calls(source, monkeypatch):
    """Calls to the inner remote source, as (name, args, kwargs)."""
    log = []
    inner = source._zentrip_source
    for name in ("history_bars", "is_suspended", "get_previous_trading_date", "_get_day_bars",
                 "get_trading_dates", "get_future_trading_date"):
        original = getattr(inner, name)

        def recorder(*args, _name=name, _original=original, **kwargs):
            log.append((_name, args, kwargs))
            return _original(*args, **kwargs)
        monkeypatch.setattr(inner, name, recorder)
    return log


def calls_of(log, name):
    return [(args, kwargs) for n, args, kwargs in log if n == name]


def date_number(day):
    return day.year * 10000 + day.month * 100 + day.day


def realtime_bars(order_book_id, trading_day, until=None):
    """The publisher's records of one trading day of the synthetic market,
    up to `until`: volumes as JSON integers, prices as numbers."""
    frame = zentripc.market.minute_frame(order_book_id, trading_day, trading_day).droplevel(0)
    records = []
    for stamp, row in frame.iterrows():
        if until is not None and stamp > until:
            break
        record = {"datetime": convert_dt_to_int(stamp), "trading_date": date_number(trading_day)}
        for name in ("open", "close", "high", "low", "total_turnover", "open_interest"):
            if name in row:
                record[name] = float(row[name])
        record["volume"] = int(row["volume"])
        records.append(record)
    return records


def remote_bars(order_book_id, trading_day, fields):
    """One trading day's one-minute bars as the remote source answers them."""
    frame = zentripc.market.minute_frame(order_book_id, trading_day, trading_day).droplevel(0)
    out = np.empty(len(frame), dtype=[(f, "<u8" if f == "datetime" else "<f8") for f in fields])
    for f in fields:
        if f == "datetime":
            out[f] = [convert_dt_to_int(t) for t in frame.index]
        elif f == "trading_date":
            out[f] = [date_number(t) for t in frame[f]]
        else:
            out[f] = frame[f].values
    return out


def as_array(records, fields):
    return np.array([tuple(r[f] for f in fields) for r in records],
                    dtype=[(f, np.uint64 if f == "datetime" else np.float64) for f in fields])


def resampled(bars, n, include_last):
    """Count-grouped N-minute bars of `bars` (fields of BARS)."""
    rows = []
    stop = len(bars) if include_last else len(bars) // n * n
    for start in range(0, stop, n):
        group = bars[start:min(start + n, stop)]
        rows.append((group["datetime"][-1], group["open"][0], group["close"][-1],
                     group["high"].max(), group["low"].min(), group["volume"].sum()))
    return np.array(rows, dtype=as_array([], BARS).dtype)


def snapshot_record(**values):
    record = {"datetime": 20240108095959500, "trading_date": 20240108, "last": 10.5,
              "open": 10.1, "high": 10.6, "low": 10.0, "volume": 12345, "total_turnover": 1.5e5,
              "limit_up": 11.0, "limit_down": 9.0, "asks": [10.51], "bids": [10.49]}
    record.update(values)
    return record


# ---- construction, delegation, costs -----------------------------------------------------

def test_module_surface():
    assert data_sources.PTDataSource is PTDataSource
    assert PTDataSource.__bases__ == (AbstractDataSource,)
    assert PTDataSource.future_min_field_type_list == [
        ("datetime", "<u8"), ("low", "<f8"), ("open", "<f8"), ("high", "<f8"),
        ("volume", "<f8"), ("close", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8")]
    assert PTDataSource.OPEN_AUCTION_BAR_FIELDS == BaseDataSource.OPEN_AUCTION_BAR_FIELDS + [
        "last"]
    assert PTDataSource.OPEN_AUCTION_BAR_FIELDS is not BaseDataSource.OPEN_AUCTION_BAR_FIELDS
    assert paskerel.ZentripDataSource is ZentripDataSource
    assert paskerel.resample_bars.__module__.endswith("sorbique")
    assert str(inspect.signature(PTDataSource.history_bars)) == (
        "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
        "include_now=False, adjust_type='pre', adjust_orig=None)")
    assert str(inspect.signature(PTDataSource.get_bar)) == (
        "(self, instrument, dt, frequency='1d')")
    assert PTDataSource._dominant_future.cache_info().maxsize == 512


def test_construction_makes_the_inner_source_and_binds_four_operations(env, redis_url,
                                                                       redis_client):
    store = RedisStore(redis_url)
    redis_client.config_resetstat()
    overrides = {}
    source = make_source(env, store, overrides)
    assert [c[0] for c in zentripc.call_log] == ["all_instruments", "instruments",
                                                 "get_trading_dates"]
    assert isinstance(source._zentrip_source, ZentripDataSource)
    assert source._castevor is store and source._customized_future_info is overrides
    for name in ("is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"):
        bound = vars(source)[name]
        assert bound.__self__ is source._zentrip_source and bound.__name__ == name
    assert source.is_suspended(SUSPENDED_STOCK, ["2024-01-10", "2024-01-11"]).tolist() == [
        True, False]
    assert redis_client.info("stats")["total_commands_processed"] <= 1  # the INFO itself


def test_passed_on_operations_answer_as_the_inner_source(source, monkeypatch):
    inner = source._zentrip_source
    log = []
    for name in ("get_dividend", "get_split", "get_share_transformation", "get_yield_curve",
                 "get_futures_trading_parameters"):
        monkeypatch.setattr(inner, name,
                            lambda *args, _n=name: log.append((_n, args)) or ("answer", _n))
    stock = instrument(source, STOCK)
    assert source.get_dividend(stock) == ("answer", "get_dividend")
    assert source.get_split(instrument=stock) == ("answer", "get_split")
    assert source.get_share_transformation("000022.XSHE")[1] == "get_share_transformation"
    assert source.get_yield_curve("2024-01-02", "2024-01-05")[1] == "get_yield_curve"
    assert source.get_futures_trading_parameters(stock, MONDAY)[1] == (
        "get_futures_trading_parameters")
    assert log == [("get_dividend", (stock,)), ("get_split", (stock,)),
                   ("get_share_transformation", ("000022.XSHE",)),
                   ("get_yield_curve", ("2024-01-02", "2024-01-05", None)),
                   ("get_futures_trading_parameters", (stock, MONDAY))]


def test_commission_overrides_by_underlying_symbol(env, redis_url):
    entry = {"commission_type": "by_volume"}  # incomplete on purpose: returned as it is
    source = make_source(env, RedisStore(redis_url), {"CU": entry, "IF2402": {"x": 1}})
    zentripc.call_log.clear()
    for order_book_id in (FUTURE, CONTINUOUS):
        assert source.get_commission_info(instrument(source, order_book_id)) is entry
    assert zentripc.calls("future_commission_margin") == []
    # A key equal to a contract's identifier never matches.
    remote = source.get_commission_info(instrument(source, INDEX_FUTURE))
    assert remote == source._zentrip_source.get_commission_info(instrument(source, INDEX_FUTURE))
    assert len(zentripc.calls("future_commission_margin")) == 1


def test_reference_answers_without_data(source):
    for frequency in ("1m", "1d", "tick"):
        assert source.available_data_range(frequency) == (datetime.date(2005, 1, 4),
                                                          datetime.date.max)
    with pytest.raises(NotImplementedError) as raised:
        source.get_trading_minutes_for(instrument(source, STOCK), MONDAY)
    assert raised.value.args == ()


# ---- dominant contract -------------------------------------------------------------------

def test_dominant_contract_is_asked_once_per_date_value(source, publisher):
    continuous = instrument(source, CONTINUOUS)
    publisher.set_settlement(FUTURE, 71000.0)
    zentripc.call_log.clear()
    assert source.get_settle_price(continuous, datetime.date(2024, 1, 8)) == 71000.0
    assert source.get_settle_price(continuous, datetime.date(2024, 1, 8)) == 71000.0
    assert len(zentripc.calls("get_dominant_future")) == 1
    (args, _), = [c[1:] for c in zentripc.calls("get_dominant_future")]
    assert args == ("CU", datetime.date(2024, 1, 8), datetime.date(2024, 1, 8))
    # Two minute stamps of one day are two keys.
    source.current_snapshot(continuous, "1m", datetime.datetime(2024, 1, 8, 9, 31))
    source.current_snapshot(continuous, "1m", datetime.datetime(2024, 1, 8, 9, 32))
    assert len(zentripc.calls("get_dominant_future")) == 3


@pytest.mark.parametrize("answer", [
    None,
    pd.Series([], dtype=object),
    pd.Series(["CU2401", "CU2402"]),
    ["CU2402"],
])
def test_without_one_dominant_contract_nothing_is_read(env, source, commands, inner_calls,
                                                       monkeypatch, answer):
    at(env, MONDAY_OPEN)
    monkeypatch.setattr(zentripc, "get_dominant_future", lambda *args: answer)
    continuous = instrument(source, CONTINUOUS)
    bars = source.history_bars(continuous, 3, "1m", BARS, MONDAY_OPEN)
    ((args, _),) = calls_of(inner_calls, "history_bars")
    assert args == (continuous, 3, "1m", BARS, MONDAY_OPEN) and len(bars) == 3
    assert source.get_bar(continuous, MONDAY_OPEN, "1m") is None
    assert math.isnan(source.get_settle_price(continuous, MONDAY_OPEN.date()))
    assert source.current_snapshot(continuous, "1m", MONDAY_OPEN) is None
    assert source.history_ticks(continuous, 10, MONDAY_OPEN) == []
    assert source._redis_history(continuous, 10, MONDAY_OPEN) == []
    assert commands == []


def test_only_futures_ending_in_88_are_resolved(source, publisher, monkeypatch):
    asked = []
    monkeypatch.setattr(zentripc, "get_dominant_future", lambda *a: asked.append(a))
    odd = instrument(source, STOCK)
    monkeypatch.setattr(odd, "order_book_id", "000088.XSHE", raising=False)
    publisher.set_settlement("000088.XSHE", 1.5)
    publisher.set_settlement(FUTURE, 2.5)
    assert source.get_settle_price(odd, MONDAY.date()) == 1.5
    assert source.get_settle_price(instrument(source, FUTURE), MONDAY.date()) == 2.5
    assert asked == []


# ---- real-time quotes ----------------------------------------------------------------------

def test_current_bar(source, publisher):
    stock = instrument(source, STOCK)
    for frequency in ((), ("1d",)):
        with pytest.raises(RuntimeError, match="^get current day bar in pt$"):
            source.get_bar(stock, MONDAY, *frequency)
    assert source.get_bar(stock, MONDAY, "1m") is None  # no list
    bars = realtime_bars(STOCK, MONDAY.date(), until=MONDAY)
    publisher.push_bars(STOCK, bars)
    assert source.get_bar(stock, MONDAY, "1m") == bars[-1]
    assert source.get_bar(stock, MONDAY, "5m") == bars[-1]  # never resampled
    assert source.get_bar(stock, MONDAY - datetime.timedelta(minutes=3), "tick") == bars[-1]
    assert source.get_bar(stock, MONDAY + datetime.timedelta(minutes=1), "1m") is None


def test_settlement_and_snapshot(source, publisher):
    stock, continuous = instrument(source, STOCK), instrument(source, CONTINUOUS)
    assert math.isnan(source.get_settle_price(stock, MONDAY.date()))
    assert source.current_snapshot(stock, "1m", MONDAY) is None
    publisher.set_snapshot(FUTURE, {"datetime": 20240108092959000, "last": 71990.0,
                                    "ask": [72000.0], "bids": [71980.0]})
    tick = source.current_snapshot(continuous, "tick", MONDAY_OPEN)
    assert isinstance(tick, TickObject)
    assert tick.order_book_id == CONTINUOUS and tick.last == 71990.0
    assert tick._tick_dict["asks"] == [72000.0] and tick._tick_dict["bid_vols"] == []
    publisher.set_snapshot(STOCK, {})
    assert isinstance(source.current_snapshot(stock, "1m", MONDAY), TickObject)


def test_open_auction_bar(source, publisher):
    stock = instrument(source, STOCK)
    assert source.get_open_auction_bar(stock, MONDAY) is None  # no quote: nothing to read
    publisher.set_snapshot(STOCK, snapshot_record())
    bar = source.get_open_auction_bar(stock, MONDAY)
    assert list(bar) == BaseDataSource.OPEN_AUCTION_BAR_FIELDS + ["last"]
    assert bar["last"] == 10.5 and bar["open"] == 10.1 and bar["limit_up"] == 11.0
    assert bar["datetime"] == datetime.datetime(2024, 1, 8, 9, 59, 59, 500000)


# ---- tick history --------------------------------------------------------------------------

def test_tick_history_stamps_and_completes_todays_ticks(source, publisher, commands):
    stock = instrument(source, STOCK)
    ticks = [
        {"date": 20240105, "time": 150000000, "last": 9.0},                       # Friday
        {"date": 20240108, "time": 93000500, "last": 10.0, "asks": [1], "ask": [2]},
        {"datetime": 20240108093000500, "last": 10.1, "ask": [3], "bid_vol": [4]},
        {"date": 20240108, "datetime": 20240108093001000, "last": 10.2},          # no "time"
        {"datetime": 20240105145959999, "last": 9.1},                             # Friday
    ]
    publisher.push_ticks(STOCK, ticks)
    got = source.history_ticks(stock, 100, MONDAY)
    assert commands == [("lrange", "tick_" + STOCK, -100, -1)]
    assert [t.last for t in got] == [10.0, 10.1, 10.2]
    assert all(isinstance(t, TickObject) and t.order_book_id == STOCK for t in got)
    stamp = datetime.datetime(2024, 1, 8, 9, 30, 0, 500000)
    assert [t._tick_dict["datetime"] for t in got] == [
        stamp, stamp, datetime.datetime(2024, 1, 8, 9, 30, 1)]
    first, second, third = (t._tick_dict for t in got)
    assert first["asks"] == [1] and first["ask"] == [2] and first["bids"] == []
    assert second["asks"] == [3] and second["bid_vols"] == [4] and second["ask_vols"] == []
    assert second["asks"] is second["ask"]
    assert third["asks"] == [] and "ask" not in third


def test_tick_history_of_a_future_keeps_its_trading_date(source, publisher):
    ticks = [{"date": 20240105, "time": 145959000, "trading_date": 20240105, "last": 1.0},
             {"date": 20240105, "time": 210000000, "trading_date": 20240108, "last": 2.0},
             {"date": 20240106, "time": 500000, "trading_date": 20240108, "last": 3.0},
             {"date": 20240108, "time": 90000000, "trading_date": 20240108, "last": 4.0}]
    publisher.push_ticks(FUTURE, ticks)
    got = source.history_ticks(instrument(source, CONTINUOUS), 10, MONDAY_OPEN)
    assert [t.last for t in got] == [2.0, 3.0, 4.0]
    assert all(t.order_book_id == CONTINUOUS for t in got)
    assert got[1]._tick_dict["datetime"] == datetime.datetime(2024, 1, 6, 0, 5)


def test_tick_history_fails_on_a_bad_time_stamp(source, publisher):
    publisher.push_ticks(STOCK, [{"date": 20241308, "time": 93000000}])
    with pytest.raises(ValueError, match="month"):
        source.history_ticks(instrument(source, STOCK), 10, MONDAY)


@pytest.mark.parametrize("date, time, expected", [
    (20240102, 93000500, datetime.datetime(2024, 1, 2, 9, 30, 0, 500000)),
    (20240102, 145959999, datetime.datetime(2024, 1, 2, 14, 59, 59, 999000)),
    (20240229, 0, datetime.datetime(2024, 2, 29)),
])
def test_convert_tick_datetime(date, time, expected):
    assert PTDataSource._convert_tick_datetime(date, time) == expected
    assert PTDataSource._convert_tick_datetime(np.int64(date), time=time) == expected


@pytest.mark.parametrize("date, time", [(20240230, 0), (20240102, 250000000),
                                        (20240102, 96100000), (2024010.2, 0)])
def test_convert_tick_datetime_refuses_what_is_no_time(date, time):
    with pytest.raises((ValueError, TypeError)):
        PTDataSource._convert_tick_datetime(date, time)


# ---- current-day filter, snapshot row ----------------------------------------------------------

def test_filter_out_keeps_the_records_of_the_day(source):
    stock, future = instrument(source, STOCK), instrument(source, FUTURE)
    bars = [{"datetime": 20240105150000}, {"datetime": 20240108000000},
            {"datetime": 20240108093100}]
    assert source._filter_out(stock, MONDAY, bars) == bars[1:]
    assert source._filter_out(stock, MONDAY, []) == []
    ticks = [{"date": 20240105, "time": 1}, {"date": 20240108, "time": 1},
             {"datetime": 20240108093000500}, {"datetime": 20240105093000500}]
    assert source._filter_out(stock, MONDAY, ticks) == ticks[1:3]
    night = datetime.datetime(2024, 1, 5, 21, 30)  # belongs to Monday's trading date
    records = [{"trading_date": 20240105, "datetime": 20240105210100},
               {"trading_date": 20240108, "datetime": 20240105210100},
               {"trading_date": 20240108.0}]
    assert source._filter_out(future, night, records) == records[1:]
    with pytest.raises(KeyError):
        source._filter_out(future, night, [{"datetime": 20240105210100}])


def test_get_item_reads_a_snapshot():
    quote = {"last": 10.5, "datetime": 20240108093000500, "volume": 7}
    assert PTDataSource._get_item(quote, "close", None) == 10.5
    assert PTDataSource._get_item(quote, "datetime", None) == 20240108093000
    assert PTDataSource._get_item({"datetime": 20240108093000}, "datetime", 0) == 20240108093000
    assert PTDataSource._get_item(quote, "volume", None) == 7
    assert PTDataSource._get_item(quote, "open", "none") == "none"
    with pytest.raises(ValueError):
        PTDataSource._get_item({"datetime": "2024-01-08 09:30"}, "datetime", None)


def test_append_snapshot_moves_the_window_on(source):
    bars = np.array([(20240103000000, 1.0, 10.0), (20240104000000, 2.0, 20.0),
                     (20240105000000, 3.0, 30.0)],
                    dtype=[("datetime", "<u8"), ("close", "<f8"), ("settlement", "<f8")])
    kept = bars.copy()
    tick = TickObject(None, {"last": 4.0, "datetime": 20240108093000500})
    moved = source._append_snapshot(bars, ["datetime", "close", "settlement"], tick)
    assert moved.dtype == bars.dtype and len(moved) == 3
    assert moved[:2].tolist() == bars[1:].tolist()
    assert moved[-1]["datetime"] == 20240108093000 and moved[-1]["close"] == 4.0
    assert math.isnan(moved[-1]["settlement"])
    assert bars.tolist() == kept.tolist()
    closes = source._append_snapshot(bars["close"].copy(), "close", tick)
    assert closes.tolist() == [2.0, 3.0, 4.0]
    assert source._append_snapshot(bars, ["close"], None) is bars
    # A quote stamped with date and time only: its second as the date-time.
    quote = TickObject(None, {"last": 5.0, "date": 20240108, "time": 93000500})
    assert source._append_snapshot(bars, None, quote)[-1]["datetime"] == 20240108093000
    assert source._append_snapshot(None, ["close"], tick) is None


# ---- merged history: daily ----------------------------------------------------------------

def test_daily_history_ends_before_the_trading_date(source, publisher, inner_calls):
    stock = instrument(source, STOCK)
    later = datetime.datetime(2024, 1, 12, 10, 0)
    bars = source.history_bars(stock, 3, "1d", BARS, later)
    ((args, kwargs),) = calls_of(inner_calls, "history_bars")
    assert args == (stock, 3, "1d", BARS, pd.Timestamp("2024-01-05"))
    assert kwargs == {"skip_suspended": True, "include_now": False, "adjust_type": "pre",
                      "adjust_orig": None}
    assert [b // 1000000 for b in bars["datetime"]] == [20240103, 20240104, 20240105]

    publisher.set_snapshot(STOCK, snapshot_record())
    now = source.history_bars(stock, 3, "1d", BARS, MONDAY, include_now=True)
    assert now[:2].tolist() == bars[1:].tolist()
    assert now[-1].tolist() == (20240108095959, 10.1, 10.5, 10.6, 10.0, 12345.0)
    closes = source.history_bars(stock, 3, "1d", "close", MONDAY, include_now=True)
    assert closes.tolist() == bars["close"][1:].tolist() + [10.5]
    publisher.client.delete("snapshot:" + STOCK)
    assert source.history_bars(stock, 3, "1d", BARS, MONDAY, include_now=True).tolist() == (
        bars.tolist())


def test_daily_history_reaching_the_calendar_start_holds_each_date_once(source):
    index = instrument(source, "000001.XSHG")  # listed before the calendar's first date
    days = source._zentrip_source.get_trading_dates("2005-01-04", "2024-01-05")
    for count in (4840, 4841, 4842, 4843):
        bars = source.history_bars(index, count, "1d", "datetime", MONDAY)
        assert bars.tolist() == [convert_dt_to_int(d) for d in days]
    assert len([c for c in zentripc.calls("get_price") if c[2]["frequency"] == "1d"]) == 1


def test_daily_history_of_a_continuous_contract_ends_on_the_dominant_quote(env, source,
                                                                         publisher):
    at(env, MONDAY_OPEN)
    continuous = instrument(source, CONTINUOUS)
    publisher.set_snapshot(FUTURE, snapshot_record(last=71990.0, datetime=20240108092959000))
    publisher.set_snapshot(CONTINUOUS, snapshot_record(last=1.0))  # never read
    before = source.history_bars(continuous, 2, "1d", ["datetime", "close"], MONDAY_OPEN)
    bars = source.history_bars(continuous, 2, "1d", ["datetime", "close"], MONDAY_OPEN,
                               include_now=True)
    assert bars.tolist() == [before[-1].tolist(), (20240108092959, 71990.0)]


# ---- merged history: minutes --------------------------------------------------------------

def test_one_minute_history_topped_up_from_the_trading_day_before(
        env, source, publisher, commands, inner_calls):
    at(env, datetime.datetime(2024, 1, 8, 9, 33))
    stock = instrument(source, STOCK)
    friday = realtime_bars(STOCK, datetime.date(2024, 1, 5))
    today = realtime_bars(STOCK, MONDAY.date())[:3]
    publisher.push_bars(STOCK, friday[-4:] + today)
    bars = source.history_bars(stock, 5, "1m", BARS, env.calendar_dt)

    assert commands == [("lrange", STOCK, -5, -1)]
    ((args, kwargs),) = calls_of(inner_calls, "history_bars")
    # The top-up covers the whole previous trading day.
    assert args == (stock, 2, "1m", BARS, pd.Timestamp("2024-01-05 23:59:59"))
    assert kwargs == {"skip_suspended": True, "include_now": False, "adjust_type": "pre",
                      "adjust_orig": None}
    assert calls_of(inner_calls, "get_previous_trading_date") == [(("20240108",), {})]
    assert calls_of(inner_calls, "is_suspended") == [
        ((STOCK, [datetime.date(2024, 1, 8)]), {}), ((STOCK, [20240108]), {})]
    expected = np.concatenate([remote_bars(STOCK, datetime.date(2024, 1, 5), BARS)[-2:],
                               as_array(today, BARS)])
    assert bars.dtype == expected.dtype and bars.tolist() == expected.tolist()


def test_enough_real_time_bars_need_no_remote_history(source, publisher, inner_calls):
    stock = instrument(source, STOCK)
    today = realtime_bars(STOCK, MONDAY.date(), until=MONDAY)
    publisher.push_bars(STOCK, today)
    bars = source.history_bars(stock, 4, "1m", ["close", "volume"], MONDAY)
    assert bars.dtype.names == ("close", "volume")
    assert bars.tolist() == [(r["close"], r["volume"]) for r in today[-4:]]
    assert calls_of(inner_calls, "history_bars") == []
    assert calls_of(inner_calls, "get_previous_trading_date") == [(("20240108",), {})]


@pytest.mark.parametrize("include_now, groups", [(False, [(0, 5), (5, 10)]),
                                                 (True, [(5, 10), (10, 12)])])
def test_five_minute_history_of_a_stock(env, source, publisher, commands, inner_calls,
                                        include_now, groups):
    at(env, datetime.datetime(2024, 1, 8, 9, 42))
    stock = instrument(source, STOCK)
    today = realtime_bars(STOCK, MONDAY.date())[:12]
    publisher.push_bars(STOCK, today)
    bars = source.history_bars(stock, 2, "5m", BARS, env.calendar_dt, include_now=include_now)
    assert commands == [("lrange", STOCK, -1000, -1)]
    one_minute = as_array(today, BARS)
    assert bars.tolist() == [resampled(one_minute[a:b], 5, True)[0].tolist() for a, b in groups]
    assert calls_of(inner_calls, "history_bars") == []


def test_weekly_bars_are_refused_whatever_the_store_holds(source, publisher, commands):
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date(), until=MONDAY))
    with pytest.raises(NotImplementedError):
        source.history_bars(instrument(source, STOCK), 3, "1w", BARS, MONDAY)
    assert commands == []


@pytest.mark.parametrize("skip_suspended", [True, False])
@pytest.mark.parametrize("frequency", ["0m", "-5m", "-0m"])
def test_frequencies_of_no_minutes_are_refused_before_any_read(source, publisher, commands,
                                                              inner_calls, frequency,
                                                              skip_suspended):
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date(), until=MONDAY))
    zentripc.call_log.clear()
    with pytest.raises(ValueError, match=f"'{frequency}'"):
        source.history_bars(instrument(source, STOCK), 3, frequency, BARS, MONDAY,
                            skip_suspended=skip_suspended)
    assert commands == [] and inner_calls == [] and zentripc.call_log == []


def test_a_single_field_gives_a_plain_column(env, source, publisher):
    at(env, datetime.datetime(2024, 1, 8, 9, 42))
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date())[:12])
    closes = source.history_bars(instrument(source, STOCK), 2, "5m", "close", env.calendar_dt)
    assert closes.dtype == np.float64 and closes.ndim == 1 and closes.flags.c_contiguous
    full = source.history_bars(instrument(source, STOCK), 2, "5m", BARS, env.calendar_dt)
    assert closes.tolist() == full["close"].tolist()


def test_five_minute_history_topped_up_with_remote_five_minute_bars(
        env, source, publisher, inner_calls):
    at(env, datetime.datetime(2024, 1, 8, 9, 42))
    stock = instrument(source, STOCK)
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date())[:12])
    bars = source.history_bars(stock, 5, "5m", BARS, env.calendar_dt)
    ((args, _),) = calls_of(inner_calls, "history_bars")
    assert args[1:5] == (3, "5m", BARS, pd.Timestamp("2024-01-05 23:59:59"))
    friday = remote_bars(STOCK, datetime.date(2024, 1, 5), BARS)
    assert bars[:3].tolist() == resampled(friday, 5, True)[-3:].tolist()
    assert [b % 1000000 for b in bars["datetime"]] == [145000, 145500, 150000, 93500, 94000]


def test_no_complete_bar_and_no_older_history_is_none(env, source, publisher, monkeypatch):
    at(env, datetime.datetime(2024, 1, 8, 9, 33))
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date())[:3])
    monkeypatch.setattr(source._zentrip_source, "history_bars", lambda *a, **k: None)
    stock = instrument(source, STOCK)
    assert source.history_bars(stock, 2, "5m", BARS, env.calendar_dt) is None
    assert len(source.history_bars(stock, 2, "5m", BARS, env.calendar_dt,
                                   include_now=True)) == 1


def test_only_yesterdays_rows_leave_the_request_to_the_remote_source(source, publisher,
                                                                     inner_calls):
    stock = instrument(source, STOCK)
    publisher.push_bars(STOCK, realtime_bars(STOCK, datetime.date(2024, 1, 5)))
    bars = source.history_bars(stock, 3, "1m", BARS, MONDAY)
    ((args, kwargs),) = calls_of(inner_calls, "history_bars")
    assert args == (stock, 3, "1m", BARS, MONDAY)
    # The remote service has this morning's bars up to its clock.
    served = remote_bars(STOCK, MONDAY.date(), BARS)
    assert bars.tolist() == served[served["datetime"] <= 20240108100000][-3:].tolist()
    assert calls_of(inner_calls, "get_previous_trading_date") == []


def test_suspended_today(env, source, publisher, commands, inner_calls):
    at(env, datetime.datetime(2024, 1, 10, 10, 0))
    suspended = instrument(source, SUSPENDED_STOCK)
    rows = realtime_bars(SUSPENDED_STOCK, datetime.date(2024, 1, 9))
    for row in rows[:5]:
        row["datetime"] += 1000000  # stamped on the suspended day
    publisher.push_bars(SUSPENDED_STOCK, rows[:5])
    bars = source.history_bars(suspended, 3, "1m", BARS, env.calendar_dt)
    assert commands == []
    ((args, _),) = calls_of(inner_calls, "history_bars")
    assert args[4] == env.calendar_dt
    assert bars.tolist() == remote_bars(SUSPENDED_STOCK, datetime.date(2024, 1, 9),
                                        BARS)[-3:].tolist()
    # Without skip_suspended the store is read, but a suspended date's rows
    # are dropped all the same.
    inner_calls.clear()
    again = source.history_bars(suspended, 3, "1m", BARS, env.calendar_dt,
                                skip_suspended=False)
    assert commands == [("lrange", SUSPENDED_STOCK, -3, -1)]
    assert calls_of(inner_calls, "is_suspended") == [((SUSPENDED_STOCK, [20240110]), {})]
    ((args, kwargs),) = calls_of(inner_calls, "history_bars")
    assert args[4] == env.calendar_dt and kwargs["skip_suspended"] is False
    assert again.tolist() == bars.tolist()


def test_futures_night_session_and_continuous_contract(env, source, publisher, commands,
                                                       inner_calls):
    at(env, MONDAY_OPEN)
    continuous = instrument(source, CONTINUOUS)
    previous = realtime_bars(FUTURE, datetime.date(2024, 1, 5))
    today = realtime_bars(FUTURE, MONDAY.date(), until=MONDAY_OPEN)
    publisher.push_bars(FUTURE, previous[-10:] + today)
    fields = ["datetime", "close", "volume", "trading_date"]
    bars = source.history_bars(continuous, 600, "1m", fields, MONDAY_OPEN)

    assert commands == [("lrange", FUTURE, -600, -1)]
    # Friday night, the small hours of Saturday and Monday morning: three dates.
    assert calls_of(inner_calls, "is_suspended") == [
        ((CONTINUOUS, [MONDAY.date()]), {}), ((CONTINUOUS, [20240105]), {}),
        ((CONTINUOUS, [20240106]), {}), ((CONTINUOUS, [20240108]), {})]
    ((args, _),) = calls_of(inner_calls, "history_bars")
    assert args[1] == 600 - len(today) and args[4] == pd.Timestamp("2024-01-05 23:59:59")
    # The remote part in the real-time layout: trading dates as float date numbers.
    assert bars.dtype == np.dtype([("datetime", "<u8"), ("close", "<f8"), ("volume", "<f8"),
                                   ("trading_date", "<f8")])
    assert set(bars["trading_date"][-len(today):]) == {20240108.0}
    assert bars[-len(today):].tolist() == as_array(today, fields).tolist()
    # The older part is the continuous contract's own history.
    remote = np.concatenate([remote_bars(CONTINUOUS, datetime.date(2024, 1, 4), fields),
                             remote_bars(CONTINUOUS, datetime.date(2024, 1, 5), fields)])
    assert bars[:args[1]].tolist() == remote[-args[1]:].tolist()


def test_futures_five_minute_bars_follow_the_clock(env, source, publisher):
    moment = datetime.datetime(2024, 1, 5, 21, 13)  # Friday night: Monday's trading date
    at(env, moment)
    today = realtime_bars(FUTURE, MONDAY.date(), until=moment)
    publisher.push_bars(FUTURE, today)
    bars = source.history_bars(instrument(source, FUTURE), 2, "5m", BARS, moment)
    assert [b % 1000000 for b in bars["datetime"]] == [210500, 211000]
    tail = source.history_bars(instrument(source, FUTURE), 1, "5m", BARS, moment,
                               include_now=True)
    assert tail["datetime"].tolist() == [20240105211300]
    assert tail["volume"][0] == sum(r["volume"] for r in today[10:13])


def test_index_futures_group_by_count(env, source, publisher):
    moment = datetime.datetime(2024, 1, 8, 9, 42)
    at(env, moment)
    today = realtime_bars(INDEX_FUTURE, MONDAY.date(), until=moment)
    publisher.push_bars(INDEX_FUTURE, today)
    bars = source.history_bars(instrument(source, INDEX_FUTURE), 2, "5m", BARS, moment)
    assert bars.tolist() == resampled(as_array(today, BARS), 5, False).tolist()


def test_no_fields_named_gives_the_bar_fields_the_rows_carry(source, publisher):
    today = realtime_bars(STOCK, MONDAY.date(), until=MONDAY)
    publisher.push_bars(STOCK, today)
    bars = source.history_bars(instrument(source, STOCK), 3, "1m", None, MONDAY)
    assert bars.dtype.names == ("datetime", "open", "close", "high", "low", "total_turnover",
                                "volume", "trading_date")
    assert bars[-1]["close"] == today[-1]["close"]


@pytest.mark.parametrize("container", list(FIELD_CONTAINERS))
@pytest.mark.parametrize("frequency, count, fields", [
    ("1m", 4, ["close", "volume"]),       # today's real-time bars suffice
    ("1m", 40, ["close", "volume"]),      # topped up from the remote source
    ("5m", 2, ["datetime", "close"]),
    ("5m", 9, ["datetime", "close"]),
    ("1m", 4, ["close", "limit_up"]),     # with the day's limit prices
    ("1m", 40, ["limit_down", "close"]),
])
def test_field_names_in_any_container_answer_as_in_a_list(source, publisher, container,
                                                          frequency, count, fields):
    stock = instrument(source, STOCK)
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date(), until=MONDAY))  # 30 bars
    publisher.set_snapshot(STOCK, snapshot_record())
    expected = source.history_bars(stock, count, frequency, fields, MONDAY)
    assert len(expected) == count
    answer = source.history_bars(stock, count, frequency, FIELD_CONTAINERS[container](fields),
                                 MONDAY)
    assert answer.dtype == expected.dtype
    np.testing.assert_equal(answer.tolist(), expected.tolist())


# ---- minute bars with limit prices ---------------------------------------------------------

def test_limit_prices_of_todays_bars_come_from_the_snapshot(source, publisher, inner_calls):
    stock = instrument(source, STOCK)
    today = realtime_bars(STOCK, MONDAY.date(), until=MONDAY)
    publisher.push_bars(STOCK, today)
    publisher.set_snapshot(STOCK, snapshot_record(limit_up=11.11, limit_down=9.09))
    fields = ["limit_down", "close", "datetime", "volume", "open", "high", "low"]
    bars = source.history_bars(instrument(source, STOCK), 4, "1m", fields, MONDAY)
    assert list(bars.dtype.names) == LIMIT_LAYOUT
    assert bars.dtype == np.dtype(PTDataSource.future_min_field_type_list)
    assert bars[["limit_up", "limit_down"]].tolist() == [(11.11, 9.09)] * 4
    assert bars[["datetime", "low", "open", "high", "volume", "close"]].tolist() == [
        tuple(r[f] for f in LIMIT_LAYOUT[:6]) for r in today[-4:]]
    ((args, _),) = calls_of(inner_calls, "_get_day_bars")
    assert args == (stock, 1, MONDAY, "pre")


def day_fetches():
    return [(args, tuple(sorted(kwargs.items()))) for _, args, kwargs in zentripc.calls("get_price")
            if kwargs.get("frequency") == "1d"]


@pytest.mark.parametrize("after_todays_bars", [False, True])
def test_limit_prices_across_days_and_a_suspension(env, source, publisher, inner_calls,
                                                   after_todays_bars):
    moment = datetime.datetime(2024, 1, 11, 9, 35)
    at(env, moment)
    suspended = instrument(source, SUSPENDED_STOCK)
    publisher.push_bars(SUSPENDED_STOCK,
                        realtime_bars(SUSPENDED_STOCK, datetime.date(2024, 1, 11), until=moment))
    publisher.set_snapshot(SUSPENDED_STOCK, snapshot_record(limit_up=22.0, limit_down=18.0))
    if after_todays_bars:
        # Today's bars alone ask for the day bars of the suspended 10th and
        # of today, which has none yet: a table without rows.
        source.history_bars(suspended, 4, "1m", ["close", "limit_up"], moment)
        assert source._zentrip_source._history_cache[(SUSPENDED_STOCK, "pre")].empty
        inner_calls.clear()
    # Only two fields named: the answer still has its whole layout.
    bars = source.history_bars(suspended, 300, "1m", ["close", "limit_up"], moment)
    assert list(bars.dtype.names) == LIMIT_LAYOUT and len(bars) == 300
    days = [b // 1000000 for b in bars["datetime"]]
    assert sorted(set(days)) == [20240108, 20240109, 20240111]
    daily = zentripc.market.day_frame(SUSPENDED_STOCK, datetime.date(2024, 1, 8),
                                      datetime.date(2024, 1, 9)).droplevel(0)
    for day, limits in ((20240108, daily.iloc[0]), (20240109, daily.iloc[1])):
        rows = bars[np.array(days) == day]
        assert set(rows["limit_up"]) == {limits["limit_up"]}
        assert set(rows["limit_down"]) == {limits["limit_down"]}
    assert set(bars[np.array(days) == 20240111]["limit_up"]) == {22.0}
    # Daily bars for every trading date from the oldest bar's to the day,
    # the suspended one included: 8, 9, 10 and 11 January.
    ((args, _),) = calls_of(inner_calls, "_get_day_bars")
    assert args[1] == 4
    fetches = day_fetches()
    assert len(set(fetches)) == len(fetches)


def test_limit_prices_of_the_day_that_closed_since_the_table_was_made(env, source, publisher):
    stock = instrument(source, STOCK)
    fields = ["datetime", "close", "limit_up", "limit_down", "open", "high", "low", "volume"]
    publisher.set_snapshot(STOCK, snapshot_record())
    whole_day = realtime_bars(STOCK, MONDAY.date())
    morning = realtime_bars(STOCK, MONDAY.date(), until=MONDAY)
    publisher.push_bars(STOCK, morning)
    source.history_bars(stock, 300, "1m", fields, MONDAY)  # this morning's table: up to Friday

    # In the evening the trading date is Tuesday's, and Monday's bars take
    # Monday's day bar, published since.
    evening = datetime.datetime(2024, 1, 8, 20, 30)
    at(env, evening)
    publisher.push_bars(STOCK, whole_day[len(morning):])
    monday, friday = (zentripc.market.day_frame(STOCK, d, d).iloc[0]
                      for d in (MONDAY.date(), datetime.date(2024, 1, 5)))
    mark = len(day_fetches())
    for _ in range(2):
        bars = source.history_bars(stock, 300, "1m", fields, evening)
        days = bars["datetime"] // 1000000
        assert bars[days == 20240108][["limit_up", "limit_down"]].tolist() == [
            (monday["limit_up"], monday["limit_down"])] * 240
        assert bars[days == 20240105][["limit_up", "limit_down"]].tolist() == [
            (friday["limit_up"], friday["limit_down"])] * 60
    assert len(day_fetches()) == mark + 1  # asked again once


def test_limit_prices_of_a_day_the_client_has_no_bar_for_are_nan(env, source, publisher):
    stock = instrument(source, STOCK)
    evening = datetime.datetime(2024, 1, 8, 20, 30)
    env.set_clock(evening)  # the client has not published Monday's day bar
    zentripc.market.set_now(datetime.datetime(2024, 1, 8, 14, 59))
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date())[-5:])
    for _ in range(2):
        bars = source.history_bars(stock, 3, "1m", ["close", "limit_up"], evening)
        assert np.isnan(bars["limit_up"]).all() and np.isnan(bars["limit_down"]).all()
    fetches = day_fetches()
    assert len(set(fetches)) == len(fetches)


LIMIT_FIELDS = ["datetime", "close", "limit_up", "limit_down"]


def push_until(publisher, order_book_id, bars, moment):
    """Pushes the bars of `bars` stamped up to `moment` and drops them from it."""
    stamp = convert_dt_to_int(moment)
    due = [b for b in bars if b["datetime"] <= stamp]
    publisher.push_bars(order_book_id, due)
    del bars[:len(due)]


@pytest.mark.parametrize("made", [None, datetime.datetime(2024, 1, 11, 10, 0)])
def test_a_day_bar_published_late_is_read_a_few_times(env, source, publisher, made):
    thursday = datetime.date(2024, 1, 11)
    published = datetime.datetime(2024, 1, 11, 20, 50)
    zentripc.market.day_bars_published[(STOCK, thursday)] = published
    stock = instrument(source, STOCK)
    publisher.set_snapshot(STOCK, snapshot_record())
    bars = realtime_bars(STOCK, thursday)
    if made is not None:  # a table of the morning, when the day had not closed
        at(env, made)
        push_until(publisher, STOCK, bars, made)
        source.history_bars(stock, 30, "1m", LIMIT_FIELDS, made)
    publisher.push_bars(STOCK, bars)
    thursdays = zentripc.market.day_frame(STOCK, thursday, thursday).iloc[0]
    mark = len(day_fetches())
    for minute in range(60):  # the evening: Friday's trading date
        moment = datetime.datetime(2024, 1, 11, 20, 30) + datetime.timedelta(minutes=minute)
        at(env, moment)
        limits = source.history_bars(stock, 240, "1m", LIMIT_FIELDS, moment)[
            ["limit_up", "limit_down"]].tolist()
        if moment < published:
            assert all(math.isnan(up) and math.isnan(down) for up, down in limits)
        elif moment >= published + datetime.timedelta(minutes=15):
            assert limits == [(thursdays["limit_up"], thursdays["limit_down"])] * 240
    assert len(day_fetches()) - mark <= 5


def test_the_previous_days_bar_published_the_next_morning_is_read_again(env, source,
                                                                         publisher):
    # The table is made at 09:00 on Thursday, before Wednesday's day bar is
    # published (at 09:30): Wednesday's rows take its limits from 15 minutes
    # after it appears, as a new source's would.
    wednesday, thursday = datetime.date(2024, 1, 10), datetime.date(2024, 1, 11)
    published = datetime.datetime(2024, 1, 11, 9, 30)
    zentripc.market.day_bars_published[(STOCK, wednesday)] = published
    stock = instrument(source, STOCK)
    publisher.set_snapshot(STOCK, snapshot_record())
    bars = realtime_bars(STOCK, thursday)
    wednesdays = zentripc.market.day_frame(STOCK, wednesday, wednesday).iloc[0]
    mark = len(day_fetches())
    for minute in range(0, 91):  # 09:00 to 10:30
        moment = datetime.datetime(2024, 1, 11, 9, 0) + datetime.timedelta(minutes=minute)
        at(env, moment)
        push_until(publisher, STOCK, bars, moment)
        got = source.history_bars(stock, 300, "1m", LIMIT_FIELDS, moment)
        limits = got[got["datetime"] // 1000000 == 20240110][["limit_up", "limit_down"]].tolist()
        assert len(limits) > 0
        if moment < published:
            assert all(math.isnan(up) and math.isnan(down) for up, down in limits)
        elif moment >= published + datetime.timedelta(minutes=15):
            assert limits == [(wednesdays["limit_up"], wednesdays["limit_down"])] * len(limits)
    # The table's window, then Wednesday asked again at most once every 15
    # minutes until its bar is there.
    assert len(day_fetches()) - mark <= 3


def test_day_bars_of_a_client_without_data(env, redis_url, publisher, monkeypatch):
    # The client may answer None or a plain empty frame (no identifier level):
    # both are no bars, on every path that reads day bars or suspensions.
    stock, suspended = STOCK, SUSPENDED_STOCK
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date(), until=MONDAY))
    publisher.set_snapshot(STOCK, snapshot_record(limit_up=11.11, limit_down=9.09))
    prices = zentripc.get_price

    def answers(empty):
        def get_price(*args, **kwargs):
            if kwargs.get("frequency") == "1d":
                return empty()
            return prices(*args, **kwargs)
        monkeypatch.setattr(zentripc, "get_price", get_price)
        monkeypatch.setattr(zentripc, "is_suspended", lambda *args, **kwargs: empty())
        paskerel_feldmire._is_suspended.cache_clear()
        source = make_source(env, RedisStore(redis_url))
        ins = lambda order_book_id: instrument(source, order_book_id)  # noqa: E731
        return [source.history_bars(ins(stock), 300, "1m", LIMIT_FIELDS, MONDAY),
                source.history_bars(ins(stock), 5, "1d", "close", MONDAY),
                source.history_bars(ins(suspended), 5, "1d", "close", MONDAY),
                source.history_bars(ins(suspended), 5, "1d", "close", MONDAY,
                                    skip_suspended=False),
                source.history_bars(ins(suspended), 300, "1m", "close", MONDAY),
                source.is_suspended(suspended, [MONDAY.date()])]

    def shown(answers):  # NaN limits shown alike
        return [repr(answer.tolist() if hasattr(answer, "tolist") else answer)
                for answer in answers]

    expected = answers(lambda: None)
    got = answers(pd.DataFrame)
    assert shown(got) == shown(expected)
    limits = got[0][got[0]["datetime"] // 1000000 < 20240108]
    assert len(limits) > 0 and np.isnan(limits["limit_up"]).all()


@pytest.mark.parametrize("session_start, trading_day, evening_before", [
    # The day session: Friday's bars before, Friday evening's belong to Monday.
    (datetime.datetime(2024, 1, 8, 9, 0), datetime.date(2024, 1, 8),
     datetime.datetime(2024, 1, 5, 20, 0)),
    # The night session: Monday's bars before.
    (datetime.datetime(2024, 1, 8, 21, 0), datetime.date(2024, 1, 9),
     datetime.datetime(2024, 1, 8, 20, 0)),
])
def test_limit_prices_of_a_continuous_future_without_day_bars(env, source, publisher,
                                                              session_start, trading_day,
                                                              evening_before):
    zentripc.market.frames[(CONTINUOUS, "1d")] = None
    continuous = instrument(source, CONTINUOUS)
    publisher.set_snapshot(FUTURE, snapshot_record(limit_up=77777.0, limit_down=66666.0))
    bars = realtime_bars(FUTURE, trading_day)
    reads = []
    for k in range(1, 62):  # one request every three minutes, for three hours
        moment = session_start + datetime.timedelta(minutes=3 * k)
        at(env, moment)
        push_until(publisher, FUTURE, bars, moment)
        mark = len(day_fetches())
        got = source.history_bars(continuous, 600, "1m", LIMIT_FIELDS, moment)
        reads.append(len(day_fetches()) - mark)
        today = got["datetime"] > convert_dt_to_int(evening_before)
        assert got[today][["limit_up", "limit_down"]].tolist() == [
            (77777.0, 66666.0)] * int(today.sum())
        assert (~today).any() and np.isnan(got[~today]["limit_up"]).all()
    assert reads[0] <= 16 and sum(reads[1:]) <= 12


def test_night_session_bars_take_the_limits_of_their_own_trading_date(
        env, source, publisher):
    at(env, MONDAY_OPEN)
    previous = realtime_bars(FUTURE, datetime.date(2024, 1, 5))
    today = realtime_bars(FUTURE, MONDAY.date(), until=MONDAY_OPEN)
    publisher.push_bars(FUTURE, previous + today)
    publisher.set_snapshot(FUTURE, snapshot_record(limit_up=77777.0, limit_down=66666.0))
    bars = source.history_bars(instrument(source, CONTINUOUS), len(today) + 5, "1m",
                               ["datetime", "close", "limit_up", "limit_down", "open", "high",
                                "low", "volume"], MONDAY_OPEN)
    # Friday evening's and Saturday's bars belong to Monday: the live limits.
    assert bars[-len(today):][["limit_up", "limit_down"]].tolist() == [
        (77777.0, 66666.0)] * len(today)
    friday = zentripc.market.day_frame(CONTINUOUS, datetime.date(2024, 1, 5),
                                       datetime.date(2024, 1, 5)).iloc[0]
    assert bars[:5][["limit_up", "limit_down"]].tolist() == [
        (friday["limit_up"], friday["limit_down"])] * 5


def test_limit_prices_of_past_days_only_read_no_snapshot(env, source, publisher, commands):
    stock = instrument(source, STOCK)
    publisher.set_snapshot(STOCK, snapshot_record())
    friday_close = datetime.datetime(2024, 1, 5, 15, 0)  # the trading date is Monday
    bars = source.history_bars(stock, 3, "1m", ["close", "limit_down"], friday_close)
    assert not any(c[0] == "get" for c in commands)
    friday = zentripc.market.day_frame(STOCK, datetime.date(2024, 1, 5),
                                       datetime.date(2024, 1, 5)).iloc[0]
    assert bars["limit_down"].tolist() == [friday["limit_down"]] * 3
    column = source.history_bars(stock, 3, "1m", "limit_up", friday_close)
    assert column.tolist() == [friday["limit_up"]] * 3


def test_add_limit_fields_leaves_its_input_alone(source, publisher):
    publisher.set_snapshot(STOCK, snapshot_record())
    bars = as_array(realtime_bars(STOCK, MONDAY.date(), until=MONDAY)[-3:],
                    ["close", "volume", "high", "low", "open", "datetime", "total_turnover"])
    kept = bars.copy()
    got = source.add_limit_fields(instrument(source, STOCK), MONDAY, "pre", bars)
    assert got.tolist() == [(r["datetime"], r["low"], r["open"], r["high"], r["volume"],
                             r["close"], 11.0, 9.0) for r in kept]
    assert bars.tolist() == kept.tolist()
    with pytest.raises((KeyError, ValueError)):
        source.add_limit_fields(instrument(source, STOCK), MONDAY, "pre", bars[["datetime",
                                                                                "close"]])


class NameKeepingBars:
    """Minute bars whose selection of several fields keeps the list of names
    it was asked with, and makes that list anew (emptied, then filled with
    the same names) at every read of one of its columns."""

    def __init__(self, array):
        self.array, self.dtype = array, array.dtype

    def __getitem__(self, key):
        return self.Selection(self.array[key], key) if isinstance(key, list) else self.array[key]

    class Selection:
        def __init__(self, array, names):
            self.array, self.names = array, names

        def __getitem__(self, name):
            copies = list(self.names)
            self.names.clear()
            self.names.extend(copies)
            return self.array[name]


def test_add_limit_fields_of_bars_that_change_the_names_asked(source, publisher):
    publisher.set_snapshot(STOCK, snapshot_record())
    bars = as_array(realtime_bars(STOCK, MONDAY.date(), until=MONDAY)[-3:],
                    ["close", "volume", "high", "low", "open", "datetime"])
    expected = source.add_limit_fields(instrument(source, STOCK), MONDAY, "pre", bars)
    got = source.add_limit_fields(instrument(source, STOCK), MONDAY, "pre",
                                  NameKeepingBars(bars))
    assert got.dtype == expected.dtype and got.tolist() == expected.tolist()


def test_add_limit_fields_of_bars_that_change_the_names_under_the_debug_allocator():
    # Python's debug allocator overwrites freed memory: a name read from the
    # list after it was made anew fails at once.
    run_under_debug_allocator(
        __file__, "test_add_limit_fields_of_bars_that_change_the_names_asked")


# ---- no bars asked, remote part joined ---------------------------------------------------

@pytest.mark.parametrize("frequency, fields", [("1d", BARS), ("1m", BARS), ("5m", BARS),
                                               ("1m", ["close", "limit_up"])])
def test_zero_bars_asked_none_answered(source, publisher, commands, frequency, fields):
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date(), until=MONDAY))
    zentripc.call_log.clear()
    assert source.history_bars(instrument(source, STOCK), 0, frequency, fields, MONDAY) is None
    assert commands == [] and zentripc.call_log == []
    with pytest.raises(ValueError, match="bar_count"):
        source.history_bars(instrument(source, STOCK), -1, frequency, fields, MONDAY)


def test_remote_part_joined_in_the_real_time_layout(env, source, publisher, monkeypatch):
    """Integer volumes and date-time trading dates of the data client become
    the real-time part's floats before the two parts are joined."""
    at(env, MONDAY_OPEN)
    today = realtime_bars(FUTURE, MONDAY.date(), until=MONDAY_OPEN)
    publisher.push_bars(FUTURE, today)
    frame = zentripc.market.minute_frame(FUTURE, datetime.date(2024, 1, 5),
                                         datetime.date(2024, 1, 5))
    frame = frame.assign(volume=frame["volume"].astype(np.int64))
    monkeypatch.setitem(zentripc.market.frames, (FUTURE, "1m"), frame)
    fields = ["trading_date", "volume", "datetime"]
    bars = source.history_bars(instrument(source, FUTURE), len(today) + 3, "1m", fields,
                               MONDAY_OPEN)
    assert bars.dtype == np.dtype([("trading_date", "<f8"), ("volume", "<f8"),
                                   ("datetime", "<u8")])
    assert bars[:3].tolist() == [(20240105.0, float(v), convert_dt_to_int(t)) for t, v in
                                 zip(frame.index.get_level_values(1)[-3:],
                                     frame["volume"].values[-3:])]
    volumes = source.history_bars(instrument(source, FUTURE), len(today) + 3, "1m", "volume",
                                  MONDAY_OPEN)
    assert volumes.dtype == np.float64 and volumes.tolist() == bars["volume"].tolist()


# ---- the native reading and the documented road agree -----------------------------------------

class PlainStore(RedisStore):
    """A store subclass: its reads go the documented road."""


ODD_RECORDS = [
    {"datetime": 20240108093100, "trading_date": 20240108, "close": "10.5", "open": None,
     "high": True, "low": 1e300, "volume": 12},
    {"datetime": 20240108093200, "trading_date": 20240108, "close": 10.25, "open": 10,
     "high": 11, "low": 9, "volume": 123456789012345678},
]


@pytest.mark.parametrize("stored, fields", [
    (None, BARS),
    (None, "close"),
    (None, None),
    (ODD_RECORDS, BARS),
    ([b'{"datetime":20240108093100,"trading_date":20240108,"close":NaN,"volume":1e3,'
      b'"open":-0.0,"high":1E-400,"low":123456789012345678901234567890}'], BARS),
    ([b'{"datetime":20240108093100.0,"trading_date":20240108,"close":1}'], ["close"]),
    ([b'{"datetime":20240108093100,"trading_date":"20240108","close":1}'], ["close"]),
    ([b'{"datetime":20240108093100,"trading_date":20240108,"cl\\u006fse":1}'], ["close"]),
    ([b'{"datetime":20240108093100,"trading_date":20240108,"close":1,"close":2.5}'], "close"),
    ([b'{"datetime":20240108093100,"trading_date":20240108}', b'{"datetime":2024010809320'
      b'0,"trading_date":20240108,"close":1}'], None),
])
def test_native_reading_matches_the_documented_road(env, source, publisher, redis_url,
                                                    stored, fields):
    if stored is None:
        publisher.push_bars(STOCK, realtime_bars(STOCK, datetime.date(2024, 1, 5))[-20:]
                            + realtime_bars(STOCK, MONDAY.date(), until=MONDAY))
    elif isinstance(stored[0], bytes):
        publisher.client.rpush(STOCK, *stored)
    else:
        publisher.push_bars(STOCK, stored)
    plain = make_source(env, PlainStore(redis_url))
    assert type(plain._castevor) is not RedisStore

    def answer(data_source):
        try:
            return "ok", data_source.history_bars(instrument(data_source, STOCK), 40, "1m",
                                                  fields, MONDAY)
        except Exception as error:  # the same error on both roads
            return "error", (type(error), str(error))

    native, documented = answer(source), answer(plain)
    assert native[0] == documented[0]
    if native[0] == "error":
        assert native == documented
    else:
        assert native[1].dtype == documented[1].dtype
        np.testing.assert_equal(native[1].tolist(), documented[1].tolist())


def test_well_formed_records_are_read_without_the_json_library(source, publisher,
                                                               monkeypatch):
    """The store's records are read straight into columns; a record the
    native reading does not vouch for sends the request down the documented
    road, decoded by the store's JSON library."""
    decoded = []
    library_loads = simplejson.loads

    def loads(text, *args, **kwargs):
        decoded.append(text)
        return library_loads(text, *args, **kwargs)
    loads.__module__ = "simplejson"
    monkeypatch.setattr(simplejson, "loads", loads)
    stock = instrument(source, STOCK)
    today = realtime_bars(STOCK, MONDAY.date(), until=MONDAY)
    publisher.push_bars(STOCK, today)
    native = source.history_bars(stock, 10, "1m", BARS, MONDAY)
    assert decoded == []
    publisher.client.rpush(STOCK, b'{"datetime":20240108100100,"trading_date":20240108,'
                                  b'"open":NaN,"close":1,"high":1,"low":1,"volume":1}')
    documented = source.history_bars(stock, 11, "1m", BARS, MONDAY)
    assert len(decoded) == 11
    assert documented[:10].tolist() == native.tolist() and math.isnan(documented[-1]["open"])


@pytest.mark.parametrize("order_book_id", [STOCK, FUTURE])
@pytest.mark.parametrize("raw, error", [
    (b'{"datetime":20240108093100,', simplejson.JSONDecodeError),
    (b'\xff{}', UnicodeDecodeError),
    (b'', simplejson.JSONDecodeError),
    (b'[1]', TypeError),
    (b'{"trading_date":20240108}', KeyError),
])
def test_a_bad_record_fails_the_request_as_the_store_does(env, source, publisher, redis_url,
                                                          commands, inner_calls, order_book_id,
                                                          raw, error):
    at(env, MONDAY_OPEN)
    publisher.push_bars(order_book_id,
                        realtime_bars(order_book_id, MONDAY.date(), until=MONDAY_OPEN)[-3:])
    publisher.client.rpush(order_book_id, raw)
    with pytest.raises(error) as native:
        source.history_bars(instrument(source, order_book_id), 10, "1m", BARS, MONDAY_OPEN)
    assert commands == [("lrange", order_book_id, -10, -1)]  # sent once, never again
    asked = [name for name, _, _ in inner_calls]
    if error in (simplejson.JSONDecodeError, UnicodeDecodeError):
        assert asked == ["is_suspended"]  # nothing after the store's read
    plain = make_source(env, PlainStore(redis_url))
    with pytest.raises(error) as documented:
        plain.history_bars(instrument(plain, order_book_id), 10, "1m", BARS, MONDAY_OPEN)
    assert str(native.value) == str(documented.value)


def test_replaced_steps_are_called_through_the_instance(source, publisher, monkeypatch):
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date(), until=MONDAY))
    seen = []
    original = source._redis_history

    def redis_history(instrument_, bars_needed, dt):
        seen.append(("redis", bars_needed))
        return original(instrument_, bars_needed, dt)
    monkeypatch.setattr(source, "_redis_history", redis_history)
    monkeypatch.setattr(source, "_filter_out",
                        lambda ins, dt, rows: seen.append(("filter", len(rows))) or rows[-2:])
    bars = source.history_bars(instrument(source, STOCK), 2, "1m", ["close"], MONDAY)
    assert seen == [("redis", 2), ("filter", 2)] and len(bars) == 2
    history = []
    monkeypatch.setattr(source._castevor, "history",
                        lambda oid, count: history.append((oid, count)) or [])
    source.history_bars(instrument(source, STOCK), 2, "1m", ["close"], MONDAY)
    assert history == [(STOCK, 2)]


# ---- rows an overriding `_filter_out` keeps changing ------------------------------------------

def self_changing_rows(records, trigger, at):
    """The records as a list that is made anew, with equal copies, at the
    `at`-th read of a record's "close" or "datetime" (`trigger` "read close",
    "read datetime") or of the day of its date-time ("datetime // 1000000"),
    in one of two ways: "refilled" (a new item array) or "replaced" (new
    records in the same array). `changes` counts the changes made."""
    what, how = trigger
    rows, reads, changes = [], [], []

    def read():
        reads.append(1)
        if len(reads) == at:
            copies = [dict(r) for r in rows]
            if how == "refilled":
                rows.clear()
                rows.extend(copies)
            else:
                rows[:] = copies
            changes.append(1)

    class Stamp(int):
        def __floordiv__(self, other):
            if what == "datetime // 1000000":
                read()
            return int(self) // other

    class Record(dict):
        def __getitem__(self, key):
            if what == "read " + key:
                read()
            return dict.__getitem__(self, key)

    rows.extend(Record(r, datetime=Stamp(r["datetime"])) for r in records)
    return rows, changes


@pytest.mark.parametrize("how", ["refilled", "replaced"])
@pytest.mark.parametrize("what, walk, suspended_rows", [
    ("read datetime", 0, False),        # the walk for the rows' dates
    ("datetime // 1000000", 0, False),
    ("read datetime", 1, True),         # the walk dropping a suspended date's rows
    ("datetime // 1000000", 1, True),
    ("read close", 0, False),           # the walk building the array, field after field
])
def test_rows_an_overriding_filter_changes_while_they_are_read(source, monkeypatch, what, walk,
                                                              suspended_rows, how):
    stock = instrument(source, SUSPENDED_STOCK)
    today = realtime_bars(SUSPENDED_STOCK, MONDAY.date(), until=MONDAY)[-6:]
    records = list(today)
    if suspended_rows:  # rows of a day the stock was suspended, after today's
        shift = (date_number(MONDAY) - 20231220) * 1000000
        records += [dict(r, datetime=r["datetime"] - shift, trading_date=20231220)
                    for r in today[:3]]
    fields = ["close", "volume"]
    monkeypatch.setattr(source, "_filter_out", lambda ins, dt, bars: [dict(r) for r in records])
    expected = source.history_bars(stock, 5, "1m", fields, MONDAY)
    assert expected.tolist() == [(r["close"], r["volume"]) for r in today[-5:]]

    rows, changes = self_changing_rows(records, (what, how), walk * len(records) + 1)
    monkeypatch.setattr(source, "_filter_out", lambda ins, dt, bars: rows)
    bars = source.history_bars(stock, 5, "1m", fields, MONDAY)
    assert changes and bars.dtype == expected.dtype and bars.tolist() == expected.tolist()


def test_the_store_module_leaving_sys_modules_during_a_read(source, publisher, monkeypatch):
    stock = instrument(source, STOCK)
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date(), until=MONDAY))
    # A record the native reading does not vouch for: the reply is decoded
    # by the store module's JSON library after the read.
    publisher.client.rpush(STOCK, b'{"datetime":20240108100100,"trading_date":20240108,'
                                  b'"open":NaN,"close":1,"high":1,"low":1,"volume":1}')
    expected = source.history_bars(stock, 11, "1m", BARS, MONDAY)
    client = source._castevor._redis

    class LeavingRedis:
        def lrange(self, *args):
            monkeypatch.delitem(sys.modules, RedisStore.__module__)
            return client.lrange(*args)
    monkeypatch.setattr(source._castevor, "_redis", LeavingRedis())
    bars = source.history_bars(stock, 11, "1m", BARS, MONDAY)
    assert RedisStore.__module__ not in sys.modules
    np.testing.assert_equal(bars.tolist(), expected.tolist())


class AttributeReadsRaise:
    """Stands in `sys.modules` for a module: every read of a name raises (its
    special names answer, so that `isinstance` still works)."""

    def __getattribute__(self, name):
        if name.startswith("__"):
            return object.__getattribute__(self, name)
        raise RuntimeError("no attribute reads: " + name)


def no_module_in_place_of(module, kind):
    if kind == "namespace":  # a test double holding the module's names
        return types.SimpleNamespace(**vars(module))
    if kind == "attribute reads raise":
        return AttributeReadsRaise()
    return types.SimpleNamespace()


@pytest.mark.parametrize("replaced", ["store module", "JSON library"])
@pytest.mark.parametrize("kind", ["namespace", "attribute reads raise", "empty namespace"])
def test_an_entry_of_sys_modules_that_is_no_module_takes_the_documented_road(
        env, source, publisher, redis_url, monkeypatch, replaced, kind):
    """A test double in `sys.modules` under the store module's name, or under
    the JSON library's when the store module decodes with it, is no module:
    the request goes the documented road and answers as it does."""
    publisher.push_bars(STOCK, realtime_bars(STOCK, MONDAY.date(), until=MONDAY))
    plain = make_source(env, PlainStore(redis_url))
    store_module = sys.modules[RedisStore.__module__]
    if replaced == "store module":
        monkeypatch.setitem(sys.modules, RedisStore.__module__,
                            no_module_in_place_of(store_module, kind))
    else:
        library = no_module_in_place_of(simplejson, kind)
        monkeypatch.setitem(sys.modules, "simplejson", library)
        monkeypatch.setattr(store_module, "json", library)

    def answer(data_source):
        try:
            return "ok", data_source.history_bars(instrument(data_source, STOCK), 10, "1m",
                                                  BARS, MONDAY).tolist()
        except Exception as error:  # the same error on both roads
            return "error", type(error), str(error)

    native, documented = answer(source), answer(plain)
    assert native == documented
    if replaced == "store module" or kind == "namespace":
        assert native[0] == "ok" and len(native[1]) == 10


def test_lifetime_cases_of_the_real_time_rows_under_the_debug_allocator():
    # Python's debug allocator overwrites freed memory: a record or an item
    # array read after the list let it go fails at once.
    run_under_debug_allocator(
        __file__, "test_rows_an_overriding_filter_changes_while_they_are_read",
        "test_the_store_module_leaving_sys_modules_during_a_read",
        "test_an_entry_of_sys_modules_that_is_no_module_takes_the_documented_road")
