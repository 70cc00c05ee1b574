"""AlgoStore: daily VWAP, TWAP and volume of a window of minute bars, cached per
window in an HDF5 file under a lock file, over real files in a temporary folder
and the real filelock."""
import inspect
import math
import multiprocessing
import os
import signal
import threading
import time

import filelock
import h5py
import numpy as np
import pandas as pd
import pytest

from kavrix.model.instrument import Instrument
from kavrix.utils import functools as host_functools
from kavrix.utils import logger as host_logger
from kavrix_mod_morvane_data.data_sources import ostrevel
from kavrix_mod_morvane_data.data_sources.ostrevel import AlgoStore
import algo_workers
from ostrevel_files import random_minute_bars, trading_days, window_frame, write_day_bars, \
    write_minute_file

OID = "000001.XSHE"
NOTICE = "正在计算算法单数据，请稍后."
NAN = float("nan")
SERIES_DTYPE = np.dtype([("date", "<u4"), ("VWAP", "<f8"), ("TWAP", "<f8"), ("volume", "<u8")])
# The window 09:30 to 10:00 of the days below, worked out by hand:
# 20240102: 09:30 and 10:00 inside (09:29 and 10:01 not): VWAP 41000 / 4000,
#           TWAP (10 + 10.5) / 2, volume 4000;
# 20240103: every bar at the locked price 10.5: VWAP exactly 10.5;
# 20240104: no bar in the window: NaN, NaN, 0;
# 20240105: bars without volume at two prices: VWAP NaN (nothing traded).
DAYS = [
    (20240102, [(92900, 9.0, 9.0, 9.0, 9000.0, 1000.0),
                (93000, 10.0, 10.25, 9.75, 10000.0, 1000.0),
                (100000, 10.5, 10.75, 10.25, 31000.0, 3000.0),
                (100100, 11.0, 11.0, 11.0, 11000.0, 1000.0)]),
    (20240103, [(93100, 10.5, 10.5, 10.5, 1050.3, 100.0),
                (94500, 10.5, 10.5, 10.5, 525.7, 50.0)]),
    (20240104, [(130100, 12.0, 12.0, 12.0, 1200.0, 100.0)]),
    (20240105, [(93100, 10.0, 10.25, 9.75, 0.0, 0.0),
                (93200, 11.0, 11.25, 10.75, 0.0, 0.0)]),
]
EXPECTED = [(20240102, 10.25, 10.25, 4000), (20240103, 10.5, 10.5, 150),
            (20240104, NAN, NAN, 0), (20240105, NAN, 10.5, 0)]


@pytest.fixture(autouse=True)
def clean_host():
    host_functools.clear_all_caches()
    host_logger.clear_records()
    yield
    host_functools.clear_all_caches()
    host_logger.clear_records()


def instrument(order_book_id=OID, multiplier=1.0):
    return Instrument({"order_book_id": order_book_id, "type": "CS",
                       "contract_multiplier": multiplier})


def rows(array):
    return [tuple(r) for r in array.tolist()]


def assert_rows(actual, expected):
    assert actual.dtype == SERIES_DTYPE
    assert len(actual) == len(expected)
    for got, want in zip(rows(actual), expected):
        assert got[0] == want[0] and got[3] == want[3]
        for g, w in zip(got[1:3], want[1:3]):
            assert (math.isnan(g) and math.isnan(w)) or g == w, (got, want)


def same_series(a, b):
    """Equal records, NaN prices equal to NaN."""
    a, b = np.asarray(a, dtype=SERIES_DTYPE), np.asarray(b, dtype=SERIES_DTYPE)
    return len(a) == len(b) and all(
        np.array_equal(a[n], b[n], equal_nan=a.dtype[n].kind == "f") for n in SERIES_DTYPE.names)


def notices():
    return host_logger.user_system_log.texts("info").count(NOTICE)


