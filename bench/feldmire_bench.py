"""ZentripDataSource.history_bars against the straightforward pandas/numpy way
of the same work, both over warm caches (the data-client calls are the same
for both and are left out of the timing).

Cases: a 5-minute history of 48 bars over a cached day, and a daily history
of 250 bars from the day-bar table of the trading day, for a common stock
(suspended days skipped).

Run: PYTHONPATH=$PWD:$PWD/stand_ins:$PWD/tests/python /usr/bin/python3 bench/feldmire_bench.py
Goal: at least 5x faster than the straightforward way on each case.
"""
import datetime

import numpy as np
import pandas as pd

from bar_samples import reference_resample
from host_fixtures import build_env, reset_host
from kavrix.utils.datetime_func import convert_dt_to_int
from kavrix_mod_morvane_data.data_sources import feldmire, sorbique
from timing import best_times

DT = datetime.datetime(2024, 1, 5, 15, 0)
FIELDS = ["datetime", "open", "high", "low", "close", "volume"]


class StraightforwardSource:
    """The same history, written the plain way: pandas selections, a Python
    call per row for the date-time numbers, numpy `reduceat` resampling.
    It reads the day-bar tables and day arrays that `source` cached, so both
    do only the work of a request over warm caches."""

    def __init__(self, source):
        self.source = source

    @staticmethod
    def ndarray_from_df(df, fields):
        dtypes = df.dtypes
        if fields is None:
            fields = ["datetime"] + list(df.columns)
        layout = ([("datetime", np.uint64)] if "datetime" in fields else []) + [
            (f, dtypes[f]) for f in fields if f != "datetime"]
        result = np.empty(len(df), dtype=layout)
        for f in fields:
            if f == "datetime":
                result[f] = [convert_dt_to_int(t) for t in df.index]
            else:
                result[f] = df[f].values
        return result

    def active_days(self, instrument, dt):
        suspended = feldmire._is_suspended(instrument.order_book_id)
        up_to_dt = suspended[:dt]
        return suspended, up_to_dt.index[~up_to_dt.values]

    def day_bars(self, instrument, bar_count, fields, dt):
        suspended, days = self.active_days(instrument, dt)
        days = days[-(bar_count + 1):]
        table = self.source._history_cache[(instrument.order_book_id, "pre")]
        df = table.loc[table.index.isin(days)]
        df = df[df.index <= dt]
        return self.ndarray_from_df(df, fields)[-bar_count:]

    def minute_bars(self, instrument, bar_count, resample, fields, dt):
        _, days = self.active_days(instrument, dt)
        cache = self.source._minute_bar_cache
        n_days = bar_count * resample // 240 + 1
        missing = [d for d in days[-n_days:]
                   if (instrument.order_book_id, d, "pre") not in cache]
        assert len(missing) <= 2
        need, results = bar_count, []
        for d in reversed(days):
            bars = cache[(instrument.order_book_id, d, "pre")]
            if bars is None:
                continue
            bars = reference_resample(bars, fields, resample, True, False,
                                      sorbique.FIELD_AGG_FUNCTIONS)
            results.append(bars[fields])
            need -= len(bars)
            if need <= 0:
                break
        return np.hstack(results[::-1])[-bar_count:]


def main():
    reset_host()
    build_env(calendar_dt=datetime.datetime(2024, 1, 8, 10, 0))
    source = feldmire.ZentripDataSource()
    plain = StraightforwardSource(source)
    (stock,) = source.get_instruments(["000002.XSHE"])

    cases = [
        ("5m history, 48 bars, cached day",
         lambda: source.history_bars(stock, 48, "5m", FIELDS, DT),
         lambda: plain.minute_bars(stock, 48, 5, FIELDS, DT)),
        ("1d history, 250 bars, cached table",
         lambda: source.history_bars(stock, 250, "1d", FIELDS, DT),
         lambda: plain.day_bars(stock, 250, FIELDS, DT)),
    ]
    print(f"{'case':36} {'feldmire':>11} {'plain':>11} {'ratio':>7}")
    worst = float("inf")
    for label, ours, theirs in cases:
        ours_bars, theirs_bars = ours(), theirs()  # warms the caches
        assert ours_bars.tolist() == theirs_bars.tolist(), label
        t_ours, t_plain = best_times(ours, theirs, number=200, repeat=15, their_number=20)
        ratio = t_plain / t_ours
        worst = min(worst, ratio)
        print(f"{label:36} {t_ours * 1e6:9.1f}us {t_plain * 1e6:9.1f}us {ratio:6.1f}x")
    print(f"worst ratio {worst:.1f}x (goal: 5x)")
    reset_host()


if __name__ == "__main__":
    main()
