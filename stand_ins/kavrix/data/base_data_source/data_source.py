"""The host's base data source.

Besides the class attributes that data sources read (`DEFAULT_INS_TYPES`,
`OPEN_AUCTION_BAR_FIELDS`), this stand-in answers the data-source interface
from the synthetic market of the zentripc stand-in, read directly (it makes no
client calls, so it does not show in `zentripc.call_log`). It is what
`make_env` installs by default, so an environment can answer instruments,
calendars, bars and snapshots before a mod installs its own source. Being the
host's own data, it ignores the client's clock (`market.now`); like the
client it has no bar on a stock's suspended days.

Given the path of a data bundle written by `kavrix.data.day_bundle`, it
answers from the bundle's files instead: instruments, the calendar, day bars,
suspensions and futures costs; snapshots are the day bar of the date, and it
has no minute bars or ticks (a mod's bundle data source adds those).
"""

import datetime

import numpy as np
import pandas as pd

from kavrix.const import COMMISSION_TYPE, INSTRUMENT_TYPE, TRADING_CALENDAR_TYPE
from kavrix.data.base_data_source.storages import FuturesTradingParameters
from kavrix.data.day_bundle import DayBundle
from kavrix.data.trading_dates_mixin import TradingDatesMixin
from kavrix.interface import AbstractDataSource
from kavrix.model.instrument import Instrument
from kavrix.model.tick import TickObject
from kavrix.utils.datetime_func import convert_dt_to_int


def _market():
    from zentripc._market import market
    return market


def _frame_to_array(frame, fields=None):
    stamps = pd.DatetimeIndex(frame.index.get_level_values(-1))
    names = [c for c in frame.columns if frame[c].dtype.kind in "fiu"]
    if fields is not None:
        names = [f for f in ([fields] if isinstance(fields, str) else fields) if f != "datetime"]
    dtype = [("datetime", "<u8")] + [(n, "<f8") for n in names]
    out = np.empty(len(frame), dtype=dtype)
    out["datetime"] = [convert_dt_to_int(t) for t in stamps]
    for n in names:
        out[n] = frame[n].values
    return out


