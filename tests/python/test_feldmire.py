"""ZentripDataSource against the data-client stand-in: construction, instrument
look-up, calendar, day and minute history with their caches, trading status,
corporate actions and futures costs. Client calls are counted through the
stand-in's call log."""
import datetime
import json
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zentripc
from bar_samples import FIELD_CONTAINERS
from debug_allocator import run_under_debug_allocator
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


def assert_no_fetch_repeated():
    fetches = [(args, tuple(sorted(kwargs.items()))) for args, kwargs in day_fetches()]
    assert len(set(fetches)) == len(fetches)


def test_no_day_bars_at_all_are_looked_for_back_to_the_listing_once_a_day(env, source,
                                                                          zentripc_market):
    zentripc_market.frames[("IF88", "1d")] = None
    contract = instrument(source, "IF88")  # listed 2010-04-16
    assert source.history_bars(contract, 5, "1d", "close", FRIDAY) is None
    # Each window ends on the trading day before the previous one starts,
    # and they grow, until the trading day before the last start is the
    # listing date or earlier.
    windows = [args[1:] for args, _ in day_fetches()]
    for (start, _), (_, end) in zip(windows, windows[1:]):
        assert end == source.get_previous_trading_date(start)
    assert source.get_previous_trading_date(windows[-1][0]) <= pd.Timestamp("2010-04-16")
    assert len(windows) < 15

    table = source._get_day_bars(contract, 50, FRIDAY, "pre")
    assert isinstance(table, pd.DataFrame) and len(table) == 0
    assert source.history_bars(contract, 9, "1d", "close", FRIDAY) is None
    assert len(day_fetches()) == len(windows)
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    source.history_bars(contract, 5, "1d", "close", FRIDAY)
    assert len(day_fetches()) == 2 * len(windows)


NEWLY_LISTED = "301888.XSHE"  # listed on Tuesday 2024-02-13


@pytest.mark.parametrize("order_book_id, kind, now, counts, dt", [
    # 3 bars, then 12 of the same source: the second window ends on the listing day.
    (NEWLY_LISTED, "CS", "2024-02-19 16:00", [3, 12], None),
    (NEWLY_LISTED, "ETF", "2024-02-19 16:00", [3, 12], None),
    (NEWLY_LISTED, "ETF", "2024-02-20 16:00", [4, 9], None),
    ("IF2402", None, "2023-12-21 16:00", [2, 10], None),  # listed 2023-12-18
    # A first request after the client's last bar: its window starts the day after the listing.
    (NEWLY_LISTED, "CS", "2024-02-19 16:00", [12], "2024-03-01 15:00"),
    (NEWLY_LISTED, "ETF", "2024-02-19 16:00", [12], "2024-03-01 15:00"),
])
def test_the_listing_days_bar_is_kept(make_env, zentripc_market, order_book_id, kind, now,
                                      counts, dt):
    if kind is not None:
        zentripc_market.instruments[NEWLY_LISTED] = dict(
            zentripc_market.instruments[STOCK], order_book_id=NEWLY_LISTED, type=kind,
            listed_date="2024-02-13")
    now = pd.Timestamp(now).to_pydatetime()
    zentripc_market.set_now(now)
    make_env(calendar_dt=now)
    source = ZentripDataSource()
    contract = instrument(source, order_book_id)
    for count in counts:
        bars = source.history_bars(contract, count, "1d", "datetime", dt or now,
                                   skip_suspended=False)
    listed = contract.listed_date
    held = [convert_dt_to_int(d) for d in trading_days(source, listed, now)]
    assert bars.tolist() == held[-counts[-1]:] and bars[0] == convert_dt_to_int(listed)
    assert_no_fetch_repeated()


def test_a_lengthening_without_bars_leaves_the_table(source, zentripc_market):
    contract = instrument(source, "IF88")
    source.history_bars(contract, 5, "1d", "close", FRIDAY)
    table = source._history_cache[("IF88", "pre")]
    zentripc_market.frames[("IF88", "1d")] = None  # older days: the client answers None
    for _ in range(2):
        bars = source.history_bars(contract, 10, "1d", "close", FRIDAY)
        assert source._history_cache[("IF88", "pre")] is table
        np.testing.assert_array_equal(bars, table["close"].values)
    assert_no_fetch_repeated()


def fresh_answer(*args, **kwargs):
    """What a new source answers to `history_bars(*args, **kwargs)`; its client
    calls are left out of the log."""
    mark = len(zentripc.call_log)
    answer = ZentripDataSource().history_bars(*args, **kwargs)
    del zentripc.call_log[mark:]
    return answer


def test_an_empty_table_is_lengthened_like_any_other(make_env, zentripc_market):
    # The morning after the suspended 10 January: the one-bar window of the
    # 10th and the 11th holds no bar yet.
    morning = datetime.datetime(2024, 1, 11, 9, 35)
    zentripc_market.set_now(morning)
    make_env(calendar_dt=morning)
    source = ZentripDataSource()
    stock = instrument(source, SUSPENDED_STOCK)
    zentripc.call_log.clear()
    assert source._get_day_bars(stock, 1, morning, "pre").empty
    for count, skip_suspended in ((1, False), (5, True), (5, False), (12, False), (3, True)):
        got = source.history_bars(stock, count, "1d", "datetime", morning,
                                  skip_suspended=skip_suspended)
        assert got.tolist() == fresh_answer(stock, count, "1d", "datetime", morning,
                                            skip_suspended=skip_suspended).tolist()
        assert len(got) == count and got[-1] == 20240109000000
    assert_no_fetch_repeated()
    assert source._history_cache[(SUSPENDED_STOCK, "pre")].index.is_unique


