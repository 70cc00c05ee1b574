"""Replays a trading day of the synthetic market into Redis the way the
outside market-data publisher does (key space: see redis_publisher.py).

- `minute_steps(order_book_ids, day)`: the day's market-event texts and, per
  minute, each instrument's one-minute bar and its latest quote, in time
  order: "before_trading" half an hour before the first bar (the evening
  before for a night session), "open_auction" at 09:25, one "bar" per minute
  at which any of the instruments has a bar, "after_trading" at 15:30.
- `tick_steps(order_book_ids, day, start, end)`: the ticks stamped in
  [start, end], grouped by stamp, between a "before_trading" and an
  "after_trading".
- `replay(client, steps, pause)`: writes the steps, `pause` seconds apart:
  bars are appended to the bar lists, ticks to the tick lists and published
  on their tick channels, quotes replace the snapshots, and each market
  event text is published on "market_event" after the data of its moment.
- `preload_quotes(client, order_book_ids, day)`: each instrument's last quote
  of the trading day before `day`, as the publisher holds it overnight.

Market-event stamps are ISO date-times ("bar 2024-01-11T09:31:00").
"""
import datetime
import time

import pandas as pd

from redis_publisher import RedisPublisher
from zentripc._market import market

CHANNEL = "market_event"
BEFORE_FIRST_BAR = datetime.timedelta(minutes=30)
OPEN_AUCTION = datetime.time(9, 25)
AFTER_TRADING = datetime.time(15, 30)


def _number(stamp, form):
    return int(stamp.strftime(form))


def event_text(name, moment):
    return "%s %s" % (name, moment.strftime("%Y-%m-%dT%H:%M:%S"))


def _day_frame(order_book_id, day):
    return market.day_frame(order_book_id, day, day)


def tick_record(order_book_id, stamp, row, trading_day):
    """One tick (or latest quote) as the publisher writes it."""
    record = {"date": _number(stamp, "%Y%m%d"),
              "time": _number(stamp, "%H%M%S") * 1000 + stamp.microsecond // 1000,
              "datetime": _number(stamp, "%Y%m%d%H%M%S") * 1000 + stamp.microsecond // 1000,
              "trading_date": _number(trading_day, "%Y%m%d")}
    for name in ("open", "last", "high", "low", "prev_close", "total_turnover", "open_interest",
                 "prev_settlement", "limit_up", "limit_down"):
        record[name] = float(row[name])
    record["volume"] = int(row["volume"])
    record["asks"] = [float(row["a%d" % i]) for i in range(1, 6)]
    record["bids"] = [float(row["b%d" % i]) for i in range(1, 6)]
    record["ask_vols"] = [int(row["a%d_v" % i]) for i in range(1, 6)]
    record["bid_vols"] = [int(row["b%d_v" % i]) for i in range(1, 6)]
    return record


def _ticks(order_book_id, day):
    frame = market.tick_frame(order_book_id, day, day)
    if frame is None or frame.empty:
        return []
    stamps = pd.DatetimeIndex(frame.index.get_level_values(-1))
    return [(stamp.to_pydatetime(), row) for stamp, (_, row) in zip(stamps, frame.iterrows())]


def minute_steps(order_book_ids, day):
    """[(moment, bars, quotes, ticks, texts)] of one trading day, in time order."""
    day = pd.Timestamp(day).date()
    by_minute = {}
    for oid in order_book_ids:
        frame = market.minute_frame(oid, day, day)
        if frame is None or frame.empty:
            continue
        daily = _day_frame(oid, day)
        last_tick = {}
        for stamp, row in _ticks(oid, day):
            minute = stamp.replace(second=0, microsecond=0)
            if stamp.second:
                minute += datetime.timedelta(minutes=1)
            last_tick[minute] = (stamp, row)
        for stamp, (_, row) in zip(pd.DatetimeIndex(frame.index.get_level_values(-1)),
                                   frame.iterrows()):
            moment = stamp.to_pydatetime()
            bar = {"datetime": _number(moment, "%Y%m%d%H%M%S"),
                   "trading_date": _number(day, "%Y%m%d")}
            for name in ("open", "close", "high", "low", "total_turnover", "open_interest"):
                if name in row:
                    bar[name] = float(row[name])
            bar["volume"] = int(row["volume"])
            bar["limit_up"] = float(daily["limit_up"].iloc[0])
            bar["limit_down"] = float(daily["limit_down"].iloc[0])
            step = by_minute.setdefault(moment, ([], []))
            step[0].append((oid, bar))
            if moment in last_tick:
                tick_stamp, tick_row = last_tick[moment]
                step[1].append((oid, tick_record(oid, tick_stamp, tick_row, day)))
    if not by_minute:
        return []
    minutes = sorted(by_minute)
    steps = [(minutes[0] - BEFORE_FIRST_BAR, [], [], [],
              [event_text("before_trading", minutes[0] - BEFORE_FIRST_BAR)])]
    auction = datetime.datetime.combine(day, OPEN_AUCTION)
    for minute in minutes:
        if steps[-1][0] < auction <= minute:
            steps.append((auction, [], [], [], [event_text("open_auction", auction)]))
        bars, quotes = by_minute[minute]
        steps.append((minute, bars, quotes, [], [event_text("bar", minute)]))
    close = datetime.datetime.combine(day, AFTER_TRADING)
    steps.append((close, [], [], [], [event_text("after_trading", close)]))
    return steps


def tick_steps(order_book_ids, day, start, end):
    """[(moment, bars, quotes, ticks, texts)] of the ticks stamped in [start, end]."""
    day = pd.Timestamp(day).date()
    by_stamp = {}
    for oid in order_book_ids:
        for stamp, row in _ticks(oid, day):
            if start <= stamp <= end:
                by_stamp.setdefault(stamp, []).append((oid, tick_record(oid, stamp, row, day)))
    steps = [(start, [], [], [], [event_text("before_trading", start)])]
    for stamp in sorted(by_stamp):
        ticks = by_stamp[stamp]
        steps.append((stamp, [], ticks, ticks, []))
    close = datetime.datetime.combine(day, AFTER_TRADING)
    steps.append((close, [], [], [], [event_text("after_trading", close)]))
    return steps


def preload_quotes(client, order_book_ids, day):
    """Each instrument's last quote of the trading day before `day`."""
    publisher = RedisPublisher(client)
    calendar = market.calendar()
    previous = calendar[calendar.searchsorted(pd.Timestamp(day)) - 1].date()
    for oid in order_book_ids:
        ticks = _ticks(oid, previous)
        if ticks:
            stamp, row = ticks[-1]
            publisher.set_snapshot(oid, tick_record(oid, stamp, row, previous))


def replay(client, steps, pause=0.0, on_step=None):
    """Writes the steps `pause` seconds apart; returns the texts published."""
    publisher = RedisPublisher(client)
    published = []
    for number, (moment, bars, quotes, ticks, texts) in enumerate(steps):
        if number and pause:
            time.sleep(pause)
        for oid, bar in bars:
            publisher.push_bars(oid, [bar])
        for oid, quote in quotes:
            publisher.set_snapshot(oid, quote)
        for oid, tick in ticks:
            publisher.push_ticks(oid, [tick])
            publisher.publish_tick(oid, tick)
        for text in texts:
            client.publish(CHANNEL, text)
            published.append(text)
        if on_step is not None:
            on_step(moment)
    return published


def counts(steps):
    """(bar messages, ticks) of a list of steps."""
    return (sum(1 for s in steps for t in s[4] if t.startswith("bar ")),
            sum(len(s[3]) for s in steps))