@pytest.fixture
def folders(tmp_path):
    write_day_bars(tmp_path / "min" / f"{OID}.h5", DAYS)
    return tmp_path / "algo", tmp_path / "min"


@pytest.fixture
def store(folders):
    return AlgoStore(str(folders[0]), str(folders[1]))


def algo_file(folders, window=(930, 1000)):
    return folders[0] / "algo_{}_{}.h5".format(*window)


def stored(path, order_book_id=OID):
    with h5py.File(path, "r") as h5:
        return h5[order_book_id][:]


def fresh_store(folders):
    """A store whose memo knows nothing of earlier reads."""
    host_functools.clear_all_caches()
    return AlgoStore(str(folders[0]), str(folders[1]))


# --- the class --------------------------------------------------------------------------------

def test_class_surface():
    assert list(k for k in vars(AlgoStore) if not k.startswith("__")) == [
        "_get_algo_file_path", "_get_update_start_date", "DTYPES", "_append", "_calc_vwap",
        "_update", "get_bars"]
    assert AlgoStore.DTYPES == {"date": "<u4", "VWAP": "<f8", "TWAP": "<f8", "volume": "<u8"}
    assert list(AlgoStore.DTYPES) == ["date", "VWAP", "TWAP", "volume"]
    assert str(inspect.signature(AlgoStore.__init__)) == "(self, path, min_path)"
    assert str(inspect.signature(AlgoStore._append)) == "(origin, new)"
    assert isinstance(vars(AlgoStore)["_append"], staticmethod)
    assert str(inspect.signature(AlgoStore._update)) == (
        "(self, instrument, start_min, end_min, update_start_date)")
    assert str(inspect.signature(AlgoStore.get_bars)) == "(self, instrument, start_min, end_min)"
    assert AlgoStore.get_bars.cache_info().maxsize == 1024


# --- construction and paths -------------------------------------------------------------------

def test_minute_files_are_found_by_name_below_the_folder(tmp_path):
    top = tmp_path / "min"
    for relative in ["000001.XSHE.h5", "a/000001.XSHE.h5", "a/b/600000.XSHG.h5",
                     "c/000002.XSHE-sample.h5", "IF2401.H5", "IF2401.h5.bak", ".IF2401.h5",
                     ".hidden/IF2402.h5", "a/.x/IF2403.h5"]:
        (top / relative).parent.mkdir(parents=True, exist_ok=True)
        (top / relative).write_bytes(b"")
    (top / "link").symlink_to(top / "a" / "b")
    (top / "a" / "b" / "loop").symlink_to(top)  # a cycle of links ends
    store = AlgoStore(str(tmp_path / "algo"), str(top))
    assert (tmp_path / "algo").is_dir()
    assert store._path == str(tmp_path / "algo")
    assert store._file_map == {
        "000001.XSHE": str(top / "a" / "000001.XSHE.h5"),  # the deeper file wins
        "600000.XSHG": str(top / "link" / "600000.XSHG.h5"),  # 'link' walked after 'a'
        "000002.XSHE-sample": str(top / "c" / "000002.XSHE-sample.h5"),
    }


def test_missing_minute_folder_and_the_algo_folder(tmp_path):
    store = AlgoStore(str(tmp_path / "x" / "algo"), str(tmp_path / "nowhere"))
    assert store._file_map == {} and (tmp_path / "x" / "algo").is_dir()
    AlgoStore(str(tmp_path / "x" / "algo"), str(tmp_path / "nowhere"))  # exists already: fine
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(OSError):
        AlgoStore(str(tmp_path / "file"), str(tmp_path))


def test_algo_file_path_is_only_formed(tmp_path):
    store = AlgoStore(str(tmp_path / "algo"), str(tmp_path))
    assert store._get_algo_file_path(930, 1130) == str(tmp_path / "algo" / "algo_930_1130.h5")
    assert store._get_algo_file_path(1130, 930).endswith("algo_1130_930.h5")
    assert os.listdir(tmp_path / "algo") == []