def test_the_calendar_start_is_fetched_once(source):
    index = instrument(source, INDEX)  # listed long before the calendar's first date
    source._get_day_bars(index, 10, MONDAY, "pre")
    for count in (4840, 4841, 4842, 4843):
        table = source._get_day_bars(index, count, MONDAY, "pre")
        assert table.index[0] == day("2005-01-04") and table.index.is_unique
    bars = source.history_bars(index, 6000, "1d", "datetime", MONDAY)
    assert len(bars) == len(table) == len(source._trading_dates[source._trading_dates <= MONDAY])
    assert len(day_fetches()) == 2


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


@pytest.mark.parametrize("dates, dt", [
    ([datetime.date(2024, 1, 2)], datetime.datetime(2024, 1, 9, 15, 30)),
    ([datetime.date(2023, 12, 28), datetime.date(2024, 1, 5)], datetime.datetime(2024, 1, 10, 10)),
    ([20240108, 20240104], datetime.datetime(2024, 1, 8, 15, 30)),
    ([pd.Timestamp("2024-01-03")], datetime.datetime(2024, 1, 3, 9, 0)),
])
def test_a_covering_read_keeps_the_newest_rows(make_env, zentripc_market, dates, dt):
    made = datetime.datetime(2024, 1, 12, 15, 30)
    zentripc_market.set_now(made)
    make_env(calendar_dt=made)
    source = ZentripDataSource()
    index = instrument(source, INDEX)
    assert len(source._get_day_bars(index, 3, made, "pre")) == 4  # 9 to 12 January
    table = source._get_day_bars_covering(index, dates, dt, "pre")
    oldest = min(pd.Timestamp(str(d)) for d in dates)
    assert list(table.index) == trading_days(source, oldest, made)
    assert source.history_bars(index, 3, "1d", "datetime", made).tolist() == [
        20240110000000, 20240111000000, 20240112000000]
    assert_no_fetch_repeated()


@pytest.mark.parametrize("order_book_id", [INDEX, STOCK])
@pytest.mark.parametrize("made, dates, dt", [
    # The table ends on the 10th; the read adds the 12th.
    ("2024-01-10 15:30", [datetime.date(2024, 1, 12)], "2024-01-12 15:30"),
    # ... made before the 10th's bar was out.
    ("2024-01-10 10:00", [datetime.date(2024, 1, 12)], "2024-01-12 15:30"),
    # Over a weekend: made on Friday, the read adds Tuesday.
    ("2024-01-05 15:30", [20240109], "2024-01-09 15:30"),
])
def test_a_covering_read_past_the_tables_end_leaves_no_hole(make_env, zentripc_market,
                                                            order_book_id, made, dates, dt):
    made, dt = pd.Timestamp(made).to_pydatetime(), pd.Timestamp(dt).to_pydatetime()
    zentripc_market.set_now(dt)
    make_env(calendar_dt=dt)
    source = ZentripDataSource()
    held = instrument(source, order_book_id)
    source._get_day_bars(held, 5, made, "pre")
    table = source._get_day_bars_covering(held, dates, dt, "pre")
    assert list(table.index) == trading_days(source, table.index[0], dt)
    for count in (5, 8):
        assert source.history_bars(held, count, "1d", "datetime", dt).tolist() == fresh_answer(
            held, count, "1d", "datetime", dt).tolist()
    assert table.index.is_unique


def test_a_key_error_while_lengthening_makes_the_table_again(source, monkeypatch):
    index = instrument(source, INDEX)
    source.history_bars(index, 10, "1d", "close", FRIDAY)
    prices, failed = zentripc.get_price, []

    def get_price(*args, **kwargs):
        if not failed:
            failed.append(args)
            raise KeyError("while lengthening")
        return prices(*args, **kwargs)
    monkeypatch.setattr(zentripc, "get_price", get_price)
    # A cache miss: a new table for this request's moment, which ends before
    # the old one did.
    earlier = datetime.datetime(2024, 1, 3, 15, 0)
    bars = source.history_bars(index, 20, "1d", "datetime", earlier)
    assert failed and bars.tolist() == fresh_answer(index, 20, "1d", "datetime", earlier).tolist()
    assert source._history_cache[(INDEX, "pre")].index[-1] == day("2024-01-03")
    # _get_day_bars_covering takes it as any other error.
    failed.clear()
    with pytest.raises(KeyError, match="while lengthening"):
        source._get_day_bars_covering(index, [datetime.date(2023, 6, 1)], earlier, "pre")


def test_a_date_the_client_repeats_is_held_twice(source, monkeypatch):
    prices = zentripc.get_price

    def get_price(*args, **kwargs):
        frame = prices(*args, **kwargs)
        return pd.concat([frame, frame.iloc[-1:]])
    monkeypatch.setattr(zentripc, "get_price", get_price)
    table = source._get_day_bars(instrument(source, INDEX), 3, FRIDAY, "pre")
    assert list(table.index[-2:]) == [day("2024-01-05")] * 2


def test_an_empty_suspension_series_is_never_suspended(source, monkeypatch):
    stock = instrument(source, SUSPENDED_STOCK)
    dt = datetime.datetime(2024, 1, 12, 15, 0)
    monkeypatch.setattr(zentripc, "is_suspended", lambda *args, **kwargs: pd.DataFrame(
        {SUSPENDED_STOCK: pd.Series([], dtype=bool)}, index=pd.DatetimeIndex([])))
    assert source.history_bars(stock, 10, "1d", "datetime", dt).tolist() == \
        source.history_bars(stock, 10, "1d", "datetime", dt, skip_suspended=False).tolist()


