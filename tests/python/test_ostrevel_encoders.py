"""date_to_number and time_to_number."""
import datetime
import inspect
import collections

import pandas as pd
import pytest

from kavrix_mod_morvane_data.data_sources import ostrevel
from kavrix_mod_morvane_data.data_sources.ostrevel import date_to_number, time_to_number

UTC = datetime.timezone.utc
PLUS8 = datetime.timezone(datetime.timedelta(hours=8))
YearMonthDay = collections.namedtuple("YearMonthDay", "year month day")


@pytest.mark.parametrize("value, expected", [
    (datetime.date(2024, 1, 2), 20240102),
    (datetime.datetime(2024, 1, 2, 23, 59, 59, 999999), 20240102),
    (pd.Timestamp("2024-12-31 09:30:00.123456789"), 20241231),
    (datetime.date(1, 1, 1), 10101),
    (YearMonthDay(2024, 13, 40), 20241340),  # no range check
])
def test_date_to_number(value, expected):
    result = date_to_number(value)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("value, expected", [
    (datetime.time(0, 0), 0),
    (datetime.time(9, 30, 1, 500), 93001000),       # below a millisecond: dropped
    (datetime.time(9, 30, 1, 1500), 93001001),
    (datetime.time(23, 59, 59, 999999), 235959999),  # never rounds up to the next second
    (datetime.datetime(2024, 1, 2, 14, 5, 6, 7000), 140506007),
    (pd.Timestamp("2024-01-02 14:05:06.007999999"), 140506007),
])
def test_time_to_number(value, expected):
    result = time_to_number(value)
    assert result == expected and type(result) is int


def test_a_date_time_gives_the_numbers_of_its_parts():
    moment = datetime.datetime(2023, 11, 30, 21, 1, 2, 345678)
    assert date_to_number(moment) == date_to_number(moment.date())
    assert time_to_number(moment) == time_to_number(moment.time())


def test_memoised_with_1024_entries():
    for encoder in (date_to_number, time_to_number):
        encoder.cache_clear()
        value = datetime.datetime(2024, 3, 4, 5, 6, 7)
        encoder(value)
        encoder(value)
        info = encoder.cache_info()
        assert (info.hits, info.misses, info.maxsize) == (1, 1, 1024)


@pytest.mark.parametrize("first_zone, second_zone", [(UTC, PLUS8), (PLUS8, UTC)])
def test_aware_values_of_one_instant_answer_from_their_own_fields(first_zone, second_zone):
    instant = datetime.datetime(2024, 1, 1, 23, 30, tzinfo=UTC)
    first, second = instant.astimezone(first_zone), instant.astimezone(second_zone)
    assert first == second and hash(first) == hash(second)
    for value in (first, second, first, second):
        assert date_to_number(value) == value.year * 10000 + value.month * 100 + value.day
        assert time_to_number(value) == value.hour * 10000000 + value.minute * 100000
    utc_time = datetime.time(23, 30, tzinfo=UTC)
    plus8_time = datetime.time(7, 30, tzinfo=PLUS8)
    assert time_to_number(utc_time) == 233000000
    assert time_to_number(plus8_time) == 73000000


def test_failures():
    with pytest.raises(AttributeError):
        date_to_number(datetime.time(9, 30))
    with pytest.raises(AttributeError):
        time_to_number(datetime.date(2024, 1, 2))
    with pytest.raises(TypeError, match="unhashable"):  # the argument is the memo's key
        date_to_number([2024, 1, 2])
    with pytest.raises(TypeError):
        date_to_number()
    with pytest.raises(TypeError):
        time_to_number(datetime.time(9), datetime.time(10))
    assert date_to_number(dt=datetime.date(2024, 1, 2)) == 20240102


def test_published_as_python_functions():
    for encoder in (date_to_number, time_to_number):
        assert str(inspect.signature(encoder)) == "(dt)"
        assert encoder.__module__ == ostrevel.__name__
        assert callable(encoder.__wrapped__.cache_info)
