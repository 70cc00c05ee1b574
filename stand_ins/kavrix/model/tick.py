"""Host tick object.

Every key of the mapping `self._tick_dict` reads as an attribute. The common
fields are properties defined on the class (with defaults for absent keys);
any other key of the mapping is answered from the mapping when normal
attribute look-up fails. A name that the class or a subclass defines always
wins: its property's value is returned, and an AttributeError raised inside
such a property reaches the reader unchanged, never answered from the raw
mapping. Names beginning with "_" are never looked up in the mapping. Item
access `tick[name]` raises KeyError for a name the mapping lacks (except
"order_book_id" and "datetime"), else gives the attribute of that name (when
the class defines it as a property) or the mapping's value.
"""

import datetime

import numpy as np

from kavrix.utils.datetime_func import (convert_int_to_datetime,
                                        convert_ms_int_to_datetime)


def _field(name, default=np.nan):
    def getter(self):
        try:
            return self._tick_dict[name]
        except KeyError:
            return default
    getter.__name__ = name
    return property(getter)


def _list_field(plural, singular):
    def getter(self):
        d = self._tick_dict
        try:
            return d[plural]
        except KeyError:
            pass
        try:
            return d[singular]
        except KeyError:
            return []
    getter.__name__ = plural
    return property(getter)


def _class_defines(cls, name):
    return any(name in klass.__dict__ for klass in cls.__mro__)


class TickObject(object):
    def __init__(self, instrument, tick_dict):
        self._instrument = instrument
        self._tick_dict = tick_dict

    def __getattribute__(self, name):
        # Not __getattr__: Python would call that also when a property raises
        # AttributeError, and the raw value would then hide the error.
        try:
            return object.__getattribute__(self, name)
        except AttributeError:
            if name.startswith("_") or _class_defines(type(self), name):
                raise
            tick_dict = object.__getattribute__(self, "_tick_dict")
            try:
                return tick_dict[name]
            except KeyError:
                pass
            raise

    @property
    def order_book_id(self):
        return self._instrument.order_book_id

    @property
    def instrument(self):
        return self._instrument

    @property
    def datetime(self):
        d = self._tick_dict
        try:
            dt = d["datetime"]
        except KeyError:
            dt = None
        if dt is None:
            try:
                date, time = int(d["date"]), int(d["time"])
            except (KeyError, TypeError, ValueError):
                return datetime.datetime.min
            return convert_ms_int_to_datetime(date * 1000000000 + time)
        if isinstance(dt, datetime.datetime):
            return dt
        if isinstance(dt, (int, np.integer, str)):
            v = int(dt)
            return convert_ms_int_to_datetime(v) if v >= 10 ** 16 else convert_int_to_datetime(v)
        if isinstance(dt, float) and dt == dt:
            return convert_int_to_datetime(int(dt))
        return datetime.datetime.min

    open = _field("open")
    last = _field("last")
    high = _field("high")
    low = _field("low")
    prev_close = _field("prev_close")
    volume = _field("volume", 0)
    total_turnover = _field("total_turnover", 0)
    open_interest = _field("open_interest")
    prev_settlement = _field("prev_settlement")
    settlement = _field("settlement")
    limit_up = _field("limit_up")
    limit_down = _field("limit_down")
    iopv = _field("iopv")
    prem = _field("prem")
    trading_date = _field("trading_date", None)
    asks = _list_field("asks", "ask")
    bids = _list_field("bids", "bid")
    ask_vols = _list_field("ask_vols", "ask_vol")
    bid_vols = _list_field("bid_vols", "bid_vol")

    @property
    def isnan(self):
        return np.isnan(self.last)

    def __getitem__(self, key):
        if key not in ("order_book_id", "datetime") and key not in self._tick_dict:
            raise KeyError(key)
        if isinstance(getattr(type(self), key, None), property):
            return getattr(self, key)
        return self._tick_dict[key]

    def __repr__(self):
        return "TickObject({})".format(", ".join(
            "{}: {}".format(k, v) for k, v in [("order_book_id", self.order_book_id)]
            + [(k, self._tick_dict[k]) for k in ("datetime", "last") if k in self._tick_dict]))
