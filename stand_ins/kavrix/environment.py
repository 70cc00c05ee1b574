"""The run's environment: configuration, installed components, clocks, event bus.

Constructing an `Environment` makes it the instance that
`Environment.get_instance()` answers; `Environment.reset_instance()` forgets it.

`env.system_log` is the environment's own recording logger, a different object
from the module-level `kavrix.utils.logger.system_log`, so a test can tell
which of the two a component wrote to (each keeps its own `records`).
"""

from kavrix.core.events import EventBus
from kavrix.utils.logger import RecordingLogger, user_system_log


class AttrDict(dict):
    """A dict whose keys also read and write as attributes (nested dicts too)."""

    def __init__(self, *args, **kwargs):
        super(AttrDict, self).__init__(*args, **kwargs)
        for k, v in list(self.items()):
            if isinstance(v, dict) and not isinstance(v, AttrDict) and k not in (
                    "future_info", "accounts"):
                self[k] = AttrDict(v)

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name)


class Environment(object):
    _env = None

    def __init__(self, config):
        Environment._env = self
        self.config = config if isinstance(config, AttrDict) else AttrDict(config)
        self.system_log = RecordingLogger("env.system_log")
        self.user_system_log = user_system_log
        self.event_bus = EventBus()
        self.data_source = None
        self.price_board = None
        self.event_source = None
        self._frontend_validators = []
        self.calendar_dt = None
        self.trading_dt = None
        self._universe = set()
        self.zentripc_init = True
        self.mod_dict = {}
        from kavrix.data.data_proxy import DataProxy
        self.data_proxy = DataProxy(self)

    @classmethod
    def get_instance(cls):
        return Environment._env

    @classmethod
    def reset_instance(cls):
        Environment._env = None

    # ---- installers ------------------------------------------------------------

    def set_data_source(self, data_source):
        self.data_source = data_source

    def set_price_board(self, price_board):
        self.price_board = price_board

    def set_event_source(self, event_source):
        self.event_source = event_source

    def add_frontend_validator(self, validator, validator_type=None):
        self._frontend_validators.append(validator)

    @property
    def frontend_validators(self):
        return list(self._frontend_validators)

    def validate_order_submission(self, order, account=None):
        """The first rejection reason of the installed validators, or None."""
        for v in self._frontend_validators:
            reason = v.validate_submission(order, account)
            if reason is not None:
                return reason
        return None

    def can_cancel_order(self, order, account=None):
        return all(v.validate_cancellation(order, account) is None
                   for v in self._frontend_validators)

    # ---- universe, instruments, bars ----------------------------------------------

    def get_universe(self):
        return set(self._universe)

    def update_universe(self, universe):
        """Set the universe and publish POST_UNIVERSE_CHANGED when it changed."""
        from kavrix.core.events import EVENT, Event
        universe = set(universe)
        if universe != self._universe:
            self._universe = universe
            self.event_bus.publish_event(Event(EVENT.POST_UNIVERSE_CHANGED,
                                               universe=set(universe)))

    def get_instrument(self, order_book_id):
        return self.data_proxy.instrument(order_book_id)

    def get_bar(self, order_book_id):
        """The current bar of the instrument at the calendar clock."""
        return self.data_proxy.get_bar(order_book_id, self.calendar_dt,
                                       self.config.base.frequency)

    def get_last_price(self, order_book_id):
        return self.data_proxy.get_last_price(order_book_id)

    def set_clock(self, calendar_dt, trading_dt=None):
        """Set both clocks; the trading date-time defaults to the data proxy's mapping."""
        self.calendar_dt = calendar_dt
        self.trading_dt = (trading_dt if trading_dt is not None
                           else self.data_proxy.get_trading_dt(calendar_dt))
