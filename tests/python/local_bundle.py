"""A local data bundle for backtests, written from the synthetic market.

    write_local_bundle(path, order_book_ids, start_date, end_date,
                       minute_days=None, tick_days=None, minute_limits=True)

writes the host's bundle files (instruments, calendar, day bars; see
`kavrix.data.day_bundle`), and below it, in the formats the local stores
read:

- `minbars/<order_book_id>.h5`: the one-minute bars of `minute_days` (trading
  days, default: every day of the range): "index" (`date`, `line_no`) and
  "data" (`datetime`, prices, volume and, with `minute_limits`, the day's
  `limit_up` and `limit_down`; `open_interest` for futures);
- `h5/ticks/<order_book_id>.h5`: the ticks of `tick_days` (default: none),
  one dataset per trading day named by its date number, prices stored times
  10000, each tick stamped with its own calendar date and time (a night
  session's ticks carry the evening's date). Start-up of the mod moves this
  folder to `ticks`.
"""

import os

import h5py
import numpy as np
import pandas as pd

from kavrix.data.day_bundle import write_bundle
from zentripc._market import market

PRICE_FIELDS = ("last", "high", "low") + tuple(
    "%s%d" % (side, level) for level in range(1, 6) for side in "ab")
TICK_DTYPE = np.dtype([("date", "<u4"), ("time", "<u4"), ("last", "<i8"), ("high", "<i8"),
                       ("low", "<i8"), ("volume", "<i8"), ("open_interest", "<i8"),
                       ("total_turnover", "<f8")]
                      + [("%s%d" % (side, level), "<i8") for level in range(1, 6) for side in "ab"]
                      + [("%s%d_v" % (side, level), "<i4") for level in range(1, 6)
                         for side in "ab"])


def _date_number(day):
    day = pd.Timestamp(day)
    return day.year * 10000 + day.month * 100 + day.day


def _trading_days(start_date, end_date):
    return [d.date() for d in market.trading_dates(pd.Timestamp(start_date).date(),
                                                    pd.Timestamp(end_date).date())]


def _stamps(index):
    stamps = pd.DatetimeIndex(index.get_level_values(-1))
    return stamps


def minute_records(order_book_id, day, limits=True):
    """The one-minute bars of one trading day as the minute-bar file holds them."""
    frame = market.minute_frame(order_book_id, day, day)
    if frame is None or frame.empty:
        return None
    names = ["open", "close", "high", "low"]
    if limits:
        names += ["limit_up", "limit_down"]
    names += ["total_turnover", "volume"]
    if market.is_future(order_book_id):
        names.append("open_interest")
    records = np.zeros(len(frame), dtype=[("datetime", "<u8")] + [(n, "<f8") for n in names])
    stamps = _stamps(frame.index)
    records["datetime"] = (stamps.strftime("%Y%m%d%H%M%S").astype(np.int64)).astype(np.uint64)
    daily = market.day_frame(order_book_id, day, day)
    for name in names:
        if name in ("limit_up", "limit_down"):
            records[name] = daily[name].iloc[0]
        else:
            records[name] = frame[name].values
    return records


def tick_records(order_book_id, day):
    """The ticks of one trading day as the tick file holds them."""
    frame = market.tick_frame(order_book_id, day, day)
    if frame is None or frame.empty:
        return None
    stamps = _stamps(frame.index)
    records = np.zeros(len(frame), dtype=TICK_DTYPE)
    records["date"] = stamps.strftime("%Y%m%d").astype(np.int64)
    records["time"] = (stamps.hour * 10000000 + stamps.minute * 100000 + stamps.second * 1000
                       + stamps.microsecond // 1000)
    for name in TICK_DTYPE.names[2:]:
        values = frame[name].values
        if name in PRICE_FIELDS:
            values = np.round(values * 10000)
        records[name] = values
    return records


def write_minute_file(path, order_book_id, days, limits=True):
    rows, index = [], []
    line = 0
    for day in days:
        records = minute_records(order_book_id, day, limits)
        if records is None:
            continue
        index.append((_date_number(day), line))
        rows.append(records)
        line += len(records)
    if not rows:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with h5py.File(path, "w") as f:
        f.create_dataset("index", data=np.array(index, dtype=[("date", "<u4"),
                                                              ("line_no", "<u8")]))
        f.create_dataset("data", data=np.concatenate(rows))


def write_tick_file(path, order_book_id, days):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with h5py.File(path, "w") as f:
        for day in days:
            records = tick_records(order_book_id, day)
            if records is not None:
                f.create_dataset(str(_date_number(day)), data=records)


def write_local_bundle(path, order_book_ids, start_date, end_date, minute_days=None,
                       tick_days=(), minute_limits=True):
    path = str(path)
    write_bundle(path, order_book_ids, start_date, end_date)
    minute_days = _trading_days(start_date, end_date) if minute_days is None else [
        pd.Timestamp(d).date() for d in minute_days]
    tick_days = [pd.Timestamp(d).date() for d in tick_days]
    for oid in order_book_ids:
        if minute_days:
            write_minute_file(os.path.join(path, "minbars", oid + ".h5"), oid, minute_days,
                              minute_limits)
        if tick_days:
            write_tick_file(os.path.join(path, "h5", "ticks", oid + ".h5"), oid, tick_days)
    return path
