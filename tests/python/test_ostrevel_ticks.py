"""The tick record and its two loaders: H5TicksLoader over tick files in a
temporary folder, ZentripTicksLoader over the data-client stand-in."""
import inspect

import numpy as np
import pandas as pd
import pytest

import zentripc
from kavrix.utils import logger as host_logger
from kavrix_mod_morvane_data.data_sources import ostrevel
from kavrix_mod_morvane_data.data_sources.ostrevel import H5TicksLoader, ZentripTicksLoader
from ostrevel_files import EXTRA_FILTERS, TICK_STORED_DTYPE, filter_ids, stored_ticks, \
    store_through_unavailable_filter, write_tick_file

OID = "000001.XSHE"
DAY = "2024-01-02"
SWITCH_NOTICE = ("The underlying layer of zentripc has changed and the data will be obtained "
                 "through api")
PRICE_FIELDS = ["last", "high", "low"] + [f"{s}{i}" for i in range(1, 6) for s in "ab"]


@pytest.fixture(autouse=True)
def clean_host(zentripc_market):
    host_logger.clear_records()
    yield
    host_logger.clear_records()


# --- the record -----------------------------------------------------------------------

def test_record_layout():
    dtype = np.dtype(H5TicksLoader.DTYPES)
    assert len(dtype.names) == 28 and dtype.itemsize == 216
    assert dtype.names[:10] == ("date", "time", "last", "high", "low", "volume",
                                "open_interest", "total_turnover", "a1", "b1")
    assert dtype.names[17:20] == ("b5", "a1_v", "b1_v") and dtype.names[-1] == "b5_v"
    assert [dtype[n].str for n in dtype.names] == ["<u4", "<u4"] + ["<f8"] * 26
    assert H5TicksLoader.DTYPES == ZentripTicksLoader.DTYPES
    assert H5TicksLoader.DTYPES is not ZentripTicksLoader.DTYPES
    assert H5TicksLoader.COLUMNS == ZentripTicksLoader.FIELD_NAMES == list(dtype.names)
    assert H5TicksLoader.DTYPES == [(n, t) for n, t, _ in H5TicksLoader.FIELDS]
    assert sorted(n for n, _, s in H5TicksLoader.FIELDS if s == 10000) == sorted(PRICE_FIELDS)
    assert sum(s == 1 for _, _, s in H5TicksLoader.FIELDS) == 15
    assert all(type(s) is int for _, _, s in H5TicksLoader.FIELDS)
    assert H5TicksLoader.DISH_COUNT == ZentripTicksLoader.DISH_COUNT == 5
    assert H5TicksLoader.__doc__ is None
    assert ZentripTicksLoader.__doc__ == "通过访问quorlund获取tick相关数据"


# --- local tick files -----------------------------------------------------------------

@pytest.fixture
def tick_dir(h5_dir):
    write_tick_file(h5_dir / f"{OID}.h5", {20240102: stored_ticks(20240102, 50),
                                           20240103: stored_ticks(20240103, 0)})
    return h5_dir


def test_a_normal_day_divides_prices_back(tick_dir):
    loader = H5TicksLoader(str(tick_dir))
    result = loader.get_ticks_by_date(OID, 20240102)
    stored = stored_ticks(20240102, 50)
    assert result.dtype == np.dtype(H5TicksLoader.DTYPES) and len(result) == 50
    assert result["last"][0] == 10.0 and result["a2"][0] == 10.02
    assert result["volume"][0] == 300.0 and result["b1_v"][0] == 110.0
    assert list(result["date"]) == [20240102] * 50
    assert list(result["time"]) == list(stored["time"])
    for name, _, scale in H5TicksLoader.FIELDS:
        assert np.array_equal(result[name], (stored[name] / float(scale)).astype(result.dtype[name]))


