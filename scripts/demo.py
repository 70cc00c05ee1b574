"""The main job end to end, on one machine.

1. Paper trading at "1m": a publisher process replays a trading day of a few
   stocks and a night-session future into a local redis-server (bar lists,
   quotes, and the "market_event" channel) at an accelerated clock; the host
   runs the mod with its minute event source, snapshot price board and
   paper-trading data source; a small strategy asks five-minute history and
   last prices at each bar.
2. Paper trading at "tick": the publisher replays the last minute of ticks
   of the morning session (11:29:00 to 11:30:00); the strategy reads prices
   from the tick board and sends an order per stock at the first tick and at
   11:30, and the order validator refuses the ones outside the continuous
   trading periods.
3. A backtest at "1m" over a local bundle of HDF5 minute-bar files written
   here, with the bundle data source and the minute price board.

The host and the data client are the stand-ins of this repository. The
demo starts its own redis-server on a free port and works in a temporary
folder; both are gone when it ends, also when it is interrupted. It exits
with 0 when every stage passed its checks, 1 when one failed, 2 for a bad
argument, 130, 143 or 129 when interrupted (SIGINT, SIGTERM, SIGHUP).
"""
import argparse
import collections
import contextlib
import datetime
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

# The stand-ins of the host and the data client, and the publisher's helpers.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _folder in (os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "stand_ins"), ROOT):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)

import pandas as pd  # noqa: E402
import redis  # noqa: E402

import zentripc  # noqa: E402
from kavrix.const import RUN_TYPE  # noqa: E402
from kavrix.core.events import EVENT  # noqa: E402
from kavrix.main import run  # noqa: E402
from local_bundle import write_local_bundle  # noqa: E402
from market_replay import CHANNEL, minute_steps, preload_quotes, replay, tick_steps  # noqa: E402
from redis_server import RedisServer  # noqa: E402
from zentripc._market import market  # noqa: E402

MOD = {"lib": "kavrix_mod_morvane_data"}
MINUTE_UNIVERSE = ["000001.XSHE", "600000.XSHG", "CU2402"]
TICK_UNIVERSE = ["000001.XSHE", "600000.XSHG"]
BACKTEST_UNIVERSE = ["000001.XSHE", "600000.XSHG", "CU2402"]
MORNING_END = datetime.time(11, 30)
DELAY_MAX = 6      # the minute event source's delay bound, on the instance (seconds)
SLEEP_SCALE = 0.1  # the event sources' sleeps, through their module's `time`


class StageFailed(Exception):
    pass


class StageTimeout(Exception):
    pass


def check(condition, message):
    if not condition:
        raise StageFailed(message)


def say(text=""):
    print(text, flush=True)


def clock(moment):
    return moment.strftime("%m-%d %H:%M:%S")


def fmt(value):
    return "nan" if value is None or (isinstance(value, float) and math.isnan(value)) else (
        "%g" % value)


# ---------------------------------------------------------------------------
# The publisher process


def publisher_main(args):
    """Replays one kind of data; runs in its own process."""
    def leave(signum, frame):
        # The stop (the demo's SIGTERM, or a Ctrl-C that reached the whole
        # group) may land anywhere, also in a finaliser such as the client's
        # __del__ while the process already shuts down, where a raised
        # SystemExit is only printed as an ignored exception. Leaving at once
        # runs no more Python code: nothing is printed, and nothing is left
        # that the publisher must finish.
        os._exit(1)
    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGINT, leave)
    client = redis.Redis.from_url(args.redis_url)
    day = pd.Timestamp(args.date).date()
    if args.publish == "minute":
        steps = minute_steps(MINUTE_UNIVERSE, day)
        if args.limit:
            bars = [i for i, s in enumerate(steps) if any(t.startswith("bar ") for t in s[4])]
            if len(bars) > args.limit:
                steps = steps[:bars[args.limit - 1] + 1] + steps[-1:]
        preload_quotes(client, MINUTE_UNIVERSE, day)
        channels = [CHANNEL]
    else:
        end = datetime.datetime.combine(day, MORNING_END)
        start = end - datetime.timedelta(seconds=args.seconds)
        steps = tick_steps(TICK_UNIVERSE, day, start, end)
        channels = [CHANNEL] + ["tick_" + oid for oid in TICK_UNIVERSE]
    deadline = time.monotonic() + 30
    while not all(dict(client.pubsub_numsub(c)).get(c.encode(), 0) for c in channels):
        if time.monotonic() > deadline:
            sys.exit("publisher: nobody subscribed to %s" % ", ".join(channels))
        time.sleep(0.02)
    replay(client, steps, args.pause)
    return 0