# --- update planning --------------------------------------------------------------------------

D1, D2, D3, D4 = 20240102, 20240103, 20240104, 20240105
BETWEEN_1_2, BETWEEN_2_3, LATER = 20240102 + 1000, 20240103 + 1000, 20240301


@pytest.mark.parametrize("minute, stored_dates, expected", [
    ([D1, D2, D3, D4], [D1, D2], D3),
    ([D1, D2, D3, D4], [D1, D2, D3, D4], None),
    ([D1, D2, D3, D4], [D1, D3], D1),
    ([D1, D2, D3, D4], [D1, D2, D2], D1),
    ([D1, D2, D3, D4], [D1, D2, D3, D4, LATER], D1),
    ([D1, D2, D3, D4], [D1, BETWEEN_1_2], D1),
    # stored dates that are not the leading minute dates start over, even
    # where the counts agree
    ([D1, D2], [D1, LATER], D1),
    ([D1, D2, D3, D4], [D1, BETWEEN_2_3], D1),
    ([D1, D2, D3], [D1, BETWEEN_2_3], D1),
    ([D1, D2, D3, D4], [D2, D3], D1),
    ([D1, D2, D3, D4], [], D1),
])
def test_planning_continues_only_after_the_leading_minute_dates(tmp_path, minute, stored_dates,
                                                                 expected):
    write_minute_file(tmp_path / "min" / f"{OID}.h5", [(d, 1) for d in minute])
    store = AlgoStore(str(tmp_path / "algo"), str(tmp_path / "min"))
    series = np.zeros(len(stored_dates), dtype=SERIES_DTYPE)
    series["date"] = stored_dates
    with h5py.File(tmp_path / "algo" / "algo_930_1000.h5", "w") as h5:
        h5.create_dataset(OID, data=series, maxshape=(None,))
    answer = store._get_update_start_date(OID, 930, 1000)
    assert answer == expected and type(answer) is type(expected)


def test_planning_without_a_stored_series(store, folders):
    assert store._get_update_start_date(OID, 930, 1000) == D1  # no algo file
    with h5py.File(algo_file(folders), "w") as h5:
        h5.create_dataset("600000.XSHG", data=np.zeros(1, dtype=SERIES_DTYPE))
    assert store._get_update_start_date(OID, 930, 1000) == D1


def test_planning_a_minute_file_without_days(tmp_path):
    write_minute_file(tmp_path / "min" / f"{OID}.h5", [])
    store = AlgoStore(str(tmp_path / "algo"), str(tmp_path / "min"))
    with pytest.raises(IndexError):
        store._get_update_start_date(OID, 930, 1000)
    with h5py.File(tmp_path / "algo" / "algo_930_1000.h5", "w") as h5:
        h5.create_dataset(OID, data=np.zeros(1, dtype=SERIES_DTYPE))
    with pytest.raises(IndexError):
        store._get_update_start_date(OID, 930, 1000)


# --- append -----------------------------------------------------------------------------------

@pytest.mark.parametrize("added", [3, 0])
def test_append_writes_only_the_new_records(tmp_path, added):
    old = np.zeros(10, dtype=SERIES_DTYPE)
    old["date"] = np.arange(10)
    new = np.zeros(added, dtype=SERIES_DTYPE)
    new["date"] = 100 + np.arange(added)
    with h5py.File(tmp_path / "a.h5", "w") as h5:
        origin = h5.create_dataset("x", data=old, maxshape=(None,), chunks=True)
        assert AlgoStore._append(origin, new) is None
        assert list(origin["date"]) == list(range(10)) + [100 + k for k in range(added)]


# --- the VWAP of a day ------------------------------------------------------------------------