def test_days_without_ticks_and_without_datasets(tick_dir, monkeypatch):
    opened = []
    real = ostrevel.h5_file
    monkeypatch.setattr(ostrevel, "h5_file", lambda path: opened.append(path) or real(path))
    loader = H5TicksLoader(str(tick_dir))
    empty = loader.get_ticks_by_date(OID, 20240103)
    assert len(empty) == 0 and empty.dtype == np.dtype(H5TicksLoader.DTYPES)
    assert loader.get_ticks_by_date(OID, "20240104") is None
    assert loader.get_ticks_by_date(OID, "20240104") is None  # from the cache
    assert len(opened) == 2
    # the integer and its text name one dataset, in two cache entries
    by_number = loader.get_ticks_by_date(OID, 20240102)
    by_text = loader.get_ticks_by_date(OID, "20240102")
    assert by_number is not by_text and np.array_equal(by_number, by_text)
    assert loader.get_ticks_by_date(OID, 20240102) is by_number
    assert len(opened) == 4


def test_file_look_up(h5_dir):
    write_tick_file(h5_dir / f"{OID}.h5", {"20240102": stored_ticks(20240102, 2)})
    write_tick_file(h5_dir / f"{OID}-sample.h5", {"20240102": stored_ticks(20240102, 5)})
    write_tick_file(h5_dir / "600000.XSHG-sample.h5", {"20240102": stored_ticks(20240102, 3)})
    write_tick_file(h5_dir / "sub" / "000002.XSHE.h5", {"20240102": stored_ticks(20240102, 1)})
    loader = H5TicksLoader(str(h5_dir))
    assert len(loader.get_ticks_by_date(OID, 20240102)) == 2
    assert len(loader.get_ticks_by_date("600000.XSHG", 20240102)) == 3
    assert loader._get_h5_file_path(OID) == str(h5_dir / f"{OID}.h5")
    with pytest.raises(RuntimeError, match=r"^Missing data for 000002\.XSHE\.$"):
        loader.get_ticks_by_date("000002.XSHE", 20240102)


@pytest.mark.parametrize("order_book_id", ["", ".", "..", "../outside", "sub/000002.XSHE",
                                           "/tmp/anything"])
def test_identifiers_that_leave_the_directory_are_refused(h5_dir, order_book_id):
    ticks = h5_dir / "ticks"
    write_tick_file(h5_dir / "outside.h5", {"20240102": stored_ticks(20240102, 1)})
    write_tick_file(ticks / "sub" / "000002.XSHE.h5", {"20240102": stored_ticks(20240102, 1)})
    write_tick_file(ticks / "..h5", {"20240102": stored_ticks(20240102, 1)})
    loader = H5TicksLoader(str(ticks))
    with pytest.raises(RuntimeError) as raised:
        loader.get_ticks_by_date(order_book_id, 20240102)
    assert str(raised.value) == f"Missing data for {order_book_id}."


@pytest.mark.parametrize("order_book_id", [None, 600000, b"000001.XSHE"])
def test_identifiers_must_be_text(tick_dir, order_book_id):
    with pytest.raises(TypeError, match="order_book_id"):
        H5TicksLoader(str(tick_dir)).get_ticks_by_date(order_book_id, 20240102)
    with pytest.raises(TypeError, match="order_book_id"):
        ZentripTicksLoader().get_ticks_by_date(order_book_id, DAY)


def test_text_of_a_derived_type_is_an_identifier(tick_dir):
    oid = np.str_(OID)
    local = H5TicksLoader(str(tick_dir)).get_ticks_by_date(oid, 20240102)
    assert len(local) == 50
    remote = ZentripTicksLoader().get_ticks_by_date(oid, DAY)
    assert zentripc.calls()[-1][1][:2] == ("get_tickbar", oid) and len(remote) > 0