class DroppingMoment:
    """A recorded moment whose reading drops the `_history_windows` entry that
    holds it (and so the entry's other numbers, made at run time)."""

    def __init__(self, source, key, value):
        self.source, self.key, self.value = source, key, value

    def __index__(self):
        del self.source._history_windows[self.key]
        return self.value


class FailingMoment:
    def __index__(self):
        raise RuntimeError("unreadable moment")


def fresh_int(value):
    return int(str(value))  # not one of the interpreter's shared small ints


MALFORMED_WINDOWS = {
    "a list": lambda source, key, entry: list(entry),
    "three items": lambda source, key, entry: entry[:3],
    "five items": lambda source, key, entry: entry + (0,),
    "a text moment": lambda source, key, entry: (entry[0], "2024-01-01") + entry[2:],
    "a float moment": lambda source, key, entry: (entry[0], float(entry[1])) + entry[2:],
    "a moment beyond 64 bits": lambda source, key, entry: (entry[0], 2 ** 70) + entry[2:],
    "dropped while read": lambda source, key, entry: (
        entry[0], DroppingMoment(source, key, entry[1]), fresh_int(entry[2]),
        fresh_int(entry[3])),
}


@pytest.mark.parametrize("malformed", list(MALFORMED_WINDOWS))
def test_a_malformed_windows_entry_counts_as_none(source, malformed):
    # Stored by someone else: the table is taken as asked from its oldest row
    # to its newest, as without an entry.
    index = instrument(source, INDEX)
    source._get_day_bars(index, 10, FRIDAY, "pre")
    key = (INDEX, "pre")
    source._history_windows[key] = MALFORMED_WINDOWS[malformed](
        source, key, source._history_windows[key])
    bars = source.history_bars(index, 20, "1d", "datetime", FRIDAY)
    assert bars.tolist() == fresh_answer(index, 20, "1d", "datetime", FRIDAY).tolist()
    table, *moments = source._history_windows[key]
    assert table is source._history_cache[key] and all(type(m) is int for m in moments)
    assert_no_fetch_repeated()


def test_an_unreadable_windows_entry_fails_the_request(source):
    index = instrument(source, INDEX)
    source._get_day_bars(index, 10, FRIDAY, "pre")
    key = (INDEX, "pre")
    table, _, made_at, asked_until = source._history_windows[key]
    source._history_windows[key] = (table, FailingMoment(), made_at, asked_until)
    with pytest.raises(RuntimeError, match="unreadable moment"):
        source.history_bars(index, 20, "1d", "datetime", FRIDAY)


def test_windows_entries_under_the_debug_allocator():
    # Python's debug allocator overwrites freed memory: a number read from an
    # entry after it was dropped, or past its end, fails at once.
    run_under_debug_allocator(
        __file__, "test_a_malformed_windows_entry_counts_as_none",
        "test_an_unreadable_windows_entry_fails_the_request")


# The answers of a client without data, as callers see them.
EMPTY_ANSWERS = {
    "None": lambda: None,
    "a plain empty frame": pd.DataFrame,
    "an empty frame by identifier and date": lambda: pd.DataFrame(
        {"close": []}, index=pd.MultiIndex.from_arrays([[], pd.DatetimeIndex([])],
                                                       names=["order_book_id", "date"])),
}

# Every path to the day-bar table and the suspension series, twice (the
# second time from the cache).
DAY_BAR_PATHS = {
    "1d, skipping suspended days": lambda source: source.history_bars(
        instrument(source, SUSPENDED_STOCK), 5, "1d", "close", FRIDAY),
    "1d, with suspended days": lambda source: source.history_bars(
        instrument(source, SUSPENDED_STOCK), 5, "1d", "close", FRIDAY, skip_suspended=False),
    "1d, not a stock": lambda source: source.history_bars(
        instrument(source, INDEX), 5, "1d", ["datetime", "close"], FRIDAY),
    "1m, skipping suspended days": lambda source: source.history_bars(
        instrument(source, SUSPENDED_STOCK), 5, "1m", "close", FRIDAY),
    "_get_day_bars": lambda source: source._get_day_bars(
        instrument(source, STOCK), 5, FRIDAY, "pre"),
    "_get_day_bars_covering": lambda source: source._get_day_bars_covering(
        instrument(source, STOCK), [datetime.date(2023, 12, 28)], FRIDAY, "pre"),
    "__get_day_bars": lambda source: source._ZentripDataSource__get_day_bars(
        STOCK, 5, FRIDAY, "pre"),
    "is_suspended": lambda source: source.is_suspended(SUSPENDED_STOCK, ["2024-01-04"]),
}


def without_data(answer):
    """An answer of no bars: None, or a table without rows."""
    if answer is None:
        return None
    assert len(answer) == 0
    return "no rows"


@pytest.mark.parametrize("path", list(DAY_BAR_PATHS))
@pytest.mark.parametrize("empty", list(EMPTY_ANSWERS))
def test_a_client_without_data_answers_like_none(source, monkeypatch, path, empty):
    def answers(empty):
        monkeypatch.setattr(zentripc, "get_price", lambda *a, **k: EMPTY_ANSWERS[empty]())
        monkeypatch.setattr(zentripc, "is_suspended", lambda *a, **k: EMPTY_ANSWERS[empty]())
        source._history_cache.clear()
        source._history_windows.clear()
        feldmire._is_suspended.cache_clear()
        return [DAY_BAR_PATHS[path](source) for _ in range(2)]

    expected = answers("None")
    got = answers(empty)
    if path == "is_suspended":
        assert got == expected == [[False]] * 2
    elif path == "__get_day_bars":  # the client's answer, None passed on
        assert [without_data(answer) for answer in got] == [
            None if empty == "None" else "no rows"] * 2
    elif path in ("_get_day_bars", "_get_day_bars_covering"):
        assert [without_data(answer) for answer in got] == ["no rows"] * 2
    else:
        assert got == expected == [None, None]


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