class Publisher:
    """The publisher process of one stage. A stage makes the object, then
    starts the process inside the `try` whose `finally` stops it, so that the
    stop is in place before the process exists."""

    def __init__(self, kind, url, day, pause, **options):
        self.command = [sys.executable, os.path.abspath(__file__), "--publish", kind,
                        "--redis-url", url, "--date", str(day), "--pause", str(pause)]
        for name, value in options.items():
            self.command += ["--" + name, str(value)]
        self.process = None

    def start(self):
        # An interruption or the stage's time-out that landed inside Popen,
        # once the child exists, would leave it unknown to `stop`.
        with signals_held():
            self.process = subprocess.Popen(self.command)

    def failed(self):
        return self.process.poll() not in (None, 0)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# ---------------------------------------------------------------------------
# Hooks that shorten the event sources' waits


class ScaledTime:
    """Stands in for an event source module's `time`: sleeps scaled down."""

    def __init__(self, scale):
        self.scale = scale

    def sleep(self, seconds):
        time.sleep(seconds * self.scale)

    def __getattr__(self, name):
        return getattr(time, name)


class ShortWaits:
    def __enter__(self):
        from kavrix_mod_morvane_data import dravelin, quenlow
        self.modules = [(m, m.time) for m in (dravelin, quenlow)]
        for module, _ in self.modules:
            module.time = ScaledTime(SLEEP_SCALE)
        return self

    def __exit__(self, *exc):
        for module, original in self.modules:
            module.time = original


# ---------------------------------------------------------------------------
# Stage 1: paper trading at "1m"


def timed_history(strategy, context, oid):
    """The instrument's last three five-minute bars, the call's time kept."""
    started = time.perf_counter()
    bars = context.history_bars(oid, 3, "5m", ["datetime", "close"])
    strategy.history_times.append(time.perf_counter() - started)
    return bars


def say_history_served(strategy):
    times = strategy.history_times
    say("  bars served: %d history_bars calls, %d five-minute bars; time per history_bars: "
        "mean %.2f ms, max %.2f ms" % (len(times), strategy.history_rows,
                                       1000 * sum(times) / max(len(times), 1),
                                       1000 * max(times, default=0)))


class MinuteStrategy:
    universe = MINUTE_UNIVERSE

    def __init__(self):
        self.lines = 0
        self.history_times = []
        self.history_rows = 0
        self.problems = []

    def init(self, context):
        context.env.event_source.EVENT_DELAY_MAX = DELAY_MAX

    def _at(self, context, name, detail=""):
        zentripc.market.set_now(context.now)  # the stand-in service's clock follows the replay
        say("  %s  %-15s %s" % (clock(context.now), name, detail))

    def before_trading(self, context):
        self._at(context, "BEFORE_TRADING")

    def open_auction(self, context):
        self._at(context, "OPEN_AUCTION")

    def handle_bar(self, context):
        zentripc.market.set_now(context.now)
        parts = []
        for oid in self.universe:
            bars = timed_history(self, context, oid)
            last = context.last_price(oid)
            if bars is None or len(bars) == 0:
                self.problems.append("no five-minute history of %s at %s" % (oid, context.now))
                parts.append("%s %s 5m -" % (oid, fmt(last)))
                continue
            # Live data: when the host runs behind the publisher, the newest
            # bars may be later than the event being handled.
            self.history_rows += len(bars)
            if isinstance(last, float) and math.isnan(last):
                self.problems.append("no last price of %s at %s" % (oid, context.now))
            parts.append("%s %s 5m %s" % (oid, fmt(last), fmt(bars["close"][-1])))
        self._at(context, "BAR", " | ".join(parts))

    def after_trading(self, context):
        self._at(context, "AFTER_TRADING")
        context.stop()