def test_missing_fields_stay_zero(h5_dir):
    kept = [n for n in TICK_STORED_DTYPE.names if n not in ("open_interest", "a5", "b3_v")]
    records = stored_ticks(20240102, 4)
    dtype = np.dtype([(n, TICK_STORED_DTYPE[n]) for n in kept] + [("extra", "<f8")])
    trimmed = np.zeros(4, dtype=dtype)
    for name in kept:
        trimmed[name] = records[name]
    write_tick_file(h5_dir / f"{OID}.h5", {"20240102": trimmed})
    result = H5TicksLoader(str(h5_dir)).get_ticks_by_date(OID, "20240102")
    for name in ("open_interest", "a5", "b3_v"):
        assert (result[name] == 0).all()
    assert result["a4"][0] == 10.04


@pytest.mark.parametrize("missing", [("date",), ("time",), ("last",), ("date", "last")])
def test_a_tick_without_date_time_or_last_is_an_error(h5_dir, missing):
    records = stored_ticks(20240102, 3)
    dtype = np.dtype([(n, TICK_STORED_DTYPE[n]) for n in TICK_STORED_DTYPE.names
                      if n not in missing])
    trimmed = np.zeros(3, dtype=dtype)
    for name in dtype.names:
        trimmed[name] = records[name]
    write_tick_file(h5_dir / f"{OID}.h5", {"20240102": trimmed})
    with pytest.raises(ValueError) as raised:
        H5TicksLoader(str(h5_dir)).get_ticks_by_date(OID, "20240102")
    for name in missing:
        assert f"'{name}'" in str(raised.value)


@pytest.mark.parametrize("field, stored_type, value", [
    ("date", "<i8", -1),
    ("date", "<f8", np.nan),
    ("time", "<f8", 93000000.5),
    ("time", "<u8", 2 ** 32),
    ("date", "<f4", -20240102.0),
])
def test_dates_and_times_that_do_not_fit_are_errors(h5_dir, field, stored_type, value):
    records = stored_ticks(20240102, 3)
    dtype = np.dtype([(n, stored_type if n == field else TICK_STORED_DTYPE[n])
                      for n in TICK_STORED_DTYPE.names])
    converted = np.zeros(3, dtype=dtype)
    for name in dtype.names:
        converted[name] = records[name]
    converted[field][1] = value
    write_tick_file(h5_dir / f"{OID}.h5", {"20240102": converted})
    with pytest.raises(ValueError, match=f"'{field}'"):
        H5TicksLoader(str(h5_dir)).get_ticks_by_date(OID, "20240102")


@pytest.mark.parametrize("options", [{}, {"compression": "gzip", "chunks": (7,)}])
@pytest.mark.parametrize("price_type", ["<i4", "<f4", ">f8", "<f2", "<u8"])
def test_stored_types_divide_in_double(h5_dir, options, price_type):
    records = stored_ticks(20240102, 20)
    dtype = np.dtype([(n, price_type if n in PRICE_FIELDS else TICK_STORED_DTYPE[n])
                      for n in TICK_STORED_DTYPE.names])
    converted = np.zeros(20, dtype=dtype)
    with np.errstate(over="ignore"):  # float16 prices overflow to inf, as numpy stores them
        for name in dtype.names:
            converted[name] = records[name]
    write_tick_file(h5_dir / f"{OID}.h5", {"20240102": converted}, **options)
    result = H5TicksLoader(str(h5_dir)).get_ticks_by_date(OID, "20240102")
    expected = np.zeros(20, dtype=H5TicksLoader.DTYPES)
    for name, _, scale in H5TicksLoader.FIELDS:
        expected[name] = converted[name].astype(np.float64) / float(scale)
    assert result.tobytes() == expected.tobytes()


@pytest.mark.parametrize("price_type, stored, wanted", [
    ("<f4", [100001, 123457, 3], [10.0001, 12.3457, 0.0003]),
    (">f4", [100001, 123457, 3], [10.0001, 12.3457, 0.0003]),
    ("<f2", [2047, 1001, 3], [0.2047, 0.1001, 0.0003]),
])
def test_single_precision_prices_are_scaled_in_double(h5_dir, price_type, stored, wanted):
    records = stored_ticks(20240102, 3)
    dtype = np.dtype([(n, price_type if n in PRICE_FIELDS else TICK_STORED_DTYPE[n])
                      for n in TICK_STORED_DTYPE.names])
    converted = np.zeros(3, dtype=dtype)
    for name in dtype.names:
        converted[name] = stored if name in PRICE_FIELDS else records[name]
    write_tick_file(h5_dir / f"{OID}.h5", {"20240102": converted})
    result = H5TicksLoader(str(h5_dir)).get_ticks_by_date(OID, "20240102")
    for name in PRICE_FIELDS:
        assert list(result[name]) == wanted


