"""Stand-in for the market-data client `zentripc`.

Serves the deterministic synthetic market of `zentripc._market` through the
client's call shapes. Every public call is appended to `call_log` as
(name, args, kwargs), so tests can count and inspect client calls; clear it
with `call_log.clear()` or `reset()`.

Test hooks:
- `market` (see `zentripc._market`) holds all data; patch its dicts.
- `market.set_now(dt)` sets the market's clock: from then on `get_price`
  ("1d", "1m", "tick"), the raw "get_tickbar" call and `get_open_auction_info`
  serve nothing stamped after `dt` (a daily bar counts from its day's close),
  and "today" is the date of `dt`. `market.set_now(None)` or `reset()` takes
  the clock away (everything is served).
- Any function here may be replaced on the module (monkeypatch.setattr),
  callers look them up at each call.
- `reset()` restores the default market (clock included) and empties
  `call_log`.
"""

import datetime
import functools

import numpy as np
import pandas as pd

from zentripc._market import (FIELD_ALIASES, YIELD_TENORS, market, to_date,
                              to_datetime)
from zentripc.share.errors import PermissionDenied

__version__ = "2.11.12"

call_log = []
initialized = True


def reset():
    market.reset()
    del call_log[:]


def init(*args, **kwargs):
    global initialized
    initialized = True


def _recorded(name):
    def deco(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            call_log.append((name, args, kwargs))
            if name in market.permission_denied:
                raise PermissionDenied("no permission for %s" % name)
            return func(*args, **kwargs)
        wrapper.call_name = name
        return wrapper
    return deco


def calls(name=None):
    """The logged calls, optionally only those of one function name."""
    return [c for c in call_log if name is None or c[0] == name]


def _ids(order_book_ids):
    if isinstance(order_book_ids, str):
        return [order_book_ids]
    return list(order_book_ids)


# ---- instruments ---------------------------------------------------------

class Instrument(object):
    """The client's instrument object: fields in `__dict__`, plus methods."""

    def __init__(self, fields):
        self.__dict__.update(fields)

    def tick_size(self):
        return market.tick_size(self.__dict__.get("order_book_id"))

    def __repr__(self):
        return "Instrument(order_book_id=%r, type=%r)" % (
            self.__dict__.get("order_book_id"), self.__dict__.get("type"))


@_recorded("all_instruments")
def all_instruments(type=None, date=None, market_="cn", **kwargs):
    rows = list(market.instruments.values())
    if type is not None:
        types = [type] if isinstance(type, str) else list(type)
        types = ["CS" if t == "Stock" else t for t in types]
        rows = [r for r in rows if r.get("type") in types]
    frame = pd.DataFrame(rows)
    if "order_book_id" not in frame.columns:
        frame["order_book_id"] = []
    return frame


@_recorded("instruments")
def instruments(order_book_ids, market_="cn", **kwargs):
    if isinstance(order_book_ids, str) or order_book_ids is None:
        fields = market.instruments.get(order_book_ids)
        return None if fields is None else Instrument(fields)
    out = []
    for oid in order_book_ids:
        try:
            fields = market.instruments.get(oid)
        except TypeError:
            fields = None
        if fields is None:
            # ids such as NaN match by identity only
            fields = next((v for k, v in market.instruments.items() if k is oid), None)
        if fields is not None:
            out.append(Instrument(fields))
    return out


@_recorded("get_trading_dates")
def get_trading_dates(start_date, end_date, market_="cn", **kwargs):
    return [d.date() for d in market.trading_dates(to_date(start_date), to_date(end_date))]


@_recorded("get_trading_hours")
def get_trading_hours(order_book_id, date=None, expected_fmt="str", frequency="1m",
                      market_="cn", **kwargs):
    return market.trading_hours(order_book_id, frequency)


@_recorded("get_dominant_future")
def get_dominant_future(underlying_symbol, start_date=None, end_date=None, rule=0,
                        market_="cn", **kwargs):
    return _dominant(underlying_symbol, start_date, end_date)


def _dominant(underlying_symbol, start_date, end_date):
    # a night-session date-time asks for the trading date it belongs to
    start = market.session_date(start_date)
    end = market.session_date(end_date) if end_date is not None else start
    if start is None:
        start = end
    if end is None:
        end = market.get_today()
        start = start or end
    series = market.dominant_series(underlying_symbol, start, end)
    return None if series.empty else series


# ---- prices --------------------------------------------------------------

def _select_fields(frame, fields):
    if fields is None:
        return frame
    names = [fields] if isinstance(fields, str) else list(fields)
    names = [FIELD_ALIASES.get(n, n) for n in names]
    missing = [n for n in names if n not in frame.columns]
    if missing:
        raise ValueError("invalid fields: %s" % ", ".join(missing))
    return frame[names]


@_recorded("get_price")
def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="pre", skip_suspended=False, market_="cn", expect_df=True,
              time_slice=None, **kwargs):
    if end_date is None:
        end_date = start_date if start_date is not None else market.get_today()
    if start_date is None:
        start_date = end_date
    if frequency == "1d":
        build = lambda oid: market.day_frame(oid, to_date(start_date), to_date(end_date))
    elif frequency == "1m":
        build = lambda oid: market.minute_frame(oid, start_date, end_date)
    elif frequency == "tick":
        build = lambda oid: market.tick_frame(oid, start_date, end_date)
    else:
        raise ValueError("unsupported frequency: %r" % (frequency,))
    frames = [market.served(build(oid), oid, frequency) for oid in _ids(order_book_ids)]
    frames = [f for f in frames if f is not None and not f.empty]
    if not frames:
        return None
    frame = frames[0] if len(frames) == 1 else pd.concat(frames)
    return _select_fields(frame, fields)