class BaseDataSource(TradingDatesMixin, AbstractDataSource):
    DEFAULT_INS_TYPES = (
        INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.FUTURE, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF,
        INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.PUBLIC_FUND, INSTRUMENT_TYPE.REPO,
        INSTRUMENT_TYPE.CONVERTIBLE, INSTRUMENT_TYPE.OPTION,
    )
    OPEN_AUCTION_BAR_FIELDS = ["datetime", "open", "limit_up", "limit_down", "volume",
                               "total_turnover"]

    def __init__(self, path=None, custom_future_info=None, *args, **kwargs):
        self._path = path
        self._custom_future_info = custom_future_info or {}
        self._instruments = {}
        self._bundle = DayBundle(path) if DayBundle.is_bundle(path) else None

    def _market(self):
        """Where the data comes from: the bundle, or else the synthetic market."""
        return self._bundle if self._bundle is not None else _market()

    # ---- calendar and instruments ----------------------------------------

    @property
    def trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: self._market().calendar()}

    def get_trading_calendars(self):
        return self.trading_calendars

    def _instrument(self, oid):
        fields = self._market().instruments.get(oid)
        if fields is None:
            return None
        ins = self._instruments.get(oid)
        if ins is None:
            ins = Instrument(fields, lambda i: self._market().tick_size(i.order_book_id))
            self._instruments[oid] = ins
        return ins

    def get_instruments(self, id_or_syms=None, types=None):
        market = self._market()
        if id_or_syms is None:
            oids = list(market.instruments)
        else:
            by_symbol = {v.get("symbol"): k for k, v in market.instruments.items()}
            oids = [i if i in market.instruments else by_symbol.get(i) for i in id_or_syms]
        out = [self._instrument(o) for o in oids if o is not None]
        out = [i for i in out if i is not None]
        if types:
            out = [i for i in out if i.type in types]
        return out

    # ---- bars ---------------------------------------------------------------

    def _day_frame(self, instrument, start, end):
        return self._market().day_frame(instrument.order_book_id, start, end)

    def get_bar(self, instrument, dt, frequency):
        market = self._market()
        if frequency == "1d":
            # Bundle day bars are asked by trading date-time: the date is the trading date.
            day = self.get_future_trading_date(dt).date() if (
                instrument.type == "Future" and self._bundle is None) else pd.Timestamp(dt).date()
            frame = market.day_frame(instrument.order_book_id, day, day)
            return None if frame is None or frame.empty else _frame_to_array(frame)[0]
        if self._bundle is not None:
            raise NotImplementedError
        frame = market.minute_frame(instrument.order_book_id, dt, dt)
        if frame is None or frame.empty:
            return None
        frame = frame.copy()
        day = self.get_future_trading_date(dt).date()
        daily = market.day_frame(instrument.order_book_id, day, day)
        for name in ("limit_up", "limit_down", "prev_close"):
            frame[name] = daily[name].iloc[0] if daily is not None and len(daily) else np.nan
        return _frame_to_array(frame)[0]

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        market = self._market()
        if frequency == "1d":
            days = self.get_n_trading_dates_until(dt, bar_count)
            if len(days) == 0:
                return None
            frame = market.day_frame(instrument.order_book_id, days[0].date(), days[-1].date())
        elif frequency == "1m" and self._bundle is None:
            days = self.get_n_trading_dates_until(dt, bar_count // 200 + 2)
            frame = market.minute_frame(instrument.order_book_id, days[0].date(), dt)
        else:
            raise NotImplementedError
        if frame is None or frame.empty:
            return None
        bars = _frame_to_array(frame)[-bar_count:]
        if fields is None:
            return bars
        return bars[fields]

    def get_settle_price(self, instrument, date):
        frame = self._market().day_frame(instrument.order_book_id, pd.Timestamp(date).date(),
                                    pd.Timestamp(date).date())
        if frame is None or frame.empty or "settlement" not in frame:
            return np.nan
        return float(frame["settlement"].iloc[0])

    # ---- ticks and snapshots ----------------------------------------------

    def current_snapshot(self, instrument, frequency, dt):
        dt = pd.Timestamp(dt)
        if self._bundle is not None:
            return self._day_snapshot(instrument, dt)
        frame = self._market().tick_frame(instrument.order_book_id,
                                     self.get_future_trading_date(dt).date(), dt)
        if frame is None or frame.empty:
            return None
        row = frame.iloc[-1]
        d = {k: (v.to_pydatetime() if isinstance(v, pd.Timestamp) else v)
             for k, v in row.items()}
        d["datetime"] = pd.Timestamp(frame.index.get_level_values(-1)[-1]).to_pydatetime()
        d["asks"] = [row["a%d" % i] for i in range(1, 6)]
        d["bids"] = [row["b%d" % i] for i in range(1, 6)]
        d["ask_vols"] = [row["a%d_v" % i] for i in range(1, 6)]
        d["bid_vols"] = [row["b%d_v" % i] for i in range(1, 6)]
        return TickObject(instrument, d)

    def _day_snapshot(self, instrument, dt):
        """The day bar of the date of `dt` as a tick (bundles hold no ticks)."""
        frame = self._bundle.day_frame(instrument.order_book_id, dt.date(), dt.date())
        if frame is None or frame.empty:
            return None
        d = {k: float(v) for k, v in frame.iloc[-1].items()}
        d["last"] = d["close"]
        d["datetime"] = dt.to_pydatetime()
        return TickObject(instrument, d)

    def get_last_price(self, instrument, dt):
        snapshot = self.current_snapshot(instrument, "tick", dt)
        return np.nan if snapshot is None else snapshot.last

    def get_open_auction_bar(self, instrument, dt):
        snapshot = self.current_snapshot(instrument, "tick", dt)
        return {k: getattr(snapshot, k) for k in self.OPEN_AUCTION_BAR_FIELDS}

    # ---- status, costs, ranges ----------------------------------------------

    def is_suspended(self, order_book_id, dates):
        susp = self._market().suspended.get(order_book_id, ())
        return [pd.Timestamp(str(d)).date() in susp for d in dates]

    def is_st_stock(self, order_book_id, dates):
        st = self._market().st.get(order_book_id, ())
        return [pd.Timestamp(str(d)).date() in st for d in dates]

    def get_dividend(self, instrument):
        return None

    def get_split(self, instrument):
        return None

    def get_share_transformation(self, order_book_id):
        return None

    def get_yield_curve(self, start_date, end_date, tenor=None):
        from zentripc import yield_curve_frame
        return yield_curve_frame(start_date, end_date, tenor)

    def _commission(self, instrument):
        info = self._market().commission_of(instrument.order_book_id)
        if info is None:
            return None
        info = dict(info)
        info.update(self._custom_future_info.get(instrument.underlying_symbol, {}))
        if not isinstance(info["commission_type"], COMMISSION_TYPE):
            info["commission_type"] = (COMMISSION_TYPE.BY_MONEY
                                       if info["commission_type"] == "by_money"
                                       else COMMISSION_TYPE.BY_VOLUME)
        return info

    def get_commission_info(self, instrument):
        return self._commission(instrument)

    def get_futures_trading_parameters(self, instrument, dt):
        info = self._commission(instrument)
        return None if info is None else FuturesTradingParameters(**info)

    def available_data_range(self, frequency):
        if self._bundle is not None:
            return self._bundle.start_date, self._bundle.end_date
        return datetime.date(2005, 1, 4), datetime.date.today()

    def get_trading_minutes_for(self, instrument, trading_dt):
        raise NotImplementedError