def test_daily_answers_are_whole_past_days_without_bars(make_env, zentripc_market):
    friday_close = datetime.datetime(2024, 1, 5, 16, 0)
    zentripc_market.set_now(friday_close)
    env = make_env(calendar_dt=friday_close)
    source = ZentripDataSource()
    stock, index = instrument(source, SUSPENDED_STOCK), instrument(source, INDEX)
    source.history_bars(stock, 3, "1d", "datetime", friday_close)  # memoises the series
    # Suspended on the 8th and 9th too, which the memoised series, ending on
    # the 5th, does not know (nor the 10th).
    zentripc_market.suspended[SUSPENDED_STOCK] |= {datetime.date(2024, 1, 8),
                                                   datetime.date(2024, 1, 9)}
    later = datetime.datetime(2024, 1, 11, 16, 0)
    zentripc_market.set_now(later)
    env.set_clock(later)
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    zentripc.call_log.clear()

    last_five = [20240103000000, 20240104000000, 20240105000000, 20240111000000]
    past_data = datetime.datetime(2024, 3, 1, 15, 0)  # after the client's last bar
    for ins, dt, expected in ((stock, later, [20240102000000] + last_five),
                              (stock, past_data, [20240102000000] + last_five),
                              (index, past_data, [20240105000000, 20240108000000,
                                                  20240109000000, 20240110000000,
                                                  20240111000000])):
        assert source.history_bars(ins, 5, "1d", "datetime", dt).tolist() == expected
    assert_no_fetch_repeated()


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


# ---- minute bars ------------------------------------------------------------------------

def minute_fetches():
    return [c[1][1:] for c in calls() if c[2].get("frequency") == "1m"]


def per_day(*days):
    return [(day(d), day(d)) for d in days]


def test_frequencies_refused_or_routed(source):
    stock = instrument(source, STOCK)
    with pytest.raises(NotImplementedError) as refused:
        source.history_bars(stock, 5, "1w", "close", FRIDAY)
    assert refused.value.args == ()
    with pytest.raises(ValueError):
        source.history_bars(stock, 5, "tick", "close", FRIDAY)
    assert calls() == []
    source.history_bars(stock, 5, "1d", "close", FRIDAY)
    assert [c[2]["frequency"] for c in calls()] == ["1d"]


@pytest.mark.parametrize("frequency", ["0m", "-5m", "-0m", "00m"])
def test_frequencies_of_no_minutes_are_refused_before_any_call(source, frequency):
    stock = instrument(source, STOCK)
    with pytest.raises(ValueError, match=f"'{frequency}'"):
        source.history_bars(stock, 5, frequency, "close", FRIDAY)
    assert zentripc.call_log == []


def test_five_minute_bars_from_the_newest_day_only(source):
    stock = instrument(source, STOCK)
    bars = source.history_bars(stock, 48, "5m", ["datetime", "close"], FRIDAY)
    assert minute_fetches() == per_day("2024-01-05")  # no bulk fetch for two days
    assert len(bars) == 48 and bars["datetime"][0] == 20240105093500
    assert bars["datetime"][-1] == 20240105150000  # the whole day, whatever the time of dt
    day_bars = source._minute_bar_cache[(STOCK, day("2024-01-05"), "pre")]
    np.testing.assert_array_equal(bars["close"], day_bars["close"][4::5])

    again = source.history_bars(stock, 48, "5m", ["datetime", "close"], FRIDAY)
    assert len(minute_fetches()) == 1 and again.tolist() == bars.tolist()
    # A whole day exactly: the walk stops on it.
    source.history_bars(stock, 240, "1m", "close", datetime.datetime(2024, 1, 4, 15))
    assert minute_fetches()[1:] == per_day("2024-01-04")


def test_bulk_prefetch_of_the_newest_days(source):
    stock = instrument(source, STOCK)
    bars = source.history_bars(stock, 1000, "1m", "datetime", FRIDAY)
    assert minute_fetches() == [(day("2023-12-29"), day("2024-01-05"))]  # five days, one call
    assert len(bars) == 1000 and bars[-1] == 20240105150000
    held = sorted(k[1] for k in source._minute_bar_cache.keys())
    assert held == trading_days(source, "2023-12-29", "2024-01-05")
    source.history_bars(stock, 1000, "1m", "datetime", FRIDAY)
    assert len(minute_fetches()) == 1


@pytest.mark.parametrize("cached, bulk", [
    (["2024-01-05", "2024-01-04", "2024-01-03"], False),  # two of five missing
    (["2024-01-05", "2024-01-03"], True),  # three missing, within twice their days
    (["2024-01-04", "2024-01-03", "2024-01-02"], False),  # two missing, far apart
])
def test_prefetch_thresholds(source, cached, bulk):
    stock = instrument(source, STOCK)
    for d in cached:
        source._minute_bar_cache[(STOCK, day(d), "pre")] = None
    source._prepare_for(stock, pd.DatetimeIndex(trading_days(source, "2023-12-29", "2024-01-05")),
                        "pre")
    assert len(minute_fetches()) == (1 if bulk else 0)
    for d in cached:  # entries held are never replaced
        assert source._minute_bar_cache[(STOCK, day(d), "pre")] is None


def test_prefetch_spread_over_too_many_trading_days(source):
    stock = instrument(source, STOCK)
    dates = pd.DatetimeIndex(["2023-11-01", "2023-12-01", "2024-01-05"])
    source._prepare_for(stock, dates, "pre")
    assert minute_fetches() == []
    source._prepare_for(stock, pd.DatetimeIndex(["2024-01-02", "2024-01-04", "2024-01-05"]), "pre")
    assert minute_fetches() == [(day("2024-01-02"), day("2024-01-05"))]
    assert (STOCK, day("2024-01-03"), "pre") not in source._minute_bar_cache  # not asked for


