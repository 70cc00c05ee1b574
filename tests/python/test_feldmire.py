"""ZentripDataSource against the data-client stand-in: construction, instrument
look-up, calendar, day and minute history with their caches, trading status,
corporate actions and futures costs. Client calls are counted through the
stand-in's call log."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

import zentripc
from kavrix.const import COMMISSION_TYPE, INSTRUMENT_TYPE, TRADING_CALENDAR_TYPE
from kavrix.core.events import EVENT, Event
from kavrix.data.base_data_source.data_source import BaseDataSource
from kavrix.data.base_data_source.storages import FuturesTradingParameters
from kavrix.utils.datetime_func import convert_dt_to_int
from kavrix_mod_morvane_data.data_sources import feldmire
from kavrix_mod_morvane_data.data_sources.feldmire import ZentripDataSource

MONDAY = datetime.datetime(2024, 1, 8, 10, 0)  # the environment's trading moment
FRIDAY = datetime.datetime(2024, 1, 5, 10, 0)
STOCK, SUSPENDED_STOCK, INDEX = "000001.XSHE", "000002.XSHE", "000001.XSHG"


@pytest.fixture
def env(make_env):
    return make_env(calendar_dt=MONDAY)


@pytest.fixture
def source(env):
    made = ZentripDataSource()
    zentripc.call_log.clear()
    return made


def instrument(source, order_book_id):
    (found,) = source.get_instruments([order_book_id])
    return found


def calls(name="get_price"):
    return zentripc.calls(name)


def day(text):
    return pd.Timestamp(text)


def trading_days(source, start, end):
    return list(source.get_trading_dates(start, end))


# ---- construction, instruments, calendar --------------------------------------------

def test_construction_asks_the_client_three_times_and_sets_up_state(make_env):
    env = make_env(calendar_dt=MONDAY)
    earlier = lambda event: None  # noqa: E731
    env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, earlier)
    source = ZentripDataSource()

    assert [c[0] for c in zentripc.call_log] == ["all_instruments", "instruments",
                                                 "get_trading_dates"]
    assert calls("all_instruments")[0][1:] == ((), {})
    (ids,), _ = calls("instruments")[0][1:]
    assert ids == list(zentripc.market.instruments)
    assert calls("get_trading_dates")[0][1:] == (("2005-01-04", "2050-01-01"), {})

    dates = source._trading_dates
    assert isinstance(dates, pd.DatetimeIndex)
    assert dates[0] == day("2005-01-04") and dates.is_monotonic_increasing
    assert source.get_trading_calendars()[TRADING_CALENDAR_TYPE.EXCHANGE] is dates
    assert list(source._instruments_stores) == list(BaseDataSource.DEFAULT_INS_TYPES)
    assert source._history_cache == {}
    assert source._minute_bar_cache.get_size() == 512
    listeners = env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING)
    assert listeners[0] is earlier and len(listeners) == 2
    # Tick sizes are fetched one identifier at a time, on first need, once.
    zentripc.call_log.clear()
    future = instrument(source, "CU2402")
    assert future.tick_size() == 10.0 and future.tick_size() == 10.0
    assert [c[1] for c in calls("instruments")] == [("CU2402",)]


def test_invalid_identifiers_are_asked_for_but_kept_nowhere(make_env, zentripc_market,
                                                            monkeypatch):
    nan = float("nan")
    base = zentripc_market.instruments[STOCK]
    for bad in (None, 7, nan, ""):
        monkeypatch.setitem(zentripc_market.instruments, bad,
                            dict(base, order_book_id=bad, symbol="bad %r" % (bad,)))
    make_env(calendar_dt=MONDAY)
    source = ZentripDataSource()
    (ids,), _ = calls("instruments")[0][1:]
    assert ids[-4:][:2] == [None, 7] and math.isnan(ids[-2]) and ids[-1] == ""
    ids_served = [i.order_book_id for i in source.get_instruments()]
    assert len(ids_served) == 11 and all(isinstance(i, str) and i for i in ids_served)
    assert not any(str(key).startswith("bad") for key in source._ins_id_or_sym_type_map)


class RecordingStore:
    """Wraps an instrument store and logs each get_instruments request."""

    def __init__(self, store, log):
        self.store, self.log = store, log

    def get_instruments(self, id_or_syms):
        self.log.append((self.store.instrument_type,
                         None if id_or_syms is None else list(id_or_syms)))
        return self.store.get_instruments(id_or_syms)


@pytest.fixture
def store_log(source):
    log = []
    for ins_type, store in list(source._instruments_stores.items()):
        source._instruments_stores[ins_type] = RecordingStore(store, log)
    return log


@pytest.mark.parametrize("kwargs, ids, visits", [
    ({}, [STOCK, SUSPENDED_STOCK, "600000.XSHG", "CU2401", "CU2402", "CU88", "IF2401",
          "IF2402", "IF88", "510050.XSHG", INDEX],
     [(t, None) for t in BaseDataSource.DEFAULT_INS_TYPES]),
    ({"types": ["Future"]}, ["CU2401", "CU2402", "CU88", "IF2401", "IF2402", "IF88"],
     [("Future", None)]),
    ({"types": []}, None, [(t, None) for t in BaseDataSource.DEFAULT_INS_TYPES]),
    ({"types": ["Bogus", None]}, [], []),
    ({"types": ["INDX", "INDX"]}, [INDEX, INDEX], [("INDX", None), ("INDX", None)]),
    ({"id_or_syms": []}, [], []),
    ({"id_or_syms": ["CU2402"], "types": ["CS"]}, ["CU2402"], [("Future", ["CU2402"])]),
    ({"id_or_syms": ["CU2402", STOCK, "nothing", "IF88", "Gamma Bank"]},
     [STOCK, "600000.XSHG", "CU2402", "IF88"],
     [("CS", [STOCK, "Gamma Bank"]), ("Future", ["CU2402", "IF88"])]),
])
def test_get_instruments(source, store_log, kwargs, ids, visits):
    found = [i.order_book_id for i in source.get_instruments(**kwargs)]
    if ids is not None:
        assert found == ids
    assert store_log == visits


def test_get_instruments_is_lazy_store_by_store(source, store_log):
    produced = source.get_instruments(["CU2402", STOCK])
    assert store_log == []
    assert next(produced).order_book_id == STOCK
    assert store_log == [("CS", [STOCK])]
    assert next(produced).order_book_id == "CU2402"
    assert [t for t, _ in store_log] == ["CS", "Future"]


def test_a_symbol_of_two_types_resolves_to_the_later_type(make_env, zentripc_market,
                                                          monkeypatch):
    monkeypatch.setitem(zentripc_market.instruments["510050.XSHG"], "symbol", "Alpha Bank")
    make_env(calendar_dt=MONDAY)
    source = ZentripDataSource()
    assert source._ins_id_or_sym_type_map["Alpha Bank"] == INSTRUMENT_TYPE.ETF
    assert [i.order_book_id for i in source.get_instruments(["Alpha Bank"])] == ["510050.XSHG"]


def test_pre_before_trading_empties_the_day_cache_only(env, source):
    stock = instrument(source, STOCK)
    source.history_bars(stock, 3, "1d", "close", FRIDAY)
    source.history_bars(stock, 3, "1m", "close", FRIDAY)
    day_cache, minute_cache = source._history_cache, dict(source._minute_bar_cache.items())
    assert day_cache and minute_cache
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING, calendar_dt=MONDAY,
                                      trading_dt=MONDAY))
    assert source._history_cache is day_cache and day_cache == {}
    assert dict(source._minute_bar_cache.items()) == minute_cache


def test_the_minute_cache_evicts_the_least_recently_used_of_513(source):
    cache = source._minute_bar_cache
    for k in range(513):
        cache[("X", k, "pre")] = None
    assert len(cache) == 512 and ("X", 0, "pre") not in cache


def test_yield_curve_is_passed_through(source):
    curve = source.get_yield_curve(datetime.date(2024, 1, 2), datetime.date(2024, 1, 5))
    assert calls("get_yield_curve")[0][1] == (datetime.date(2024, 1, 2),
                                              datetime.date(2024, 1, 5), None)
    assert list(curve.index) == trading_days(source, "2024-01-02", "2024-01-05")


# ---- available data range -------------------------------------------------------------

@pytest.fixture
def probe_log(monkeypatch):
    """Answers of get_price for the probe instrument, by call, and the calls."""
    answers, log = [], []
    real = zentripc.get_price

    def get_price(*args, **kwargs):
        log.append((args, kwargs))
        return answers.pop(0) if answers else real(*args, **kwargs)
    monkeypatch.setattr(zentripc, "get_price", get_price)
    return answers, log


def test_available_range_from_the_first_probe(source, probe_log):
    _, log = probe_log
    first, last = source.available_data_range("1d")
    today = datetime.date.today()
    window_start = source.get_previous_trading_date(today) - datetime.timedelta(7)
    assert log == [((INDEX, window_start, today),
                    {"fields": "ClosingPx", "frequency": "1d", "adjust_type": "internal"})]
    assert first == datetime.date(2005, 1, 4)
    assert last == trading_days(source, window_start, today)[-1].date()


def test_available_range_steps_back_30_days_then_gives_up(source, probe_log):
    answers, log = probe_log
    empty = pd.DataFrame({"close": []}, index=pd.MultiIndex.from_arrays(
        [[], pd.DatetimeIndex([])], names=["order_book_id", "datetime"]))
    answers.extend([None, empty])
    source.available_data_range("1m")
    start = source.get_previous_trading_date(datetime.date.today())
    assert [args[1] for args, _ in log] == [start - datetime.timedelta(d) for d in (7, 37, 67)]

    del log[:]
    answers.extend([None] * 13)
    with pytest.raises(RuntimeError, match="'5m'"):
        source.available_data_range("5m")
    assert len(log) == 13
    assert log[-1][0][1] == start - datetime.timedelta(7 + 12 * 30)


# ---- day bars ---------------------------------------------------------------------------

def nth_trading_day_back(source, dt, n):
    """The n-th trading day counting back from the last one on or before dt."""
    days = source._trading_dates[source._trading_dates <= pd.Timestamp(dt)]
    return days[max(len(days) - n, 0)]


def day_fetches():
    return [(c[1], c[2]) for c in calls() if c[2].get("frequency") == "1d"]


def test_day_table_is_fetched_once_and_lengthened_backwards(source):
    index = instrument(source, INDEX)  # not a common stock: no suspension look-up
    first = source.history_bars(index, 10, "1d", None, FRIDAY)
    start = nth_trading_day_back(source, FRIDAY, 11)
    assert day_fetches() == [((INDEX, start, FRIDAY), {"frequency": "1d", "adjust_type": "pre"})]
    table = source._history_cache[(INDEX, "pre")]
    assert len(table) == 11 and table.index[0] == start
    assert len(first) == 10 and first["datetime"][-1] == 20240105000000

    for count in (5, 11):
        bars = source.history_bars(index, count, "1d", "close", FRIDAY)
        np.testing.assert_array_equal(bars, table["close"].values[-count:])
    assert len(day_fetches()) == 1

    longer = source.history_bars(index, 20, "1d", "close", FRIDAY)
    end = source.get_previous_trading_date(start)
    assert day_fetches()[1] == ((INDEX, nth_trading_day_back(source, end, 10), end),
                                {"frequency": "1d", "adjust_type": "pre"})
    table = source._history_cache[(INDEX, "pre")]
    assert len(table) == 21 and table.index.is_monotonic_increasing and len(longer) == 20


@pytest.mark.parametrize("dt, start", [
    (datetime.datetime(2024, 1, 6, 12, 0), "2023-12-21"),  # Saturday: ends on Friday
    (datetime.datetime(2005, 1, 10, 15, 0), "2005-01-04"),  # near the calendar's start
])
def test_day_window_ends_on_the_last_trading_day(source, dt, start):
    source._n_trading_days_before(dt, 11)
    source.history_bars(instrument(source, "IF88"), 10, "1d", "close", dt)
    assert day_fetches()[0][0][1] == day(start)


def test_a_recently_listed_contract_stops_lengthening_at_listing(source):
    contract = instrument(source, "IF2402")  # listed 2023-12-18
    bars = source.history_bars(contract, 50, "1d", "datetime", FRIDAY)
    assert bars[0] == 20231218000000 and len(bars) == 14
    assert source.history_bars(contract, 60, "1d", "datetime", FRIDAY).tolist() == bars.tolist()
    assert len(day_fetches()) == 1


def test_no_day_bars_at_all_keep_an_empty_table_until_the_next_day(env, source,
                                                                   zentripc_market):
    zentripc_market.frames[("IF88", "1d")] = None
    contract = instrument(source, "IF88")
    assert source.history_bars(contract, 5, "1d", "close", FRIDAY) is None
    table = source._get_day_bars(contract, 50, FRIDAY, "pre")
    assert isinstance(table, pd.DataFrame) and len(table) == 0
    assert len(day_fetches()) == 1
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    source.history_bars(contract, 5, "1d", "close", FRIDAY)
    assert len(day_fetches()) == 2


def test_a_lengthening_without_bars_leaves_the_table(source, zentripc_market):
    contract = instrument(source, "IF88")
    source.history_bars(contract, 5, "1d", "close", FRIDAY)
    table = source._history_cache[("IF88", "pre")]
    zentripc_market.frames[("IF88", "1d")] = None  # older days: the client answers None
    for _ in range(2):
        bars = source.history_bars(contract, 10, "1d", "close", FRIDAY)
        assert source._history_cache[("IF88", "pre")] is table
        np.testing.assert_array_equal(bars, table["close"].values)
    assert len(day_fetches()) == 3  # the same older window, asked again each time


def test_zero_bars_answer_none_without_a_call(source):
    stock = instrument(source, STOCK)
    for frequency in ("1d", "1m", "5m"):
        assert source.history_bars(stock, 0, frequency, "close", FRIDAY) is None
    assert calls() == [] and calls("is_suspended") == []
    with pytest.raises(ValueError, match="bar_count"):
        source.history_bars(stock, -1, "1d", "close", FRIDAY)


def test_an_earlier_moment_of_the_day_gets_no_later_bars(source):
    stock = instrument(source, STOCK)
    source.history_bars(stock, 5, "1d", "close", FRIDAY)
    earlier = datetime.datetime(2024, 1, 3, 15, 0)
    bars = source.history_bars(stock, 5, "1d", ["datetime", "close"], earlier)
    assert bars["datetime"].tolist() == [convert_dt_to_int(d) for d in
                                         source._trading_dates[source._trading_dates <= earlier][-5:]]
    # ... and from before the table's oldest row, still whole.
    old = datetime.datetime(2023, 11, 15, 15, 0)
    bars = source.history_bars(stock, 5, "1d", "datetime", old)
    assert bars.tolist() == [convert_dt_to_int(d) for d in
                             source._trading_dates[source._trading_dates <= old][-5:]]
    assert source._history_cache[(STOCK, "pre")].index.is_monotonic_increasing


@pytest.mark.parametrize("fields, names", [
    ("close", None),
    (["close", "datetime"], ("close", "datetime")),
    (["volume", "open"], ("volume", "open")),
    (None, ("datetime", "open", "close", "high", "low", "limit_up", "limit_down",
            "total_turnover", "volume", "num_trades", "prev_close")),
])
def test_day_fields(source, fields, names):
    bars = source.history_bars(instrument(source, STOCK), 3, "1d", fields, FRIDAY)
    if names is None:
        assert bars.dtype == np.float64 and bars.shape == (3,)
    else:
        assert bars.dtype.names == names
    with pytest.raises(KeyError):
        source.history_bars(instrument(source, STOCK), 3, "1d", ["close", "bogus"], FRIDAY)


def test_common_stock_skips_its_suspended_days(source):
    stock = instrument(source, SUSPENDED_STOCK)
    dt = datetime.datetime(2024, 1, 12, 15, 0)
    bars = source.history_bars(stock, 10, "1d", "datetime", dt)
    dates = source.get_trading_dates("2023-12-01", dt)
    kept = [d for d in dates if d.date() not in zentripc.market.suspended[SUSPENDED_STOCK]]
    assert bars.tolist() == [convert_dt_to_int(d) for d in kept[-10:]]
    assert calls("is_suspended") == [("is_suspended", (SUSPENDED_STOCK,), {})]

    zentripc.call_log.clear()
    source.history_bars(stock, 10, "1d", "datetime", dt, skip_suspended=False)
    assert calls("is_suspended") == []
    source.history_bars(instrument(source, "IF88"), 10, "1d", "datetime", dt)
    assert calls("is_suspended") == []


def test_common_stock_window_is_counted_up_to_dt(source):
    stock = instrument(source, SUSPENDED_STOCK)
    dt = datetime.datetime(2023, 12, 29, 15, 0)  # the suspension series runs to today
    source.history_bars(stock, 10, "1d", "close", dt)
    (args, _), = day_fetches()
    # 11 kept days back from dt span 13 trading days (two suspended among them).
    assert args[1] == nth_trading_day_back(source, dt, 14) and args[2] == dt


def test_days_after_the_memoised_suspension_series_are_trading_days(make_env,
                                                                    zentripc_market):
    zentripc_market.set_now(datetime.datetime(2024, 1, 5, 16, 0))
    env = make_env(calendar_dt=datetime.datetime(2024, 1, 5, 16, 0))
    source = ZentripDataSource()
    stock = instrument(source, SUSPENDED_STOCK)
    assert source.history_bars(stock, 3, "1d", "datetime", FRIDAY)[-1] == 20240105000000

    # Three trading days later, in the same process: the memo still ends on
    # the 5th, and the later days are not lost.
    later = datetime.datetime(2024, 1, 10, 16, 0)
    zentripc_market.set_now(later)
    env.set_clock(later)
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    daily = source.history_bars(stock, 3, "1d", "datetime", datetime.datetime(2024, 1, 9, 16))
    assert daily.tolist() == [20240105000000, 20240108000000, 20240109000000]
    minutes = source.history_bars(stock, 300, "1m", "datetime",
                                  datetime.datetime(2024, 1, 9, 16))
    assert {int(n) // 1000000 for n in minutes} == {20240108, 20240109}
    assert len(calls("is_suspended")) == 1


# ---- frames to arrays -------------------------------------------------------------------

def frame(index, **columns):
    return pd.DataFrame(columns, index=index)


@pytest.mark.parametrize("index", [
    pd.DatetimeIndex(["2024-01-05 09:31:00", "1969-07-20 20:17:40.5", "1900-03-01 00:00:59"]),
    pd.DatetimeIndex(["2024-01-05 09:31:00", "2024-01-05 23:59:59"]).tz_localize("Asia/Shanghai"),
    pd.Index([datetime.date(2024, 1, 5), datetime.datetime(2024, 1, 5, 21, 1)], dtype=object),
])
def test_frame_conversion_numbers_every_row_like_the_host(index):
    df = frame(index, close=np.arange(len(index), dtype=np.float32),
               volume=np.arange(len(index), dtype=np.int64),
               note=np.array(["a"] * len(index), dtype=object))
    bars = ZentripDataSource._ndarray_from_df(df, None)
    assert bars.dtype.names == ("datetime", "close", "volume", "note")
    assert [bars.dtype[n] for n in bars.dtype.names] == [np.dtype("<u8"), np.float32, np.int64,
                                                         np.dtype(object)]
    assert bars["datetime"].tolist() == [convert_dt_to_int(t) for t in index]
    assert bars["note"].tolist() == ["a"] * len(index)
    assert bars["volume"].tolist() == list(range(len(index)))


def test_frame_conversion_layouts(monkeypatch):
    df = frame(pd.DatetimeIndex(["2024-01-05", "2024-01-08"]), close=[1.0, 2.0],
               trading_date=pd.DatetimeIndex(["2024-01-05", "2024-01-08"]))
    picked = ZentripDataSource._ndarray_from_df(df, ["close", "datetime"])
    assert picked.dtype.names == ("datetime", "close")
    assert ZentripDataSource._ndarray_from_df(df, ["trading_date"]).dtype["trading_date"] == \
        np.dtype("<M8[ns]")
    empty = ZentripDataSource._ndarray_from_df(df.iloc[:0], None)
    assert empty.shape == (0,) and empty.dtype.names == ("datetime", "close", "trading_date")
    with pytest.raises(KeyError):
        ZentripDataSource._ndarray_from_df(df, ["datetime", "open"])
    # A converter put in the module's place is the one that numbers the rows.
    monkeypatch.setattr(feldmire, "convert_dt_to_int", lambda t: t.day)
    assert ZentripDataSource._ndarray_from_df(df, ["datetime"])["datetime"].tolist() == [5, 8]
