"""A program that exits while a daemon thread pulls an event source.

    exit_while_pulling.py minute|tick <redis_url> <seconds> [ticks|quiet] [how]

The source follows the Redis server at the URL with a short retry pause; with
"ticks" a second daemon thread publishes ticks of the universe meanwhile. The
interpreter must exit with status 0 while the pull waits or works. `how` the
program gets there:

- "main" (the default): the main thread starts the pull and returns after
  `seconds`.
- "exit-callback": the event-source module is first imported, and the pull
  started, inside an exit callback, which returns after `seconds`.
- "worker-runs-exit-callbacks" (with "ticks"): the main thread starts the
  pull, takes one event of a second sequence of the source and keeps that
  sequence, which the interpreter then releases on the main thread as it
  finalises; after `seconds` a worker thread runs the exit callbacks, and
  the main thread returns once it has.
- "after-subinterpreter": as "main", after a subinterpreter was created and
  destroyed (from then on the interpreter answers `PyGILState_Check()` with
  yes on every thread).
- "churn" (with "ticks"): as "main", while three more daemon threads keep
  making a source, taking one event of a new sequence and dropping both (the
  publisher then also publishes market events, which minute sequences need).
  A dropped sequence gives its subscriptions back, whose finalisers close
  sockets without the GIL; here they also sleep 20 ms first, so that the
  interpreter nearly always ends a thread inside one.
"""
import atexit
import datetime
import importlib
import json
import sys
import threading
import time

import redis

from host_fixtures import build_env
from kavrix.const import RUN_TYPE

UNIVERSE = ["000001.XSHE", "600000.XSHG"]


class ShortPause:
    """The modules' `time`: a retry pause of 50 ms, so that a process often
    exits while the pull sleeps."""

    @staticmethod
    def sleep(seconds):
        time.sleep(0.05)


def publish_ticks(url, market_events=False):
    client = redis.from_url(url)
    for n in range(10 ** 9):
        if market_events:
            client.publish("market_event", "open_auction 2024-01-02T09:25:00")
        for order_book_id in UNIVERSE:
            tick = {"date": 20240102, "time": 100000000 + n % 50000, "last": 10.5}
            client.publish("tick_" + order_book_id, json.dumps(tick))


def start_pull(kind, url, system_log, frequency):
    """Imports the event-source module, starts a daemon thread pulling its
    events and returns the module and the source."""
    module = importlib.import_module("kavrix_mod_morvane_data." +
                                     ("dravelin" if kind == "minute" else "quenlow"))
    module.time = ShortPause()
    source_class = module.PTEventSource if kind == "minute" else module.TickPtEventSource
    source = source_class(url, system_log)
    events = source.events(None, None, frequency)

    def pull_forever():
        for _ in events:
            pass

    threading.Thread(target=pull_forever, daemon=True).start()
    return module, source


def slow_finaliser(finaliser):
    def __del__(self):
        time.sleep(0.02)
        finaliser(self)
    return __del__


def churn_sources(module, kind, url, system_log, frequency):
    source_class = module.PTEventSource if kind == "minute" else module.TickPtEventSource
    while True:
        source = source_class(url, system_log)
        next(source.events(None, None, frequency))
        del source


def main(kind, url, seconds, traffic=None, how="main"):
    frequency = "1m" if kind == "minute" else "tick"
    env = build_env(run_type=RUN_TYPE.PAPER_TRADING, frequency=frequency, universe=UNIVERSE,
                    calendar_dt=datetime.datetime(2024, 1, 2, 10, 0))
    if traffic == "ticks":
        threading.Thread(target=publish_ticks, args=(url, how == "churn"), daemon=True).start()

    if how == "exit-callback":
        def pull_while_exiting():
            start_pull(kind, url, env.system_log, frequency)
            time.sleep(float(seconds))

        atexit.register(pull_while_exiting)
        return
    if how == "after-subinterpreter":
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:  # its name from Python 3.13 on
            import _interpreters as interpreters
        interpreters.destroy(interpreters.create())

    module, source = start_pull(kind, url, env.system_log, frequency)
    if how == "churn":
        redis.client.PubSub.__del__ = slow_finaliser(redis.client.PubSub.__del__)
        for _ in range(3):
            threading.Thread(target=churn_sources, daemon=True,
                             args=(module, kind, url, env.system_log, frequency)).start()
    if how == "worker-runs-exit-callbacks":
        held = source.events(None, None, frequency)
        next(held)
        # In the module's namespace, which the interpreter clears as it
        # finalises (this program's own globals stay with the frames of its
        # daemon threads).
        module.held_sequence = held
        time.sleep(float(seconds))
        worker = threading.Thread(target=atexit._run_exitfuncs)
        worker.start()
        worker.join()
        return
    time.sleep(float(seconds))


if __name__ == "__main__":
    main(*sys.argv[1:])