@pytest.mark.parametrize("frame, multiplier, expected", [
    ({"high": [10.5, 10.5], "low": [10.5, 10.5], "total_turnover": [999.0, 1.0],
      "volume": [3.0, 4.0]}, 1.0, 10.5),
    ({"high": [10.5, 10.6], "low": [10.5, 10.6], "total_turnover": [1050.0, 1070.0],
      "volume": [100.0, 100.0]}, 1.0, 10.6),
    ({"high": [31.0, 29.0], "low": [30.0, 28.0], "total_turnover": [500.0, 100.0],
      "volume": [1.0, 1]}, 10, 30.0),
    ({"high": [31.0, 29.0], "low": [30.0, 28.0], "total_turnover": [500.0, 100.0],
      "volume": [0, 0]}, 1.0, NAN),
    ({"high": [NAN], "low": [NAN], "total_turnover": [6.0], "volume": [2]}, 1.0, 3.0),
])
def test_calc_vwap(store, frame, multiplier, expected):
    answer = store._calc_vwap(pd.DataFrame(frame), multiplier)
    assert (math.isnan(answer) and math.isnan(expected)) or answer == expected


def test_calc_vwap_takes_a_number_as_multiplier(store):
    frame = pd.DataFrame({"high": [2.0], "low": [1.0], "total_turnover": [8.0], "volume": [2.0]})
    assert store._calc_vwap(frame, np.int32(2)) == 2.0
    with pytest.raises(TypeError):
        store._calc_vwap(frame, "2")


def test_turnover_over_volume_is_the_hosts_safe_div(store, folders, monkeypatch):
    asked = []

    def safe_div(dividend, divisor):
        asked.append((dividend, divisor))
        return 2 * dividend / divisor

    monkeypatch.setattr(ostrevel, "safe_div", safe_div)
    frame = pd.DataFrame({"high": [31.0, 29.0], "low": [30.0, 28.0],
                          "total_turnover": [500.0, 100.0], "volume": [1.0, 1.0]})
    assert store._calc_vwap(frame, 10) == 60.0
    assert asked == [(600.0, 2.0)]
    del asked[:]
    # only 20240102 is priced by its sums: 20240103 is locked, the others traded nothing
    bars = store.get_bars(instrument(), 930, 1000)
    assert asked == [(41000.0, 4000.0)]
    assert bars["VWAP"][0] == 20.5 and bars["VWAP"][1] == 10.5


# --- the bars ---------------------------------------------------------------------------------

def test_days_worked_out_by_hand(store, folders):
    bars = store.get_bars(instrument(), 930, 1000)
    assert_rows(bars, EXPECTED)
    assert notices() == 1
    assert (folders[0] / "algo_930_1000.h5.lock").exists()


def test_cache_file_layout(store, folders):
    store.get_bars(instrument(), 930, 1000)
    with h5py.File(algo_file(folders), "r") as h5:
        assert list(h5) == [OID]
        series = h5[OID]
        assert series.dtype == SERIES_DTYPE and series.dtype.itemsize == 28
        assert [series.dtype.fields[n][1] for n in SERIES_DTYPE.names] == [0, 4, 12, 20]
        assert series.maxshape == (None,) and series.chunks is not None
        assert series.compression == "gzip" and series.compression_opts == 9
        assert not series.shuffle


def test_a_futures_night_window_counts_on_the_trading_date(tmp_path):
    days = [(20240102, [(20231229213000, 30.0, 31.0, 29.0, 400.0, 1.0),
                        (20231229225900, 30.0, 32.0, 30.0, 200.0, 1.0),
                        (20231229230000, 99.0, 99.0, 99.0, 900.0, 9.0),
                        (93000, 50.0, 50.0, 50.0, 500.0, 1.0)]),
            (20240103, [(20240102213000, 40.0, 41.0, 39.0, 800.0, 2.0)])]
    write_day_bars(tmp_path / "min" / "CU2402.h5", days)
    store = AlgoStore(str(tmp_path / "algo"), str(tmp_path / "min"))
    bars = store.get_bars(instrument("CU2402", multiplier=10), 2100, 2259)
    assert_rows(bars, [(20240102, 30.0, 30.0, 2), (20240103, 40.0, 40.0, 2)])