@_recorded("get_open_auction_info")
def get_open_auction_info(order_book_ids, start_date=None, end_date=None, fields=None,
                          market_="cn", **kwargs):
    parts = []
    for oid in _ids(order_book_ids):
        if oid not in market.instruments:
            continue
        days = market.traded_days(oid, to_date(start_date), to_date(end_date))
        if len(days) == 0:
            continue
        v = market._day_arrays(oid, days)
        hours = market.trading_hours(oid)
        if hours.startswith("21:"):
            cal = market.calendar()
            prev = cal[np.maximum(cal.searchsorted(days) - 1, 0)]
            stamps = prev + pd.Timedelta(hours=20, minutes=59)
        elif hours.startswith("09:31") and market.is_future(oid):
            stamps = days + pd.Timedelta(hours=9, minutes=29)
        else:
            stamps = days + pd.Timedelta(hours=9, minutes=25)
        tick = market.tick_size(oid)
        cols = {"open": v["open"], "last": v["open"], "high": v["open"], "low": v["open"],
                "limit_up": v["limit_up"], "limit_down": v["limit_down"],
                "prev_close": v["prev_close"], "volume": np.round(v["volume"] * 0.05),
                "total_turnover": np.round(v["total_turnover"] * 0.05, 2),
                "a1": np.round(v["open"] + tick, 6), "b1": np.round(v["open"] - tick, 6),
                "a1_v": np.full(len(days), 100.0), "b1_v": np.full(len(days), 110.0)}
        if market.is_future(oid):
            cols["prev_settlement"] = v["prev_settlement"]
            cols["open_interest"] = v["open_interest"]
        index = pd.MultiIndex.from_arrays([[oid] * len(days), stamps],
                                          names=["order_book_id", "datetime"])
        part = market.served(pd.DataFrame(cols, index=index), oid, "auction")
        if not part.empty:
            parts.append(part)
    if not parts:
        return None
    frame = pd.concat(parts)
    return _select_fields(frame, fields)


# ---- trading status and corporate actions --------------------------------

def _flag_frame(order_book_ids, start_date, end_date, flags):
    ids = _ids(order_book_ids)
    start, end = to_date(start_date), to_date(end_date)
    known = [oid for oid in ids if oid in market.instruments]
    if not known:
        return None
    if start is None:
        start = min(market.listed_range(oid)[0] for oid in known)
    if end is None:
        end = min(market.get_today(), max(market.listed_range(oid)[1] for oid in known))
    days = market.trading_dates(start, end)
    data = {oid: np.array([d.date() in flags.get(oid, ()) for d in days], dtype=bool)
            for oid in ids}
    return pd.DataFrame(data, index=pd.DatetimeIndex(days, name="date"), columns=ids)


