"""A first (uncached) algo-order build against the straightforward pandas way.

One instrument, a year of one-minute bars (250 days x 240 bars), the window
09:31 to 11:30. Ours: AlgoStore.get_bars with no cache file and an empty memo
(lock, planning, computing, writing the cache file, reading it back). Theirs:
the same work written with h5py and pandas: read the minute file, give each
bar its day, keep the window's bars, group by day for the weighted mean (the
locked-price rule included), the mean close and the volume, write the series
to an HDF5 dataset and read it back. Two pandas versions: "apply" runs a
function per day for each value (the way the computation reads, day by day),
"agg" computes every value with grouped reductions. Each is timed in
alternation with ours in one run; the minute file is written plain and
gzip-compressed (there both sides spend most of their time inflating it).

Run:
PYTHONPATH=$PWD:$PWD/stand_ins:$PWD/tests/python /usr/bin/python3 bench/algo_bench.py
Goal: 10x or better.
"""
import os
import pathlib
import sys
import tempfile

import h5py
import numpy as np
import pandas as pd

from kavrix.model.instrument import Instrument
from kavrix_mod_morvane_data.data_sources.ostrevel import AlgoStore
from ostrevel_files import random_minute_bars, trading_days, window_frame, write_minute_file
from timing import best_times

OID = "000001.XSHE"
WINDOW = (931, 1130)
SERIES_DTYPE = [("date", "<u4"), ("VWAP", "<f8"), ("TWAP", "<f8"), ("volume", "<u8")]


def read_window(minute_path, start_min, end_min):
    """The window's bars, each with its trading date, and the minute index."""
    with h5py.File(minute_path, "r") as h5:
        index = h5["index"][:]
        data = h5["data"][:]
    return window_frame(data, index, start_min, end_min), index


def write_and_read_back(result, index, algo_path):
    result = result.reindex(index["date"])
    result["volume"] = result["volume"].fillna(0)
    result.insert(0, "date", index["date"])
    records = result.to_records(index=False, column_dtypes=dict(SERIES_DTYPE))
    with h5py.File(algo_path, "a") as h5:
        if OID in h5:
            del h5[OID]
        h5.create_dataset(OID, data=records, chunks=True, maxshape=(None,),
                          compression="gzip", compression_opts=9, shuffle=False)
    with h5py.File(algo_path, "r") as h5:
        return h5[OID][:]


def bars_by_apply(minute_path, algo_path, start_min, end_min, multiplier):
    df, index = read_window(minute_path, start_min, end_min)

    def vwap(g):
        if (g.high == g.low).all() and g.high.nunique() == 1:
            return g.high.iloc[0]
        volume = g.volume.sum()
        return np.nan if volume == 0 else g.total_turnover.sum() / volume / multiplier

    groups = df.groupby("date")
    result = pd.DataFrame({"VWAP": groups.apply(vwap),
                           "TWAP": groups.apply(lambda g: g.close.mean()),
                           "volume": groups["volume"].sum()})
    return write_and_read_back(result, index, algo_path)


def bars_by_agg(minute_path, algo_path, start_min, end_min, multiplier):
    df, index = read_window(minute_path, start_min, end_min)
    df = df.assign(flat=df["high"] == df["low"])
    groups = df.groupby("date")
    sums = groups[["total_turnover", "volume"]].sum()
    highs = groups["high"].agg(["min", "max", "first"])
    locked = groups["flat"].all() & (highs["min"] == highs["max"])
    vwap = (sums["total_turnover"] / sums["volume"].where(sums["volume"] != 0)) / multiplier
    result = pd.DataFrame({"VWAP": vwap.where(~locked, highs["first"]),
                           "TWAP": groups["close"].mean(), "volume": sums["volume"]})
    return write_and_read_back(result, index, algo_path)


def main():
    quick = "--quick" in sys.argv
    bars, index = random_minute_bars(trading_days(250), seed=1, missing=0.001)
    instrument = Instrument({"order_book_id": OID, "type": "CS", "contract_multiplier": 1.0})
    print("first algo-order build, one instrument, a year of minute bars, window %d-%d"
          % WINDOW)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for label, options in (("plain", {}), ("gzip", {"compression": "gzip"})):
            minute_dir = tmp / label / "min"
            write_minute_file(minute_dir / f"{OID}.h5", bars=bars, index=index, **options)
            store = AlgoStore(str(tmp / label / "algo"), str(minute_dir))
            ours_path = store._get_algo_file_path(*WINDOW)
            theirs_path = str(tmp / label / "theirs.h5")

            def ours():
                if os.path.exists(ours_path):
                    os.remove(ours_path)
                AlgoStore.get_bars.cache_clear()
                return store.get_bars(instrument, *WINDOW)

            for way, compute in (("apply", bars_by_apply), ("agg", bars_by_agg)):
                def theirs():
                    if os.path.exists(theirs_path):
                        os.remove(theirs_path)
                    return compute(str(minute_dir / f"{OID}.h5"), theirs_path, *WINDOW,
                                   multiplier=1.0)

                a, b = ours(), theirs()
                for name in ("date", "volume"):
                    assert np.array_equal(a[name], b[name])
                for name in ("VWAP", "TWAP"):
                    assert np.allclose(a[name], b[name], rtol=1e-12, equal_nan=True)
                t_ours, t_theirs = best_times(ours, theirs, number=3 if quick else 10,
                                              repeat=3 if quick else 7)
                print("  %-5s ours %7.2f ms   pandas (%-5s) %7.2f ms   ratio %5.1fx"
                      % (label, t_ours * 1e3, way, t_theirs * 1e3, t_theirs / t_ours))


if __name__ == "__main__":
    main()