@pytest.mark.parametrize("name", sorted(EXTRA_FILTERS))
def test_files_compressed_with_the_extra_filters_read_as_uncompressed(h5_dir, name):
    days = {20240102: stored_ticks(20240102, 50), 20240103: stored_ticks(20240103, 30)}
    plain, packed = h5_dir / "plain" / f"{OID}.h5", h5_dir / "packed" / f"{OID}.h5"
    write_tick_file(plain, days)
    write_tick_file(packed, days, chunks=(7,), **EXTRA_FILTERS[name])
    assert filter_ids(packed, "20240102") == [EXTRA_FILTERS[name]["compression"]]
    loaders = [H5TicksLoader(str(path.parent)) for path in (plain, packed)]
    for date in days:
        want, got = (loader.get_ticks_by_date(OID, date) for loader in loaders)
        assert len(got) == len(days[date]) and got.tobytes() == want.tobytes()


def test_a_file_compressed_with_an_unavailable_filter_fails_as_needing_it(h5_dir):
    # HDF5's own error, not a failure of some other plugin in its folder.
    write_tick_file(h5_dir / f"{OID}.h5", {"20240102": stored_ticks(20240102, 5)})
    store_through_unavailable_filter(h5_dir / f"{OID}.h5", "20240102")
    with pytest.raises(OSError, match=r"required filter .* is not registered"):
        H5TicksLoader(str(h5_dir)).get_ticks_by_date(OID, "20240102")


def test_h5_loader_interface(tick_dir):
    loader = H5TicksLoader(tick_dir)
    assert loader._path == tick_dir
    assert str(inspect.signature(H5TicksLoader)) == "(h5_tick_path)"
    assert str(inspect.signature(H5TicksLoader.get_ticks_by_date)) == \
        "(self, order_book_id, date)"
    assert H5TicksLoader.get_ticks_by_date.cache_info().maxsize == 1024
    assert H5TicksLoader._get_h5_file_path.cache_info().maxsize == 1024


# --- the data client ------------------------------------------------------------------

def reference_ticks_by_api(frame):
    """The price query's frame turned into records the straightforward way."""
    frame = frame.reset_index()
    frame["date"] = [ostrevel.date_to_number(t.date()) for t in frame["datetime"]]
    frame["time"] = [ostrevel.time_to_number(t.time()) for t in frame["datetime"]]
    if "open_interest" not in frame.columns:
        frame["open_interest"] = 0.0
    rows = [tuple(r) for r in frame[ZentripTicksLoader.FIELD_NAMES].values]
    return np.array(rows, dtype=ZentripTicksLoader.DTYPES)


def stand_in_frame(order_book_id=OID, day=DAY):
    return zentripc.market.tick_frame(order_book_id, pd.Timestamp(day).date(),
                                      pd.Timestamp(day).date())


def client_calls():
    return [c for c in zentripc.calls("client.execute") if c[1][0] == "get_tickbar"]


def test_raw_call_gives_the_day(zentripc_market):
    loader = ZentripTicksLoader()
    assert host_logger.system_log.texts("debug") == ["ZentripTicksLoader initiated"]
    result = loader.get_ticks_by_date(OID, DAY)
    assert result.dtype == np.dtype(ZentripTicksLoader.DTYPES)
    assert result.tobytes() == reference_ticks_by_api(stand_in_frame()).tobytes()
    (call,) = client_calls()
    assert call[1] == ("get_tickbar", OID, DAY, DAY, ZentripTicksLoader.FIELD_NAMES, "cn")
    assert call[1][4] is not ZentripTicksLoader.FIELD_NAMES
    assert zentripc.calls("get_price") == []
    assert host_logger.system_log.texts("info") == []


