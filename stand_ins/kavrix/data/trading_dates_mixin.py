"""Trading-date questions answered from the exchange calendar.

Moments may be given as date-times, dates, texts, or numbers: a date_number
(YYYYMMDD), a datetime_number (YYYYMMDDHHMMSS) or an ms_datetime_number
(YYYYMMDDHHMMSSmmm), as integers or digit texts; the time of a number is kept.
"""

import datetime

import numpy as np
import pandas as pd

from kavrix.const import TRADING_CALENDAR_TYPE
from kavrix.utils.datetime_func import convert_int_to_datetime, convert_ms_int_to_datetime


def _to_timestamp(dt):
    if isinstance(dt, str) and dt.isdigit() and len(dt) in (8, 14, 17):
        dt = int(dt)
    if isinstance(dt, (int, np.integer)):
        v = int(dt)
        if v >= 10 ** 16:
            return pd.Timestamp(convert_ms_int_to_datetime(v))
        return pd.Timestamp(convert_int_to_datetime(v))
    ts = pd.Timestamp(dt)
    if ts is pd.NaT:
        raise ValueError("not a date or date-time: {!r}".format(dt))
    return ts


class TradingDatesMixin(object):
    """Set up with {TRADING_CALENDAR_TYPE.EXCHANGE: DatetimeIndex of trading dates}."""

    def __init__(self, trading_calendars):
        self.trading_calendars = trading_calendars

    def get_trading_calendar(self, trading_calendar_type=None):
        if trading_calendar_type is None:
            trading_calendar_type = TRADING_CALENDAR_TYPE.EXCHANGE
        return self.trading_calendars[trading_calendar_type]

    def get_trading_dates(self, start_date, end_date, trading_calendar_type=None):
        """The trading dates in [start_date, end_date] (by date), a DatetimeIndex."""
        cal = self.get_trading_calendar(trading_calendar_type)
        start = _to_timestamp(start_date).normalize()
        end = _to_timestamp(end_date).normalize()
        lo = cal.searchsorted(start, "left")
        hi = cal.searchsorted(end, "right")
        return cal[lo:hi]

    def get_previous_trading_date(self, date, n=1, trading_calendar_type=None):
        """The n-th trading date before `date`; with n=0 `date` itself when it
        is a trading date, else the next one."""
        cal = self.get_trading_calendar(trading_calendar_type)
        pos = cal.searchsorted(_to_timestamp(date).normalize(), "left")
        if pos >= n:
            return cal[pos - n]
        return cal[0]

    def get_next_trading_date(self, date, n=1, trading_calendar_type=None):
        cal = self.get_trading_calendar(trading_calendar_type)
        pos = cal.searchsorted(_to_timestamp(date).normalize(), "right")
        if pos + n > len(cal):
            return cal[-1]
        return cal[pos + n - 1]

    def is_trading_date(self, date, trading_calendar_type=None):
        cal = self.get_trading_calendar(trading_calendar_type)
        ts = _to_timestamp(date).normalize()
        pos = cal.searchsorted(ts)
        return pos < len(cal) and cal[pos] == ts

    def get_n_trading_dates_until(self, dt, n, trading_calendar_type=None):
        cal = self.get_trading_calendar(trading_calendar_type)
        pos = cal.searchsorted(_to_timestamp(dt).normalize(), "right")
        return cal[max(pos - n, 0):pos]

    def get_future_trading_date(self, dt):
        """The futures trading date of a moment: evening (20:00 on) belongs to
        the next trading date, small hours (before 04:00) to the first trading
        date after the previous calendar day (a Saturday's 00:30 to Monday);
        daytime on a non-trading day to the next trading date. RuntimeError for
        a moment outside the calendar (a calendar day before its first date,
        or no trading date left after it)."""
        return pd.Timestamp(self._future_trading_date(_to_timestamp(dt)))

    def _future_trading_date(self, ts):
        cal = self.get_trading_calendar()
        day = ts.normalize()
        if ts.hour >= 20:
            pos = cal.searchsorted(day, "right")
        elif ts.hour < 4:
            pos = cal.searchsorted(day - pd.Timedelta(days=1), "right")
        else:
            pos = cal.searchsorted(day, "left")
        if len(cal) == 0 or day < cal[0] or pos >= len(cal):
            raise RuntimeError("{} is outside the trading calendar".format(ts))
        return cal[pos]

    def get_trading_dt(self, calendar_dt):
        """The trading date-time of a calendar moment: its futures trading
        date with the moment's own time of day. RuntimeError when the calendar
        cannot map it (see get_future_trading_date), also for a date-time far
        outside it (year 1, year 9999) or one with a time zone."""
        if isinstance(calendar_dt, datetime.datetime) and calendar_dt.tzinfo is not None:
            raise RuntimeError("a date-time with a time zone is outside the trading calendar")
        try:
            ts = _to_timestamp(calendar_dt)
        except pd.errors.OutOfBoundsDatetime:
            raise RuntimeError("{} is outside the trading calendar".format(calendar_dt))
        trading_date = self._future_trading_date(ts)
        return datetime.datetime.combine(trading_date.date(), ts.to_pydatetime().time())

    def batch_get_trading_date(self, dt_index):
        """Trading dates of a DatetimeIndex (one per entry)."""
        return pd.DatetimeIndex([self._future_trading_date(pd.Timestamp(t))
                                 for t in pd.DatetimeIndex(dt_index)])
