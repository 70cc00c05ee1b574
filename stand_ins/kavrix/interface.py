"""Interfaces that mods implement. Hooks a component does not override
either raise NotImplementedError or answer a neutral value, as noted."""

import abc

import numpy as np


class AbstractMod(abc.ABC):
    """The host calls `start_up` once when a run starts and `tear_down` once
    when it ends (`success` false, with the exception, after a failure)."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    @abc.abstractmethod
    def tear_down(self, success, exception=None):
        raise NotImplementedError


class AbstractEventSource(abc.ABC):
    @abc.abstractmethod
    def events(self, start_date, end_date, frequency):
        """A sequence of host events."""
        raise NotImplementedError

    def get_state(self):
        """Bytes kept between runs (None: nothing to keep)."""
        return None

    def set_state(self, state):
        pass


class AbstractPriceBoard(abc.ABC):
    @abc.abstractmethod
    def get_last_price(self, order_book_id):
        raise NotImplementedError

    @abc.abstractmethod
    def get_limit_up(self, order_book_id):
        raise NotImplementedError

    @abc.abstractmethod
    def get_limit_down(self, order_book_id):
        raise NotImplementedError

    def get_a1(self, order_book_id):
        raise NotImplementedError

    def get_b1(self, order_book_id):
        raise NotImplementedError


class AbstractFrontendValidator(abc.ABC):
    @abc.abstractmethod
    def validate_submission(self, order, account=None):
        """None to allow the order, or the reason text to reject it."""
        raise NotImplementedError

    @abc.abstractmethod
    def validate_cancellation(self, order, account=None):
        raise NotImplementedError


class AbstractDataSource(abc.ABC):
    """The data-source interface. It has no abstract methods: a data source
    overrides the hooks it answers; the rest raise NotImplementedError."""

    def get_instruments(self, id_or_syms=None, types=None):
        raise NotImplementedError

    def get_trading_calendars(self):
        raise NotImplementedError

    def get_yield_curve(self, start_date, end_date, tenor=None):
        raise NotImplementedError

    def get_dividend(self, instrument):
        raise NotImplementedError

    def get_split(self, instrument):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def get_open_auction_bar(self, instrument, dt):
        raise NotImplementedError

    def get_open_auction_volume(self, instrument, dt):
        raise NotImplementedError

    def get_settle_price(self, instrument, date):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        raise NotImplementedError

    def history_ticks(self, instrument, count, dt):
        raise NotImplementedError

    def current_snapshot(self, instrument, frequency, dt):
        raise NotImplementedError

    def get_trading_minutes_for(self, instrument, trading_dt):
        raise NotImplementedError

    def available_data_range(self, frequency):
        raise NotImplementedError

    def get_commission_info(self, instrument):
        raise NotImplementedError

    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        raise NotImplementedError

    def is_suspended(self, order_book_id, dates):
        raise NotImplementedError

    def is_st_stock(self, order_book_id, dates):
        raise NotImplementedError

    def get_share_transformation(self, order_book_id):
        raise NotImplementedError

    def get_futures_trading_parameters(self, instrument, dt):
        raise NotImplementedError

    def get_algo_bar(self, id_or_ins, start_min, end_min, dt):
        raise NotImplementedError

    def get_last_price(self, instrument, dt):
        """The host's own answer for sources that do not define it: NaN."""
        return np.nan


class AbstractTransactionCostDecider(abc.ABC):
    @abc.abstractmethod
    def calc(self, args):
        raise NotImplementedError
