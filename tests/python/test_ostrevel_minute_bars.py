"""AbstractMinBarStore and H5MinBarStore over minute-bar files in a temporary folder."""
import contextlib
import inspect
import pathlib
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest
from numpy.lib.recfunctions import repack_fields

from kavrix_mod_morvane_data.data_sources import ostrevel, utils
from kavrix_mod_morvane_data.data_sources.ostrevel import AbstractMinBarStore, H5MinBarStore
from ostrevel_files import EXTRA_FILTERS, LIMIT_BAR_DTYPE, STOCK_BAR_DTYPE, filter_ids, \
    minute_bars, minute_index, store_through_unavailable_filter, write_minute_file

DAYS = [(20240102, 3), (20240103, 2), (20240105, 3)]
OID = "000001.XSHE"


@pytest.fixture
def store_dir(h5_dir):
    write_minute_file(h5_dir / "stock" / f"{OID}.h5", DAYS)
    return h5_dir


@pytest.fixture
def store(store_dir):
    return H5MinBarStore(str(store_dir))


def rows_of(day_number):
    bars = minute_bars(DAYS)
    return bars[bars["datetime"] // 1000000 == day_number]


# --- day look-up ----------------------------------------------------------------------

@pytest.mark.parametrize("date", [20240101, 20240104, 20240108])
def test_a_date_outside_the_index_gives_none(store, date):
    assert store.get_minute_bar(OID, date, None) is None


@pytest.mark.parametrize("date", [20240102, 20240103, 20240105])
def test_a_day_is_its_index_block(store, date):
    result = store.get_minute_bar(OID, date, ["datetime", "close"])
    expected = rows_of(date)
    assert list(result["datetime"]) == list(expected["datetime"])
    assert list(result["close"]) == list(expected["close"])


def test_no_fields_gives_every_stored_field_behind_the_limits(store):
    for fields in (None, [], ()):
        result = store.get_minute_bar(OID, 20240103, fields)
        assert result.dtype.names == ("limit_up", "limit_down") + STOCK_BAR_DTYPE.names
        assert result.dtype["datetime"] == np.uint64 and result.dtype["volume"] == np.float64
        assert result.dtype["close"] == STOCK_BAR_DTYPE["close"]
        # limits the file does not store are NaN, never leftover memory
        assert np.isnan(result["limit_up"]).all() and np.isnan(result["limit_down"]).all()
        assert list(result["volume"]) == [103.0, 104.0]


def test_stored_limits_are_copied(h5_dir):
    bars = write_minute_file(h5_dir / f"{OID}.h5", DAYS, dtype=LIMIT_BAR_DTYPE)
    store = H5MinBarStore(str(h5_dir))
    result = store.get_minute_bar(OID, 20240105, None)
    assert result.dtype.names[:2] == ("limit_up", "limit_down")
    assert result.dtype.names.count("limit_up") == 1
    assert list(result["limit_up"]) == list(bars["limit_up"][5:])
    assert list(result["limit_down"]) == list(bars["limit_down"][5:])
    single = store.get_minute_bar(OID, 20240105, ["limit_up"])
    assert single.ndim == 1 and list(single) == list(bars["limit_up"][5:])
    result = store.get_minute_bar(OID, 20240105, ["close", "limit_up"])
    assert result.dtype.names == ("limit_up", "limit_down", "close")
    assert list(result["limit_up"]) == list(bars["limit_up"][5:])
    assert np.isnan(result["limit_down"]).all()


@pytest.mark.parametrize("fields, names, dtype", [
    (["close"], None, np.float64),
    (["volume"], None, np.float64),           # stored as int64
    (["datetime"], None, np.uint64),
    (["close", "volume"], ("limit_up", "limit_down", "close", "volume"), None),
    (("volume", "datetime"), ("limit_up", "limit_down", "volume", "datetime"), None),
])
def test_field_selection(store, fields, names, dtype):
    result = store.get_minute_bar(OID, 20240102, fields)
    expected = rows_of(20240102)
    if names is None:  # one name: the plain column
        assert result.dtype.names is None and result.ndim == 1 and result.dtype == dtype
        assert list(result) == list(expected[fields[0]].astype(dtype))
        return
    assert result.dtype.names == names
    assert result.dtype["volume" if "volume" in names else "close"] == np.float64
    for name in fields:
        if name in expected.dtype.names:
            assert list(result[name]) == list(expected[name])
    # limits not requested are NaN
    assert np.isnan(result["limit_up"]).all() and np.isnan(result["limit_down"]).all()


@pytest.mark.parametrize("fields, error", [
    ("close", KeyError),                 # a plain string is read as its characters
    (["close", "vwap"], KeyError),       # not stored
    (["close", "limit_up"], ValueError),  # a fixed-type field the file does not store
    (["close", "close"], ValueError),    # twice in the layout
])
def test_field_errors(store, fields, error):
    with pytest.raises(error):
        store.get_minute_bar(OID, 20240102, fields)


@pytest.mark.parametrize("missing", ["datetime", "volume", "limit_up", "limit_down"])
def test_fixed_type_fields_missing_from_the_file_raise_value_error(h5_dir, missing):
    full = minute_bars([(20240102, 2)], dtype=LIMIT_BAR_DTYPE)
    bars = repack_fields(full[[n for n in LIMIT_BAR_DTYPE.names if n != missing]])
    write_minute_file(h5_dir / f"{OID}.h5", [(20240102, 2)], bars=bars)
    with pytest.raises(ValueError):
        H5MinBarStore(str(h5_dir)).get_minute_bar(OID, 20240102, ["close", missing])


def test_an_empty_day_gives_zero_rows(h5_dir):
    # the last index row starts at the end of "data"
    index = np.array([(20240102, 0), (20240103, 2)], dtype=[("date", "<u4"), ("line_no", "<u8")])
    write_minute_file(h5_dir / f"{OID}.h5", bars=minute_bars([(20240102, 2)]), index=index)
    result = H5MinBarStore(str(h5_dir)).get_minute_bar(OID, 20240103, ["close", "volume"])
    assert len(result) == 0 and result.dtype.names == ("limit_up", "limit_down", "close", "volume")


# --- files ------------------------------------------------------------------------------

def test_file_discovery(h5_dir):
    write_minute_file(h5_dir / "a" / f"{OID}-sample.h5", [(20240102, 1)])
    write_minute_file(h5_dir / "b" / "c" / f"{OID}.h5", [(20240103, 1)])
    write_minute_file(h5_dir / "600000.XSHG-sample.h5", [(20240105, 1)])
    (h5_dir / "notes.txt").write_text("not a bar file")
    store = H5MinBarStore(h5_dir)  # a path object is walked as well
    assert store._directory == h5_dir
    assert store._file_map["notes.txt"] == str(h5_dir / "notes.txt")
    # the ".h5" file wins over the sample, wherever each lies
    assert store.get_date_range(OID) == (20240103, 20240103)
    assert store.get_minute_bar(OID, 20240102, None) is None
    # only a sample file: that one
    assert store.get_date_range("600000.XSHG") == (20240105, 20240105)
    # created after construction: never found
    write_minute_file(h5_dir / "000002.XSHE.h5", DAYS)
    assert store.get_minute_bar("000002.XSHE", 20240102, None) is None
    assert store.get_date_range("000002.XSHE") == (19800101, 19800101)
    with pytest.raises(RuntimeError, match=r"^Missing data for 000002\.XSHE\.$"):
        store._get_h5_file_path("000002.XSHE")


def test_of_two_same_named_files_the_later_folder_wins(h5_dir):
    for folder, day in (("b", 20240103), ("a", 20240102), ("c", 20240105), ("c/d", 20240104)):
        write_minute_file(h5_dir / folder / f"{OID}.h5", [(day, 1)])
    store = H5MinBarStore(str(h5_dir))
    assert store._file_map[f"{OID}.h5"] == str(h5_dir / "c" / "d" / f"{OID}.h5")
    assert store.get_date_range(OID) == (20240104, 20240104)


def test_a_missing_directory_gives_an_empty_map(tmp_path):
    store = H5MinBarStore(str(tmp_path / "nowhere"))
    assert store._file_map == {}
    assert store.get_minute_bar(OID, 20240102, None) is None


def test_a_file_without_index_gives_none_for_the_stores_life(h5_dir):
    path = h5_dir / f"{OID}.h5"
    write_minute_file(path, DAYS, with_index=False)
    store = H5MinBarStore(str(h5_dir))
    assert store.get_minute_bar(OID, 20240102, None) is None
    with h5py.File(path, "a") as f:
        f.create_dataset("index", data=np.array([(20240102, 0)],
                                                dtype=[("date", "<u4"), ("line_no", "<u8")]))
    assert store.get_minute_bar(OID, 20240102, None) is None
    assert H5MinBarStore(str(h5_dir)).get_minute_bar(OID, 20240102, ["close"]) is not None


def test_a_file_without_data_raises_key_error(h5_dir):
    write_minute_file(h5_dir / f"{OID}.h5", DAYS, with_data=False)
    store = H5MinBarStore(str(h5_dir))
    with pytest.raises(KeyError):
        store.get_minute_bar(OID, 20240102, None)
    with pytest.raises(KeyError):
        store.get_date_range(OID)


def test_date_range_reads_the_first_and_last_bar(h5_dir):
    # the first bar is a night bar stamped on the evening before
    write_minute_file(h5_dir / f"{OID}.h5", [(20240102, 2), (20240103, 1)],
                      bars=np.array([(20240101210100,), (20240102093100,), (20240103150000,)],
                                    dtype=[("datetime", "<u8")]))
    store = H5MinBarStore(str(h5_dir))
    result = store.get_date_range(OID)
    assert result == (20240101, 20240103) and type(result) is tuple
    assert all(type(v) is int for v in result)


def test_data_without_rows_gives_the_fallback_range(h5_dir):
    write_minute_file(h5_dir / f"{OID}.h5", bars=np.zeros(0, dtype=STOCK_BAR_DTYPE),
                      index=np.array([(20240102, 0)], dtype=[("date", "<u4"), ("line_no", "<u8")]))
    store = H5MinBarStore(str(h5_dir))
    assert store.get_date_range(OID) == (19800101, 19800101)
    assert len(store.get_minute_bar(OID, 20240102, None)) == 0


@pytest.mark.parametrize("options", [
    {},
    {"compression": "gzip", "chunks": (2,)},
    {"compression": "lzf", "chunks": (3,)},
])
@pytest.mark.parametrize("dtype", [
    STOCK_BAR_DTYPE,
    np.dtype([("datetime", "<i8"), ("close", "<f4"), ("volume", "<u4"), ("flag", "S2")]),
    np.dtype([("datetime", ">u8"), ("close", ">f8"), ("volume", ">i8")]),
])
def test_stored_types_and_filters_read_like_h5py(h5_dir, options, dtype):
    """Every field as h5py's own read and numpy's casts give it."""
    bars = minute_bars(DAYS, dtype=dtype)
    index_types = (("date", ">i4"), ("line_no", ">i8")) if dtype.byteorder == ">" or \
        dtype["datetime"].byteorder == ">" else (("date", "<u4"), ("line_no", "<u8"))
    write_minute_file(h5_dir / f"{OID}.h5", DAYS, bars=bars, index=minute_index(DAYS, index_types),
                      **options)
    store = H5MinBarStore(str(h5_dir))
    for date, first, stop in ((20240102, 0, 3), (20240103, 3, 5), (20240105, 5, 8)):
        with h5py.File(h5_dir / f"{OID}.h5", "r") as f:
            day = f["data"][first:stop]
        result = store.get_minute_bar(OID, date, None)
        for name in dtype.names:
            want = day[name].astype({"datetime": "<u8", "volume": "<f8"}.get(name, day.dtype[name]))
            assert result.dtype[name] == want.dtype and result[name].tobytes() == want.tobytes()
    assert store.get_date_range(OID) == (20240102, 20240105)


@pytest.mark.parametrize("name", sorted(EXTRA_FILTERS))
def test_files_compressed_with_the_extra_filters_read_as_uncompressed(h5_dir, name):
    plain, packed = h5_dir / "plain" / f"{OID}.h5", h5_dir / "packed" / f"{OID}.h5"
    write_minute_file(plain, DAYS, dtype=LIMIT_BAR_DTYPE)
    write_minute_file(packed, DAYS, dtype=LIMIT_BAR_DTYPE, chunks=(2,), **EXTRA_FILTERS[name])
    assert filter_ids(packed, "data") == [EXTRA_FILTERS[name]["compression"]]
    stores = [H5MinBarStore(str(path.parent)) for path in (plain, packed)]
    for date, _ in DAYS:
        want, got = (store.get_minute_bar(OID, date, None) for store in stores)
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()
    assert stores[1].get_date_range(OID) == stores[0].get_date_range(OID) == (20240102, 20240105)


def test_a_file_compressed_with_an_unavailable_filter_fails_as_needing_it(h5_dir):
    # HDF5's own error, not a failure of some other plugin in its folder.
    write_minute_file(h5_dir / f"{OID}.h5", DAYS)
    store_through_unavailable_filter(h5_dir / f"{OID}.h5", "data")
    with pytest.raises(OSError, match=r"required filter .* is not registered"):
        H5MinBarStore(str(h5_dir)).get_minute_bar(OID, 20240102, None)


def test_other_file_objects_are_read_by_item_access(store_dir, monkeypatch):
    """The host's h5_file is looked up at each use; what it enters is only
    indexed by dataset name and sliced."""
    bars = minute_bars(DAYS)
    index = np.array([(20240102, 0), (20240103, 3), (20240105, 5)],
                     dtype=[("date", "<i8"), ("line_no", "<i8")])
    opened = []

    @contextlib.contextmanager
    def fake_h5_file(path):
        opened.append(path)
        yield {"index": index, "data": bars}

    monkeypatch.setattr(ostrevel, "h5_file", fake_h5_file)
    store = H5MinBarStore(str(store_dir))
    result = store.get_minute_bar(OID, 20240103, ["close", "volume"])
    assert list(result["close"]) == list(bars["close"][3:5])
    assert store.get_date_range(OID) == (20240102, 20240105)
    assert len(opened) == 3


def test_the_index_is_read_once_per_store(store, monkeypatch):
    opened = []
    real = ostrevel.h5_file

    def recording_h5_file(path):
        opened.append(path)
        return real(path)

    monkeypatch.setattr(ostrevel, "h5_file", recording_h5_file)
    for date in (20240102, 20240103, 20240105):
        store.get_minute_bar(OID, date, ["close"])
    assert len(opened) == 4  # the index once, then one open per day


# --- empty records --------------------------------------------------------------------

@pytest.mark.parametrize("fields, names", [
    ([], utils.DTYPE_MAP["CS"].dtype.names),
    (["close"], ("close",)),
    (["limit_up", "close"], ("limit_up", "close")),
    (iter(["datetime", "volume"]), ("datetime", "volume")),
])
def test_get_empty(store, fields, names):
    result = store.get_empty(fields, "CS")
    assert len(result) == 0 and result.dtype.names == names
    if "datetime" in names:
        assert result.dtype["datetime"] == np.uint64 and result.dtype["volume"] == np.float64


def test_get_empty_answers_and_errors(store):
    assert store.get_empty(["close"], "CS") is store.get_empty(("close",), "CS")
    assert store.get_empty(["close", "open_interest"], "CS") is None
    assert store.get_empty(["open_interest"], "Future").dtype.names == ("open_interest",)
    # names with a fixed type need no entry in the table
    layout = {"CS": utils.BarLayout([("close", "<f4")])}
    assert H5MinBarStore("x", layout).get_empty(["datetime", "limit_down"], "CS") is not None
    with pytest.raises(TypeError):
        store.get_empty(None, "CS")
    with pytest.raises(KeyError):
        store.get_empty(["close"], "Nonsense")


# --- interface --------------------------------------------------------------------------

@pytest.mark.parametrize("order_book_id", [None, b"000001.XSHE", 600000])
def test_identifiers_must_be_text(store, order_book_id):
    with pytest.raises(TypeError, match="order_book_id"):
        store.get_minute_bar(order_book_id, 20240102, None)
    with pytest.raises(TypeError, match="order_book_id"):
        store.get_date_range(order_book_id)


@pytest.mark.parametrize("date, day", [
    (np.int64(20240103), 20240103),    # numpy integers, as a calendar array holds them
    (np.uint32(20240105), 20240105),
    (20240103.0, 20240103),            # compared with the stored dates by value
    (True, None),
    ("20240102", None),
])
def test_dates_of_any_numeric_kind(store, date, day):
    result = store.get_minute_bar(np.str_(OID), date, ["datetime"])
    if day is None:
        assert result is None
    else:
        assert list(result) == list(rows_of(day)["datetime"])


def test_abstract_store():
    abstract = AbstractMinBarStore()
    for call in (lambda: abstract.get_minute_bar(OID, 20240102, None),
                 lambda: abstract.get_date_range(OID),
                 lambda: abstract.get_empty([], "CS")):
        with pytest.raises(NotImplementedError) as raised:
            call()
        assert raised.value.args == ()
    assert issubclass(H5MinBarStore, AbstractMinBarStore)
    assert str(inspect.signature(H5MinBarStore.get_minute_bar)) == \
        "(self, order_book_id, date, fields)"
    assert inspect.signature(H5MinBarStore).parameters["dtypes_map"].default is utils.DTYPE_MAP
    assert H5MinBarStore._get_h5_file_path.cache_info().maxsize == 1024
    assert H5MinBarStore._get_index.cache_info().maxsize is None
    assert H5MinBarStore._get_empty.cache_info().maxsize is None


@pytest.mark.parametrize("breakage, error", [
    ("sys.modules['kavrix_mod_morvane_data.data_sources.utils'] = None", "ModuleNotFoundError"),
    ("import kavrix_mod_morvane_data.data_sources.utils as u; del u.DTYPE_MAP", "AttributeError"),
])
def test_loading_needs_the_layout_table_of_utils(breakage, error):
    # an extension module loads once per process: a fresh interpreter
    script = textwrap.dedent(f"""
        import sys
        {breakage}
        try:
            from kavrix_mod_morvane_data.data_sources import ostrevel
        except Exception as failure:
            print(type(failure).__name__)
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True, cwd=pathlib.Path(__file__).resolve().parents[2])
    assert done.stdout.strip() == error
