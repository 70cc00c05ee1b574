"""Date-time numbers: datetime_number YYYYMMDDHHMMSS, ms_datetime_number
YYYYMMDDHHMMSSmmm, date_number YYYYMMDD."""

import datetime

import numpy as np
import pandas as pd


def _to_datetime(dt):
    if isinstance(dt, np.datetime64):
        return pd.Timestamp(dt).to_pydatetime()
    if isinstance(dt, datetime.datetime):
        return dt
    if isinstance(dt, datetime.date):
        return datetime.datetime.combine(dt, datetime.time())
    return pd.Timestamp(dt).to_pydatetime()


def convert_date_to_date_int(dt):
    dt = _to_datetime(dt)
    return dt.year * 10000 + dt.month * 100 + dt.day


convert_date_to_int = convert_date_to_date_int


def convert_dt_to_int(dt):
    dt = _to_datetime(dt)
    return (convert_date_to_date_int(dt) * 1000000 + dt.hour * 10000 + dt.minute * 100
            + dt.second)


def convert_int_to_date(dt_int):
    dt_int = int(dt_int)
    if dt_int > 100000000:
        dt_int //= 1000000
    return datetime.datetime(dt_int // 10000, dt_int // 100 % 100, dt_int % 100)


def convert_int_to_datetime(dt_int):
    dt_int = int(dt_int)
    if dt_int < 100000000:  # a date_number
        return convert_int_to_date(dt_int)
    date, time = divmod(dt_int, 1000000)
    return datetime.datetime(date // 10000, date // 100 % 100, date % 100,
                             time // 10000, time // 100 % 100, time % 100)


def convert_ms_int_to_datetime(ms_dt_int):
    ms_dt_int = int(ms_dt_int)
    dt_int, ms = divmod(ms_dt_int, 1000)
    return convert_int_to_datetime(dt_int).replace(microsecond=ms * 1000)


def convert_dt_to_ms_int(dt):
    dt = _to_datetime(dt)
    return convert_dt_to_int(dt) * 1000 + dt.microsecond // 1000


def to_date(dt):
    return _to_datetime(dt).date()