def test_no_raw_data_gives_none_and_keeps_the_raw_call(zentripc_market):
    loader = ZentripTicksLoader()
    assert loader.get_ticks_by_date(OID, "2024-01-06") is None  # a Saturday
    assert loader.get_ticks_by_date(OID, "2024-01-06") is None
    assert loader.get_ticks_by_date("999999.XSHE", DAY) is None  # an instrument without data
    assert len(client_calls()) == 3 and "get_ticks_by_date" not in vars(loader)
    assert loader.get_ticks_by_api("999999.XSHE", DAY) is None


@pytest.mark.parametrize("failure", ["raises", "none"])
def test_a_failing_raw_call_switches_the_instance_to_the_price_query(zentripc_market,
                                                                     monkeypatch, failure):
    if failure == "raises":
        zentripc_market.raw_tick_available = False
    else:
        monkeypatch.setattr(zentripc.client.Client, "_get_tickbar", lambda self, *a: None)
    loader = ZentripTicksLoader()
    result = loader.get_ticks_by_date(OID, DAY)
    assert result.tobytes() == reference_ticks_by_api(stand_in_frame()).tobytes()
    infos = host_logger.system_log.texts("info")
    assert infos[0] == SWITCH_NOTICE and len(infos) == 2
    assert ("get_tickbar is not available" if failure == "raises" else "NoneType") in infos[1]
    assert loader.get_ticks_by_date == loader.get_ticks_by_api

    zentripc.call_log.clear()
    assert loader.get_ticks_by_date(OID, "2024-01-03") is not None
    assert client_calls() == [] and len(zentripc.calls("get_price")) == 1
    assert len(host_logger.system_log.texts("info")) == 2

    zentripc_market.raw_tick_available = True
    monkeypatch.undo()
    ZentripTicksLoader().get_ticks_by_date(OID, DAY)
    assert len(client_calls()) == 1


def test_price_query_answers_after_the_switch(zentripc_market):
    zentripc_market.raw_tick_available = False
    loader = ZentripTicksLoader()
    assert loader.get_ticks_by_date(OID, "2024-01-06") is None  # None in the switching call
    assert loader.get_ticks_by_date == loader.get_ticks_by_api
    # a frame lacking a record column: pandas' KeyError, and the switch stays
    zentripc_market.frames[(OID, "tick")] = stand_in_frame().drop(columns=["a3"])
    other = ZentripTicksLoader()
    with pytest.raises(KeyError):
        other.get_ticks_by_date(OID, DAY)
    assert other.get_ticks_by_date == other.get_ticks_by_api


