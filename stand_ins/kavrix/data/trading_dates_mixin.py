"""Trading-date questions answered from the exchange calendar."""

import datetime

import numpy as np
import pandas as pd

from kavrix.const import TRADING_CALENDAR_TYPE


def _to_timestamp(dt):
    if isinstance(dt, str) and dt.isdigit() and len(dt) == 14:
        dt = dt[:8]
    if isinstance(dt, (int, np.integer)):
        v = int(dt)
        dt = str(v // 1000000 if v >= 10 ** 13 else v)
    return pd.Timestamp(dt)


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
        """The futures trading date of a moment: evening (20:00 on) and small
        hours (before 04:00) belong to the next trading date; daytime on a
        non-trading day to the next trading date too."""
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
        if pos >= len(cal):
            raise RuntimeError("No trading date after {} in the calendar".format(ts))
        return cal[pos]

    def get_trading_dt(self, calendar_dt):
        """The trading date-time of a calendar moment; RuntimeError when the
        calendar cannot map it."""
        ts = _to_timestamp(calendar_dt)
        trading_date = self._future_trading_date(ts)
        return datetime.datetime.combine(trading_date.date(), ts.to_pydatetime().time())

    def batch_get_trading_date(self, dt_index):
        """Trading dates of a DatetimeIndex (one per entry)."""
        return pd.DatetimeIndex([self._future_trading_date(pd.Timestamp(t))
                                 for t in pd.DatetimeIndex(dt_index)])
