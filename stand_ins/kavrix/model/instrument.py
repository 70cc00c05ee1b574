"""Host instrument."""

import datetime

_FAR_FUTURE = datetime.datetime(2999, 12, 31)
_DATE_FIELDS = ("listed_date", "de_listed_date", "maturity_date", "start_delivery_date",
                "end_delivery_date")


def _parse_date(value):
    if value is None or isinstance(value, datetime.datetime):
        return value
    if isinstance(value, datetime.date):
        return datetime.datetime.combine(value, datetime.time())
    if value in ("0000-00-00", "null", ""):
        return _FAR_FUTURE
    try:
        return datetime.datetime.strptime(str(value)[:10], "%Y-%m-%d")
    except ValueError:
        return value


class Instrument(object):
    """Built from a mapping of fields and a tick-size getter.

    Every field of the mapping becomes an attribute; dates ("listed_date",
    "de_listed_date", "maturity_date", ...) become datetimes, "0000-00-00"
    the far future. `tick_size()` asks the getter with the instrument itself,
    or answers 0.01 without a getter.
    """

    DEFAULTS = {
        "symbol": "", "type": None, "exchange": None, "underlying_symbol": "",
        "contract_multiplier": 1.0, "round_lot": 1.0, "trading_hours": None,
        "listed_date": None, "de_listed_date": None, "maturity_date": None,
    }

    def __init__(self, dic, future_tick_size_getter=None):
        self.__dict__.update(self.DEFAULTS)
        self.__dict__.update(dic)
        for name in _DATE_FIELDS:
            if name in self.__dict__:
                self.__dict__[name] = _parse_date(self.__dict__[name])
        self._tick_size_getter = future_tick_size_getter

    def tick_size(self):
        if self._tick_size_getter is None:
            return 0.01
        return self._tick_size_getter(self)

    @property
    def enum_type(self):
        from kavrix.const import INSTRUMENT_TYPE
        return INSTRUMENT_TYPE(self.type)

    def listed_at(self, dt):
        return self.listed_date <= dt <= self.de_listed_date

    def __repr__(self):
        return "Instrument(order_book_id={!r}, type={!r}, symbol={!r})".format(
            self.__dict__.get("order_book_id"), self.type, self.symbol)