def test_integer_volumes(tmp_path):
    dtype = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                      ("low", "<f8"), ("total_turnover", "<f8"), ("volume", "<i8")])
    write_day_bars(tmp_path / "min" / f"{OID}.h5", DAYS, dtype=dtype)
    store = AlgoStore(str(tmp_path / "algo"), str(tmp_path / "min"))
    assert_rows(store.get_bars(instrument(), 930, 1000), EXPECTED)


def test_numbers_are_those_of_the_plain_pandas_computation(tmp_path):
    dates = trading_days(30)
    bars, index = random_minute_bars(dates, seed=7, missing=0.02)
    bars["high"][240 * 3:240 * 4] = bars["low"][240 * 3:240 * 4] = 9.5  # a locked day
    write_minute_file(tmp_path / "min" / f"{OID}.h5", bars=bars, index=index)
    store = AlgoStore(str(tmp_path / "algo"), str(tmp_path / "min"))
    for window in [(931, 1130), (1301, 1500), (1000, 1000)]:
        ours = store.get_bars(instrument(multiplier=2.0), *window)
        theirs = plain_pandas_bars(bars, index, *window, multiplier=2.0)
        for name in SERIES_DTYPE.names:
            np.testing.assert_array_equal(ours[name], theirs[name])


def plain_pandas_bars(bars, index, start_min, end_min, multiplier):
    """The same days computed with pandas, day by day."""
    df = window_frame(bars, index, start_min, end_min)

    def vwap(g):
        if (g.high == g.low).all() and g.high.nunique() == 1:
            return g.high.iloc[0]
        volume = g.volume.sum()
        return NAN if volume == 0 else g.total_turnover.sum() / volume / multiplier

    groups = df.groupby("date")
    result = pd.DataFrame({"VWAP": groups.apply(vwap),
                           "TWAP": groups.apply(lambda g: g.close.mean()),
                           "volume": groups.apply(lambda g: g.volume.sum())})
    result = result.reindex(index["date"])
    result["volume"] = result["volume"].fillna(0)
    result.insert(0, "date", index["date"])
    return result.to_records(index=False, column_dtypes=dict(SERIES_DTYPE.descr))


# --- windows without bars ---------------------------------------------------------------------

@pytest.mark.parametrize("window", [(2300, 100), (1600, 1700)])
def test_a_window_without_bars_gives_no_rows_and_writes_nothing(store, folders, window):
    bars = store.get_bars(instrument(), *window)
    assert bars.dtype == SERIES_DTYPE and len(bars) == 0
    assert not algo_file(folders, window).exists()
    assert notices() == 1


def test_a_window_without_bars_beside_other_instruments(folders):
    write_day_bars(folders[1] / "600000.XSHG.h5", [(20240102, [(133000, 1.0, 1.0, 1.0, 1.0, 1.0)])])
    store = fresh_store(folders)
    store.get_bars(instrument(), 930, 1000)
    bars = store.get_bars(instrument("600000.XSHG"), 930, 1000)
    assert len(bars) == 0 and bars.dtype == SERIES_DTYPE
    with h5py.File(algo_file(folders), "r") as h5:
        assert list(h5) == [OID]


# --- the cache in use -------------------------------------------------------------------------

def test_a_repeated_call_is_answered_from_the_memo(store, folders):
    ins = instrument()
    first = store.get_bars(ins, 930, 1000)
    os.remove(algo_file(folders))
    os.remove(str(algo_file(folders)) + ".lock")
    host_logger.clear_records()
    assert store.get_bars(ins, 930, 1000) is first
    assert notices() == 0 and os.listdir(folders[0]) == []  # no lock taken, no file read


