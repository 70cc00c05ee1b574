"""The data source of backtests over a local bundle written from the synthetic
market: day bars from the bundle, minute bars and ticks from the local files
(or ticks from the data client), never a bar or tick after the moment asked."""
import datetime
import inspect
import os
import shutil

import h5py
import numpy as np
import pandas as pd
import pytest

import zentripc
from bar_samples import FIELD_CONTAINERS
from kavrix.const import COMMISSION_TYPE, RUN_TYPE
from kavrix.data.base_data_source import BaseDataSource
from kavrix.model.tick import TickObject
from kavrix.utils import logger as host_logger
from kavrix_mod_morvane_data.data_sources import BundleDataSource
from kavrix_mod_morvane_data.data_sources.morrowick import LazyTick
from kavrix_mod_morvane_data.data_sources.ostrevel import H5TicksLoader, ZentripTicksLoader
from local_bundle import minute_records, tick_records, write_local_bundle
from zentripc._market import market

DT = datetime.datetime
STOCK, HALTED, COPPER, INDEX = "000001.XSHE", "000002.XSHE", "CU2402", "IF2401"
DAYS = ["2024-01-08", "2024-01-09", "2024-01-10", "2024-01-11", "2024-01-12"]


@pytest.fixture(scope="module")
def bundle_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("bundle")
    write_local_bundle(path, [STOCK, HALTED, COPPER, INDEX], "2024-01-02", "2024-01-12",
                       minute_days=DAYS, tick_days=["2024-01-11", "2024-01-12"])
    os.rename(path / "h5" / "ticks", path / "ticks")  # as start-up does
    # One instrument's minute file without limit prices.
    from local_bundle import write_minute_file
    write_minute_file(str(path / "minbars" / (INDEX + ".h5")), INDEX,
                      [pd.Timestamp(d).date() for d in DAYS], limits=False)
    return str(path)


@pytest.fixture
def source(make_env, bundle_path):
    data_source = BundleDataSource(bundle_path, None, None, tick_type="h5",
                                   custom_future_info={})
    make_env(run_type=RUN_TYPE.BACKTEST, frequency="1m", data_bundle_path=bundle_path,
             data_source=data_source)
    return data_source


def instrument(source, order_book_id):
    return source.get_instruments([order_book_id])[0]


def market_minutes(order_book_id, day):
    return minute_records(order_book_id, pd.Timestamp(day).date())


def stamp(dt):
    return int(dt.strftime("%Y%m%d%H%M%S"))


# ---------------------------------------------------------------------------
# Construction


def test_class_and_constructor(bundle_path):
    assert BundleDataSource.__bases__ == (BaseDataSource,)
    assert str(inspect.signature(BundleDataSource)) == (
        "(data_bundle_path, h5_minbar_path=None, h5_tick_path=None, tick_type='h5', "
        "custom_future_info=None)")
    source = BundleDataSource(bundle_path, None, None, tick_type="zentripc")
    assert source._h5_minbar_path == os.path.join(bundle_path, "minbars")
    assert source._h5_tick_path == os.path.join(bundle_path, "ticks")
    assert isinstance(source._ticks_loader, ZentripTicksLoader)
    source = BundleDataSource(bundle_path, "/elsewhere/bars", "/elsewhere/ticks")
    assert (source._h5_minbar_path, source._h5_tick_path) == ("/elsewhere/bars",
                                                              "/elsewhere/ticks")
    assert isinstance(source._ticks_loader, H5TicksLoader)


