"""Price-board queries against the same boards written in plain Python.

Run: PYTHONPATH=$PWD:$PWD/stand_ins:$PWD/tests/python /usr/bin/python3 bench/price_board_bench.py
Every query runs for every instrument on every tick or bar; the cases are
those answered without I/O (a fresh pushed tick, best quotes, a cached
close, NaN answers), where the board's own overhead is all there is.

Goal: at least 1.0x where the board does work of its own (the tick's age,
a missing tick). A query that only forwards to the host pays two fixed
costs the plain board does not: the exported function's Python frame around
its native body, and calls from C into the host's Python code, which the
interpreter inlines for Python callers. There the floor is 0.65x.
"""
import datetime

import numpy as np

from host_fixtures import build_env, reset_host
from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT, Event
from kavrix.data.bar_dict_price_board import BarDictPriceBoard
from kavrix.environment import Environment
from kavrix.interface import AbstractPriceBoard
from kavrix.model.bar import NANDict
from kavrix.model.tick import TickObject
from kavrix_mod_morvane_data.ambergate import MinutePriceBoard
from kavrix_mod_morvane_data.glimmerfell import SnapshotPriceBoard
from kavrix_mod_morvane_data.tamberlin import TickPriceBoard
from timing import best_times

ID = "000001.XSHE"
NOW = datetime.datetime(2024, 1, 10, 10, 0, 3)


class PlainTickPriceBoard(AbstractPriceBoard):
    def __init__(self, castevor):
        self._env = Environment.get_instance()
        self._castevor = castevor
        self._env.event_bus.prepend_listener(EVENT.TICK, self._on_tick)
        self._tick_board = {}
        self._tick_updated_dt = {}

    def _on_tick(self, event):
        tick = event.tick
        self._tick_board[tick.order_book_id] = tick
        self._tick_updated_dt[tick.order_book_id] = tick.datetime

    def _get_last(self, order_book_id):
        if self._castevor is None:
            instrument = self._env.data_proxy.instrument(order_book_id)
            tick = self._env.data_source.current_snapshot(instrument, "tick",
                                                          self._env.calendar_dt)
            return TickObject(instrument, NANDict) if tick is None else tick
        if order_book_id in self._tick_updated_dt:
            age = (self._env.calendar_dt - self._tick_updated_dt[order_book_id]).total_seconds()
            if age <= 5:
                return self._tick_board[order_book_id]
            del self._tick_updated_dt[order_book_id]
            del self._tick_board[order_book_id]
        return self._castevor.get_snapshot(order_book_id)

    def get_last_price(self, order_book_id):
        tick = self._get_last(order_book_id)
        if not tick:
            return np.nan
        try:
            return tick["last"]
        except KeyError:
            return np.nan

    def get_limit_up(self, order_book_id):
        try:
            quote = self._get_last(order_book_id)
            return np.nan if quote is None else quote["limit_up"]
        except KeyError:
            return np.nan

    def get_limit_down(self, order_book_id):
        try:
            quote = self._get_last(order_book_id)
            return np.nan if quote is None else quote["limit_down"]
        except KeyError:
            return np.nan

    def get_a1(self, order_book_id):
        try:
            return self._tick_board[order_book_id].asks[0]
        except (KeyError, TypeError, IndexError):
            return 0

    def get_b1(self, order_book_id):
        try:
            return self._tick_board[order_book_id].bids[0]
        except (KeyError, TypeError, IndexError):
            return 0


class PlainMinutePriceBoard(BarDictPriceBoard):
    def __init__(self):
        super().__init__()
        self.last_price_dict = {}
        self.get_last_price = self.get_last_price_from_day_bar

    def get_last_price_from_day_bar(self, order_book_id):
        last_price = self.last_price_dict.get(order_book_id)
        if last_price is None:
            raise AssertionError("the benchmark reads cached closes only")
        return last_price


class PlainSnapshotPriceBoard(AbstractPriceBoard):
    def __init__(self, env):
        self._env = env

    def get_last_price(self, order_book_id):
        snapshot = self._env.data_proxy.current_snapshot(order_book_id, "1m",
                                                         self._env.calendar_dt)
        return np.nan if snapshot is None else snapshot.last

    def get_a1(self, order_book_id):
        return np.nan

    def get_b1(self, order_book_id):
        return np.nan

    def get_limit_down(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_down

    def get_limit_up(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_up


class NoSnapshotProxy:
    """A data proxy whose store holds nothing: the board's own cost alone."""

    def current_snapshot(self, order_book_id, frequency, dt):
        return None


def main():
    reset_host()
    env = build_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick", calendar_dt=NOW)
    ours, plain = TickPriceBoard(object()), PlainTickPriceBoard(object())
    tick = TickObject(env.data_proxy.instrument(ID),
                      {"datetime": datetime.datetime(2024, 1, 10, 10, 0, 0), "last": 10.0,
                       "limit_up": 11.0, "limit_down": 9.0, "asks": [10.01], "bids": [9.99]})
    env.event_bus.publish_event(Event(EVENT.TICK, calendar_dt=NOW, trading_dt=NOW, tick=tick))

    minute_ours, minute_plain = MinutePriceBoard(), PlainMinutePriceBoard()
    minute_ours._change_get_last_price(Event(EVENT.AFTER_TRADING, trading_dt=NOW))
    for board in (minute_ours, minute_plain):
        board.last_price_dict[ID] = 10.5

    env.data_proxy = NoSnapshotProxy()
    snapshot_ours, snapshot_plain = SnapshotPriceBoard(env), PlainSnapshotPriceBoard(env)

    # (label, ours, plain, whether the board does work of its own)
    cases = [
        ("tick: last price, fresh tick", ours.get_last_price, plain.get_last_price, True),
        ("tick: limit up, fresh tick", ours.get_limit_up, plain.get_limit_up, True),
        ("tick: best bid, no tick", lambda _: ours.get_b1("NONE"),
         lambda _: plain.get_b1("NONE"), True),
        ("tick: best ask", ours.get_a1, plain.get_a1, False),
        ("minute: cached close", minute_ours.get_last_price, minute_plain.get_last_price,
         False),
        ("snapshot: last price, none", snapshot_ours.get_last_price,
         snapshot_plain.get_last_price, False),
        ("snapshot: best ask", snapshot_ours.get_a1, snapshot_plain.get_a1, False),
    ]
    print(f"{'case':30} {'board':>9} {'python':>9} {'ratio':>6}")
    worst = {True: float("inf"), False: float("inf")}
    for label, fast, slow, works in cases:
        a, b = fast(ID), slow(ID)
        assert a == b or (a != a and b != b), label
        t_ours, t_plain = best_times(lambda: fast(ID), lambda: slow(ID), number=20000, repeat=15)
        ratio = t_plain / t_ours
        worst[works] = min(worst[works], ratio)
        print(f"{label:30} {t_ours * 1e9:7.0f}ns {t_plain * 1e9:7.0f}ns {ratio:5.2f}x")
    print(f"worst ratio with board work {worst[True]:.2f}x (goal: 1.0x), "
          f"forwarding only {worst[False]:.2f}x (floor: 0.65x)")
    reset_host()


if __name__ == "__main__":
    main()
