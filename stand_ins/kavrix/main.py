"""The host's run loop: loads the mods, starts them, drives a strategy with
the events of the installed event source, and stops the mods.

    result = run(config, strategy, max_events=None)

`config` is a mapping with the sections "base" (run_type, frequency,
start_date, end_date, data_bundle_path, future_info, accounts) and "mod"
(one section per mod, by name).

Mods. A section `config["mod"][name]` names its package under "lib"
(default "kavrix_mod_" + name) and may be switched off with "enabled": False.
The host imports the package, takes the package's `__config__` mapping as the
defaults of the section (the user's keys win), calls the package's
`load_mod()` for the mod object and calls `start_up(env, section)`, in the
order of the sections; at the end `tear_down(success, exception)` in reverse
order, also after a failure (success False, with the exception, which is
raised again afterwards).

After the start-ups the host fills what no mod installed: its own data
source (`BaseDataSource` over the bundle), the bar-dictionary price board,
and in backtests its own event source (`BacktestEventSource`); a run of
another type without an event source fails. The data client counts as
initialised (`env.zentripc_init`).

A backtest runs over the days of [start_date, end_date] within the data
source's `available_data_range` of the run's frequency.

The loop. The strategy's `universe` (a list of order_book_ids) becomes the
environment's universe, then its `init(context)` runs. For each event pulled
the host sets the environment's clocks to the event's date-times, publishes
PRE_<event>, the event, then calls the strategy's handler (`before_trading`,
`open_auction`, `handle_bar`, `after_trading`: `(context)`; `handle_tick`:
`(context, tick)`), then publishes POST_<event>. The run ends when the
sequence ends, when the strategy calls `context.stop()`, or after
`max_events` events; an endless sequence is closed then.

The result holds the environment, the count of events by type and the mods.
"""

import collections
import datetime
import importlib

import zentripc
from kavrix.const import RUN_TYPE
from kavrix.core.backtest_event_source import BacktestEventSource
from kavrix.core.events import EVENT, Event
from kavrix.data.bar_dict_price_board import BarDictPriceBoard
from kavrix.data.base_data_source import BaseDataSource
from kavrix.environment import AttrDict, Environment
from kavrix.model.order import Order

DEFAULT_BASE = {
    "run_type": RUN_TYPE.BACKTEST,
    "frequency": "1d",
    "start_date": None,
    "end_date": None,
    "data_bundle_path": None,
    "future_info": {},
    "accounts": {"STOCK": 1000000},
}

HANDLERS = {
    EVENT.BEFORE_TRADING: (EVENT.PRE_BEFORE_TRADING, "before_trading", EVENT.POST_BEFORE_TRADING),
    EVENT.OPEN_AUCTION: (EVENT.PRE_OPEN_AUCTION, "open_auction", EVENT.POST_OPEN_AUCTION),
    EVENT.BAR: (EVENT.PRE_BAR, "handle_bar", EVENT.POST_BAR),
    EVENT.TICK: (EVENT.PRE_TICK, "handle_tick", EVENT.POST_TICK),
    EVENT.AFTER_TRADING: (EVENT.PRE_AFTER_TRADING, "after_trading", EVENT.POST_AFTER_TRADING),
}

RunResult = collections.namedtuple("RunResult", ["env", "event_counts", "mods"])


def load_mod(name, section):
    """The mod object of one configuration section and the section with the
    package's defaults filled in."""
    package = importlib.import_module(section.get("lib", "kavrix_mod_" + name))
    merged = dict(getattr(package, "__config__", {}))
    merged.update(section)
    return package.load_mod(), AttrDict(merged)


