"""The host's own event source of backtests.

For each trading day of [start_date, end_date] (the installed data source's
calendar) it yields BEFORE_TRADING, then the day's market events, then
AFTER_TRADING at 15:30:

- "1d": one BAR at 15:00;
- "1m": one BAR at every minute at which an instrument of the universe has a
  bar (the data source's `get_trading_minutes_for`), BEFORE_TRADING half an
  hour before the first of them (the evening before for a night session);
- "tick": one TICK per tick of the universe, in time order (the data
  source's merged tick feed `get_merge_ticks`).

Each event carries its calendar date-time and its trading date-time: the
trading day with the calendar time of day.
"""

import datetime

from kavrix.core.events import EVENT, Event
from kavrix.interface import AbstractEventSource

BEFORE_TRADING_TIME = datetime.time(9, 0)
DAY_BAR_TIME = datetime.time(15, 0)
AFTER_TRADING_TIME = datetime.time(15, 30)
BEFORE_FIRST_BAR = datetime.timedelta(minutes=30)


class BacktestEventSource(AbstractEventSource):
    def __init__(self, env):
        self._env = env

    def _event(self, event_type, day, calendar_dt, **kwargs):
        trading_dt = datetime.datetime.combine(day, calendar_dt.time())
        return Event(event_type, calendar_dt=calendar_dt, trading_dt=trading_dt, **kwargs)

    def _minutes(self, day):
        minutes = set()
        for order_book_id in self._env.get_universe():
            instrument = self._env.data_proxy.instrument(order_book_id)
            minutes.update(self._env.data_source.get_trading_minutes_for(
                instrument, datetime.datetime.combine(day, datetime.time())))
        return sorted(minutes)

    def events(self, start_date, end_date, frequency):
        if frequency not in ("1d", "1m", "tick"):
            raise NotImplementedError("backtests run at 1d, 1m or tick, not {}".format(frequency))
        for stamp in self._env.data_proxy.get_trading_dates(start_date, end_date):
            day = stamp.date()
            if frequency == "1m":
                minutes = self._minutes(day)
                first = (minutes[0] - BEFORE_FIRST_BAR if minutes
                         else datetime.datetime.combine(day, BEFORE_TRADING_TIME))
                yield self._event(EVENT.BEFORE_TRADING, day, first)
                for minute in minutes:
                    yield self._event(EVENT.BAR, day, minute)
            elif frequency == "tick":
                yield self._event(EVENT.BEFORE_TRADING, day,
                                  datetime.datetime.combine(day, BEFORE_TRADING_TIME))
                universe = sorted(self._env.get_universe())
                for tick in self._env.data_source.get_merge_ticks(universe, day):
                    yield self._event(EVENT.TICK, day, tick.datetime, tick=tick)
            else:
                yield self._event(EVENT.BEFORE_TRADING, day,
                                  datetime.datetime.combine(day, BEFORE_TRADING_TIME))
                yield self._event(EVENT.BAR, day, datetime.datetime.combine(day, DAY_BAR_TIME))
            yield self._event(EVENT.AFTER_TRADING, day,
                              datetime.datetime.combine(day, AFTER_TRADING_TIME))
