"""Host utilities: trading periods, safe division, JSON helpers."""

import datetime
from collections import namedtuple

from kavrix.utils import zq_json  # noqa: F401  (imported as kavrix.utils.zq_json too)

TimeRange = namedtuple("TimeRange", ["start", "end"])

STOCK_TRADING_PERIOD = [
    TimeRange(datetime.time(9, 31), datetime.time(11, 30)),
    TimeRange(datetime.time(13, 1), datetime.time(15, 0)),
]


def safe_div(dividend, divisor):
    if divisor == 0:
        return 0
    return dividend / divisor


def parse_trading_hours(text):
    """TimeRanges of a trading-hours text such as "21:01-01:00,09:01-10:15";
    a range that crosses midnight becomes two ranges."""
    out = []
    if not text:
        return out
    for piece in text.split(","):
        start, end = piece.split("-")
        sh, sm = (int(x) for x in start.split(":"))
        eh, em = (int(x) for x in end.split(":"))
        s, e = datetime.time(sh, sm), datetime.time(eh, em)
        if s > e:
            out.append(TimeRange(s, datetime.time(23, 59)))
            out.append(TimeRange(datetime.time(0, 0), e))
        else:
            out.append(TimeRange(s, e))
    return out


def _merge(ranges):
    ranges = sorted(set(ranges))
    merged = []
    for r in ranges:
        if merged and r.start <= merged[-1].end:
            if r.end > merged[-1].end:
                merged[-1] = TimeRange(merged[-1].start, r.end)
        else:
            merged.append(r)
    return merged


def _instrument_of(order_book_id):
    from kavrix.environment import Environment
    env = Environment.get_instance()
    return env.data_proxy.instrument(order_book_id) if env is not None else None


def get_trading_period(universe, accounts):
    """The trading periods of the universe's instruments, plus the stock
    periods when a stock account is configured; sorted and merged."""
    ranges = []
    for order_book_id in universe:
        ins = _instrument_of(order_book_id)
        if ins is not None:
            ranges.extend(parse_trading_hours(getattr(ins, "trading_hours", None)))
    if accounts and "STOCK" in [str(a) for a in accounts]:
        ranges.extend(STOCK_TRADING_PERIOD)
    return _merge(ranges)


def is_night_trading(universe):
    """True when an instrument of the universe trades in the evening or after midnight."""
    for order_book_id in universe:
        ins = _instrument_of(order_book_id)
        if ins is None:
            continue
        for r in parse_trading_hours(getattr(ins, "trading_hours", None)):
            if r.start.hour >= 20 or r.start < datetime.time(4, 0):
                return True
    return False


def is_trading(dt, trading_period):
    t = dt.time()
    for r in trading_period:
        if r.start <= t <= r.end:
            return True
    return False
