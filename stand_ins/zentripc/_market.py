"""The synthetic market behind the zentripc stand-in.

Everything here is deterministic: prices are smooth functions of the
instrument and of the position of the day in the trading calendar, so two
runs (and two processes) see the same numbers.

All reference data lives on one `Market` object, `market`, whose plain dicts
tests may patch (for example with pytest's monkeypatch.setitem):

- `instruments`: order_book_id -> dict of client instrument fields
- `tick_sizes`: order_book_id -> tick size
- `base_prices`: order_book_id -> price level of the synthetic series
- `tick_trading_hours`: order_book_id -> trading-hours text for ticks
- `holidays`: set of dates removed from the weekday calendar
- `suspended`, `st`: order_book_id -> set of dates; a stock has no daily,
  minute, tick or open-auction data on its suspended days (000002.XSHE is
  suspended on 2023-12-20, 2023-12-21 and 2024-01-10), and the first bar after
  a suspension takes the last traded close as its previous close
- `dominant`: underlying symbol -> list of (first date, last date, contract),
  by trading date: CU rolls from CU2401 to CU2402 on Friday 2023-12-01, whose
  night session (Thursday evening) already belongs to CU2402; IF rolls from
  IF2401 to IF2402 on 2024-01-15
- `dividends`, `splits`: order_book_id -> DataFrame (or None for "no data");
  ids absent from the dict get the generated defaults
- `share_transformations`: predecessor -> dict of the row's fields
- `commission`: underlying symbol -> dict of the commission/margin fields
- `frames`: (order_book_id, frequency) -> DataFrame that replaces the
  generated data of that frequency (indexed like a get_price answer; the
  date range of a query is still applied)
- `permission_denied`: set of client function names ("get_open_auction_info",
  "futures.get_trading_parameters", ...) that raise PermissionDenied
- `raw_tick_available`: whether the client's raw "get_tickbar" call works
- `today`: the market's "today" (None: the date of `now`, else the
  machine's local date)
- `now`: the market's clock, a naive datetime set with `set_now(dt)` (None:
  no clock, everything is served). With a clock the client serves no bar,
  tick or auction record after it: minute bars and ticks stamped later, and
  the daily bar of a day whose session has not closed yet (the end of the
  instrument's last trading-hours segment, 15:00 here), are left out.
- `day_bars_published`: (order_book_id, date) -> naive datetime from which
  the client serves that day's daily bar instead of from its close (a bar
  published late); only read while the clock is set.

Query values are read as the client reads them: a date, a date text or
number, or a date-time at midnight stands for that date; a date-time in the
evening (20:00 on) or in the small hours (before 04:00) stands for the
trading date of the night session it falls in (`session_date`). So the night
session of Thursday 2023-11-30 belongs to the trading date 2023-12-01 for
prices and dominant contracts alike.

`market.reset()` restores every default.
"""

import datetime
import math
import zlib

import numpy as np
import pandas as pd

CALENDAR_START = datetime.date(2005, 1, 4)
CALENDAR_END = datetime.date(2050, 1, 1)

STOCK_HOURS = "09:31-11:30,13:01-15:00"
STOCK_TICK_HOURS = "09:15-11:30,13:00-15:00"
SHFE_HOURS = "21:01-01:00,09:01-10:15,10:31-11:30,13:31-15:00"
SHFE_TICK_HOURS = "21:00-01:00,09:00-10:15,10:30-11:30,13:30-15:00"
CFFEX_HOURS = "09:31-11:30,13:01-15:00"
CFFEX_TICK_HOURS = "09:30-11:30,13:00-15:00"

TICKS_PER_MINUTE = 20  # one tick every 3 seconds
ORDER_BOOK_LEVELS = 5

DAY_FIELDS = ["open", "close", "high", "low", "limit_up", "limit_down",
              "total_turnover", "volume", "num_trades", "prev_close"]
