"""Bar resampling: the field table, both grouping paths, layouts and errors."""
import types

import numpy as np
import pytest

from bar_samples import (FUTURE_SESSIONS, STOCK_FIELDS, datetimes, future_day, random_bars,
                         reference_resample, stock_day)
from debug_allocator import run_under_debug_allocator
from kavrix_mod_morvane_data.data_sources import corvinell, sorbique

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")  # inf - inf in sums

count_path = sorbique._simple_resample_bars
clock_path = sorbique._resample_future_bars

BAR_FIELDS = [("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
              ("low", "<f8"), ("volume", "<f8")]


def bars_at(stamps, fields=BAR_FIELDS):
    """Bars numbered 0, 1, 2 ... in every field but `datetime`."""
    bars = np.zeros(len(stamps), dtype=fields)
    for name in bars.dtype.names:
        bars[name] = stamps if name == "datetime" else np.arange(len(stamps))
    return bars


def minute_bars(n, start=20240102093100):
    return bars_at(start + 100 * np.arange(n, dtype=np.uint64))


def clock(value):
    return int(value) % 1000000 // 100  # HHMM


def futures_morning(last="15:00"):
    """21:01-23:00 night session, then the day session from 09:01 up to `last`."""
    sessions = [("21:01", "23:00"), ("09:01", last)]
    return bars_at(datetimes(sessions, date=20240101))


def same_bits(a, b):
    """Equal dtypes and equal bytes in every field (padding between fields aside)."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.names:
        return all(same_bits(a[name], b[name]) for name in a.dtype.names)
    return np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()


def column_agrees(ours, theirs, how):
    """A column against numpy's for the aggregation `how`: floating maxima and
    minima equal value for value (either zero for a zero) with NaN exactly
    where numpy's is NaN, floating sums the same and to the bit wherever they
    are not NaN, everything else to the bit."""
    if ours.dtype != theirs.dtype or ours.shape != theirs.shape:
        return False
    if ours.dtype.kind != "f" or not any(how is ufunc for ufunc in (np.maximum, np.minimum,
                                                                     np.add)):
        return same_bits(ours, theirs)
    nan = np.isnan(theirs)
    if not np.array_equal(np.isnan(ours), nan):
        return False
    if how is np.add:
        return same_bits(ours[~nan], theirs[~nan])
    return bool(np.all(ours[~nan] == theirs[~nan]))


def agrees_with_numpy(ours, theirs):
    """A resampled array against numpy's: the same dtype, and every field as
    column_agrees says for its entry in FIELD_AGG_FUNCTIONS."""
    if ours.dtype != theirs.dtype or ours.shape != theirs.shape:
        return False
    return all(column_agrees(ours[name], theirs[name], sorbique.FIELD_AGG_FUNCTIONS.get(name))
               for name in ours.dtype.names)


# --- the field table ------------------------------------------------------------------

def test_field_table():
    assert list(sorbique.FIELD_AGG_FUNCTIONS.items()) == [
        ("datetime", "last"), ("open", "first"), ("close", "last"), ("high", np.maximum),
        ("low", np.minimum), ("limit_up", "first"), ("limit_down", "first"),
        ("total_turnover", np.add), ("volume", np.add), ("acc_net_value", "last"),
        ("unit_net_value", "last"), ("discount_rate", "last"), ("settlement", "last"),
        ("prev_settlement", "last"), ("open_interest", "last"), ("basis_spread", "last"),
        ("trading_date", "last")]
    assert sorbique.FIELD_AGG_FUNCTIONS["high"] is np.maximum
    assert sorbique.np is np
    assert sorbique.to_minutes is corvinell.to_minutes
    assert sorbique.unique_sorted is corvinell.unique_sorted


# --- path choice ---------------------------------------------------------------------

class RecordingInstrument:
    def __init__(self, **attributes):
        self._attributes, self.read = attributes, []

    def __getattr__(self, name):
        self.read.append(name)
        try:
            return self._attributes[name]
        except KeyError:
            raise AttributeError(name) from None


@pytest.mark.parametrize("attributes, path, reads", [
    ({"type": "CS", "exchange": "XSHE"}, "_simple_resample_bars", ["type"]),
    ({"type": "INDX"}, "_simple_resample_bars", ["type"]),
    ({"type": "Future", "exchange": "CFFEX"}, "_simple_resample_bars", ["type", "exchange"]),
    ({"type": "Future", "exchange": "CCFX"}, "_simple_resample_bars", ["type", "exchange"]),
    ({"type": "Future", "exchange": "SHFE"}, "_resample_future_bars", ["type", "exchange"]),
    ({"type": "Future", "exchange": "XSGE"}, "_resample_future_bars", ["type", "exchange"]),
])
def test_path_choice(monkeypatch, attributes, path, reads):
    calls = []
    for name in ("_simple_resample_bars", "_resample_future_bars"):
        monkeypatch.setattr(sorbique, name,
                            lambda *args, name=name: calls.append((name, args)) or name)
    instrument = RecordingInstrument(**attributes)
    bars = minute_bars(3)
    assert sorbique.resample_bars(instrument, bars, ["close"], 5) == path
    assert calls == [(path, (bars, ["close"], 5, True))]
    assert instrument.read == reads


@pytest.mark.parametrize("instrument", [
    types.SimpleNamespace(exchange="SHFE"),
    types.SimpleNamespace(type="Future"),
])
def test_missing_instrument_attributes(instrument):
    with pytest.raises(AttributeError):
        sorbique.resample_bars(instrument, minute_bars(3), None, 2)


def test_paths_give_their_own_answers():
    # 10:58-11:00 then 13:31-13:33: by clock the break separates the groups.
    bars = bars_at(np.array([1058, 1059, 1100, 1331, 1332, 1333], dtype=np.uint64) * 100
                   + 20240102000000)
    future = types.SimpleNamespace(type="Future", exchange="SHFE")
    index = types.SimpleNamespace(type="Future", exchange="CFFEX")
    np.testing.assert_array_equal(sorbique.resample_bars(future, bars, "open", 4), [0, 3])
    np.testing.assert_array_equal(sorbique.resample_bars(index, bars, "open", 4), [0, 4])
    np.testing.assert_array_equal(
        sorbique.resample_bars(bars=bars, fields="close", resample=4, include_last=False,
                               instrument=index), [3])


# --- the count path ----------------------------------------------------------------------

@pytest.mark.parametrize("n, width, include_last, groups", [
    (10, 3, True, [(0, 3), (3, 6), (6, 9), (9, 10)]),
    (10, 3, False, [(0, 3), (3, 6), (6, 9)]),
    (2, 5, True, [(0, 2)]),
    (2, 5, False, []),
    (0, 5, True, []),
    (0, 5, False, []),
    (6, 1, False, [(k, k + 1) for k in range(6)]),
])
def test_count_groups(n, width, include_last, groups):
    bars = minute_bars(n)
    bars["high"][::2] *= -1  # the maximum is not simply the last bar
    result = count_path(bars, None, width, include_last)
    assert result.dtype == bars.dtype and len(result) == len(groups)
    for row, (start, end) in zip(result, groups):
        assert row["open"] == bars["open"][start]
        assert row["close"] == bars["close"][end - 1]
        assert row["datetime"] == bars["datetime"][end - 1]
        assert row["high"] == bars["high"][start:end].max()
        assert row["low"] == bars["low"][start:end].min()
        assert row["volume"] == bars["volume"][start:end].sum()


# --- the clock path ------------------------------------------------------------------------

def test_clock_groups_skip_the_overnight_gap():
    bars = futures_morning()
    result = clock_path(bars, None, 5)
    ends = [clock(v) for v in result["datetime"]]
    starts = [clock(bars["datetime"][int(i)]) for i in result["open"]]
    assert ends[23] == 2300 and starts[24] == 901 and ends[24] == 905
    assert len(result) == 24 + 72  # 120 night minutes, 09:01-15:00 in fives
    assert 2305 not in ends and all(s % 5 == 1 for s in starts)


@pytest.mark.parametrize("include_last, last_start, last_end", [
    (True, 1011, 1013),
    (False, 1006, 1010),
])
def test_clock_incomplete_last_group(include_last, last_start, last_end):
    bars = futures_morning(last="10:13")
    assert corvinell.to_minutes(bars["datetime"])[-1] == 792
    result = clock_path(bars, ["open", "close", "datetime"], 5, include_last)
    assert clock(bars["datetime"][int(result["open"][-1])]) == last_start
    assert clock(result["datetime"][-1]) == last_end
    assert clock(bars["datetime"][int(result["close"][-1])]) == last_end


def test_clock_group_ending_on_the_grid_is_complete():
    bars = bars_at(datetimes([("21:01", "21:05")], date=20240101))
    result = clock_path(bars, None, 5, False)
    assert len(result) == 1 and result["close"][0] == 4


@pytest.mark.parametrize("width, include_last, rows", [
    (1, True, 1), (1, False, 1), (5, True, 1), (5, False, 0),
])
def test_clock_single_bar(width, include_last, rows):
    bars = minute_bars(1)
    result = clock_path(bars, "close", width, include_last)
    assert len(result) == rows
    if rows:
        assert same_bits(clock_path(bars, None, width, include_last), bars)
    else:
        assert result.dtype.names == ("close",)


def test_clock_negative_width_keeps_one_group():
    bars = minute_bars(4)
    np.testing.assert_array_equal(clock_path(bars, "volume", -5, True), [6])
    assert clock_path(bars, "volume", -5, False).dtype.names == ("volume",)


# --- layouts --------------------------------------------------------------------------------

@pytest.mark.parametrize("path", [count_path, clock_path])
def test_field_selection(path):
    bars = minute_bars(7)
    column = path(bars, "close", 3)
    assert column.dtype == np.float64 and column.ndim == 1
    np.testing.assert_array_equal(column, [2, 5, 6])
    pair = path(bars, ["close", "open"], 3)
    assert pair.dtype.names == ("close", "open")
    np.testing.assert_array_equal(pair["open"], [0, 3, 6])
    assert path(bars, None, 3).dtype == bars.dtype
    assert path(bars, iter(["volume"]), 3).dtype.names == ("volume",)


def test_selected_layouts_follow_renamed_dtypes():
    # Result layouts are remembered per selection; numpy lets a dtype's names
    # be reassigned in place, which must reach neither other results nor
    # later ones.
    bars = minute_bars(6)
    bars["close"] += 100
    first = count_path(bars, ["close", "open"], 3)
    second = count_path(bars, ["close", "open"], 3)
    first.dtype.names = ("c", "o")
    assert second.dtype.names == ("close", "open")
    assert count_path(bars, ["close", "open"], 3).dtype.names == ("close", "open")

    bars.dtype.names = tuple({"open": "close", "close": "open"}.get(name, name)
                             for name in bars.dtype.names)
    pair = count_path(bars, ["close", "open"], 3)
    assert pair.dtype.names == ("close", "open")
    np.testing.assert_array_equal(pair["close"], [2, 5])
    np.testing.assert_array_equal(pair["open"], [100, 103])


@pytest.mark.parametrize("path", [count_path, clock_path])
def test_element_types_are_kept(path):
    fields = [("datetime", "<u8"), ("open", "<i4"), ("close", ">f8"), ("high", "<f4"),
              ("low", "<u2"), ("volume", "<i8"), ("total_turnover", "<f2"),
              ("trading_date", "<M8[D]"), ("limit_up", "?"), ("settlement", "O")]
    bars = np.zeros(11, dtype=fields)
    for name, _ in fields[1:]:
        bars[name] = np.arange(11) % 7
    bars["datetime"] = minute_bars(11)["datetime"]
    bars["settlement"] = [f"s{i}" for i in range(11)]
    result = path(bars, None, 4)
    assert result.dtype == bars.dtype
    assert agrees_with_numpy(result[[n for n, _ in fields if n != "settlement"]],
                             reference_resample(bars, None, 4, True, path is clock_path,
                                                sorbique.FIELD_AGG_FUNCTIONS)[
                                 [n for n, _ in fields if n != "settlement"]])
    assert list(result["settlement"]) == ["s3", "s7", "s10"]


@pytest.mark.parametrize("view", [
    lambda bars: bars[::2],
    lambda bars: bars[::-1],
    lambda bars: np.ascontiguousarray(bars).astype(
        np.dtype({"names": [n for n, _ in STOCK_FIELDS], "formats": [t for _, t in STOCK_FIELDS],
                  "offsets": [1 + 9 * i for i in range(len(STOCK_FIELDS))], "itemsize": 80})),
    lambda bars: bars[["volume", "high"]],
])
def test_strided_and_unaligned_input(view):
    rng = np.random.default_rng(7)
    bars = view(stock_day(rng, nan_rate=0.05))
    expected = reference_resample(bars, None, 7, True, False, sorbique.FIELD_AGG_FUNCTIONS)
    assert agrees_with_numpy(count_path(bars, None, 7), expected)


def test_nan_makes_the_group_nan():
    bars = minute_bars(6)
    bars["high"][4] = np.nan
    bars["volume"][1] = np.nan
    result = count_path(bars, None, 3)
    np.testing.assert_array_equal(result["high"], [2, np.nan])
    np.testing.assert_array_equal(result["volume"], [np.nan, 12])
    np.testing.assert_array_equal(result["low"], [0, 3])


# --- the table is read at each call -------------------------------------------------------------

@pytest.mark.parametrize("field, how", [
    ("high", np.fmax), ("volume", "first"), ("open", "last"), ("low", np.add),
])
def test_table_entries_can_be_replaced(monkeypatch, field, how):
    monkeypatch.setitem(sorbique.FIELD_AGG_FUNCTIONS, field, how)
    bars = random_bars(np.random.default_rng(3), minute_bars(20)["datetime"], BAR_FIELDS, 0.2)
    expected = reference_resample(bars, None, 6, True, False, sorbique.FIELD_AGG_FUNCTIONS)
    assert agrees_with_numpy(count_path(bars, None, 6), expected)


def test_unknown_table_entry_fails_as_in_numpy(monkeypatch):
    monkeypatch.setitem(sorbique.FIELD_AGG_FUNCTIONS, "close", "median")
    with pytest.raises(AttributeError):
        count_path(minute_bars(4), None, 2)


def test_replaced_corvinell_functions_are_called(monkeypatch):
    calls = []

    def recording(function):
        return lambda array: calls.append(function.__name__) or function(array)

    monkeypatch.setattr(sorbique, "to_minutes", recording(corvinell.to_minutes))
    monkeypatch.setattr(sorbique, "unique_sorted", recording(corvinell.unique_sorted))
    bars = futures_morning(last="10:13")
    result = clock_path(bars, None, 5, False)
    assert calls == ["to_minutes", "unique_sorted"]
    monkeypatch.undo()
    assert same_bits(result, clock_path(bars, None, 5, False))


# --- Python code that renames the fields during a call -------------------------------------
# `bars.dtype.names = ...` gives the dtype new tables of names and fields and
# frees the old ones. Python code runs inside a call in many places; each of
# these renames the fields there (to the same names, so the answer must not
# change), and the call must go on with what it took in.

RENAMED_FIELDS = ["close", "open", "high", "volume", "datetime"]


def renaming_arguments(trigger, bars, rename, monkeypatch):
    """(fields, resample, include_last) for a call in which `trigger` renames."""
    fields, resample, include_last = list(RENAMED_FIELDS), 5, True
    if trigger == "table":
        class RenamingTable(dict):
            def __getitem__(self, name):
                rename()
                return super().__getitem__(name)
        monkeypatch.setattr(sorbique, "FIELD_AGG_FUNCTIONS",
                            RenamingTable(sorbique.FIELD_AGG_FUNCTIONS))
    elif trigger == "table entry":
        class RenamingMaximum:
            def reduceat(self, column, starts):
                rename()
                return np.maximum.reduceat(column, starts)
        monkeypatch.setitem(sorbique.FIELD_AGG_FUNCTIONS, "high", RenamingMaximum())
    elif trigger == "field name":
        class RenamingName(str):
            def __hash__(self):
                rename()
                return str.__hash__(self)
        fields = [RenamingName(name) for name in fields]
    elif trigger == "fields iterable":
        def renaming_names(names):
            for name in names:
                rename()
                yield name
        fields = renaming_names(fields)
    elif trigger == "include_last":
        class RenamingTruth:
            def __bool__(self):
                rename()
                return True
        include_last = RenamingTruth()
    elif trigger == "resample":
        class RenamingWidth:
            def __index__(self):
                rename()
                return 5
        resample = RenamingWidth()
    return fields, resample, include_last


@pytest.mark.parametrize("trigger", ["table", "table entry", "field name", "fields iterable",
                                     "include_last", "resample"])
@pytest.mark.parametrize("path", [count_path, clock_path])
def test_fields_renamed_during_a_call(monkeypatch, trigger, path):
    bars = future_day(np.random.default_rng(5))
    expected = reference_resample(bars, RENAMED_FIELDS, 5, True, path is clock_path,
                                  sorbique.FIELD_AGG_FUNCTIONS)
    renames = []

    def rename():
        renames.append(1)
        bars.dtype.names = list(bars.dtype.names)

    for _ in range(3):
        result = path(bars, *renaming_arguments(trigger, bars, rename, monkeypatch))
        assert agrees_with_numpy(result, expected)
    assert renames


def test_fields_renamed_during_a_call_under_the_debug_allocator():
    # Python's debug allocator overwrites freed memory, so that anything still
    # pointing into a renamed dtype's old tables fails at once.
    run_under_debug_allocator(__file__, "test_fields_renamed_during_a_call")


# --- errors --------------------------------------------------------------------------------------

@pytest.mark.parametrize("path", [count_path, clock_path])
@pytest.mark.parametrize("bars, fields, width, error", [
    (minute_bars(4), ["close", "nope"], 2, KeyError),
    (minute_bars(4), "nope", 2, KeyError),
    (minute_bars(4), None, 0, ZeroDivisionError),
    (minute_bars(0), None, 0, (ZeroDivisionError, IndexError)),
    (bars_at(minute_bars(4)["datetime"], BAR_FIELDS + [("vwap", "<f8")]), None, 2, KeyError),
    ([1, 2, 3], None, 2, TypeError),
])
def test_errors_on_both_paths(path, bars, fields, width, error):
    with pytest.raises(error) as raised:
        path(bars, fields, width)
    if error is KeyError:
        assert raised.value.args[0] in ("nope", "vwap")
    assert issubclass(ZeroDivisionError, ArithmeticError)


@pytest.mark.parametrize("path", [count_path, clock_path])
def test_unknown_field_passes_when_nothing_is_computed(path):
    bars = bars_at(minute_bars(2)["datetime"], BAR_FIELDS + [("vwap", "<f8")])
    result = path(bars, None, 5, False)
    assert len(result) == 0 and result.dtype == bars.dtype


@pytest.mark.parametrize("bars, error", [
    (np.zeros(3, dtype=[("close", "f8")]), ValueError),           # no datetime field
    (np.zeros(3, dtype=[("datetime", "i8"), ("close", "f8")]), ValueError),  # to_minutes refuses
    (minute_bars(0), IndexError),                                 # no last bar
])
def test_clock_path_errors(bars, error):
    with pytest.raises(error):
        clock_path(bars, None, 5)


def test_count_path_of_nothing_is_empty():
    result = count_path(minute_bars(0), "close", 5)
    assert len(result) == 0 and result.dtype.names == ("close",)


# --- against numpy's reduceat --------------------------------------------------------------
# numpy's own bits differ with the CPU's SIMD loops and with the memory layout
# of a column: for NaNs, and for the sign of a zero maximum or minimum. What
# is promised is what column_agrees checks, against numpy on the strided
# column and on a contiguous copy alike.

PAYLOAD_NAN = np.array([0x7ff8000000000123], dtype=np.uint64).view(np.float64)[0]


def sprinkled(rng, n, dtype):
    values = rng.normal(0.0, 1e3, n) * 10.0 ** rng.integers(-8, 9, n)
    specials = np.array([np.nan, -np.nan, PAYLOAD_NAN, np.inf, -np.inf, 0.0, -0.0, 1e300,
                         -1e300])
    mask = rng.random(n) < 0.03
    values[mask] = rng.choice(specials, mask.sum())
    return values.astype(dtype)


def first_nans_agree(ours, column, starts):
    """Where a group holds a NaN, its maximum or minimum is the group's first NaN."""
    ends = list(starts[1:]) + [len(column)]
    for row, (start, end) in enumerate(zip(starts, ends)):
        nans = column[start:end][np.isnan(column[start:end])]
        if len(nans) and not same_bits(ours[row:row + 1], nans[:1]):
            return False
    return True


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("width", [1, 2, 7, 8, 9, 15, 16, 17, 127, 128, 129, 130, 255, 256, 1000,
                                   2000])
@pytest.mark.parametrize("layout", ["strided", "contiguous"])
def test_reductions_agree_with_numpy(dtype, width, layout):
    rng = np.random.default_rng(width)
    n = 3 * width + int(rng.integers(0, width + 1))
    fields = [("datetime", "u8"), ("high", dtype), ("low", dtype), ("volume", dtype), ("pad", "u1")]
    bars = np.zeros(n, dtype=fields)
    for name in ("high", "low", "volume"):
        bars[name] = sprinkled(rng, n, dtype)
    bars["low"][rng.random(n) < 0.2] = -0.0  # ties between signed zeros
    bars["high"][rng.random(n) < 0.2] = 0.0
    starts = np.arange(0, n, width)
    for name, ufunc in (("high", np.maximum), ("low", np.minimum), ("volume", np.add)):
        if layout == "contiguous":  # a record of one field: the column is contiguous
            alone = np.empty(n, dtype=[(name, dtype)])
            alone[name] = bars[name]
            result = count_path(alone, name, width)
        else:
            result = count_path(bars, ["high", "low", "volume"], width)[name]
        for theirs in (ufunc.reduceat(bars[name], starts),
                       ufunc.reduceat(np.ascontiguousarray(bars[name]), starts)):
            assert column_agrees(result, theirs, ufunc), name
        if ufunc is not np.add:
            assert first_nans_agree(result, bars[name], starts), name


@pytest.mark.parametrize("seed", range(4))
def test_irregular_groups_agree_with_numpy(seed):
    rng = np.random.default_rng(100 + seed)
    sizes = rng.integers(1, 2001, 40)
    stamps = 20240102000000 + 100 * np.repeat(np.arange(len(sizes)), sizes).astype(np.uint64)
    bars = np.zeros(len(stamps), dtype=[("datetime", "u8"), ("volume", "f8"), ("high", "f4")])
    bars["datetime"] = stamps  # several bars a minute: one group per minute
    bars["volume"] = sprinkled(rng, len(stamps), np.float64)
    bars["high"] = sprinkled(rng, len(stamps), np.float32)
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    result = clock_path(bars, None, 1)
    assert column_agrees(result["volume"], np.add.reduceat(bars["volume"], starts), np.add)
    assert column_agrees(result["high"], np.maximum.reduceat(bars["high"], starts), np.maximum)
    assert first_nans_agree(result["high"], bars["high"], starts)


def test_sums_follow_numpys_order_not_a_running_sum():
    # 1 then many values too small to change it one at a time: a running sum
    # stays 1.0, numpy's pairwise sum adds the small ones up first.
    bars = np.zeros(300, dtype=[("datetime", "u8"), ("volume", "f8")])
    bars["volume"] = 1e-16
    bars["volume"][0] = 1.0
    result = count_path(bars, "volume", 300)
    assert same_bits(result, np.add.reduceat(bars["volume"], [0]))
    assert result[0] > 1.0


@pytest.mark.parametrize("width", [1, 2, 3, 9, 20, 200])
def test_sums_of_negative_zeros_stay_negative(width):
    bars = np.zeros(2 * width, dtype=[("datetime", "u8"), ("volume", "f8"), ("pad", "u1")])
    bars["volume"] = -0.0
    result = count_path(bars, "volume", width)
    assert same_bits(result, np.add.reduceat(bars["volume"], [0, width]))
    assert np.signbit(result).all()


@pytest.mark.parametrize("dtype", ["<i8", "<u8", "<i4", "<u4", "<i2", "<u1"])
def test_integer_sums_wrap_as_in_numpy(dtype):
    info = np.iinfo(dtype)
    bars = np.zeros(9, dtype=[("volume", dtype), ("high", dtype), ("low", dtype)])
    for name in ("volume", "high", "low"):
        bars[name] = np.array([info.max, info.max, 1, info.min, 3, info.max, 0, 2, info.min],
                              dtype=dtype)
    result = count_path(bars, None, 4)
    for name, ufunc in (("volume", np.add), ("high", np.maximum), ("low", np.minimum)):
        assert same_bits(result[name], ufunc.reduceat(bars[name], [0, 4, 8]).astype(dtype))


# --- against the plain numpy resampler on whole days --------------------------------------

@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("day, by_clock", [(stock_day, False), (future_day, True),
                                           (future_day, False)])
@pytest.mark.parametrize("width", [2, 3, 5, 15, 30, 60, 240])
@pytest.mark.parametrize("include_last", [True, False])
def test_days_agree_with_the_numpy_resampler(seed, day, by_clock, width, include_last):
    rng = np.random.default_rng(seed)
    bars = day(rng, nan_rate=0.02)
    bars = bars[int(rng.integers(0, 30)):len(bars) - int(rng.integers(0, 30))]
    fields = [None, ["close", "volume", "datetime", "high"]][seed % 2]
    path = clock_path if by_clock else count_path
    expected = reference_resample(bars, fields, width, include_last, by_clock,
                                  sorbique.FIELD_AGG_FUNCTIONS)
    assert agrees_with_numpy(path(bars, fields, width, include_last), expected)


def test_futures_day_sessions():
    bars = future_day(np.random.default_rng(0))
    assert len(bars) == 555
    result = clock_path(bars, "datetime", 30)
    assert [clock(v) for v in result[10:13]] == [230, 930, 1000]
    assert len(datetimes(FUTURE_SESSIONS)) == 555