@pytest.mark.parametrize("arguments, error, message", [
    ({"tick_type": "csv"}, ValueError, "tick_type must be \"h5\" or \"zentripc\", not 'csv'"),
    ({"tick_type": None}, ValueError, "not None"),
    ({"custom_future_info": [("CU", {})]}, TypeError,
     "custom_future_info must be a mapping or None, not list"),
])
def test_bad_settings_are_refused_before_anything_is_made(bundle_path, arguments, error,
                                                          message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        BundleDataSource(bundle_path, None, None, **arguments)


def test_default_folders_need_a_bundle():
    with pytest.raises(ValueError, match="h5_minbar_path is needed"):
        BundleDataSource(None, None, "/ticks")


# ---------------------------------------------------------------------------
# Day and minute bars


def test_day_bars_come_from_the_bundle_by_trading_date(source):
    copper = instrument(source, COPPER)
    bar = source.get_bar(copper, DT(2024, 1, 11, 15, 30), "1d")
    daily = market.day_frame(COPPER, datetime.date(2024, 1, 11), datetime.date(2024, 1, 11))
    assert bar[2] == bar["close"] == daily["close"].iloc[0]
    assert source.get_bar(instrument(source, HALTED), DT(2024, 1, 10, 15), "1d") is None


@pytest.mark.parametrize("order_book_id, dt, expected", [
    (STOCK, DT(2024, 1, 11, 10, 3), DT(2024, 1, 11, 10, 3)),
    (STOCK, DT(2024, 1, 11, 10, 3, 59), DT(2024, 1, 11, 10, 3)),
    (STOCK, DT(2024, 1, 11, 12, 0), DT(2024, 1, 11, 11, 30)),
    (STOCK, DT(2024, 1, 11, 9, 0), DT(2024, 1, 10, 15, 0)),       # before the first bar
    (STOCK, DT(2024, 1, 11, 21, 1), DT(2024, 1, 11, 15, 0)),      # a night minute
    (HALTED, DT(2024, 1, 10, 10, 0), DT(2024, 1, 9, 15, 0)),      # suspended that day
    (COPPER, DT(2024, 1, 10, 21, 5), DT(2024, 1, 10, 21, 5)),     # night of the 11th
    (COPPER, DT(2024, 1, 11, 0, 30), DT(2024, 1, 11, 0, 30)),
    (COPPER, DT(2024, 1, 10, 20, 0), DT(2024, 1, 10, 15, 0)),
])
def test_the_minute_bar_in_force(source, order_book_id, dt, expected):
    bar = source.get_bar(instrument(source, order_book_id), dt, "1m")
    assert bar["datetime"] == stamp(expected)
    day = source.get_future_trading_date(expected).date()
    records = market_minutes(order_book_id, day)
    assert bar["close"] == records["close"][records["datetime"] == stamp(expected)][0]


def test_no_minute_bar_before_the_data(source):
    assert source.get_bar(instrument(source, STOCK), DT(2024, 1, 8, 9, 0), "1m") is None
    assert source.get_bar(instrument(source, "600000.XSHG"), DT(2024, 1, 9, 10), "1m") is None


def test_minute_history_never_reaches_past_dt(source):
    stock = instrument(source, STOCK)
    dt = DT(2024, 1, 11, 10, 3)
    bars = source.history_bars(stock, 300, "1m", None, dt)
    today = market_minutes(STOCK, "2024-01-11")
    earlier = [market_minutes(STOCK, day) for day in ("2024-01-09", "2024-01-10")]
    expected = np.concatenate(earlier + [today[today["datetime"] <= stamp(dt)]])[-300:]
    assert len(bars) == 300
    for name in expected.dtype.names:
        np.testing.assert_array_equal(bars[name], expected[name])
    assert bars.dtype.names[:2] == ("limit_up", "limit_down")


@pytest.mark.parametrize("include_now, first, last", [
    (False, DT(2024, 1, 11, 9, 56), DT(2024, 1, 11, 10, 0)),
    (True, DT(2024, 1, 11, 10, 1), DT(2024, 1, 11, 10, 3))])
def test_five_minute_bars_keep_the_open_bar_only_with_include_now(source, include_now, first,
                                                                  last):
    stock = instrument(source, STOCK)
    bars = source.history_bars(stock, 3, "5m", ["datetime", "close", "volume"],
                               DT(2024, 1, 11, 10, 3), include_now=include_now)
    assert bars.dtype.names == ("datetime", "close", "volume")
    today = market_minutes(STOCK, "2024-01-11")
    group = today[(today["datetime"] >= stamp(first)) & (today["datetime"] <= stamp(last))]
    assert (bars["datetime"][-1], bars["close"][-1], bars["volume"][-1]) == (
        stamp(last), group["close"][-1], group["volume"].sum())


def test_history_walks_back_over_days_without_bars(source):
    halted = instrument(source, HALTED)
    closes = source.history_bars(halted, 250, "1m", "close", DT(2024, 1, 11, 9, 35))
    days = [market_minutes(HALTED, d) for d in ("2024-01-08", "2024-01-09")]  # not the 10th
    today = market_minutes(HALTED, "2024-01-11")
    np.testing.assert_array_equal(closes, np.concatenate(
        [d["close"] for d in days] + [today["close"][:5]])[-250:])
    assert source.history_bars(halted, 10, "1m", "close", DT(2024, 1, 8, 9, 0)) is None
    assert source.history_bars(instrument(source, "600000.XSHG"), 10, "1m", None,
                               DT(2024, 1, 9, 10)) is None


@pytest.mark.parametrize("frequency", ["1d", "1m", "5m"])
def test_no_bars_asked_is_none(source, frequency):
    assert source.history_bars(instrument(source, STOCK), 0, frequency, None,
                               DT(2024, 1, 11, 10, 3)) is None


@pytest.mark.parametrize("order_book_id", [STOCK, COPPER])  # by count, by clock
@pytest.mark.parametrize("frequency", ["0m", "-5m", "-0m"])
def test_frequencies_of_no_minutes_are_refused_before_any_read(source, order_book_id, frequency):
    with pytest.raises(ValueError, match=f"'{frequency}'"):
        source.history_bars(instrument(source, order_book_id), 5, frequency, None,
                            DT(2024, 1, 11, 10, 3))
    assert source._minute_ranges == {}


@pytest.mark.parametrize("container", list(FIELD_CONTAINERS))
@pytest.mark.parametrize("order_book_id", [STOCK, COPPER])  # by count, by clock
@pytest.mark.parametrize("frequency, count", [("1d", 3), ("1m", 30), ("1m", 300), ("5m", 30)])
def test_field_names_in_any_container_answer_as_in_a_list(source, container, order_book_id,
                                                          frequency, count):
    bars = instrument(source, order_book_id)
    dt = DT(2024, 1, 11, 10, 3)
    expected = source.history_bars(bars, count, frequency, ["close", "datetime"], dt)
    answer = source.history_bars(bars, count, frequency,
                                 FIELD_CONTAINERS[container](["close", "datetime"]), dt)
    assert answer.dtype == expected.dtype and len(answer) == count
    np.testing.assert_equal(answer.tolist(), expected.tolist())


def test_futures_resample_by_clock_within_each_trading_day(source):
    copper = instrument(source, COPPER)
    bars = source.history_bars(copper, 100, "15m", ["datetime", "close"], DT(2024, 1, 11, 9, 30))
    assert bars["datetime"][-1] == stamp(DT(2024, 1, 11, 9, 30))  # 09:16-09:30, complete
    night = bars[bars["datetime"] >= stamp(DT(2024, 1, 10, 21, 0))]
    assert night["datetime"][0] == stamp(DT(2024, 1, 10, 21, 15))
    assert stamp(DT(2024, 1, 10, 15, 0)) in bars["datetime"]       # yesterday's last group


def test_missing_limit_prices_are_the_day_bars(source):
    index = instrument(source, INDEX)
    daily = market.day_frame(INDEX, datetime.date(2024, 1, 9), datetime.date(2024, 1, 9))
    bars = source.history_bars(index, 240, "1m", ["limit_up", "limit_down"], DT(2024, 1, 9, 15))
    assert (bars["limit_up"] == daily["limit_up"].iloc[0]).all()
    assert (bars["limit_down"] == daily["limit_down"].iloc[0]).all()
    stock_bar = source.get_bar(instrument(source, STOCK), DT(2024, 1, 9, 10), "1m")
    stored = market_minutes(STOCK, "2024-01-09")
    assert stock_bar["limit_up"] == stored["limit_up"][0]


def test_day_history_is_the_bundles(source):
    closes = source.history_bars(instrument(source, STOCK), 3, "1d", "close", DT(2024, 1, 12))
    daily = market.day_frame(STOCK, datetime.date(2024, 1, 10), datetime.date(2024, 1, 12))
    np.testing.assert_array_equal(closes, daily["close"].values)


def test_trading_minutes_and_data_ranges(source):
    copper = instrument(source, COPPER)
    minutes = source.get_trading_minutes_for(copper, DT(2024, 1, 11))
    assert minutes == list(market.session_minutes(COPPER, "2024-01-11").to_pydatetime())
    assert source.get_trading_minutes_for(instrument(source, HALTED), DT(2024, 1, 10)) == []
    assert source.available_data_range("1m") == (datetime.date(2024, 1, 5),
                                                 datetime.date(2024, 1, 12))
    assert source.available_data_range("tick") == (datetime.date(2024, 1, 11),
                                                   datetime.date(2024, 1, 12))
    assert source.available_data_range("1d") == (datetime.date(2024, 1, 2),
                                                 datetime.date(2024, 1, 12))


# ---------------------------------------------------------------------------
# Ticks


def market_ticks(order_book_id, day):
    return tick_records(order_book_id, pd.Timestamp(day).date())


def test_tick_snapshot_is_the_last_tick_with_the_days_fields(source):
    stock = instrument(source, STOCK)
    snapshot = source.current_snapshot(stock, "tick", DT(2024, 1, 11, 10, 0, 1, 500000))
    assert isinstance(snapshot, LazyTick)
    assert snapshot.datetime == DT(2024, 1, 11, 10, 0, 0)
    records = market_ticks(STOCK, "2024-01-11")
    row = records[(records["time"] == 100000000)][0]
    assert snapshot["last"] == row["last"] / 10000
    assert snapshot.asks == [row["a%d" % i] / 10000 for i in range(1, 6)]
    assert snapshot.bid_vols == [float(row["b%d_v" % i]) for i in range(1, 6)]
    daily = market.day_frame(STOCK, datetime.date(2024, 1, 11), datetime.date(2024, 1, 11))
    assert snapshot["limit_up"] == snapshot.limit_up == daily["limit_up"].iloc[0]
    assert snapshot.prev_close == daily["prev_close"].iloc[0]
    assert snapshot.trading_date == datetime.date(2024, 1, 11)
    assert source.current_snapshot(stock, "tick", DT(2024, 1, 11, 9, 0)) is None
    assert source.current_snapshot(stock, "tick", DT(2024, 1, 9, 10, 0)) is None


def test_minute_and_day_snapshots(source):
    stock = instrument(source, STOCK)
    snapshot = source.current_snapshot(stock, "1m", DT(2024, 1, 11, 10, 0, 30))
    today = market_minutes(STOCK, "2024-01-11")
    so_far = today[today["datetime"] <= stamp(DT(2024, 1, 11, 10, 0))]
    assert isinstance(snapshot, TickObject)
    assert (snapshot.datetime, snapshot.last, snapshot.open, snapshot.high, snapshot.volume) == (
        DT(2024, 1, 11, 10, 0), so_far["close"][-1], so_far["open"][0], so_far["high"].max(),
        so_far["volume"].sum())
    assert source.current_snapshot(stock, "1m", DT(2024, 1, 11, 9, 0)) is None
    day = source.current_snapshot(stock, "1d", DT(2024, 1, 11, 15, 0))
    assert day.last == source.get_bar(stock, DT(2024, 1, 11), "1d")["close"]


def test_history_ticks_count_back_over_days(source):
    stock = instrument(source, STOCK)
    ticks = source.history_ticks(stock, 25, DT(2024, 1, 12, 9, 30, 3))
    stamps = [t.datetime for t in ticks]
    assert len(ticks) == 25 and stamps == sorted(stamps)
    assert stamps[-1] == DT(2024, 1, 12, 9, 30, 3)
    assert stamps[0].date() == datetime.date(2024, 1, 11)   # the rest from the day before
    assert [t.trading_date for t in ticks[:2]] == [datetime.date(2024, 1, 11)] * 2
    assert source.history_ticks(stock, 0, DT(2024, 1, 12, 10)) == []
    assert source.history_ticks(instrument(source, "600000.XSHG"), 5, DT(2024, 1, 12, 10)) == []


def test_merged_feed_of_a_day_in_time_order(source):
    feed = source.get_merge_ticks([COPPER, STOCK, "NOPE.XSHE", STOCK], datetime.date(2024, 1, 11))
    ticks = list(feed)
    copper, stock = market_ticks(COPPER, "2024-01-11"), market_ticks(STOCK, "2024-01-11")
    assert len(ticks) == len(copper) + len(stock)
    keys = [(t.datetime, t.order_book_id) for t in ticks]
    assert keys == sorted(keys, key=lambda k: (k[0], k[1] != COPPER))  # ties: copper first
    assert keys[0] == (DT(2024, 1, 10, 21, 0, 3), COPPER)
    later = list(source.get_merge_ticks([STOCK], datetime.date(2024, 1, 11),
                                        last_dt=DT(2024, 1, 11, 14, 59, 57)))
    assert [t.datetime for t in later] == [DT(2024, 1, 11, 15, 0)]


def test_merged_feed_reads_nothing_before_its_first_pull(source, monkeypatch):
    calls = []
    monkeypatch.setattr(source, "_day_ticks", lambda *a: calls.append(a))
    feed = source.get_merge_ticks([STOCK], datetime.date(2024, 1, 11))
    assert calls == []
    assert list(feed) == [] and calls == [(STOCK, 20240111)]


def test_ticks_out_of_time_order_are_put_in_order(source, tmp_path):
    records = market_ticks(STOCK, "2024-01-11")[:6]
    shuffled = records[[3, 0, 5, 1, 4, 2]]
    with h5py.File(tmp_path / (STOCK + ".h5"), "w") as f:
        f.create_dataset("20240111", data=shuffled)
    local = BundleDataSource(source._data_bundle_path, None, str(tmp_path))
    ticks = local.history_ticks(instrument(local, STOCK), 6, DT(2024, 1, 11, 15))
    assert [t["last"] for t in ticks] == list(records["last"] / 10000)


def test_ticks_from_the_data_client_match_the_files(source, bundle_path):
    remote = BundleDataSource(bundle_path, None, None, tick_type="zentripc")
    stock = instrument(source, STOCK)
    dt = DT(2024, 1, 11, 11, 0)
    mine, theirs = source.history_ticks(stock, 40, dt), remote.history_ticks(stock, 40, dt)
    assert [(t.datetime, t["last"], t.asks) for t in mine] == [
        (t.datetime, t["last"], t.asks) for t in theirs]
    assert len(zentripc.calls("client.execute")) == 1   # one day from the client, then kept


# ---------------------------------------------------------------------------
# Damaged files


def damage(path, how):
    data = open(path, "rb").read()
    with open(path, "wb") as f:
        f.write(b"" if how == "empty" else data[:len(data) // 2])


@pytest.fixture(params=["empty", "truncated"])
def damaged(request, make_env, bundle_path, tmp_path):
    """A copy of the minute-bar and tick folders in which the files of HALTED,
    an instrument the run never has to read, are damaged; the source over it
    and the same source with those files removed."""
    folders = {}
    for kind in ("minbars", "ticks"):
        for copy in ("damaged", "removed"):
            shutil.copytree(os.path.join(bundle_path, kind), tmp_path / copy / kind)
        folders[kind] = str(tmp_path / "damaged" / kind)
        os.remove(tmp_path / "removed" / kind / (HALTED + ".h5"))
        damage(os.path.join(folders[kind], HALTED + ".h5"), request.param)
    removed = BundleDataSource(bundle_path, str(tmp_path / "removed" / "minbars"),
                               str(tmp_path / "removed" / "ticks"))
    source = BundleDataSource(bundle_path, folders["minbars"], folders["ticks"])
    make_env(run_type=RUN_TYPE.BACKTEST, frequency="1m", data_bundle_path=bundle_path,
             data_source=source)
    host_logger.clear_records()
    return source, removed, folders


def test_a_damaged_file_is_left_out_of_the_data_ranges_with_a_warning(damaged):
    source, removed, folders = damaged
    for frequency in ("1m", "tick"):
        assert source.available_data_range(frequency) == removed.available_data_range(frequency)
    warnings = host_logger.system_log.texts("warning")
    assert len(warnings) == 2
    for warning, kind in zip(warnings, ("minbars", "ticks")):
        assert os.path.join(folders[kind], HALTED + ".h5") in warning
    # The healthy files read as before.
    stock, dt = instrument(source, STOCK), DT(2024, 1, 12, 10, 0)
    assert source.history_bars(stock, 300, "1m", None, dt).tobytes() == removed.history_bars(
        instrument(removed, STOCK), 300, "1m", None, dt).tobytes()
    assert [t["last"] for t in source.history_ticks(stock, 30, dt)] == [
        t["last"] for t in removed.history_ticks(instrument(removed, STOCK), 30, dt)]


@pytest.mark.parametrize("kind, read", [
    ("minbars", lambda s, i: s.get_bar(i, DT(2024, 1, 11, 10, 0), "1m")),
    ("minbars", lambda s, i: s.history_bars(i, 5, "1m", "close", DT(2024, 1, 11, 10, 0))),
    ("minbars", lambda s, i: s.current_snapshot(i, "1m", DT(2024, 1, 11, 10, 0))),
    ("ticks", lambda s, i: s.current_snapshot(i, "tick", DT(2024, 1, 11, 10, 0))),
    ("ticks", lambda s, i: s.history_ticks(i, 5, DT(2024, 1, 11, 10, 0))),
    ("ticks", lambda s, i: list(s.get_merge_ticks([STOCK, HALTED], datetime.date(2024, 1, 11)))),
])
def test_reading_a_damaged_file_names_the_file_and_the_instrument(damaged, kind, read):
    source, _, folders = damaged
    with pytest.raises(OSError) as raised:
        read(source, instrument(source, HALTED))
    message = str(raised.value)
    assert os.path.join(folders[kind], HALTED + ".h5") in message and HALTED in message
    assert isinstance(raised.value.__cause__, OSError)   # h5py's own error, kept


def test_a_minute_file_without_bars_is_left_out_and_named_as_a_key_error(make_env, bundle_path,
                                                                          tmp_path):
    folder = tmp_path / "minbars"
    shutil.copytree(os.path.join(bundle_path, "minbars"), folder)
    with h5py.File(folder / (HALTED + ".h5"), "r+") as f:
        del f["data"]
    source = BundleDataSource(bundle_path, str(folder), None)
    make_env(run_type=RUN_TYPE.BACKTEST, frequency="1m", data_bundle_path=bundle_path,
             data_source=source)
    host_logger.clear_records()
    assert source.available_data_range("1m") == (datetime.date(2024, 1, 5),
                                                 datetime.date(2024, 1, 12))
    [warning] = host_logger.system_log.texts("warning")
    assert str(folder / (HALTED + ".h5")) in warning
    with pytest.raises(KeyError, match=f"{HALTED}.h5 of {HALTED}: Unable to open object"):
        source.get_bar(instrument(source, HALTED), DT(2024, 1, 11, 10, 0), "1m")


@pytest.mark.parametrize("first_read", ["data range", "minute bar", "minute history"])
@pytest.mark.parametrize("folder", ["no minbars in the bundle", "a typo in h5_minbar_path",
                                    "there"])
def test_an_absent_minute_bar_folder_is_named_in_one_warning(make_env, bundle_path, tmp_path,
                                                             folder, first_read):
    missing = None
    if folder == "no minbars in the bundle":
        bundle = str(tmp_path / "bundle")
        shutil.copytree(bundle_path, bundle, ignore=shutil.ignore_patterns("minbars"))
        source, missing = BundleDataSource(bundle, None, None), os.path.join(bundle, "minbars")
    elif folder == "a typo in h5_minbar_path":
        bundle, missing = bundle_path, os.path.join(bundle_path, "minbar")
        source = BundleDataSource(bundle, missing, None)
    else:  # an instrument without a file in a folder that is there: no warning
        bundle, source = bundle_path, BundleDataSource(bundle_path, None, None)
    make_env(run_type=RUN_TYPE.BACKTEST, frequency="1m", data_bundle_path=bundle,
             data_source=source)
    host_logger.clear_records()
    dt = DT(2024, 1, 11, 10, 3)
    assert source.history_bars(instrument(source, STOCK), 3, "1d", "close", dt) is not None
    assert host_logger.system_log.texts("warning") == []  # no minute bar asked
    stock = instrument(source, STOCK if missing else "600000.XSHG")  # no file either way
    reads = {
        "data range": lambda: source.available_data_range("1m") == (
            # without minute bars: the range of the bundle's day bars
            (datetime.date(2024, 1, 2), datetime.date(2024, 1, 12)) if missing else
            (datetime.date(2024, 1, 5), datetime.date(2024, 1, 12))),
        "minute bar": lambda: source.get_bar(stock, dt, "1m") is None,
        "minute history": lambda: source.history_bars(stock, 5, "5m", "close", dt) is None,
    }
    for name in ([first_read] + [name for name in reads if name != first_read]) * 2:
        assert reads[name](), name
    warnings = host_logger.system_log.texts("warning")
    if missing:
        [warning] = warnings
        assert missing in warning and "minute-bar folder" in warning
    else:
        assert warnings == []


# ---------------------------------------------------------------------------
# Futures trading parameters


def test_futures_parameters_from_the_store_with_the_users_overrides(make_env, bundle_path,
                                                                    tmp_path):
    own = str(tmp_path / "bundle")
    shutil.copytree(bundle_path, own)
    custom = {"CU": {"long_margin_ratio": 0.5, "commission_type": COMMISSION_TYPE.BY_MONEY}}
    source = BundleDataSource(own, None, None, custom_future_info=custom)
    make_env(run_type=RUN_TYPE.BACKTEST, data_bundle_path=own, data_source=source)
    copper = instrument(source, COPPER)
    parameters = source.get_futures_trading_parameters(copper, DT(2024, 1, 11))
    assert parameters.long_margin_ratio == 0.5
    assert parameters.commission_type == COMMISSION_TYPE.BY_MONEY
    assert parameters.short_margin_ratio == pytest.approx(0.12)   # the stored history's
    assert os.path.exists(os.path.join(own, "futures_trading_parameters.h5"))


def test_futures_parameters_fall_back_to_the_bundle_without_the_client(make_env, bundle_path):
    source = BundleDataSource(bundle_path, None, None, custom_future_info={
        "CU": {"long_margin_ratio": 0.5}})
    env = make_env(run_type=RUN_TYPE.BACKTEST, data_bundle_path=bundle_path, data_source=source)
    env.zentripc_init = False
    parameters = source.get_futures_trading_parameters(instrument(source, COPPER),
                                                       DT(2024, 1, 11))
    assert (parameters.long_margin_ratio, parameters.short_margin_ratio) == (0.5, 0.1)
    assert zentripc.call_log == []


def test_answers_are_copies_of_what_is_kept(source):
    stock = instrument(source, STOCK)
    dt = DT(2024, 1, 11, 10, 3)
    for answer in (source.get_bar(stock, dt, "1m"), source.get_bar(stock, dt, "1d"),
                   source.history_bars(stock, 5, "1m", None, dt)):
        answer["close"] = -1.0
    assert source.get_bar(stock, dt, "1m")["close"] > 0
    assert source.get_bar(stock, dt, "1d")["close"] > 0
    assert (source.history_bars(stock, 5, "1m", None, dt)["close"] > 0).all()
