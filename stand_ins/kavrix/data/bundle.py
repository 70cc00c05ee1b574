"""AutomaticUpdateBundle: a per-instrument HDF5 store filled and extended through an
`api` callback.

Built with keywords: `path` (a directory, created when missing), `filename`,
`api`, `fields`, `end_date` and optionally `start_date` (default 20050104).
The file `path/filename` holds one dataset per instrument, named by its
order_book_id: records of "trading_dt" (datetime_number, int64) followed by
the fields (float64), in the api's row order, with the attribute
"end_date", the date_number through which the dataset was filled.

`get_data(instrument, dt)`: the first look-up of an instrument in a bundle
reads its dataset. Without one it calls
`api(order_book_id, start_date, end_date, fields)` and stores the answer (a
frame indexed by (order_book_id, date-time), or None for no rows); with one
filled through an earlier date than this bundle's `end_date` it calls
`api(order_book_id, the next day, end_date, fields)` and appends the new rows.
It answers the record valid at `dt`: the last one stamped at or before it,
as a copy, or None.
"""

import datetime
import os

import h5py
import numpy as np
import pandas as pd

from kavrix.utils.datetime_func import convert_dt_to_int


def _date_number(value):
    if isinstance(value, (int, np.integer)):
        value = int(value)
        return value // 1000000 if value > 100000000 else value
    stamp = pd.Timestamp(value)
    return stamp.year * 10000 + stamp.month * 100 + stamp.day


def _day_after(date_number):
    day = datetime.date(date_number // 10000, date_number // 100 % 100, date_number % 100)
    return day + datetime.timedelta(days=1)


class AutomaticUpdateBundle(object):
    def __init__(self, path, filename, api, fields, end_date, start_date=20050104):
        self._path = path
        self._file = os.path.join(path, filename)
        self._api = api
        self._fields = list(fields)
        self._end_date = end_date
        self._start_date = start_date
        self._data = {}

    def _dtype(self):
        return np.dtype([("trading_dt", "<i8")] + [(f, "<f8") for f in self._fields])

    def _records(self, frame):
        dtype = self._dtype()
        if frame is None or frame.empty:
            return np.empty(0, dtype=dtype)
        stamps = pd.DatetimeIndex(frame.index.get_level_values(-1))
        records = np.empty(len(frame), dtype=dtype)
        records["trading_dt"] = [convert_dt_to_int(t) for t in stamps]
        for f in self._fields:
            records[f] = frame[f].values
        return records

    def _load(self, order_book_id):
        end = _date_number(self._end_date)
        os.makedirs(self._path, exist_ok=True)
        with h5py.File(self._file, "a") as h5:
            if order_book_id in h5:
                stored = h5[order_book_id]
                filled = int(stored.attrs["end_date"])
                if filled < end:
                    frame = self._api(order_book_id, _day_after(filled), self._end_date,
                                      list(self._fields))
                    new = self._records(frame)
                    if len(stored) and len(new):
                        new = new[new["trading_dt"] > stored[-1]["trading_dt"]]
                    if len(new):
                        stored.resize((len(stored) + len(new),))
                        stored[len(stored) - len(new):] = new
                    stored.attrs["end_date"] = end
                return stored[:]
            frame = self._api(order_book_id, self._start_date, self._end_date, list(self._fields))
            records = self._records(frame)
            stored = h5.create_dataset(order_book_id, data=records, maxshape=(None,),
                                       chunks=True)
            stored.attrs["end_date"] = end
            return records

    def get_data(self, instrument, dt):
        oid = instrument.order_book_id
        if oid not in self._data:
            self._data[oid] = self._load(oid)
        arr = self._data[oid]
        if len(arr) == 0:
            return None
        pos = np.searchsorted(arr["trading_dt"], convert_dt_to_int(dt), side="right")
        if pos == 0:
            return None
        return arr[pos - 1].copy()
