"""Host events and the event bus."""

from collections import defaultdict
from enum import Enum


class EVENT(Enum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    POST_UNIVERSE_CHANGED = "post_universe_changed"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    PRE_OPEN_AUCTION = "pre_open_auction"
    OPEN_AUCTION = "open_auction"
    POST_OPEN_AUCTION = "post_open_auction"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"
    PRE_TICK = "pre_tick"
    TICK = "tick"
    POST_TICK = "post_tick"
    PRE_AFTER_TRADING = "pre_after_trading"
    AFTER_TRADING = "after_trading"
    POST_AFTER_TRADING = "post_after_trading"
    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    TRADE = "trade"
    DO_PERSIST = "do_persist"
    DO_RESTORE = "do_restore"

    def __repr__(self):
        return "EVENT.%s" % self.name


class Event(object):
    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type

    def __repr__(self):
        return " ".join("{}:{}".format(k, v) for k, v in self.__dict__.items())


class EventBus(object):
    """Listeners per event type; a listener that returns True stops the event."""

    def __init__(self):
        self._listeners = defaultdict(list)
        self._user_listeners = defaultdict(list)
        self.published = []

    def add_listener(self, event_type, listener, user=False):
        (self._user_listeners if user else self._listeners)[event_type].append(listener)

    def prepend_listener(self, event_type, listener, user=False):
        (self._user_listeners if user else self._listeners)[event_type].insert(0, listener)

    def listeners(self, event_type):
        """The system listeners of one event type, in calling order (a copy)."""
        return list(self._listeners[event_type])

    def publish_event(self, event):
        self.published.append(event)
        for listener in list(self._listeners[event.event_type]):
            if listener(event):
                return
        for listener in list(self._user_listeners[event.event_type]):
            if listener(event):
                return


def parse_event(event_str):
    return EVENT[event_str.upper()]