FUTURE_DAY_FIELDS = ["open", "close", "high", "low", "limit_up", "limit_down",
                     "total_turnover", "volume", "settlement", "prev_settlement",
                     "open_interest", "prev_close"]
MINUTE_FIELDS = ["open", "close", "high", "low", "total_turnover", "volume"]
FUTURE_MINUTE_FIELDS = ["open", "close", "high", "low", "total_turnover", "volume",
                        "open_interest", "trading_date"]
TICK_FIELDS = (["trading_date", "open", "last", "high", "low", "prev_close",
                "volume", "total_turnover", "open_interest", "prev_settlement",
                "limit_up", "limit_down"]
               + ["a%d" % i for i in range(1, 6)] + ["b%d" % i for i in range(1, 6)]
               + ["a%d_v" % i for i in range(1, 6)] + ["b%d_v" % i for i in range(1, 6)])

FIELD_ALIASES = {
    "ClosingPx": "close", "OpeningPx": "open", "HighPx": "high", "LowPx": "low",
    "TotalVolumeTraded": "volume", "TotalTurnover": "total_turnover",
    "SettlPx": "settlement", "PrevSettlPx": "prev_settlement",
}

YIELD_TENORS = ["0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y",
                "6Y", "7Y", "8Y", "9Y", "10Y", "15Y", "20Y", "30Y", "40Y", "50Y"]


def _stock(oid, symbol, exchange, listed, **extra):
    d = {
        "order_book_id": oid, "symbol": symbol, "abbrev_symbol": symbol[:4].upper(),
        "round_lot": 100.0, "sector_code": "Financials", "industry_code": "J66",
        "industry_name": "Banking", "exchange": exchange, "board_type": "MainBoard",
        "status": "Active", "special_type": "Normal", "type": "CS",
        "listed_date": listed, "de_listed_date": "0000-00-00", "market_tplus": 1,
        "trading_hours": STOCK_HOURS, "concept_names": "null",
    }
    d.update(extra)
    return d


def _future(oid, symbol, underlying, exchange, listed, de_listed, multiplier, hours):
    return {
        "order_book_id": oid, "symbol": symbol, "abbrev_symbol": "null",
        "margin_rate": 0.1, "round_lot": 1.0, "listed_date": listed,
        "de_listed_date": de_listed, "maturity_date": de_listed, "type": "Future",
        "contract_multiplier": float(multiplier), "underlying_order_book_id": "null",
        "underlying_symbol": underlying, "exchange": exchange,
        "product": "Commodity" if exchange == "SHFE" else "Index",
        "trading_hours": hours, "market_tplus": 0,
        "trading_code": oid.lower(), "industry_name": "null",
    }


def default_instruments():
    ins = [
        _stock("000001.XSHE", "Alpha Bank", "XSHE", "1991-04-03"),
        _stock("000002.XSHE", "Beta Estates", "XSHE", "1991-01-29",
               sector_code="RealEstate", industry_code="K70", industry_name="Real estate"),
        _stock("600000.XSHG", "Gamma Bank", "XSHG", "1999-11-10"),
        dict(_stock("510050.XSHG", "Fifty ETF", "XSHG", "2005-02-23"),
             type="ETF", round_lot=100.0, industry_code="null", sector_code="null"),
        dict(_stock("000001.XSHG", "Composite Index", "XSHG", "1991-07-15"),
             type="INDX", round_lot=1.0, industry_code="null", sector_code="null"),
        _future("CU2401", "Copper 2401", "CU", "SHFE", "2023-01-16", "2024-01-15", 5, SHFE_HOURS),
        _future("CU2402", "Copper 2402", "CU", "SHFE", "2023-02-16", "2024-02-19", 5, SHFE_HOURS),
        _future("CU88", "Copper dominant", "CU", "SHFE", "2005-01-04", "0000-00-00", 5, SHFE_HOURS),
        _future("IF2401", "Index future 2401", "IF", "CFFEX", "2023-11-20", "2024-01-19", 300,
                CFFEX_HOURS),
        _future("IF2402", "Index future 2402", "IF", "CFFEX", "2023-12-18", "2024-02-23", 300,
                CFFEX_HOURS),
        _future("IF88", "Index future dominant", "IF", "CFFEX", "2010-04-16", "0000-00-00", 300,
                CFFEX_HOURS),
    ]
    return {d["order_book_id"]: d for d in ins}