def stage_minute(server, workdir, args):
    pause = 0.01 if args.short else 0.03
    strategy = MinuteStrategy()
    config = {"base": {"run_type": RUN_TYPE.PAPER_TRADING, "frequency": "1m",
                       "data_bundle_path": folder(workdir, "pt-bundle"),
                       "accounts": {"STOCK": 1000000, "FUTURE": 1000000}},
              "mod": {"morvane_data": dict(MOD, redis_url=server.url)}}
    publisher = Publisher("minute", server.url, args.date, pause,
                          limit=12 if args.short else 0)
    try:
        publisher.start()
        with ShortWaits():
            result = run(config, strategy)
    finally:
        publisher.stop()
    events = result.event_counts
    published = len(set().union(*(market.session_minutes(oid, args.date)
                                  for oid in MINUTE_UNIVERSE)))
    if args.short:
        published = min(published, 12)
    say("  summary: %d market events (BEFORE_TRADING %d, OPEN_AUCTION %d, BAR %d of %d bar "
        "messages, AFTER_TRADING %d)" % (sum(events.values()), events[EVENT.BEFORE_TRADING],
                                         events[EVENT.OPEN_AUCTION], events[EVENT.BAR],
                                         published, events[EVENT.AFTER_TRADING]))
    say_history_served(strategy)
    check(events[EVENT.BEFORE_TRADING] == 1 and events[EVENT.AFTER_TRADING] == 1,
          "expected one BEFORE_TRADING and one AFTER_TRADING")
    check(0 < events[EVENT.BAR] <= published, "expected BAR events, at most one a message")
    check(not strategy.problems, "; ".join(strategy.problems[:3]))


# ---------------------------------------------------------------------------
# Stage 2: paper trading at "tick"


class TickStrategy:
    universe = TICK_UNIVERSE

    def __init__(self):
        self.ticks = 0
        self.rejected = []
        self.accepted = []
        self.sent = set()
        self.problems = []

    def before_trading(self, context):
        say("  %s  BEFORE_TRADING" % clock(context.now))

    def handle_tick(self, context, tick):
        self.ticks += 1
        oid = tick.order_book_id
        board = context.env.price_board
        last = context.last_price(oid)
        if last != tick.last:
            self.problems.append("the board's last price of %s is not the pushed tick's" % oid)
        note = ""
        phase = "session" if context.now.time() < MORNING_END else "break"
        if (oid, phase) not in self.sent:
            self.sent.add((oid, phase))
            if context.submit_order(oid, 100, last) is None:
                reason = context.rejections[-1][1]
                self.rejected.append((context.now, oid, reason))
                note = "order refused: " + reason
            else:
                self.accepted.append((context.now, oid))
                note = "order accepted"
        say("  %s  TICK %s last %s a1 %s b1 %s  %s" % (
            clock(context.now), oid, fmt(last), fmt(board.get_a1(oid)), fmt(board.get_b1(oid)),
            note))

    def after_trading(self, context):
        say("  %s  AFTER_TRADING" % clock(context.now))
        context.stop()


def stage_tick(server, workdir, args):
    seconds = 9 if args.short else 60
    strategy = TickStrategy()
    config = {"base": {"run_type": RUN_TYPE.PAPER_TRADING, "frequency": "tick",
                       "data_bundle_path": folder(workdir, "pt-bundle")},
              "mod": {"morvane_data": dict(MOD, redis_url=server.url)}}
    publisher = Publisher("tick", server.url, args.date, 0.2, seconds=seconds)
    try:
        publisher.start()
        with ShortWaits():
            run(config, strategy)
    finally:
        publisher.stop()
    say("  summary: %d ticks handled; %d orders accepted before %s, %d refused from then on" % (
        strategy.ticks, len(strategy.accepted), MORNING_END.strftime("%H:%M"),
        len(strategy.rejected)))
    check(strategy.ticks > 0, "no tick reached the strategy")
    check(strategy.accepted and all(t.time() < MORNING_END for t, _ in strategy.accepted),
          "expected the orders of the morning session to pass")
    check(strategy.rejected and all(t.time() >= MORNING_END for t, _, _ in strategy.rejected),
          "expected the orders from %s on to be refused" % MORNING_END.strftime("%H:%M"))
    check(not strategy.problems, "; ".join(strategy.problems[:3]))


# ---------------------------------------------------------------------------
# Stage 3: a backtest at "1m" over a local bundle