def test_futures_bulk_bars_go_under_their_trading_date(source):
    contract = instrument(source, "CU2402")
    source._prepare_for(contract, pd.DatetimeIndex(trading_days(source, "2024-01-02",
                                                                "2024-01-05")), "pre")
    assert len(minute_fetches()) == 1
    friday = source._minute_bar_cache[("CU2402", day("2024-01-05"), "pre")]
    assert friday["datetime"][0] == 20240104210100 and friday["datetime"][-1] == 20240105150000
    assert set(friday["trading_date"]) == {np.datetime64("2024-01-05", "ns")}
    assert friday.dtype["trading_date"] == np.dtype("<M8[ns]")
    # A day asked by itself has the same bars.
    del source._minute_bar_cache[("CU2402", day("2024-01-05"), "pre")]
    alone = source._get_minute_bars_of_day("CU2402", day("2024-01-05"), "pre")
    assert alone.tobytes() == friday.tobytes() and alone.dtype == friday.dtype


def test_one_day_window_and_the_listing_day_are_served(make_env, zentripc_market, monkeypatch):
    listed = dict(zentripc_market.instruments["IF2402"], order_book_id="IF2403",
                  listed_date="2024-01-05", symbol="Index future 2403")
    monkeypatch.setitem(zentripc_market.instruments, "IF2403", listed)
    make_env(calendar_dt=MONDAY)
    source = ZentripDataSource()
    contract = instrument(source, "IF2403")
    bars = source.history_bars(contract, 5, "1m", "datetime", FRIDAY)
    assert bars.tolist()[-1] == 20240105150000
    everything = source.history_bars(contract, 5000, "1m", "datetime",
                                     datetime.datetime(2024, 1, 8, 9, 0))
    assert everything[0] == 20240105093100 and len(everything) == 480


def test_a_day_without_bars_is_remembered(source):
    stock = instrument(source, SUSPENDED_STOCK)
    suspended_day = datetime.datetime(2023, 12, 20, 15, 0)
    for _ in range(2):
        assert len(source.history_bars(stock, 10, "1m", "close", suspended_day,
                                       skip_suspended=False)) == 10
    assert minute_fetches() == per_day("2023-12-20", "2023-12-19")
    assert source._minute_bar_cache[(SUSPENDED_STOCK, day("2023-12-20"), "pre")] is None