@_recorded("is_suspended")
def is_suspended(order_book_ids, start_date=None, end_date=None, market_="cn", **kwargs):
    return _flag_frame(order_book_ids, start_date, end_date, market.suspended)


@_recorded("is_st_stock")
def is_st_stock(order_book_ids, start_date=None, end_date=None, market_="cn", **kwargs):
    return _flag_frame(order_book_ids, start_date, end_date, market.st)


@_recorded("_is_st_stock")
def _is_st_stock(order_book_id, date=None, market_="cn", **kwargs):
    day = to_date(date) if date is not None else market.get_today()
    return day in market.st.get(order_book_id, ())


@_recorded("get_dividend")
def get_dividend(order_book_ids, start_date=None, end_date=None, adjusted=True,
                 market_="cn", **kwargs):
    frame = market.dividend_frame(order_book_ids)
    if frame is None or frame.empty:
        return frame
    return frame.copy()


@_recorded("get_split")
def get_split(order_book_ids, start_date=None, end_date=None, market_="cn", **kwargs):
    frame = market.split_frame(order_book_ids)
    return None if frame is None else frame.copy()


@_recorded("get_share_transformation")
def get_share_transformation(predecessor=None, market_="cn", **kwargs):
    if predecessor is None:
        rows = list(market.share_transformations.values())
    else:
        row = market.share_transformations.get(predecessor)
        rows = [] if row is None else [row]
    if not rows:
        return None
    return pd.DataFrame(rows)


# ---- futures costs -------------------------------------------------------

@_recorded("future_commission_margin")
def future_commission_margin(order_book_ids=None, fields=None, hedge_flag="speculation",
                             **kwargs):
    ids = _ids(order_book_ids) if order_book_ids is not None else [
        k for k in market.instruments if market.is_future(k)]
    rows = []
    for oid in ids:
        info = market.commission_of(oid)
        if info is None:
            continue
        row = {"order_book_id": oid}
        row.update(info)
        row["hedge_flag"] = hedge_flag
        rows.append(row)
    if not rows:
        return None
    frame = pd.DataFrame(rows)
    return frame if fields is None else frame[["order_book_id"] + list(fields)]


def yield_curve_frame(start_date, end_date, tenor):
    end = to_date(end_date) if end_date is not None else market.get_today()
    start = to_date(start_date) if start_date is not None else end
    days = market.trading_dates(start, end)
    cal = market.calendar()
    k = cal.get_indexer(days).astype(float)
    years = {"0S": 0.0, "1M": 1 / 12.0, "2M": 2 / 12.0, "3M": 0.25, "6M": 0.5, "9M": 0.75}
    data = {}
    for t in YIELD_TENORS:
        y = years.get(t, float(t[:-1]) if t.endswith("Y") else 0.0)
        data[t] = np.round(0.018 + 0.004 * np.log1p(y) + 0.002 * np.sin(k / 20.0), 6)
    frame = pd.DataFrame(data, index=pd.DatetimeIndex(days, name="date"))
    if frame.empty:
        return None
    if tenor is not None:
        frame = frame[[tenor] if isinstance(tenor, str) else list(tenor)]
    return frame


@_recorded("get_yield_curve")
def get_yield_curve(start_date=None, end_date=None, tenor=None, market_="cn", **kwargs):
    return yield_curve_frame(start_date, end_date, tenor)


# ---- for strategies --------------------------------------------------------

class _Vavov(object):
    """The client's "vavov" object, handed to strategies unchanged."""

    name = "vavov"

    def __call__(self, *args, **kwargs):
        call_log.append(("vavov", args, kwargs))
        return {"args": args, "kwargs": kwargs}

    def __repr__(self):
        return "<zentripc vavov>"


vavov = _Vavov()

from zentripc import client, fund, futures, share  # noqa: E402  (sub-namespaces)
