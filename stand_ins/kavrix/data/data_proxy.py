"""The host's data proxy: the strategy-facing view of the installed data source."""

import numpy as np

from kavrix.data.trading_dates_mixin import TradingDatesMixin
from kavrix.model.bar import BarObject


class DataProxy(TradingDatesMixin):
    """Reads the environment's installed data source at each call
    (`_data_source`), so replacing the source needs no new proxy."""

    def __init__(self, env):
        self._env = env

    @property
    def _data_source(self):
        ds = self._env.data_source
        if ds is None:
            raise RuntimeError("no data source installed")
        return ds

    @property
    def trading_calendars(self):
        return self._data_source.get_trading_calendars()

    def get_trading_dates(self, start_date, end_date, trading_calendar_type=None):
        ds = self._data_source
        if hasattr(ds, "get_trading_dates"):
            return ds.get_trading_dates(start_date, end_date)
        return TradingDatesMixin.get_trading_dates(self, start_date, end_date,
                                                   trading_calendar_type)

    def batch_get_trading_date(self, dt_index):
        ds = self._data_source
        if hasattr(ds, "batch_get_trading_date"):
            return ds.batch_get_trading_date(dt_index)
        return TradingDatesMixin.batch_get_trading_date(self, dt_index)

    # ---- instruments ----------------------------------------------------------

    def instruments(self, sym_or_ids):
        if isinstance(sym_or_ids, str):
            found = list(self._data_source.get_instruments(id_or_syms=[sym_or_ids]))
            return found[0] if found else None
        return list(self._data_source.get_instruments(id_or_syms=list(sym_or_ids)))

    def instrument(self, sym_or_id):
        return self.instruments(sym_or_id)

    def all_instruments(self, types=None, dt=None):
        return list(self._data_source.get_instruments(types=types))

    # ---- bars, ticks, prices -----------------------------------------------------

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The bar of the installed source wrapped for attribute access, or
        None when the source has none."""
        instrument = self.instrument(order_book_id)
        bar = self._data_source.get_bar(instrument, dt, frequency)
        if bar is None:
            return None
        return BarObject(instrument, bar, dt)

    def history_bars(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        instrument = self.instrument(order_book_id)
        return self._data_source.history_bars(instrument, bar_count, frequency, field, dt,
                                              skip_suspended=skip_suspended,
                                              include_now=include_now, adjust_type=adjust_type,
                                              adjust_orig=adjust_orig)

    def history_ticks(self, order_book_id, count, dt):
        return self._data_source.history_ticks(self.instrument(order_book_id), count, dt)

    def current_snapshot(self, order_book_id, frequency, dt):
        return self._data_source.current_snapshot(self.instrument(order_book_id), frequency, dt)

    def get_last_price(self, order_book_id):
        board = self._env.price_board
        if board is not None:
            return board.get_last_price(order_book_id)
        return self._data_source.get_last_price(self.instrument(order_book_id),
                                                self._env.calendar_dt)

    def get_settle_price(self, order_book_id, date):
        return self._data_source.get_settle_price(self.instrument(order_book_id), date)

    def get_open_auction_bar(self, order_book_id, dt):
        return self._data_source.get_open_auction_bar(self.instrument(order_book_id), dt)

    # ---- status, corporate actions, costs --------------------------------------------

    def is_suspended(self, order_book_id, dt, count=1):
        dates = self.get_n_trading_dates_until(dt, count)
        return self._data_source.is_suspended(order_book_id, list(dates))

    def is_st_stock(self, order_book_id, dt, count=1):
        dates = self.get_n_trading_dates_until(dt, count)
        return self._data_source.is_st_stock(order_book_id, list(dates))

    def get_dividend(self, order_book_id):
        return self._data_source.get_dividend(self.instrument(order_book_id))

    def get_split(self, order_book_id):
        return self._data_source.get_split(self.instrument(order_book_id))

    def get_share_transformation(self, order_book_id):
        return self._data_source.get_share_transformation(order_book_id)

    def get_yield_curve(self, start_date, end_date, tenor=None):
        return self._data_source.get_yield_curve(start_date, end_date, tenor)

    def get_commission_info(self, order_book_id):
        return self._data_source.get_commission_info(self.instrument(order_book_id))

    def get_futures_trading_parameters(self, order_book_id, dt):
        return self._data_source.get_futures_trading_parameters(self.instrument(order_book_id),
                                                                dt)

    def available_data_range(self, frequency):
        return self._data_source.available_data_range(frequency)

    def get_risk_free_rate(self, start_date, end_date):
        curve = self.get_yield_curve(start_date, end_date)
        return np.nan if curve is None or curve.empty else float(curve.iloc[0, 0])
