"""resample_bars against the plain numpy resampler (field by field with reduceat).

Run: PYTHONPATH=/work/main:/work/main/stand_ins /usr/bin/python3 bench/resample_bench.py
Goal: at least 5x faster than the numpy way on every case.
"""
import os
import sys
import timeit
import types

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from bar_samples import (STOCK_FIELDS, future_day, random_bars,  # noqa: E402
                         reference_resample, stock_day)
from kavrix_mod_morvane_data.data_sources import sorbique  # noqa: E402

STOCK = types.SimpleNamespace(type="CS", exchange="XSHE")
FUTURE = types.SimpleNamespace(type="Future", exchange="SHFE")


def numpy_way(instrument, bars, fields, resample, include_last=True):
    by_clock = instrument.type == "Future" and instrument.exchange not in ("CFFEX", "CCFX")
    return reference_resample(bars, fields, resample, include_last, by_clock,
                              sorbique.FIELD_AGG_FUNCTIONS)


def best_times(ours, theirs, repeat=15):
    """Best time per call of each, measured in alternation so that both see the
    same phases of a machine whose speed drifts."""
    best_ours = best_theirs = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, timeit.timeit(ours, number=1000) / 1000)
        best_theirs = min(best_theirs, timeit.timeit(theirs, number=100) / 100)
    return best_ours, best_theirs


def main():
    rng = np.random.default_rng(0)
    long_array = random_bars(rng, 20240102093100 + 100 * np.arange(1000, dtype=np.uint64),
                             STOCK_FIELDS)
    cases = [
        ("240-bar stock day, count path", STOCK, stock_day(rng)),
        ("555-bar futures day, clock path", FUTURE, future_day(rng)),
        ("1000-bar array, count path", STOCK, long_array),
    ]
    print(f"{'case':34} {'fields':>6} {'sorbique':>11} {'numpy':>11} {'ratio':>7}")
    worst = float("inf")
    for label, instrument, bars in cases:
        fields = list(bars.dtype.names)
        ours = sorbique.resample_bars(instrument, bars, fields, 5)
        theirs = numpy_way(instrument, bars, fields, 5)
        assert ours.tobytes() == theirs.tobytes(), label
        t_ours, t_numpy = best_times(lambda: sorbique.resample_bars(instrument, bars, fields, 5),
                                     lambda: numpy_way(instrument, bars, fields, 5))
        ratio = t_numpy / t_ours
        worst = min(worst, ratio)
        print(f"{label:34} {len(fields):6d} {t_ours * 1e6:9.2f}us {t_numpy * 1e6:9.2f}us "
              f"{ratio:6.1f}x")
    print(f"worst ratio {worst:.1f}x (goal: 5x)")


if __name__ == "__main__":
    main()
