"""to_minutes and unique_sorted: session minutes and run collapsing."""
import numpy as np
import pytest

from kavrix_mod_morvane_data.data_sources import corvinell


def dt(*clock_times, date=20240102):
    """datetime_numbers of "HH:MM:SS" texts, a leading "+" meaning the next day."""
    values = []
    for text in clock_times:
        day = date + 1 if text.startswith("+") else date
        h, m, s = (int(part) for part in text.lstrip("+").split(":"))
        values.append(day * 1000000 + h * 10000 + m * 100 + s)
    return np.array(values, dtype=np.uint64)


@pytest.mark.parametrize("clock_times, offsets", [
    # a futures day: night session across midnight, then the day session
    (["21:01:00", "23:00:00", "+01:00:00", "+02:30:00", "+09:01:00", "+15:00:00"],
     [0, 119, 239, 329, 720, 1079]),
    # a stock day: the seconds are dropped
    (["09:31:00", "09:31:59", "11:30:00", "13:01:00", "15:00:00"], [0, 0, 119, 210, 329]),
    (["10:00:00"], [0]),
    # equal clock time is 0, not 1440; a full day later aliases to 0 too
    (["10:00:00", "10:00:30", "+10:00:00"], [0, 0, 0]),
    (["10:00:00", "+09:59:00"], [0, 1439]),
    ([], []),
])
def test_to_minutes(clock_times, offsets):
    result = corvinell.to_minutes(dt(*clock_times))
    assert result.dtype == np.int64 and result.flags.c_contiguous
    np.testing.assert_array_equal(result, np.array(offsets, dtype=np.int64))


def test_to_minutes_ignores_the_date():
    values = np.array([20240102093100, 19991231093100, 20240105094500], dtype=np.uint64)
    np.testing.assert_array_equal(corvinell.to_minutes(dt_array=values), [0, 0, 14])


@pytest.mark.parametrize("view", [
    lambda records: records["datetime"],
    lambda records: records["datetime"][::2],
    lambda records: records["datetime"][::-3],
])
def test_to_minutes_reads_strided_views_unchanged(view):
    records = np.zeros(50, dtype=[("open", "f8"), ("datetime", "u8"), ("flag", "u1")])
    records["datetime"] = dt("21:01:00") + np.arange(50, dtype=np.uint64) * 2300
    before = records.copy()
    column = view(records)
    np.testing.assert_array_equal(corvinell.to_minutes(column),
                                  corvinell.to_minutes(np.ascontiguousarray(column)))
    np.testing.assert_array_equal(records, before)


@pytest.mark.parametrize("values, kept", [
    ([0, 0, 3, 3, 3, 7], [0, 3, 7]),
    ([5], [5]),
    ([3, 1, 1, 3], [3, 1, 3]),
    ([2, 2, 2], [2]),
    ([], []),
])
def test_unique_sorted(values, kept):
    result = corvinell.unique_sorted(np.array(values, dtype=np.int64))
    assert result.dtype == np.int64
    np.testing.assert_array_equal(result, kept)


def test_unique_sorted_reads_strided_views():
    values = np.repeat(np.arange(10, dtype=np.int64), 3)
    np.testing.assert_array_equal(corvinell.unique_sorted(array=values[::2]), np.arange(10))


@pytest.mark.parametrize("function, good", [
    (corvinell.to_minutes, np.uint64),
    (corvinell.unique_sorted, np.int64),
])
@pytest.mark.parametrize("argument, error", [
    ([1, 2, 3], TypeError),
    (7, TypeError),
    (None, TypeError),
    (np.zeros(3, dtype=np.float64), ValueError),
    (np.zeros(3, dtype=np.int32), ValueError),
    (np.zeros(3, dtype=">u8"), ValueError),
    ("2-D", ValueError),
])
def test_argument_checks(function, good, argument, error):
    if isinstance(argument, str):
        argument = np.zeros((2, 2), dtype=good)
    with pytest.raises(error):
        function(argument)


def test_none_fails_when_its_length_is_taken():
    with pytest.raises(TypeError, match="has no len"):
        corvinell.to_minutes(None)


def test_module_binds_numpy():
    assert corvinell.np is np