class BacktestStrategy:
    universe = BACKTEST_UNIVERSE

    def __init__(self):
        self.history_times = []
        self.history_rows = 0
        self.closes = {}
        self.problems = []

    def before_trading(self, context):
        say("  %s  BEFORE_TRADING" % clock(context.now))

    def handle_bar(self, context):
        stamp = int(context.now.strftime("%Y%m%d%H%M%S"))
        parts = []
        for oid in self.universe:
            bars = timed_history(self, context, oid)
            last = context.last_price(oid)
            if bars is None or len(bars) == 0:
                parts.append("%s %s 5m -" % (oid, fmt(last)))
                continue
            self.history_rows += len(bars)
            if bars["datetime"][-1] > stamp:
                self.problems.append("a bar after %s for %s" % (context.now, oid))
            parts.append("%s %s 5m %s" % (oid, fmt(last), fmt(bars["close"][-1])))
        say("  %s  BAR             %s" % (clock(context.now), " | ".join(parts)))

    def after_trading(self, context):
        day = context.env.trading_dt.date()
        self.closes[day] = {oid: context.last_price(oid) for oid in self.universe}
        say("  %s  AFTER_TRADING  last prices from the day bars: %s" % (
            clock(context.now), " | ".join("%s %s" % (o, fmt(p))
                                           for o, p in self.closes[day].items())))


def stage_backtest(server, workdir, args):
    day = pd.Timestamp(args.date).date()
    calendar = market.calendar()
    position = calendar.searchsorted(pd.Timestamp(day))
    days = [d.date() for d in calendar[position - 2:position + 1]]
    first = days[-1] if args.short else days[1]
    bundle = folder(workdir, "bundle")
    started = time.perf_counter()
    write_local_bundle(bundle, BACKTEST_UNIVERSE, days[0] - datetime.timedelta(days=30), day,
                       minute_days=days, tick_days=[day])
    say("  bundle written in %.1f s: day bars, minute bars of %s, ticks of %s in h5/ticks" % (
        time.perf_counter() - started, ", ".join(str(d) for d in days), day))
    strategy = BacktestStrategy()
    config = {"base": {"run_type": RUN_TYPE.BACKTEST, "frequency": "1m",
                       "start_date": str(first), "end_date": str(day),
                       "data_bundle_path": bundle},
              "mod": {"morvane_data": dict(MOD)}}
    result = run(config, strategy)
    moved = os.path.isdir(os.path.join(bundle, "ticks")) and not os.path.exists(
        os.path.join(bundle, "h5", "ticks"))
    events = result.event_counts
    say("  summary: %d market events (BEFORE_TRADING %d, BAR %d, AFTER_TRADING %d) over %d "
        "day(s); tick folder moved to ticks: %s; board: %s" % (
            sum(events.values()), events[EVENT.BEFORE_TRADING], events[EVENT.BAR],
            events[EVENT.AFTER_TRADING], events[EVENT.AFTER_TRADING], "yes" if moved else "no",
            type(result.env.price_board).__name__))
    say_history_served(strategy)
    check(type(result.env.data_source).__name__ == "BundleDataSource", "not the bundle source")
    check(moved, "the tick folder was not moved")
    check(not strategy.problems, "; ".join(strategy.problems[:3]))
    for close_day, prices in strategy.closes.items():
        for oid, price in prices.items():
            expected = market.day_frame(oid, close_day, close_day)["close"].iloc[0]
            check(price == expected, "%s after the close of %s: %s, not the day's close %s" % (
                oid, close_day, price, expected))


# ---------------------------------------------------------------------------
# Driver


STAGES = [(1, "paper trading at 1m", stage_minute), (2, "paper trading at tick", stage_tick),
          (3, "backtest at 1m over a local bundle", stage_backtest)]


def folder(workdir, name):
    path = os.path.join(workdir, name)
    os.makedirs(path, exist_ok=True)
    return path


STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM)

# The stopping signals that came while `signals_held` held them; None outside.
held_signals = None


def stopping(signum, frame):
    """The demo's handler of an interruption (SIGINT, SIGTERM, SIGHUP) and of
    the stage's time-out (SIGALRM)."""
    if held_signals is not None:
        held_signals.append(signum)
    elif signum == signal.SIGALRM:
        raise StageTimeout()
    else:
        raise KeyboardInterrupt(signal.Signals(signum).name)


@contextlib.contextmanager
def signals_held():
    """Within it, a stopping signal is only noted; the first one noted is
    handled as it ends. Python runs the handlers in the main thread, so this
    holds whichever thread the signal reached."""
    global held_signals
    held_signals = []
    try:
        yield
    finally:
        noted, held_signals = held_signals, None
        if noted:
            stopping(noted[0], None)