def _d(text):
    return datetime.date.fromisoformat(text)


def to_date(value):
    """A date from the many forms callers pass (text, date_number,
    datetime_number, ms_datetime_number, date, datetime, Timestamp, numpy
    datetime64)."""
    if value is None:
        return None
    if isinstance(value, (int, np.integer)):
        value = int(value)
        if value >= 10 ** 16:
            value //= 1000
        if value >= 10 ** 13:
            value //= 1000000
        return datetime.date(value // 10000, value // 100 % 100, value % 100)
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    return pd.Timestamp(value).date()


def to_datetime(value):
    """A naive datetime.datetime, or None."""
    if value is None:
        return None
    if isinstance(value, (int, np.integer)) and int(value) < 10 ** 13:
        return datetime.datetime.combine(to_date(value), datetime.time())
    if isinstance(value, (int, np.integer)):
        v, ms = int(value), 0
        if v >= 10 ** 16:
            v, ms = divmod(v, 1000)
        d, t = divmod(v, 1000000)
        return datetime.datetime(d // 10000, d // 100 % 100, d % 100, t // 10000, t // 100 % 100,
                                 t % 100, ms * 1000)
    if isinstance(value, datetime.datetime):
        return value.replace(tzinfo=None)
    if isinstance(value, datetime.date):
        return datetime.datetime.combine(value, datetime.time())
    return pd.Timestamp(value).to_pydatetime()


def _parse_hours(text):
    """[(start_minute_of_day, end_minute_of_day)] for a trading-hours text."""
    out = []
    for piece in text.split(","):
        a, b = piece.split("-")
        ah, am = (int(x) for x in a.split(":"))
        bh, bm = (int(x) for x in b.split(":"))
        out.append((ah * 60 + am, bh * 60 + bm))
    return out


_CALENDARS = {}  # (count, hash) of a set of holidays -> its calendar


def _seed(oid):
    return (zlib.crc32(str(oid).encode("utf-8")) % 1000) / 1000.0 * 2 * math.pi


class Market(object):
    def __init__(self):
        self.reset()

    def reset(self):
        self.instruments = default_instruments()
        self.tick_sizes = {"000001.XSHE": 0.01, "000002.XSHE": 0.01, "600000.XSHG": 0.01,
                           "510050.XSHG": 0.001, "000001.XSHG": 0.01,
                           "CU2401": 10.0, "CU2402": 10.0, "CU88": 10.0,
                           "IF2401": 0.2, "IF2402": 0.2, "IF88": 0.2}
        self.base_prices = {"000001.XSHE": 10.0, "000002.XSHE": 20.0, "600000.XSHG": 8.0,
                            "510050.XSHG": 2.5, "000001.XSHG": 3000.0,
                            "CU2401": 68000.0, "CU2402": 68200.0, "CU88": 68100.0,
                            "IF2401": 3500.0, "IF2402": 3490.0, "IF88": 3495.0}
        self.tick_trading_hours = {}
        # Fixed holidays each year (weekdays among them are not trading days).
        self.holidays = set()
        for y in range(CALENDAR_START.year, CALENDAR_END.year + 1):
            for m, d in ((1, 1), (5, 1), (5, 2), (5, 3), (10, 1), (10, 2), (10, 3),
                         (10, 4), (10, 5)):
                self.holidays.add(datetime.date(y, m, d))
        self.suspended = {"000002.XSHE": {_d("2023-12-20"), _d("2023-12-21"), _d("2024-01-10")}}
        self.st = {"000002.XSHE": {_d("2023-12-01") + datetime.timedelta(i) for i in range(31)}}
        self.dominant = {
            "CU": [(_d("2023-01-16"), _d("2023-11-30"), "CU2401"),
                   (_d("2023-12-01"), _d("2024-02-19"), "CU2402")],
            "IF": [(_d("2023-11-20"), _d("2024-01-12"), "IF2401"),
                   (_d("2024-01-15"), _d("2024-02-23"), "IF2402")],
        }
        self.dividends = {}
        self.splits = {}
        self.share_transformations = {
            "000022.XSHE": {"predecessor": "000022.XSHE", "successor": "001872.XSHE",
                            "effective_date": pd.Timestamp("2018-12-26"),
                            "share_conversion_ratio": 0.9, "predecessor_delisted": True,
                            "discretionary_execution": False,
                            "predecessor_delisted_date": pd.Timestamp("2018-12-26"),
                            "event": "code_change"},
        }
        self.commission = {
            "CU": {"commission_type": "by_volume", "open_commission_ratio": 3.0,
                   "close_commission_ratio": 3.0, "close_commission_today_ratio": 0.0,
                   "long_margin_ratio": 0.1, "short_margin_ratio": 0.1},
            "IF": {"commission_type": "by_money", "open_commission_ratio": 0.000023,
                   "close_commission_ratio": 0.000023, "close_commission_today_ratio": 0.00023,
                   "long_margin_ratio": 0.12, "short_margin_ratio": 0.12},
        }
        # From this date on the futures margins are 2 points higher (a history to look up).
        self.margin_change_date = _d("2023-12-01")
        self.frames = {}
        self.permission_denied = set()
        self.raw_tick_available = True
        self.today = None
        self.now = None
        self.day_bars_published = {}
        self._calendar_key = None
        self._calendar = None

    # ---- calendar -------------------------------------------------------

    def set_now(self, dt):
        """Set the market's clock (None: no clock)."""
        self.now = to_datetime(dt)

    def get_today(self):
        if self.today is not None:
            return self.today
        return self.now.date() if self.now is not None else datetime.date.today()

    def calendar(self):
        """All trading dates as a DatetimeIndex (midnight Timestamps)."""
        key = (len(self.holidays), hash(frozenset(self.holidays)))
        if key != self._calendar_key:
            # Made once per set of holidays in the process: a reset keeps it.
            if key not in _CALENDARS:
                days = pd.bdate_range(CALENDAR_START, CALENDAR_END)
                hol = pd.DatetimeIndex(sorted(pd.Timestamp(h) for h in self.holidays))
                _CALENDARS[key] = days[~days.isin(hol)]
            self._calendar = _CALENDARS[key]
            self._calendar_key = key
        return self._calendar

    def session_date(self, value):
        """The date a query value stands for (see the module notes): the
        trading date of the night session for an evening or small-hours
        date-time, else the value's own date."""
        dt = to_datetime(value)
        if dt is None or dt.time() == datetime.time() or 4 <= dt.hour < 20:
            return None if dt is None else dt.date()
        cal = self.calendar()
        day = pd.Timestamp(dt.date())
        if dt.hour < 4:
            day -= pd.Timedelta(days=1)
        pos = cal.searchsorted(day, "right")
        return cal[pos].date() if pos < len(cal) else dt.date()

    def trading_dates(self, start, end):
        cal = self.calendar()
        lo = cal.searchsorted(pd.Timestamp(start), "left") if start is not None else 0
        hi = cal.searchsorted(pd.Timestamp(end), "right") if end is not None else len(cal)
        return cal[lo:hi]

    # ---- reference data -------------------------------------------------

    def instrument(self, oid):
        return self.instruments.get(oid)

    def is_future(self, oid):
        ins = self.instruments.get(oid)
        return ins is not None and ins.get("type") == "Future"

    def tick_size(self, oid):
        return self.tick_sizes.get(oid, 0.01)

    def trading_hours(self, oid, frequency="1m"):
        ins = self.instruments.get(oid)
        if ins is None:
            return None
        if frequency == "tick":
            if oid in self.tick_trading_hours:
                return self.tick_trading_hours[oid]
            hours = ins.get("trading_hours", STOCK_HOURS)
            return {SHFE_HOURS: SHFE_TICK_HOURS, CFFEX_HOURS: CFFEX_TICK_HOURS,
                    STOCK_HOURS: STOCK_TICK_HOURS}.get(hours, hours)
        return ins.get("trading_hours", STOCK_HOURS)

    def listed_range(self, oid):
        """(first, last) trading dates on which the instrument has data."""
        ins = self.instruments[oid]
        first = max(to_date(ins.get("listed_date", "2005-01-04")), CALENDAR_START)
        de = ins.get("de_listed_date", "0000-00-00")
        last = CALENDAR_END if de in (None, "0000-00-00") else to_date(de)
        return first, last

    def listed_days(self, oid, start, end):
        first, last = self.listed_range(oid)
        start = first if start is None else max(first, start)
        end = last if end is None else min(last, end)
        return self.trading_dates(start, end)

    def close_time(self, oid):
        """The time of day at which a trading day of the instrument closes."""
        end = _parse_hours(self.trading_hours(oid) or STOCK_HOURS)[-1][1]
        return datetime.time(end // 60, end % 60)

    def served(self, frame, oid, kind):
        """The rows of a client answer that exist at `now`. `kind` "1d": rows
        indexed by date, served once that day has closed; anything else: rows
        indexed by their own time stamp, served from that moment on."""
        if frame is None or self.now is None or frame.empty:
            return frame
        stamps = pd.DatetimeIndex(frame.index.get_level_values(-1))
        if kind == "1d":
            close = self.close_time(oid)
            days = stamps.normalize()
            stamps = days + pd.Timedelta(hours=close.hour, minutes=close.minute)
            if self.day_bars_published:
                stamps = pd.DatetimeIndex([
                    pd.Timestamp(self.day_bars_published.get((oid, d.date()), s))
                    for d, s in zip(days, stamps)])
        keep = np.asarray(stamps <= pd.Timestamp(self.now))
        return frame if keep.all() else frame[keep]

    def dominant_series(self, underlying, start, end):
        cal = self.trading_dates(start, end)
        values = []
        index = []
        for day in cal:
            d = day.date()
            for a, b, oid in self.dominant.get(underlying, ()):
                if a <= d <= b:
                    index.append(day)
                    values.append(oid)
                    break
        return pd.Series(values, index=pd.DatetimeIndex(index, name="date"), name="dominant",
                         dtype=object)

    # ---- daily bars -----------------------------------------------------

    def _day_arrays(self, oid, days):
        """Daily values of the synthetic series on the given trading days."""
        cal = self.calendar()
        k = cal.get_indexer(days).astype(float)
        phi = _seed(oid)
        base = self.base_prices.get(oid, 10.0)
        tick = self.tick_size(oid)

        def level(x):
            return base * (1 + 0.05 * np.sin(x / 10.0 + phi) + 0.02 * np.sin(x / 3.7 + 2 * phi))

        def rnd(x):
            return np.round(np.round(x / tick) * tick, 6)

        close = rnd(level(k))
        prev_close = rnd(level(self._previous_traded(oid, k)))
        open_ = rnd(prev_close * (1 + 0.004 * np.sin(k * 1.3 + phi)))
        high = rnd(np.maximum(open_, close) * 1.006)
        low = rnd(np.minimum(open_, close) * 0.994)
        volume = np.round(1.0e6 * (1.5 + 0.5 * np.sin(k / 5.0 + phi)))
        ins = self.instruments.get(oid, {})
        mult = float(ins.get("contract_multiplier", 1.0) or 1.0)
        if ins.get("type") == "Future":
            volume = np.round(volume / 100.0)
        limit_pct = 0.07 if ins.get("type") == "Future" else 0.1
        out = {
            "open": open_, "close": close, "high": high, "low": low,
            "prev_close": prev_close,
            "limit_up": rnd(prev_close * (1 + limit_pct)),
            "limit_down": rnd(prev_close * (1 - limit_pct)),
            "volume": volume,
            "total_turnover": np.round(volume * (open_ + close) / 2 * mult, 2),
            "num_trades": np.round(volume / 250.0),
            "settlement": close.copy(), "prev_settlement": prev_close.copy(),
            "open_interest": np.round(2.0e5 * (1.2 + 0.3 * np.sin(k / 9.0 + phi))),
        }
        return out

    def _previous_traded(self, oid, k):
        """Calendar positions of the last traded day before each position k
        (suspended days of the instrument are passed over)."""
        prev = k - 1
        susp = self.suspended.get(oid)
        if susp:
            cal = self.calendar()
            halted = cal.get_indexer(pd.DatetimeIndex(sorted(pd.Timestamp(d) for d in susp)))
            halted = halted[halted >= 0]
            while True:
                hit = np.isin(prev, halted)
                if not hit.any():
                    break
                prev = np.where(hit, prev - 1, prev)
        return prev

    def traded_days(self, oid, start, end):
        """Listed trading days in [start, end] without the suspended ones."""
        days = self.listed_days(oid, start, end)
        susp = self.suspended.get(oid)
        if susp:
            days = days[~np.isin(days.date, list(susp))]
        return days

    def day_frame(self, oid, start, end):
        key = (oid, "1d")
        if key in self.frames:
            return _slice_frame(self.frames[key], start, end, to_date(start), to_date(end),
                                by_trading_date=False)
        if oid not in self.instruments:
            return None
        days = self.traded_days(oid, to_date(start), to_date(end))
        fields = FUTURE_DAY_FIELDS if self.is_future(oid) else DAY_FIELDS
        values = self._day_arrays(oid, days)
        index = pd.MultiIndex.from_arrays([[oid] * len(days), days],
                                          names=["order_book_id", "date"])
        return pd.DataFrame({f: values[f] for f in fields}, index=index)

    # ---- minute bars ----------------------------------------------------

    def session_minutes(self, oid, trading_day):
        """Bar stamps (end of each minute) of one trading day, in order."""
        trading_day = pd.Timestamp(trading_day).normalize()
        hours = _parse_hours(self.trading_hours(oid) or STOCK_HOURS)
        cal = self.calendar()
        pos = cal.searchsorted(trading_day)
        prev_day = cal[pos - 1] if pos > 0 else None
        stamps = []
        for start, end in hours:
            night = start >= 20 * 60
            if night and prev_day is None:
                continue
            day0 = prev_day if night else trading_day
            if end < start:  # crosses midnight
                mins = list(range(start, 24 * 60)) + list(range(24 * 60, 24 * 60 + end + 1))
            else:
                mins = list(range(start, end + 1))
            stamps.extend(day0 + pd.Timedelta(minutes=m) for m in mins)
        return pd.DatetimeIndex(stamps)

    def minute_frame(self, oid, start, end):
        key = (oid, "1m")
        first, last = self.session_date(start), self.session_date(end)
        if key in self.frames:
            return _slice_frame(self.frames[key], start, end, first, last, by_trading_date=True)
        if oid not in self.instruments:
            return None
        days = self.traded_days(oid, first, last)
        if len(days) == 0:
            return None
        daily = self._day_arrays(oid, days)
        tick = self.tick_size(oid)
        phi = _seed(oid)
        is_future = self.is_future(oid)
        parts = []
        for i, day in enumerate(days):
            stamps = self.session_minutes(oid, day)
            n = len(stamps)
            j = np.arange(n, dtype=float)
            o, c = daily["open"][i], daily["close"][i]
            hi, lo = daily["high"][i], daily["low"][i]
            path = o + (c - o) * (j + 1) / n + 0.3 * (hi - lo) * np.sin(j / 7.0 + phi) * (
                1 - (j + 1) / n)
            path = np.clip(np.round(path / tick) * tick, lo, hi)
            path[-1] = c
            opens = np.concatenate([[o], path[:-1]])
            highs = np.minimum(np.maximum(opens, path) + tick, hi)
            lows = np.maximum(np.minimum(opens, path) - tick, lo)
            vol = np.round(daily["volume"][i] / n * (1 + 0.5 * np.sin(j / 3.0 + phi)))
            mult = float(self.instruments[oid].get("contract_multiplier", 1.0) or 1.0)
            cols = {"open": np.round(opens, 6), "close": np.round(path, 6),
                    "high": np.round(highs, 6), "low": np.round(lows, 6),
                    "total_turnover": np.round(vol * path * mult, 2), "volume": vol}
            if is_future:
                cols["open_interest"] = daily["open_interest"][i] + np.round(
                    100 * np.sin(j / 11.0 + phi))
                cols["trading_date"] = np.full(n, day.to_datetime64())
            index = pd.MultiIndex.from_arrays([[oid] * n, stamps],
                                              names=["order_book_id", "datetime"])
            parts.append(pd.DataFrame(cols, index=index))
        frame = pd.concat(parts)
        fields = FUTURE_MINUTE_FIELDS if is_future else MINUTE_FIELDS
        return _clip_times(frame[fields], start, end)

    # ---- ticks ----------------------------------------------------------

    def tick_frame(self, oid, start, end):
        key = (oid, "tick")
        first, last = self.session_date(start), self.session_date(end)
        if key in self.frames:
            return _slice_frame(self.frames[key], start, end, first, last, by_trading_date=True)
        bars = self.minute_frame(oid, first, last)
        if bars is None:
            return None
        days = self.listed_days(oid, first, last)
        daily = self._day_arrays(oid, days)
        day_pos = {d: i for i, d in enumerate(days)}
        tick = self.tick_size(oid)
        parts = []
        stamps_all = bars.index.get_level_values(1)
        trading = (bars["trading_date"].values if "trading_date" in bars
                   else stamps_all.normalize().values)
        for td in pd.unique(trading):
            sel = trading == td
            b = bars[sel]
            i = day_pos[pd.Timestamp(td)]
            stamps = b.index.get_level_values(1)
            n = len(b)
            m = TICKS_PER_MINUTE
            offs = pd.to_timedelta(np.tile(np.arange(-(m - 1) * 3, 1, 3), n), unit="s")
            times = np.repeat(stamps.values, m) + offs.values
            frac = np.tile((np.arange(m) + 1.0) / m, n)
            o = np.repeat(b["open"].values, m)
            c = np.repeat(b["close"].values, m)
            last = np.round(np.round((o + (c - o) * frac) / tick) * tick, 6)
            vol = np.cumsum(np.repeat(b["volume"].values / m, m)).round()
            cols = {
                "trading_date": np.full(n * m, pd.Timestamp(td).to_datetime64()),
                "open": np.full(n * m, daily["open"][i]),
                "last": last,
                "high": np.maximum.accumulate(last),
                "low": np.minimum.accumulate(last),
                "prev_close": np.full(n * m, daily["prev_close"][i]),
                "volume": vol,
                "total_turnover": np.round(np.cumsum(np.repeat(
                    b["total_turnover"].values / m, m)), 2),
                "open_interest": np.full(n * m, daily["open_interest"][i]),
                "prev_settlement": np.full(n * m, daily["prev_settlement"][i]),
                "limit_up": np.full(n * m, daily["limit_up"][i]),
                "limit_down": np.full(n * m, daily["limit_down"][i]),
            }
            for lvl in range(1, ORDER_BOOK_LEVELS + 1):
                cols["a%d" % lvl] = np.round(last + lvl * tick, 6)
                cols["b%d" % lvl] = np.round(last - lvl * tick, 6)
            for lvl in range(1, ORDER_BOOK_LEVELS + 1):
                cols["a%d_v" % lvl] = np.full(n * m, 100.0 * lvl)
                cols["b%d_v" % lvl] = np.full(n * m, 110.0 * lvl)
            index = pd.MultiIndex.from_arrays([[oid] * (n * m), pd.DatetimeIndex(times)],
                                              names=["order_book_id", "datetime"])
            parts.append(pd.DataFrame(cols, index=index)[TICK_FIELDS])
        return _clip_times(pd.concat(parts), start, end)

    # ---- corporate actions ---------------------------------------------

    def dividend_frame(self, oid):
        if oid in self.dividends:
            return self.dividends[oid]
        ins = self.instruments.get(oid)
        if ins is None or ins.get("type") not in ("CS", "ETF"):
            return None
        cal = self.calendar()
        rows, index = [], []
        first, _ = self.listed_range(oid)
        for year in range(max(first.year + 1, 2006), CALENDAR_END.year):
            pos = cal.searchsorted(pd.Timestamp(year, 6, 10))
            if pos + 12 >= len(cal):
                break
            index.append(cal[pos])
            rows.append({"book_closure_date": cal[pos + 10],
                         "ex_dividend_date": cal[pos + 11],
                         "payable_date": cal[pos + 11],
                         "dividend_cash_before_tax": round(1.0 + 0.1 * (year % 5), 2),
                         "round_lot": 10.0})
        return pd.DataFrame(rows, index=pd.DatetimeIndex(index,
                                                         name="declaration_announcement_date"))

    def split_frame(self, oid):
        if oid in self.splits:
            return self.splits[oid]
        if oid != "600000.XSHG":
            return None
        index = pd.DatetimeIndex([pd.Timestamp("2016-06-23"), pd.Timestamp("2037-06-24")],
                                 name="ex_dividend_date")
        return pd.DataFrame({
            "split_coefficient_from": [10.0, 10.0],
            "split_coefficient_to": [13.0, 15.0],
            "book_closure_date": [pd.Timestamp("2016-06-22"), pd.Timestamp("2037-06-23")],
            "payable_date": [pd.Timestamp("2016-06-23"), pd.Timestamp("2037-06-24")],
            "cum_factor": [1.3, 1.95],
        }, index=index)

    # ---- futures costs --------------------------------------------------

    def commission_of(self, oid):
        ins = self.instruments.get(oid)
        if ins is None or ins.get("type") != "Future":
            return None
        return self.commission.get(ins.get("underlying_symbol"))


def _clip_times(frame, start, end):
    """Apply the time of day of start/end when they carry one."""
    if frame is None:
        return None
    times = frame.index.get_level_values(-1)
    mask = np.ones(len(frame), dtype=bool)
    s, e = to_datetime(start), to_datetime(end)
    if s is not None and s.time() != datetime.time():
        mask &= times >= s
    if e is not None and e.time() != datetime.time():
        mask &= times <= e
    if not mask.all():
        frame = frame[mask]
    return frame


def _slice_frame(frame, start, end, s, e, by_trading_date):
    """Rows of an override frame of the days [s, e], clipped to the times of
    start and end."""
    if frame is None:
        return None
    if by_trading_date and "trading_date" in frame.columns:
        days = pd.DatetimeIndex(frame["trading_date"]).date
    else:
        days = pd.DatetimeIndex(frame.index.get_level_values(-1)).date
    mask = np.ones(len(frame), dtype=bool)
    if s is not None:
        mask &= days >= s
    if e is not None:
        mask &= days <= e
    return _clip_times(frame[mask], start, end)


market = Market()
