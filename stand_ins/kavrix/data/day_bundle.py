"""The host's local data bundle: instruments, the trading calendar, day bars
and futures costs, as files in the bundle directory.

    instruments.json    list of instrument field mappings, each with its "tick_size"
    trading_dates.npy   the exchange calendar: int64 date_numbers, ascending
    day_bars.h5         one dataset per order_book_id: day bar records, trading days
                        ascending (`datetime` = date_number * 1000000 as uint64, then
                        float64 fields, `close` third); no record on a suspended day
    future_info.json    underlying symbol -> commission and margin fields
    bundle.json         {"start_date": ..., "end_date": ...}: the date_numbers the day
                        bars cover

`write_bundle(path, order_book_ids=None, start_date=..., end_date=...)` writes
them from the synthetic market of the zentripc stand-in (what the host's
bundle update does with the real service). `DayBundle(path)` reads them and
offers the part of the market's interface that `BaseDataSource` uses:
`calendar()`, `instruments`, `tick_size`, `day_frame`, `suspended`, `st`,
`commission_of`. A stock is suspended on the trading days between its first
and last day bar that have none.
"""

import json
import os

import h5py
import numpy as np
import pandas as pd

INSTRUMENTS_FILE = "instruments.json"
CALENDAR_FILE = "trading_dates.npy"
DAY_BARS_FILE = "day_bars.h5"
FUTURE_INFO_FILE = "future_info.json"
RANGE_FILE = "bundle.json"


def _date_number(value):
    stamp = pd.Timestamp(value)
    return stamp.year * 10000 + stamp.month * 100 + stamp.day


def _dates_of_numbers(numbers):
    numbers = np.asarray(numbers, dtype=np.int64)
    return pd.to_datetime(numbers.astype(str), format="%Y%m%d")


def write_bundle(path, order_book_ids=None, start_date="2023-06-01", end_date="2024-02-29"):
    """Writes the bundle files of the given instruments (all by default) with
    the day bars of [start_date, end_date]."""
    from zentripc._market import market

    os.makedirs(path, exist_ok=True)
    ids = list(market.instruments) if order_book_ids is None else list(order_book_ids)
    records = []
    for oid, fields in market.instruments.items():
        record = dict(fields)
        record["tick_size"] = market.tick_size(oid)
        records.append(record)
    with open(os.path.join(path, INSTRUMENTS_FILE), "w") as f:
        json.dump(records, f)
    calendar = market.calendar()
    np.save(os.path.join(path, CALENDAR_FILE),
            (calendar.year * 10000 + calendar.month * 100 + calendar.day).values.astype(np.int64))
    start, end = pd.Timestamp(start_date).date(), pd.Timestamp(end_date).date()
    with h5py.File(os.path.join(path, DAY_BARS_FILE), "w") as h5:
        for oid in ids:
            frame = market.day_frame(oid, start, end)
            if frame is None:
                continue
            dtype = [("datetime", "<u8")] + [(c, "<f8") for c in frame.columns]
            bars = np.empty(len(frame), dtype=dtype)
            days = pd.DatetimeIndex(frame.index.get_level_values(-1))
            bars["datetime"] = (days.year * 10000 + days.month * 100 + days.day).values.astype(
                np.uint64) * 1000000
            for column in frame.columns:
                bars[column] = frame[column].values
            h5.create_dataset(oid, data=bars)
    with open(os.path.join(path, FUTURE_INFO_FILE), "w") as f:
        json.dump(market.commission, f)
    with open(os.path.join(path, RANGE_FILE), "w") as f:
        json.dump({"start_date": _date_number(start), "end_date": _date_number(end)}, f)


class _SuspendedDays(object):
    """order_book_id -> the dates without a day bar between its first and last one."""

    def __init__(self, bundle):
        self._bundle = bundle
        self._days = {}

    def get(self, order_book_id, default=()):
        if order_book_id not in self._days:
            self._days[order_book_id] = self._bundle._suspended_days(order_book_id)
        return self._days[order_book_id] or default


class DayBundle(object):
    """Reads the bundle files of one directory."""

    def __init__(self, path):
        self.path = path
        with open(os.path.join(path, INSTRUMENTS_FILE)) as f:
            records = json.load(f)
        self.instruments = {}
        self._tick_sizes = {}
        for record in records:
            record = dict(record)
            self._tick_sizes[record["order_book_id"]] = record.pop("tick_size", 0.01)
            self.instruments[record["order_book_id"]] = record
        self._calendar = _dates_of_numbers(np.load(os.path.join(path, CALENDAR_FILE)))
        with open(os.path.join(path, FUTURE_INFO_FILE)) as f:
            self.commission = json.load(f)
        with open(os.path.join(path, RANGE_FILE)) as f:
            covered = json.load(f)
        self.start_date = _dates_of_numbers([covered["start_date"]])[0].date()
        self.end_date = _dates_of_numbers([covered["end_date"]])[0].date()
        self._bars = {}
        self.suspended = _SuspendedDays(self)
        self.st = {}

    @staticmethod
    def is_bundle(path):
        return path is not None and os.path.exists(os.path.join(path, INSTRUMENTS_FILE))

    def calendar(self):
        return self._calendar

    def tick_size(self, order_book_id):
        return self._tick_sizes.get(order_book_id, 0.01)

    def is_future(self, order_book_id):
        fields = self.instruments.get(order_book_id)
        return fields is not None and fields.get("type") == "Future"

    def day_bars(self, order_book_id):
        """Every day bar of the instrument (read once), or None."""
        if order_book_id not in self._bars:
            with h5py.File(os.path.join(self.path, DAY_BARS_FILE), "r") as h5:
                self._bars[order_book_id] = h5[order_book_id][()] if order_book_id in h5 else None
        return self._bars[order_book_id]

    def day_frame(self, order_book_id, start, end):
        bars = self.day_bars(order_book_id)
        if bars is None:
            return None
        dates = bars["datetime"] // 1000000
        keep = np.ones(len(bars), dtype=bool)
        if start is not None:
            keep &= dates >= _date_number(start)
        if end is not None:
            keep &= dates <= _date_number(end)
        bars = bars[keep]
        days = _dates_of_numbers(bars["datetime"] // 1000000)
        index = pd.MultiIndex.from_arrays([[order_book_id] * len(bars), days],
                                          names=["order_book_id", "date"])
        return pd.DataFrame({name: bars[name] for name in bars.dtype.names[1:]}, index=index)

    def _suspended_days(self, order_book_id):
        bars = self.day_bars(order_book_id)
        if bars is None or len(bars) == 0 or self.is_future(order_book_id):
            return set()
        traded = _dates_of_numbers(bars["datetime"] // 1000000)
        calendar = self._calendar
        span = calendar[(calendar >= traded[0]) & (calendar <= traded[-1])]
        return {d.date() for d in span.difference(traded)}

    def commission_of(self, order_book_id):
        fields = self.instruments.get(order_book_id)
        if fields is None or fields.get("type") != "Future":
            return None
        return self.commission.get(fields.get("underlying_symbol"))
