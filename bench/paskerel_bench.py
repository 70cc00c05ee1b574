"""PTDataSource.history_bars against the straightforward Python way of the same
work, both over the same real redis-server and the same inner remote source.

The straightforward way: the store's records as dicts, the current day kept
with a Python comparison per record, the suspended-date queries, a tuple per
row built into the real-time array, and numpy `reduceat` resampling. Both
send the same LRANGE and ask the inner source the same questions.

The inner source's suspension queries call the data client; both ways make
the same queries, and their answers are memoised for both, so that the
client's cost is left out of the timing.

Cases: a stock at the close of a trading day with 1000 one-minute bars in
Redis (760 of earlier days, 240 of today), asked for 48 five-minute bars and
for 240 one-minute bars; no top-up is needed in either.

Run: PYTHONPATH=$PWD:$PWD/stand_ins:$PWD/tests/python /usr/bin/python3 bench/paskerel_bench.py
Goal: at least 5x faster than the straightforward way on each case.
"""
import datetime
import pathlib
import tempfile

import numpy as np

from bar_samples import reference_resample
from host_fixtures import build_env, reset_host
from kavrix.const import RUN_TYPE
from kavrix.utils.datetime_func import convert_dt_to_int
from kavrix_mod_morvane_data.castevor import RedisStore
from kavrix_mod_morvane_data.data_sources import sorbique
from kavrix_mod_morvane_data.data_sources.paskerel import PTDataSource
from redis_publisher import RedisPublisher
from redis_server import RedisServer
from timing import best_times

import zentripc

STOCK = "000001.XSHE"
CLOSE = datetime.datetime(2024, 1, 8, 15, 0)
FIELDS = ["datetime", "open", "high", "low", "close", "volume"]


def realtime_bars(order_book_id, day):
    frame = zentripc.market.minute_frame(order_book_id, day, day).droplevel(0)
    trading_date = day.year * 10000 + day.month * 100 + day.day
    return [{"datetime": convert_dt_to_int(stamp), "trading_date": trading_date,
             "open": float(row["open"]), "close": float(row["close"]),
             "high": float(row["high"]), "low": float(row["low"]),
             "total_turnover": float(row["total_turnover"]), "volume": int(row["volume"])}
            for stamp, row in frame.iterrows()]


def straightforward_history(source, instrument, bar_count, frequency, fields, dt):
    """The merged minute history written the plain way."""
    inner = source._zentrip_source
    order_book_id = instrument.order_book_id
    if inner.is_suspended(order_book_id, [dt.date()])[0]:
        return inner.history_bars(instrument, bar_count, frequency, fields, dt)
    resample = int(frequency[:-1])
    records = source._castevor.history(order_book_id, bar_count if resample == 1 else 1000)
    day_start = convert_dt_to_int(dt.replace(hour=0, minute=0, second=0))
    rows = [r for r in records if r["datetime"] >= day_start]
    for date in {r["datetime"] // 1000000 for r in rows}:
        if inner.is_suspended(order_book_id, [date])[0]:
            rows = [r for r in rows if r["datetime"] // 1000000 != date]
    working = list(fields) + ([] if "datetime" in fields else ["datetime"])
    inner.get_previous_trading_date(str(rows[0]["trading_date"]))
    array = np.array([tuple(r[f] for f in working) for r in rows],
                     dtype=[(f, np.uint64 if f == "datetime" else np.float64) for f in working])
    if resample != 1:
        array = reference_resample(array, working, resample, False, False,
                                   sorbique.FIELD_AGG_FUNCTIONS)
    return array[fields][-bar_count:]


def main():
    server = RedisServer(pathlib.Path(tempfile.mkdtemp(prefix="paskerel-bench-")))
    try:
        reset_host()
        env = build_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m", calendar_dt=CLOSE,
                        redis_url=server.url)
        zentripc.market.set_now(CLOSE)
        source = PTDataSource(RedisStore(server.url), {})
        env.set_data_source(source)
        (stock,) = source.get_instruments([STOCK])
        inner = source._zentrip_source
        asked_client = inner.is_suspended
        answers = {}

        def is_suspended(order_book_id, dates):
            key = (order_book_id, tuple(dates))
            if key not in answers:
                answers[key] = asked_client(order_book_id, dates)
            return answers[key]
        inner.is_suspended = is_suspended

        days = [datetime.date(2024, 1, 2), datetime.date(2024, 1, 3),
                datetime.date(2024, 1, 4), datetime.date(2024, 1, 5), CLOSE.date()]
        records = [r for day in days for r in realtime_bars(STOCK, day)][-1000:]
        RedisPublisher(server.client).push_bars(STOCK, records)

        cases = [
            ("5m history, 48 bars, 1000 in Redis", 48, "5m"),
            ("1m history, 240 bars", 240, "1m"),
        ]
        print(f"{'case':36} {'paskerel':>11} {'plain':>11} {'ratio':>7}")
        worst = float("inf")
        for label, count, frequency in cases:
            def ours():
                return source.history_bars(stock, count, frequency, FIELDS, CLOSE)

            def theirs():
                return straightforward_history(source, stock, count, frequency, FIELDS, CLOSE)

            assert ours().tolist() == theirs().tolist(), label
            t_ours, t_plain = best_times(ours, theirs, number=100, repeat=15, their_number=25)
            ratio = t_plain / t_ours
            worst = min(worst, ratio)
            print(f"{label:36} {t_ours * 1e6:9.1f}us {t_plain * 1e6:9.1f}us {ratio:6.1f}x")
        print(f"worst ratio {worst:.1f}x (goal: 5x)")
    finally:
        reset_host()
        server.stop()


if __name__ == "__main__":
    main()
