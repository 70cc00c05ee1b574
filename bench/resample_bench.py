"""resample_bars against the plain numpy resampler (field by field with reduceat).

Run: PYTHONPATH=$PWD:$PWD/stand_ins /usr/bin/python3 bench/resample_bench.py [--quick]
Goal: at least 5x faster than the numpy way on every shape.

Shapes: a 240-bar stock day and a 1000-bar array of several stock days (count
path), a 555-bar futures day with a night session (clock path); group widths
from 2 to 60; `include_last` both ways; float64 and float32 volumes. Both
resamplers get the same arguments and every answer is checked against the
other's before it is timed.
"""
import os
import sys
import types

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from bar_samples import (FUTURE_FIELDS, FUTURE_SESSIONS, STOCK_FIELDS,  # noqa: E402
                         STOCK_SESSIONS, datetimes, random_bars, reference_resample)
from kavrix_mod_morvane_data.data_sources import sorbique  # noqa: E402
from timing import best_times  # noqa: E402

STOCK = types.SimpleNamespace(type="CS", exchange="XSHE")
FUTURE = types.SimpleNamespace(type="Future", exchange="SHFE")
WIDTHS = (2, 3, 5, 15, 30, 60)


def numpy_way(instrument, bars, fields, resample, include_last=True):
    by_clock = instrument.type == "Future" and instrument.exchange not in ("CFFEX", "CCFX")
    return reference_resample(bars, fields, resample, include_last, by_clock,
                              sorbique.FIELD_AGG_FUNCTIONS)


def with_volume(fields, volume_type):
    return [(name, volume_type if name == "volume" else kind) for name, kind in fields]


def stock_days(rng, volume_type, days):
    stamps = np.concatenate([datetimes(STOCK_SESSIONS, date=20240102 + d) for d in range(days)])
    return random_bars(rng, stamps, with_volume(STOCK_FIELDS, volume_type))


def arrays(rng, volume_type):
    """(label, instrument, bars) of each array shape."""
    return [
        ("stock day 240", STOCK, stock_days(rng, volume_type, 1)),
        ("stock days 1000", STOCK, stock_days(rng, volume_type, 5)[-1000:]),
        ("futures day 555", FUTURE,
         random_bars(rng, datetimes(FUTURE_SESSIONS, date=20240101),
                     with_volume(FUTURE_FIELDS, volume_type))),
    ]


def main():
    repeat = 3 if "--quick" in sys.argv else 15
    rng = np.random.default_rng(0)
    print(f"{'array':16} {'volume':>6} {'N':>3} {'last':>5} {'sorbique':>10} {'numpy':>10} "
          f"{'ratio':>6}")
    ratios = []
    for volume_type in ("<f8", "<f4"):
        for label, instrument, bars in arrays(rng, volume_type):
            fields = list(bars.dtype.names)
            for width in WIDTHS:
                for include_last in (True, False):
                    args = (instrument, bars, fields, width, include_last)
                    ours, theirs = sorbique.resample_bars(*args), numpy_way(*args)
                    assert ours.dtype == theirs.dtype and len(ours) == len(theirs), label
                    for name in fields:
                        np.testing.assert_array_equal(ours[name], theirs[name])
                    t_ours, t_numpy = best_times(lambda: sorbique.resample_bars(*args),
                                                 lambda: numpy_way(*args), number=200,
                                                 repeat=repeat, their_number=20)
                    ratio = t_numpy / t_ours
                    ratios.append((ratio, label, volume_type, width, include_last))
                    print(f"{label:16} {np.dtype(volume_type).name:>6} {width:3d} "
                          f"{str(include_last):>5} {t_ours * 1e6:8.2f}us {t_numpy * 1e6:8.2f}us "
                          f"{ratio:5.1f}x", flush=True)
    worst = min(ratios)
    print(f"worst ratio {worst[0]:.1f}x ({worst[1]}, {np.dtype(worst[2]).name} volume, "
          f"N={worst[3]}, include_last={worst[4]}); goal: 5x")


if __name__ == "__main__":
    main()