def test_a_stored_series_is_read_without_the_minute_bars(store, folders):
    first = store.get_bars(instrument(), 930, 1000)
    with h5py.File(folders[1] / f"{OID}.h5", "a") as h5:
        del h5["data"]  # only the index is left to plan with
    host_logger.clear_records()
    again = fresh_store(folders).get_bars(instrument(), 930, 1000)
    assert same_series(again, first)
    assert notices() == 0


def test_new_days_are_appended_without_touching_the_stored_ones(store, folders):
    store.get_bars(instrument(), 930, 1000)
    # The minute file gains two days; its old days now hold other bars, which
    # an append does not see.
    changed = [(date, [(93000, 1.0, 1.0, 1.0, 1.0, 1.0)]) for date, _ in DAYS]
    new = [(20240108, [(93500, 20.0, 20.0, 20.0, 200.0, 10.0)]),
           (20240109, [(94000, 30.0, 31.0, 29.0, 600.0, 20.0)])]
    write_day_bars(folders[1] / f"{OID}.h5", changed + new)
    host_logger.clear_records()
    bars = fresh_store(folders).get_bars(instrument(), 930, 1000)
    assert_rows(bars, EXPECTED + [(20240108, 20.0, 20.0, 10), (20240109, 30.0, 30.0, 20)])
    assert notices() == 1


def test_new_days_without_window_bars_are_planned_again(store, folders):
    store.get_bars(instrument(), 930, 1000)
    write_day_bars(folders[1] / f"{OID}.h5",
                   DAYS + [(20240108, [(140000, 2.0, 2.0, 2.0, 2.0, 2.0)])])
    bars = fresh_store(folders).get_bars(instrument(), 930, 1000)
    assert_rows(bars, EXPECTED)  # nothing written for a lone day without window bars
    assert fresh_store(folders)._get_update_start_date(OID, 930, 1000) == 20240108


@pytest.mark.parametrize("new_days", [
    # other days, as many as before
    [(20240110 + k, [(93000, 5.0 + k, 5.0 + k, 5.0 + k, 50.0, 10.0)]) for k in range(4)],
    # every stored day lies before the minute file's first day
    [(20240201, [(93000, 7.0, 7.0, 7.0, 70.0, 10.0)])],
])
def test_a_series_that_does_not_lead_the_minute_file_is_built_again(store, folders, new_days):
    store.get_bars(instrument(), 930, 1000)
    write_day_bars(folders[1] / f"{OID}.h5", new_days)
    bars = fresh_store(folders).get_bars(instrument(), 930, 1000)
    assert_rows(bars, [(d, b[0][1], b[0][1], 10) for d, b in new_days])
    assert fresh_store(folders)._get_update_start_date(OID, 930, 1000) is None


def test_a_rebuild_without_window_bars_drops_the_stale_series(store, folders):
    store.get_bars(instrument(), 930, 1000)
    write_day_bars(folders[1] / f"{OID}.h5", [(20240301, [(140000, 2.0, 2.0, 2.0, 2.0, 2.0)])])
    bars = fresh_store(folders).get_bars(instrument(), 930, 1000)
    assert len(bars) == 0
    with h5py.File(algo_file(folders), "r") as h5:
        assert OID not in h5


def test_update_refuses_anything_but_an_integer_start(store, folders):
    for start in [None, True, 20240102.0, np.int64(20240102), "20240102"]:
        with pytest.raises(TypeError, match="update_start_date"):
            store._update(instrument(), 930, 1000, start)
    assert notices() == 0 and not algo_file(folders).exists()
    store._update(instrument("600000.XSHG"), 930, 1000, 20240102)  # no minute file: nothing
    assert notices() == 0


# --- failures ---------------------------------------------------------------------------------

def test_no_minute_file(store, folders):
    for oid in ["600000.XSHG", OID]:
        if oid == OID:
            os.remove(folders[1] / f"{OID}.h5")
        with pytest.raises(RuntimeError) as raised:
            store.get_bars(instrument(oid), 930, 1000)
        assert str(raised.value) == (
            f"算法单异常：分钟线数据不存在，请更新数据 dorvel update-data --minbar {oid}")
    assert os.listdir(folders[0]) == []