class StrategyContext(object):
    """What a strategy sees: queries at the environment's clock, orders, stop."""

    def __init__(self, env):
        self.env = env
        self.orders = []
        self.rejections = []
        self.stopped = False

    @property
    def now(self):
        return self.env.calendar_dt

    def history_bars(self, order_book_id, bar_count, frequency, fields=None,
                     skip_suspended=True, include_now=False):
        return self.env.data_proxy.history_bars(order_book_id, bar_count, frequency, fields,
                                                self.env.calendar_dt,
                                                skip_suspended=skip_suspended,
                                                include_now=include_now)

    def history_ticks(self, order_book_id, count):
        return self.env.data_proxy.history_ticks(order_book_id, count, self.env.calendar_dt)

    def current_snapshot(self, order_book_id):
        return self.env.data_proxy.current_snapshot(order_book_id,
                                                    self.env.config.base.frequency,
                                                    self.env.calendar_dt)

    def last_price(self, order_book_id):
        return self.env.data_proxy.get_last_price(order_book_id)

    def submit_order(self, order_book_id, quantity, price=None):
        """The order, or None when a frontend validator rejected it (the
        reason is kept in `rejections`)."""
        order = Order(order_book_id, quantity, price=price)
        reason = self.env.validate_order_submission(order)
        if reason is not None:
            self.rejections.append((order, reason))
            return None
        self.orders.append(order)
        return order

    def stop(self):
        self.stopped = True


def _install_defaults(env):
    base = env.config.base
    if env.data_source is None:
        env.set_data_source(BaseDataSource(base.data_bundle_path, base.future_info))
    if env.price_board is None:
        env.set_price_board(BarDictPriceBoard())
    if env.event_source is None:
        if base.run_type != RUN_TYPE.BACKTEST:
            raise RuntimeError("no event source installed for {}".format(base.run_type))
        env.set_event_source(BacktestEventSource(env))


def _handle(env, strategy, context, event):
    env.calendar_dt = event.calendar_dt
    env.trading_dt = event.trading_dt
    pre, handler, post = HANDLERS.get(event.event_type, (None, None, None))
    if pre is not None:
        env.event_bus.publish_event(Event(pre, calendar_dt=event.calendar_dt,
                                          trading_dt=event.trading_dt))
    env.event_bus.publish_event(event)
    method = getattr(strategy, handler, None) if handler else None
    if method is not None:
        if event.event_type == EVENT.TICK:
            method(context, event.tick)
        else:
            method(context)
    if post is not None:
        env.event_bus.publish_event(Event(post, calendar_dt=event.calendar_dt,
                                          trading_dt=event.trading_dt))


def run(config, strategy, max_events=None):
    base = dict(DEFAULT_BASE)
    base.update(config.get("base", {}))
    mods = []
    sections = {}
    for name, section in config.get("mod", {}).items():
        if section.get("enabled", True):
            mod, sections[name] = load_mod(name, section)
            mods.append((name, mod))
    zentripc.init()
    env = Environment(AttrDict({"base": AttrDict(base), "mod": AttrDict(sections)}))
    env.zentripc_init = True
    counts = collections.Counter()
    started = []
    try:
        for name, mod in mods:
            mod.start_up(env, env.config.mod[name])
            started.append(mod)
        _install_defaults(env)
        env.update_universe(getattr(strategy, "universe", ()))
        context = StrategyContext(env)
        if hasattr(strategy, "init"):
            strategy.init(context)
        start, end = _as_date(base["start_date"]), _as_date(base["end_date"])
        if base["run_type"] == RUN_TYPE.BACKTEST:
            start, end = _within(env.data_proxy.available_data_range(base["frequency"]), start,
                                 end)
        sequence = env.event_source.events(start, end, base["frequency"])
        try:
            for event in sequence:
                counts[event.event_type] += 1
                _handle(env, strategy, context, event)
                if context.stopped or (max_events is not None
                                       and sum(counts.values()) >= max_events):
                    break
        finally:
            close = getattr(sequence, "close", None)
            if close is not None:
                close()
    except BaseException as error:
        for mod in reversed(started):
            mod.tear_down(False, error)
        raise
    for mod in reversed(started):
        mod.tear_down(True)
    return RunResult(env, counts, [mod for _, mod in mods])


def _within(available, start, end):
    """The run's dates clamped to the data's range (open ends take its ends)."""
    first, last = (_as_date(d) for d in available)
    start = first if start is None else max(start, first)
    end = last if end is None else min(end, last)
    return start, end


def _as_date(value):
    if isinstance(value, datetime.datetime):
        return value.date()
    if value is None or isinstance(value, datetime.date):
        return value
    return datetime.datetime.strptime(str(value)[:10], "%Y-%m-%d").date()