def stage_numbers(text):
    """The stages named in a list such as "1,3"."""
    known = [number for number, _, _ in STAGES]
    numbers = set()
    for part in text.split(","):
        part = part.strip()
        try:
            number = int(part)
        except ValueError:
            number = None
        if number not in known:
            raise argparse.ArgumentTypeError("%s is not a stage (%s or %d)" % (
                part or "''", ", ".join(str(n) for n in known[:-1]), known[-1]))
        numbers.add(number)
    return numbers


def stage_seconds(text):
    """A stage's time limit: a finite number of seconds, 0 for none."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds >= 0):
        raise argparse.ArgumentTypeError(
            "expected a number of seconds, 0 or more (0 for no limit), got %s" % text)
    return seconds


def covered_dates():
    """The first and last trading day the demo can replay: every instrument
    of its stages is listed on that day and on the trading day before (the
    strategies ask for history from the day's first bar on)."""
    lives = [market.listed_range(oid)
             for oid in set(MINUTE_UNIVERSE + TICK_UNIVERSE + BACKTEST_UNIVERSE)]
    calendar = market.calendar()
    first_listed = calendar.searchsorted(pd.Timestamp(max(first for first, _ in lives)))
    last_listed = calendar.searchsorted(pd.Timestamp(min(last for _, last in lives)), "right")
    return calendar[first_listed + 1].date(), calendar[last_listed - 1].date()


def replayed_day(text):
    try:
        stamp = pd.Timestamp(text)
    except ValueError:
        stamp = pd.NaT
    if pd.isna(stamp):  # an empty text is read as NaT
        raise argparse.ArgumentTypeError("%r is not a date" % text)
    day = stamp.date()
    if pd.Timestamp(day) not in market.calendar():
        raise argparse.ArgumentTypeError("%s is not a trading day" % day)
    first, last = covered_dates()
    if not first <= day <= last:
        raise argparse.ArgumentTypeError(
            "%s is outside the dates the demo's data covers, %s to %s" % (day, first, last))
    return day


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stages", type=stage_numbers, default="1,2,3",
                        help="stages to run, e.g. 1,3")
    parser.add_argument("--date", type=replayed_day, default="2024-01-11",
                        help="the trading day replayed")
    parser.add_argument("--short", action="store_true", help="shortened stages (for tests)")
    parser.add_argument("--timeout", type=stage_seconds, default="120",
                        help="seconds per stage")
    parser.add_argument("--publish", choices=["minute", "tick"], help=argparse.SUPPRESS)
    parser.add_argument("--redis-url", help=argparse.SUPPRESS)
    parser.add_argument("--pause", type=float, default=0.0, help=argparse.SUPPRESS)
    parser.add_argument("--limit", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=int, default=60, help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)  # exits with 2 on a bad argument
    if args.publish:
        return publisher_main(args)
    for number in STOPPING_SIGNALS:
        signal.signal(number, stopping)
    workdir = server = None
    results = collections.OrderedDict()
    code = 0
    try:
        workdir = tempfile.mkdtemp(prefix="morvane-demo-")
        server = RedisServer(folder(workdir, "redis"))
        say("demo: redis-server pid %d on port %d; work folder %s" % (
            server.pid, server.port, workdir))
        for number, title, stage in STAGES:
            if number not in args.stages:
                continue
            say("")
            say("== stage %d: %s ==" % (number, title))
            server.client.flushall()
            zentripc.reset()
            started = time.perf_counter()
            signal.setitimer(signal.ITIMER_REAL, args.timeout)
            try:
                stage(server, workdir, args)
                results[number] = "ok"
            except Exception as error:
                if isinstance(error, StageTimeout):
                    results[number] = "FAILED: no end within %g s" % args.timeout
                elif isinstance(error, StageFailed):
                    results[number] = "FAILED: %s" % error
                else:
                    traceback.print_exc()
                    results[number] = "FAILED: %s: %s" % (type(error).__name__, error)
                code = 1
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            say("== stage %d %s (%.1f s)" % (number, results[number],
                                             time.perf_counter() - started))
    except KeyboardInterrupt as interruption:
        name = str(interruption) or "SIGINT"
        say("demo: interrupted (%s); cleaning up" % name)
        code = 128 + getattr(signal, name, signal.SIGINT)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)  # a second signal must not cut the clean-up
        if server is not None:
            server.stop()
        if workdir is not None:
            shutil.rmtree(workdir, ignore_errors=True)
    if results:
        say("")
        say("demo: " + "; ".join("stage %d %s" % item for item in results.items()))
    return code


if __name__ == "__main__":
    sys.exit(main())