def update_failed(folders, window=(930, 1000)):
    return "算法单文件更新失败，请检查文件是否被占用: " + str(algo_file(folders, window))


def test_a_lock_that_cannot_be_taken(store, folders, monkeypatch):
    class TimedOutLock(object):
        def __init__(self, path):
            self.path = path

        def __enter__(self):
            raise filelock.Timeout(self.path)

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(ostrevel, "FileLock", TimedOutLock)
    with pytest.raises(OSError) as raised:
        store.get_bars(instrument(), 930, 1000)
    assert str(raised.value) == update_failed(folders)
    assert type(raised.value) is OSError and isinstance(raised.value.__cause__, filelock.Timeout)


def test_a_cache_folder_that_cannot_be_written(store, folders):
    os.rmdir(folders[0])
    folders[0].write_bytes(b"")
    with pytest.raises(OSError) as raised:
        store.get_bars(instrument(), 930, 1000)
    assert str(raised.value) == update_failed(folders)
    assert isinstance(raised.value.__cause__, OSError)


def test_an_unreadable_cache_file_is_reported_not_replaced(store, folders):
    algo_file(folders).parent.mkdir(exist_ok=True)
    algo_file(folders).write_bytes(b"not an HDF5 file")
    with pytest.raises(OSError) as raised:
        store.get_bars(instrument(), 930, 1000)
    assert str(raised.value) == update_failed(folders)
    assert isinstance(raised.value.__cause__, OSError)
    assert algo_file(folders).read_bytes() == b"not an HDF5 file"


@pytest.mark.parametrize("error, wrapped", [(OSError("disk full"), True),
                                            (ValueError("odd"), False)])
def test_a_failed_write_leaves_the_cache_as_it_was(store, folders, monkeypatch, error, wrapped):
    store.get_bars(instrument(), 930, 1000)
    before = stored(algo_file(folders))
    write_day_bars(folders[1] / f"{OID}.h5",
                   DAYS + [(20240108, [(93500, 20.0, 20.0, 20.0, 200.0, 10.0)])])

    def failing_append(origin, new):
        origin.resize(len(origin) + len(new), axis=0)
        raise error

    monkeypatch.setattr(AlgoStore, "_append", staticmethod(failing_append))
    with pytest.raises(type(error)) as raised:
        fresh_store(folders).get_bars(instrument(), 930, 1000)
    if wrapped:
        assert str(raised.value) == update_failed(folders) and raised.value.__cause__ is error
    else:
        assert raised.value is error
    assert same_series(stored(algo_file(folders)), before)
    assert sorted(os.listdir(folders[0])) == ["algo_930_1000.h5", "algo_930_1000.h5.lock"]


# --- other processes --------------------------------------------------------------------------

SPAWN = multiprocessing.get_context("spawn")


@pytest.fixture
def year_folders(tmp_path):
    dates = trading_days(120)
    for k, oid in enumerate([OID, "600000.XSHG"]):
        bars, index = random_minute_bars(dates, seed=k)
        write_minute_file(tmp_path / "min" / f"{oid}.h5", bars=bars, index=index)
    return tmp_path / "algo", tmp_path / "min"


def expected_bars(folders, order_book_id, window):
    """The bars computed alone, in a folder of their own."""
    store = AlgoStore(str(folders[0].parent / "alone"), str(folders[1]))
    return rows(store.get_bars(instrument(order_book_id), *window))


def same_rows(a, b):
    return same_series(np.array(a, dtype=SERIES_DTYPE), np.array(b, dtype=SERIES_DTYPE))


@pytest.mark.parametrize("order_book_ids", [[OID, OID], [OID, "600000.XSHG"]],
                         ids=["same instrument", "two instruments"])
