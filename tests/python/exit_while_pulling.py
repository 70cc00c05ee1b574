"""A program that exits while a daemon thread pulls an event source.

    exit_while_pulling.py minute|tick <redis_url> <seconds> [ticks]

The source follows the Redis server at the URL with a short retry pause; with
"ticks" a second daemon thread publishes ticks of the universe meanwhile. The
main thread returns after `seconds`, while the pull waits or works; the
interpreter must then exit with status 0.
"""
import datetime
import json
import sys
import threading
import time

import redis

from host_fixtures import build_env
from kavrix.const import RUN_TYPE
from kavrix_mod_morvane_data import dravelin, quenlow

UNIVERSE = ["000001.XSHE", "600000.XSHG"]


class ShortPause:
    """The modules' `time`: a retry pause of 50 ms, so that a process often
    exits while the pull sleeps."""

    @staticmethod
    def sleep(seconds):
        time.sleep(0.05)


def publish_ticks(url):
    client = redis.from_url(url)
    for n in range(10 ** 9):
        for order_book_id in UNIVERSE:
            tick = {"date": 20240102, "time": 100000000 + n % 50000, "last": 10.5}
            client.publish("tick_" + order_book_id, json.dumps(tick))


def main(kind, url, seconds, traffic=None):
    frequency = "1m" if kind == "minute" else "tick"
    env = build_env(run_type=RUN_TYPE.PAPER_TRADING, frequency=frequency, universe=UNIVERSE,
                    calendar_dt=datetime.datetime(2024, 1, 2, 10, 0))
    dravelin.time = quenlow.time = ShortPause()
    source_class = dravelin.PTEventSource if kind == "minute" else quenlow.TickPtEventSource
    events = source_class(url, env.system_log).events(None, None, frequency)

    def pull_forever():
        for _ in events:
            pass

    if traffic == "ticks":
        threading.Thread(target=publish_ticks, args=(url,), daemon=True).start()
    threading.Thread(target=pull_forever, daemon=True).start()
    time.sleep(float(seconds))


if __name__ == "__main__":
    main(*sys.argv[1:])