def test_interrupts_pass_through_without_switching(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(zentripc.client, "get_client", interrupted)
    loader = ZentripTicksLoader()
    with pytest.raises(KeyboardInterrupt):
        loader.get_ticks_by_date(OID, DAY)
    assert "get_ticks_by_date" not in vars(loader)
    assert host_logger.system_log.texts("info") == []


def corrupt_raw_answer(monkeypatch, change):
    """The stand-in's raw answer with `change(columns)` applied to its columns."""
    real = zentripc.client.Client._get_tickbar

    def changed(self, *args):
        answer = real(self, *args)
        for _, columns in answer:
            change(columns)
        return answer

    monkeypatch.setattr(zentripc.client.Client, "_get_tickbar", changed)


@pytest.mark.parametrize("change, message", [
    (lambda c: c.update(last=(c["last"][0][:-8], "<f8")), "differ in length"),
    (lambda c: c.update(date=(np.array([-1] * 4800, dtype="<i8").tobytes(), "<i8")), "'date'"),
    (lambda c: c.update(time=(np.full(4800, 93000000.5).tobytes(), "<f8")), "'time'"),
    (lambda c: c.update(time=(np.full(4800, 2.0 ** 32).tobytes(), "<f8")), "'time'"),
])
def test_malformed_raw_columns_are_errors(monkeypatch, change, message):
    corrupt_raw_answer(monkeypatch, change)
    loader = ZentripTicksLoader()
    with pytest.raises(ValueError, match=message):
        loader.get_data_by_client(OID, DAY)
    # as any failure of the raw call, the query turns to the price query
    result = loader.get_ticks_by_date(OID, DAY)
    assert len(result) == 4800 and message.strip("'") in host_logger.system_log.texts("info")[1]


def test_raw_columns_of_other_types_convert_like_numpy(monkeypatch):
    def retype(columns):
        for name, (buffer, dtype) in list(columns.items()):
            values = np.frombuffer(buffer, dtype)
            new_type = {"date": "<f8", "time": "<i8", "volume": "<i4", "last": ">f8",
                        "a1": "<f4"}.get(name)
            if new_type:
                columns[name] = (values.astype(new_type).tobytes(), new_type)

    expected = ZentripTicksLoader().get_data_by_client(OID, DAY)
    corrupt_raw_answer(monkeypatch, retype)
    result = ZentripTicksLoader().get_data_by_client(OID, DAY)
    expected["volume"] = expected["volume"].astype("<i4")
    expected["a1"] = expected["a1"].astype("<f4")
    assert result.tobytes() == expected.tobytes()


def test_price_frames(zentripc_market):
    frame = stand_in_frame()
    cases = {
        "stand-in": frame,
        "without open_interest": frame.drop(columns=["open_interest"]),
        "integer volumes": frame.assign(volume=frame["volume"].astype("int64")),
        "aware stamps": frame.set_axis(
            frame.index.set_levels(frame.index.levels[1].tz_localize("Asia/Shanghai"), level=1)),
        "text column": frame.assign(a5=frame["a5"].astype(str)),
    }
    loader = ZentripTicksLoader()
    for label, case in cases.items():
        zentripc_market.frames[(OID, "tick")] = case
        result = loader.get_ticks_by_api(OID, DAY)
        assert result.tobytes() == reference_ticks_by_api(case).tobytes(), label
    zentripc_market.frames[(OID, "tick")] = cases["without open_interest"]
    assert (loader.get_ticks_by_api(OID, DAY)["open_interest"] == 0.0).all()


def test_each_tick_keeps_its_own_date(zentripc_market):
    stamps = pd.DatetimeIndex(["2023-11-30 21:00:03", "2023-11-30 23:59:59.999",
                               "2023-12-01 00:00:00.5", "2023-12-01 09:00:00"])
    frame = pd.DataFrame({n: np.arange(4.0) for n in ZentripTicksLoader.FIELD_NAMES[2:]},
                         index=pd.MultiIndex.from_arrays([["CU2402"] * 4, stamps],
                                                         names=["order_book_id", "datetime"]))
    frame["trading_date"] = pd.Timestamp("2023-12-01")
    zentripc_market.frames[("CU2402", "tick")] = frame
    result = ZentripTicksLoader().get_ticks_by_api("CU2402", "2023-12-01")
    assert list(result["date"]) == [20231130, 20231130, 20231201, 20231201]
    assert list(result["time"]) == [210003000, 235959999, 500, 90000000]


def test_the_module_encoders_are_looked_up_at_each_use(zentripc_market, monkeypatch):
    monkeypatch.setattr(ostrevel, "date_to_number", lambda dt: 7)
    result = ZentripTicksLoader().get_ticks_by_api(OID, DAY)
    assert (result["date"] == 7).all()
    assert result["time"][0] == 93003000


def test_zentrip_loader_interface():
    assert str(inspect.signature(ZentripTicksLoader)) == "()"
    for name in ("get_ticks_by_date", "get_data_by_client", "get_ticks_by_api"):
        assert str(inspect.signature(getattr(ZentripTicksLoader, name))) == \
            "(self, order_book_id, date)"
        assert not hasattr(getattr(ZentripTicksLoader, name), "cache_info")