def test_two_processes_at_once_make_one_correct_file(year_folders, order_book_ids):
    window = (931, 1030)
    ready = [SPAWN.Event() for _ in order_book_ids]
    go, results = SPAWN.Event(), SPAWN.Queue()
    children = [SPAWN.Process(target=algo_workers.read_bars,
                              args=(str(year_folders[0]), str(year_folders[1]), oid, window,
                                    r, go, results))
                for oid, r in zip(order_book_ids, ready)]
    for child in children:
        child.start()
    for r in ready:
        assert r.wait(60)
    go.set()
    answers = [results.get(timeout=60) for _ in children]
    for child in children:
        child.join(60)
        assert child.exitcode == 0

    expected = {oid: expected_bars(year_folders, oid, window) for oid in set(order_book_ids)}
    for oid, got, _ in answers:
        assert same_rows(got, expected[oid])
    # one computation per instrument: the second reader of an instrument found it stored
    assert sum(computed for _, _, computed in answers) == len(set(order_book_ids))
    path = year_folders[0] / "algo_931_1030.h5"
    with h5py.File(path, "r") as h5:
        assert sorted(h5) == sorted(set(order_book_ids))
        for oid in set(order_book_ids):
            assert same_rows(rows(h5[oid][:]), expected[oid])
    assert not [n for n in os.listdir(year_folders[0]) if n.endswith(".tmp")]


def test_a_lock_held_by_another_process_is_waited_for(year_folders):
    window = (931, 1030)
    store = AlgoStore(str(year_folders[0]), str(year_folders[1]))
    held, release = SPAWN.Event(), SPAWN.Event()
    holder = SPAWN.Process(target=algo_workers.hold_lock,
                           args=(store._get_algo_file_path(*window) + ".lock", held, release))
    holder.start()
    assert held.wait(60)
    answer = []
    reader = threading.Thread(target=lambda: answer.append(store.get_bars(instrument(), *window)))
    reader.start()
    time.sleep(0.3)
    assert reader.is_alive() and not answer  # still waiting for the lock
    release.set()
    reader.join(60)
    holder.join(60)
    assert same_rows(rows(answer[0]), expected_bars(year_folders, OID, window))


@pytest.mark.parametrize("stage", ["append", "replace"])
def test_a_writer_killed_midway_leaves_a_usable_cache(year_folders, stage):
    window = (931, 1030)
    full_bars, full_index = random_minute_bars(trading_days(120), seed=0)
    if stage == "append":
        # A first series of 60 days is stored; the killed writer was adding the rest.
        write_minute_file(year_folders[1] / f"{OID}.h5", bars=full_bars[:240 * 60],
                          index=full_index[:60])
        AlgoStore(str(year_folders[0]), str(year_folders[1])).get_bars(instrument(), *window)
        write_minute_file(year_folders[1] / f"{OID}.h5", bars=full_bars, index=full_index)
    path = year_folders[0] / "algo_931_1030.h5"
    before = stored(path) if path.exists() else None

    writing = SPAWN.Event()
    writer = SPAWN.Process(target=algo_workers.hang_while_writing,
                           args=(str(year_folders[0]), str(year_folders[1]), OID, window, stage,
                                 writing))
    writer.start()
    assert writing.wait(120)
    os.kill(writer.pid, signal.SIGKILL)
    writer.join(60)
    assert writer.exitcode == -signal.SIGKILL

    # The cache is the file from before the update, untouched.
    if before is None:
        assert not path.exists()
    else:
        assert same_series(stored(path), before)
    # The next reader (its lock free again) completes the series.
    bars = fresh_store(year_folders).get_bars(instrument(), *window)
    assert same_rows(rows(bars), expected_bars(year_folders, OID, window))
    assert same_rows(rows(stored(path)), rows(bars))
    assert not [n for n in os.listdir(year_folders[0]) if n.endswith(".tmp")]
