"""AutomaticUpdateBundle: a per-instrument store filled through an `api` callback.

On the first `get_data` for an instrument it calls
`api(order_book_id, start_date, end_date, fields)` once, keeps the answer (a
frame indexed by (order_book_id, date-time)) as a structured array with a
"trading_dt" field (datetime_number) followed by the fields, writes it to the
HDF5 file `path/filename` (dataset named by the order_book_id) and answers the
record valid at `dt`: the last one stamped at or before it, or None.
"""

import os

import numpy as np
import pandas as pd

from kavrix.utils.datetime_func import convert_dt_to_int


class AutomaticUpdateBundle(object):
    def __init__(self, path, filename, api, fields, end_date, start_date=20050104):
        self._path = path
        self._file = os.path.join(path, filename)
        self._api = api
        self._fields = list(fields)
        self._end_date = end_date
        self._start_date = start_date
        self._data = {}

    def _load(self, order_book_id):
        frame = self._api(order_book_id, self._start_date, self._end_date, self._fields)
        dtype = [("trading_dt", "<i8")] + [(f, "<f8") for f in self._fields]
        if frame is None or frame.empty:
            arr = np.empty(0, dtype=dtype)
        else:
            stamps = pd.DatetimeIndex(frame.index.get_level_values(-1))
            arr = np.empty(len(frame), dtype=dtype)
            arr["trading_dt"] = [convert_dt_to_int(t) for t in stamps]
            for f in self._fields:
                arr[f] = frame[f].values
        self._write(order_book_id, arr)
        return arr

    def _write(self, order_book_id, arr):
        try:
            import h5py
            os.makedirs(self._path, exist_ok=True)
            with h5py.File(self._file, "a") as h5:
                if order_book_id in h5:
                    del h5[order_book_id]
                h5.create_dataset(order_book_id, data=arr)
        except (ImportError, OSError):
            pass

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
