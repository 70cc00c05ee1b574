"""A program that replaces a hook of the tick event source on its class once
the class's own function is gone, and tells whether the replacement is
called.

    replaced_tick_hook.py <redis_url> _filter_ticks|_convert_tick_datetime

The class's own function is dropped for good (this process keeps no other
reference to it). Functions are then made until one takes its address (an
allocator hands out the block it freed last), up to a limit; that one, or
the last one made, becomes the hook. One tick is then published and its
event pulled. Prints the number of calls the replacement had and the number
of functions made.
"""
import datetime
import json
import sys

import redis

from event_source_helpers import Pull, pull, wait_subscribed
from host_fixtures import build_env
from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT
from kavrix_mod_morvane_data.quenlow import TickPtEventSource

STOCK = "000001.XSHE"
TICK = {"date": 20240102, "time": 93000500, "last": 10.5}


def newest_of_each(events):
    return {channel: texts[-1] for channel, texts in events.items()}


def tick_datetime(date, time):
    return datetime.datetime(date // 10000, date // 100 % 100, date % 100, time // 10000000,
                             time // 100000 % 100, time // 1000 % 100, time % 1000 * 1000)


BEHAVIOUR = {"_filter_ticks": newest_of_each, "_convert_tick_datetime": tick_datetime}


def replacement_at_the_freed_address(name, calls):
    freed = id(vars(TickPtEventSource)[name].__func__)
    setattr(TickPtEventSource, name, None)  # the class's own function is freed here
    behaviour = BEHAVIOUR[name]
    made = []
    for _ in range(10000):
        def replacement(*args):
            calls.append(args)
            return behaviour(*args)
        made.append(replacement)
        if id(replacement) == freed:
            break
    setattr(TickPtEventSource, name, staticmethod(made[-1]))
    return made


def main(url, name):
    env = build_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", universe=[STOCK],
                    calendar_dt=datetime.datetime(2024, 1, 2, 10, 0))
    calls = []
    made = replacement_at_the_freed_address(name, calls)
    client = redis.from_url(url)
    sequence = TickPtEventSource(url, env.system_log).events(None, None, "tick")
    pending = Pull(sequence)
    wait_subscribed(client, "market_event")
    wait_subscribed(client, "tick_" + STOCK)
    client.publish("market_event", "before_trading 2024-01-02T08:30:00")
    assert pending.result().event_type == EVENT.BEFORE_TRADING
    client.publish("tick_" + STOCK, json.dumps(TICK))
    event = pull(sequence)
    assert event.event_type == EVENT.TICK
    assert event.calendar_dt == datetime.datetime(2024, 1, 2, 9, 30, 0, 500000)
    print(len(calls), len(made))


if __name__ == "__main__":
    main(*sys.argv[1:])
