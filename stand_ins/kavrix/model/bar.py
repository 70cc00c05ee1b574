"""Bars, and NANDict (a mapping in which every field reads NaN)."""

import numpy as np

from kavrix.utils.datetime_func import convert_int_to_datetime


class _NANDict(object):
    """Every key reads NaN; `NANDict` below is the one instance."""

    def __getitem__(self, item):
        return np.nan

    def get(self, item, default=None):
        return np.nan

    def __contains__(self, item):
        return True

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def __bool__(self):
        return False

    def __repr__(self):
        return "NANDict"


NANDict = _NANDict()


class BarObject(object):
    """A bar read by attribute (and by item), over a mapping or a numpy record."""

    _FIELDS = ("open", "close", "high", "low", "volume", "total_turnover", "limit_up",
               "limit_down", "prev_close", "settlement", "prev_settlement", "open_interest",
               "trading_date", "basis_spread", "num_trades")

    def __init__(self, instrument, data, dt=None):
        self._instrument = instrument
        self._data = data if data is not None else NANDict
        self._dt = dt

    def _get(self, name):
        data = self._data
        try:
            names = data.dtype.names  # numpy record
        except AttributeError:
            names = None
        if names is not None:
            return data[name] if name in names else np.nan
        try:
            return data[name]
        except (KeyError, IndexError, ValueError):
            return np.nan

    @property
    def order_book_id(self):
        return self._instrument.order_book_id if self._instrument is not None else None

    @property
    def instrument(self):
        return self._instrument

    @property
    def datetime(self):
        v = self._get("datetime")
        if isinstance(v, (int, np.integer)) or (isinstance(v, float) and v == v):
            return convert_int_to_datetime(int(v))
        return self._dt if (v is None or (isinstance(v, float) and v != v)) else v

    @property
    def last(self):
        return self._get("close")

    @property
    def isnan(self):
        return np.isnan(self.last)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self._get(name)

    def __getitem__(self, key):
        return self._get(key)

    def __repr__(self):
        return "BarObject({}, {})".format(self.order_book_id, self._data)


for _f in BarObject._FIELDS:
    setattr(BarObject, _f, property(lambda self, _n=_f: self._get(_n)))