@pytest.mark.parametrize("skip_suspended, fetches", [
    (True, [(day("2023-12-18"), day("2023-12-22"))]),
    (False, [(day("2023-12-20"), day("2023-12-22"))] + per_day("2023-12-21", "2023-12-20",
                                                                 "2023-12-19")),
])
def test_common_stock_minutes_skip_suspended_days(source, skip_suspended, fetches):
    stock = instrument(source, SUSPENDED_STOCK)
    bars = source.history_bars(stock, 480, "1m", "datetime", datetime.datetime(2023, 12, 22, 15),
                               skip_suspended=skip_suspended)
    assert minute_fetches() == fetches
    assert {int(n) // 1000000 for n in bars} == {20231219, 20231222}


def test_other_instruments_walk_a_year_or_since_listing(source):
    contract = instrument(source, "IF2402")  # listed 2023-12-18
    bars = source.history_bars(contract, 100000, "1m", "datetime", FRIDAY)
    assert minute_fetches() == [(day("2023-12-18"), day("2024-01-05"))]  # one bulk fetch
    assert bars[0] == 20231218093100 and len(bars) == 240 * 14

    zentripc.call_log.clear()
    source.history_bars(instrument(source, INDEX), 1, "1m", "datetime", FRIDAY)
    window = source.get_trading_dates(FRIDAY - datetime.timedelta(365), FRIDAY)
    assert minute_fetches() == per_day("2024-01-05") and len(window) > 200


@pytest.mark.parametrize("fields, check", [
    ("close", lambda bars: bars.dtype == np.float64 and bars.ndim == 1),
    # The days' selections joined as numpy joins them: packed, in the order asked.
    (["close", "datetime"],
     lambda bars: bars.dtype == np.dtype([("close", np.float64), ("datetime", "<u8")])),
    (["datetime", "volume"],
     lambda bars: bars.dtype == np.dtype([("datetime", "<u8"), ("volume", np.float64)])),
    (None, lambda bars: bars.dtype.names == ("datetime", "open", "close", "high", "low",
                                             "total_turnover", "volume")),
])
def test_minute_fields(source, fields, check):
    for frequency in ("1m", "5m"):
        for count in (30, 300):  # from one day, and from two
            assert check(source.history_bars(instrument(source, STOCK), count, frequency,
                                             fields, FRIDAY))


@pytest.mark.parametrize("container", list(FIELD_CONTAINERS))
@pytest.mark.parametrize("frequency, count", [("1d", 3), ("1m", 30), ("1m", 300), ("5m", 30)])
def test_field_names_in_any_container_answer_as_in_a_list(source, container, frequency, count):
    stock = instrument(source, STOCK)
    expected = source.history_bars(stock, count, frequency, ["close", "datetime"], FRIDAY)
    answer = source.history_bars(stock, count, frequency,
                                 FIELD_CONTAINERS[container](["close", "datetime"]), FRIDAY)
    assert answer.dtype == expected.dtype and len(answer) == count
    np.testing.assert_equal(answer.tolist(), expected.tolist())


def test_each_day_keeps_its_incomplete_last_group(source):
    stock = instrument(source, STOCK)
    bars = source.history_bars(stock, 40, "7m", ["datetime", "close", "volume"], FRIDAY)
    # 240 bars a day: 34 groups of 7 and a last one of 2, per day, never across days.
    friday = source._minute_bar_cache[(STOCK, day("2024-01-05"), "pre")]
    assert bars["datetime"][-1] == 20240105150000 and bars["datetime"][-2] == 20240105145800
    assert bars["volume"][-1] == friday["volume"][-2:].sum()
    assert bars["datetime"][-36] == 20240104150000  # Thursday's own last group

    contract = instrument(source, "CU2402")
    clock = source.history_bars(contract, 200, "5m", "datetime", FRIDAY)
    assert 20240104230000 in clock and 20240105090500 in clock


def test_the_current_trading_day_is_never_cached(env, source):
    stock = instrument(source, STOCK)
    monday = MONDAY  # the environment's trading day
    for _ in range(2):
        source.history_bars(stock, 300, "1m", "close", monday)
    assert minute_fetches() == per_day("2024-01-08", "2024-01-05", "2024-01-08")
    assert (STOCK, day("2024-01-08"), "pre") not in source._minute_bar_cache
    assert (STOCK, day("2024-01-05"), "pre") in source._minute_bar_cache
    # A bulk fetch that reaches today keeps only the finished days.
    zentripc.call_log.clear()
    source.history_bars(stock, 1200, "1m", "close", monday)
    assert minute_fetches()[0] == (day("2023-12-29"), day("2024-01-08"))
    assert (STOCK, day("2024-01-08"), "pre") not in source._minute_bar_cache
    assert (STOCK, day("2024-01-04"), "pre") in source._minute_bar_cache
    # Once the day is over, it is kept like any other.
    env.set_clock(datetime.datetime(2024, 1, 9, 10, 0))
    source.history_bars(stock, 10, "1m", "close", monday)
    assert (STOCK, day("2024-01-08"), "pre") in source._minute_bar_cache


# ---- trading status ---------------------------------------------------------------------

WEEK = [datetime.date(2023, 12, 18) + datetime.timedelta(d) for d in range(5)]  # Mon..Fri


def test_suspension_of_other_types_asks_nothing(source):
    assert source.is_suspended("IF88", WEEK[:3]) == [False, False, False]
    assert source.is_suspended("IF88", []) == []
    assert calls("is_suspended") == []


@pytest.mark.parametrize("dates, asked, flags", [
    (WEEK, ("2023-12-18", "2023-12-22"), [False, False, True, True, False]),
    ([20231220], ("20231220", "20231220"), [True]),
    ([pd.Timestamp("2023-12-19"), "2023-12-21", np.datetime64("2023-12-20"), 20231222000000],
     ("2023-12-19 00:00:00", "20231222"), [False, True, True, False]),
    # The range asked runs from the earliest date to the latest, in any order.
    ([datetime.date(2023, 12, 19), datetime.datetime(2023, 12, 21, 10), datetime.date(2023, 12, 20)],
     ("2023-12-19", "2023-12-21 10:00:00"), [False, True, True]),
    ([20240111, 20240110, 20240109], ("20240109", "20240111"), [False, True, False]),
    # Date-time numbers go as the dates they fall on.
    ([20240109, 20240110093000000], ("20240109", "20240110"), [False, True]),
    (["20240110093000000", np.int64(20240108093000)], ("20240108", "20240110"), [True, False]),
])
def test_suspension_flags_one_per_date_by_calendar_day(source, dates, asked, flags):
    answer = source.is_suspended(SUSPENDED_STOCK, dates)
    assert calls("is_suspended")[0][1] == (SUSPENDED_STOCK,) + asked
    assert answer.dtype == bool and answer.tolist() == flags


def test_suspension_without_an_answer(source, monkeypatch):
    for answer in (ValueError("bad date"), None, pd.DataFrame()):
        def is_suspended(*args, answer=answer):
            if isinstance(answer, Exception):
                raise answer
            return answer
        monkeypatch.setattr(zentripc, "is_suspended", is_suspended)
        assert source.is_suspended(SUSPENDED_STOCK, WEEK) == [False] * 5
    monkeypatch.setattr(zentripc, "is_suspended", lambda *a: (_ for _ in ()).throw(OSError()))
    with pytest.raises(OSError):
        source.is_suspended(SUSPENDED_STOCK, WEEK)
    with pytest.raises(IndexError):
        source.is_suspended(SUSPENDED_STOCK, [])


@pytest.mark.parametrize("dates, asked, flags", [
    ([datetime.date(2023, 11, 30), datetime.date(2023, 12, 1), datetime.date(2023, 12, 4)],
     (datetime.date(2023, 11, 30), datetime.date(2023, 12, 4)), [False, True, True]),
    # The range asked runs from the earliest date to the latest, in any order.
    ([datetime.date(2023, 12, 4), datetime.date(2023, 12, 1), datetime.date(2023, 11, 30)],
     (datetime.date(2023, 11, 30), datetime.date(2023, 12, 4)), [True, True, False]),
    ([20240102, 20231229], ("20231229", "20240102"), [False, True]),
    # Date-time numbers go as the dates they fall on.
    (["20240102093000000", np.int64(20231229093000)], ("20231229", "20240102"), [False, True]),
    ([pd.Timestamp("2024-01-03"), datetime.datetime(2023, 12, 29, 10), "2023-12-28",
      np.datetime64("2024-01-02")],
     ("2023-12-28", pd.Timestamp("2024-01-03")), [False, True, True, False]),
])
def test_special_treatment_flags_one_per_date_by_calendar_day(source, dates, asked, flags):
    answer = source.is_st_stock(SUSPENDED_STOCK, dates)
    assert answer.dtype == bool and answer.tolist() == flags
    assert calls("is_st_stock")[0][1] == (SUSPENDED_STOCK,) + asked


def test_special_treatment_flags(source, monkeypatch):
    days = [datetime.date(2023, 11, 30), datetime.date(2023, 12, 1), datetime.date(2023, 12, 4)]
    assert source.is_st_stock(SUSPENDED_STOCK, days[1:2]) == [True]
    assert calls("_is_st_stock")[0][1] == (SUSPENDED_STOCK, days[1])
    flags = source.is_st_stock(SUSPENDED_STOCK, days)
    assert flags.ndim == 1 and list(flags) == [False, True, True]
    assert calls("is_st_stock")[0][1] == (SUSPENDED_STOCK, days[0], days[-1])
    monkeypatch.setattr(zentripc, "is_st_stock", lambda *args: pd.DataFrame())
    assert source.is_st_stock(SUSPENDED_STOCK, days) == [False, False, False]
    with pytest.raises(IndexError):
        source.is_st_stock(STOCK, [])


# Dates in the containers callers pass besides a list: each hands out a new
# object per step, freed at the next. The earliest and the latest date lie
# inside the run, so the range asked is made of dates seen steps before.
FLAG_DAYS = ["2023-12-21", "2023-11-30", "2024-01-10", "2023-12-20", "2024-01-02", "2023-12-18"]
DATE_CONTAINERS = {
    "DatetimeIndex": lambda: pd.DatetimeIndex(FLAG_DAYS),
    "Series": lambda: pd.Series(pd.DatetimeIndex(FLAG_DAYS)),
    "datetime64 array": lambda: pd.DatetimeIndex(FLAG_DAYS).values,
    "int64 array": lambda: np.array([int(d.replace("-", "")) for d in FLAG_DAYS], np.int64),
}


@pytest.mark.parametrize("method", ["is_suspended", "is_st_stock"])
@pytest.mark.parametrize("container", list(DATE_CONTAINERS))
def test_flags_for_dates_in_an_index_or_an_array_answer_as_for_a_list(source, method,
                                                                     container):
    dates = DATE_CONTAINERS[container]()
    answer = getattr(source, method)(SUSPENDED_STOCK, dates)
    asked = calls(method)
    zentripc.call_log.clear()
    expected = getattr(source, method)(SUSPENDED_STOCK, list(dates))
    assert answer.tolist() == expected.tolist() and asked == calls(method)
    assert any(expected) and not all(expected)


def test_flags_for_dates_in_an_index_or_an_array_under_the_debug_allocator():
    # Python's debug allocator overwrites freed memory: a date kept past the
    # step that handed it out fails at once.
    run_under_debug_allocator(
        __file__, "test_flags_for_dates_in_an_index_or_an_array_answer_as_for_a_list")


# ---- corporate actions --------------------------------------------------------------------

def dividends(announced, **extra):
    columns = {"book_closure_date": [pd.Timestamp("2023-06-20")] * len(announced),
               "ex_dividend_date": [pd.Timestamp("2023-06-21")] * len(announced),
               "payable_date": [pd.Timestamp("2023-06-21")] * len(announced),
               "dividend_cash_before_tax": [1.25] * len(announced),
               "round_lot": [10.0] * len(announced)}
    columns.update(extra)
    return pd.DataFrame(columns, index=pd.DatetimeIndex(announced))


def test_dividend_table(source, zentripc_market):
    today = pd.Timestamp(datetime.date.today())
    zentripc_market.dividends[STOCK] = dividends(
        [pd.Timestamp("2023-06-12"), today, today + pd.Timedelta(days=1)])
    table = source.get_dividend(instrument(source, STOCK))
    assert calls("get_dividend")[0][1:] == ((STOCK,), {"adjusted": False})
    assert table.dtype == np.dtype([
        ("announcement_date", "<u4"), ("book_closure_date", "<u4"), ("ex_dividend_date", "<u4"),
        ("payable_date", "<u4"), ("dividend_cash_before_tax", np.float64), ("round_lot", "<u4")])
    assert table.tolist() == [
        (20230612, 20230620, 20230621, 20230621, 1.25, 10),
        (int(today.strftime("%Y%m%d")), 20230620, 20230621, 20230621, 1.25, 10)]

    zentripc_market.dividends[STOCK] = dividends([today + pd.Timedelta(days=3)])
    later = source.get_dividend(instrument(source, STOCK))
    assert later is not None and len(later) == 0
    zentripc_market.dividends[STOCK] = None
    assert source.get_dividend(instrument(source, STOCK)) is None


def test_split_table(source, zentripc_market):
    table = source.get_split(instrument(source, "600000.XSHG"))
    assert table.dtype == np.dtype([("ex_date", np.int64), ("split_factor", np.float64)])
    assert table.tolist() == [(20160623000000, 1.3), (20370624000000, 1.5)]  # future ones too
    assert source.get_split(instrument(source, STOCK)) is None


def test_share_transformation(source, monkeypatch):
    assert source.get_share_transformation("000022.XSHE") == ("001872.XSHE", 0.9)
    assert source.get_share_transformation(STOCK) is None
    monkeypatch.delattr(zentripc, "get_share_transformation")
    assert source.get_share_transformation(STOCK) is None
    assert feldmire.system_log.texts("debug")[-1] == \
        "zentripc no api get_share_transformation for get 000001.XSHE"


# ---- futures costs ---------------------------------------------------------------------------

@pytest.mark.parametrize("text, kind", [
    ("by_money", COMMISSION_TYPE.BY_MONEY), ("by_volume", COMMISSION_TYPE.BY_VOLUME),
    ("BY_MONEY", COMMISSION_TYPE.BY_VOLUME), ("", COMMISSION_TYPE.BY_VOLUME),
    (None, COMMISSION_TYPE.BY_VOLUME),
])
def test_commission_info(source, zentripc_market, text, kind):
    zentripc_market.commission["CU"] = dict(zentripc_market.commission["CU"], commission_type=text)
    contract = instrument(source, "CU2402")
    info = source.get_commission_info(contract)
    assert list(info.items()) == [
        ("close_commission_ratio", 3.0), ("close_commission_today_ratio", 0.0),
        ("open_commission_ratio", 3.0), ("commission_type", kind),
        ("short_margin_ratio", 0.1), ("long_margin_ratio", 0.1)]
    assert source.get_commission_info(contract) is info
    assert [c[1:] for c in calls("future_commission_margin")] == [
        (("CU2402",), {"hedge_flag": "speculation"})]


def test_commission_info_without_data_or_with_several_rows(source, monkeypatch):
    stock = instrument(source, STOCK)
    assert source.get_commission_info(stock) is None
    assert source.get_commission_info(stock) is None
    assert len(calls("future_commission_margin")) == 1
    real = zentripc.future_commission_margin
    monkeypatch.setattr(zentripc, "future_commission_margin", lambda oid, hedge_flag: pd.concat(
        [real("IF2402", hedge_flag=hedge_flag), real(oid, hedge_flag=hedge_flag)]))
    assert source.get_commission_info(instrument(source, "CU2402"))["commission_type"] == \
        COMMISSION_TYPE.BY_MONEY  # IF's row came first


def test_futures_trading_parameters(source, monkeypatch):
    contract = instrument(source, "IF2402")
    day_asked = datetime.date(2024, 1, 5)
    params = source.get_futures_trading_parameters(contract, day_asked)
    assert calls("futures.get_trading_parameters")[0][1] == ("IF2402", day_asked, day_asked)
    assert params == FuturesTradingParameters(
        close_commission_ratio=0.000023, close_commission_today_ratio=0.00023,
        commission_type=COMMISSION_TYPE.BY_MONEY, open_commission_ratio=0.000023,
        long_margin_ratio=0.14, short_margin_ratio=0.14)
    with pytest.raises(RuntimeError, match="IF2402"):
        source.get_futures_trading_parameters(contract, datetime.date(2030, 1, 4))
    real = zentripc.futures.get_trading_parameters
    monkeypatch.setattr(zentripc.futures, "get_trading_parameters",
                        lambda oid, start, end: real(oid, "2023-11-30", end))
    assert source.get_futures_trading_parameters(contract, day_asked) is not None
    assert source.get_futures_trading_parameters(
        instrument(source, "CU2401"), day_asked).long_margin_ratio == 0.1  # first row: Nov 30


@pytest.mark.parametrize("hook, args", [
    ("get_trading_minutes_for", (None, MONDAY)), ("get_bar", (None, MONDAY, "1m")),
    ("get_last_price", (None, MONDAY)), ("current_snapshot", (None, "tick", MONDAY)),
    ("get_settle_price", (None, MONDAY)),
])
def test_live_only_hooks_raise(source, hook, args):
    with pytest.raises(NotImplementedError) as refused:
        getattr(source, hook)(*args)
    assert refused.value.args == ()


# ---- the module's surface -----------------------------------------------------------------

@pytest.mark.parametrize("name, signature", [
    ("ZentripDataSource.__init__", "(self)"),
    ("ZentripDataSource.get_instruments", "(self, id_or_syms=None, types=None)"),
    ("ZentripDataSource.history_bars",
     "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
     "include_now=False, adjust_type='pre', adjust_orig=None)"),
    ("ZentripDataSource._history_day_bars",
     "(self, instrument, bar_count, fields, dt, skip_suspended, adjust_type)"),
    ("ZentripDataSource._ZentripDataSource__get_day_bars",
     "(self, order_book_id, bar_count, dt, adjust_type)"),
    ("ZentripDataSource._ndarray_from_df", "(df, fields)"),
    ("ZentripDataSource.get_yield_curve", "(self, start_date, end_date, tenor=None)"),
    ("ZentripDataSource._get_future_info", "(self, instrument, hedge_type)"),
    ("_is_suspended", "(order_book_id)"),
    ("_get_tick_size", "(order_book_id)"),
    ("_is_valid_order_book_ie", "(order_book_id)"),
])
def test_signatures(name, signature):
    import inspect
    value = feldmire
    for part in name.split("."):
        value = getattr(value, part)
    assert str(inspect.signature(value)) == signature


def test_memo_sizes_and_bases():
    assert feldmire._is_suspended.cache_info().maxsize == 128
    assert feldmire._get_tick_size.cache_info().maxsize == 256
    assert ZentripDataSource._get_future_info.cache_info().maxsize == 128
    assert ZentripDataSource.__bases__ == (feldmire.TradingDatesMixin,
                                           feldmire.AbstractDataSource)
    assert ZentripDataSource._ZentripDataSource__get_day_bars.__name__ == "__get_day_bars"
    assert [feldmire._is_valid_order_book_ie(v) for v in ("CU2402", "", None, 5, float("nan"))] \
        == [True, False, False, False, False]


def test_a_missing_library_fails_the_import_as_itself():
    # In a new interpreter: an extension module loads once per process.
    script = """
import json, sys
sys.modules["lru"] = None
try:
    from kavrix_mod_morvane_data.data_sources import feldmire
except Exception as failure:
    print(json.dumps([type(failure).__name__, str(failure)]))
"""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True, cwd=repo)
    assert json.loads(done.stdout) == ["ModuleNotFoundError",
                                       "import of lru halted; None in sys.modules"]
