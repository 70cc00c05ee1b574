"""Writers of the local HDF5 files the ostrevel stores read.

- Minute-bar file: datasets "index" (`date`, `line_no`: the row in "data" of
  the day's first bar) and "data" (one row per bar, days in index order).
- Tick file: one dataset of tick records per date, named by the date's text;
  prices stored multiplied by 10000.

Both writers take h5py's dataset options, a compression filter among them;
`EXTRA_FILTERS` holds those of the additional HDF5 filters, which the HDF5
library loads from the filter packages. `store_through_unavailable_filter`
makes a dataset that only a filter no package provides could read.
"""

import os

import h5py
import hdf5plugin
import numpy as np
import pandas as pd
import pytest

EXTRA_FILTERS = {
    "blosc-lz4": hdf5plugin.Blosc(cname="lz4", shuffle=hdf5plugin.Blosc.SHUFFLE),
    "blosc-zstd": hdf5plugin.Blosc(cname="zstd", shuffle=hdf5plugin.Blosc.BITSHUFFLE),
    "lz4": hdf5plugin.LZ4(),
    "bzip2": hdf5plugin.BZip2(),
    "bitshuffle-lz4": hdf5plugin.Bitshuffle(cname="lz4"),
}

# The stand-alone Zstd filter, which no Debian package provides.
UNAVAILABLE_FILTER = 32015

# The plugin of the package hdf5-plugin-lzf cannot be loaded; while it sits in
# the plugin folder HDF5 reports its dlopen failure for every missing filter.
PLUGIN_FOLDER = os.environ.get("HDF5_PLUGIN_PATH",
                               "/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins")
UNLOADABLE_PLUGIN = "liblzf_filter.so"


def store_through_unavailable_filter(path, name):
    """Stores dataset `name` of the file again as one chunk that HDF5 reads
    only through UNAVAILABLE_FILTER."""
    if any(os.path.exists(os.path.join(folder, UNLOADABLE_PLUGIN))
           for folder in PLUGIN_FOLDER.split(os.pathsep)):
        pytest.skip("hdf5-plugin-lzf is installed: remove it (see README)")
    with h5py.File(path, "r+") as f:
        records = f[name][()]
        del f[name]
        dataset = f.create_dataset(name, shape=records.shape, dtype=records.dtype,
                                   chunks=records.shape, compression=UNAVAILABLE_FILTER,
                                   allow_unknown_filter=True)
        dataset.id.write_direct_chunk((0,), records.tobytes())


def filter_ids(path, name):
    """The ids of the filters of dataset `name`, in pipeline order."""
    with h5py.File(path, "r") as f:
        plist = f[name].id.get_create_plist()
        return [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]

STOCK_BAR_DTYPE = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"),
                            ("high", "<f8"), ("low", "<f8"), ("total_turnover", "<f8"),
                            ("volume", "<i8")])

LIMIT_BAR_DTYPE = np.dtype(STOCK_BAR_DTYPE.descr + [("limit_up", "<f8"), ("limit_down", "<f8")])


def minute_bars(days, dtype=STOCK_BAR_DTYPE, times=(93100, 93200, 93300)):
    """Bars of the given (date, bar count) days: the k-th bar of a day is
    stamped with times[k]; prices count up from 10.0 over the whole array."""
    count = sum(n for _, n in days)
    bars = np.zeros(count, dtype=dtype)
    row = 0
    for date, n in days:
        for k in range(n):
            bars["datetime"][row] = date * 1000000 + times[k % len(times)]
            row += 1
    price = 10.0 + np.arange(count)
    for name in ("open", "close", "high", "low"):
        if name in bars.dtype.names:
            bars[name] = price + {"open": 0.0, "close": 0.5, "high": 0.75, "low": -0.25}[name]
    if "total_turnover" in bars.dtype.names:
        bars["total_turnover"] = price * 100
    if "volume" in bars.dtype.names:
        bars["volume"] = 100 + np.arange(count)
    for name, offset in (("limit_up", 1.1), ("limit_down", 0.9)):
        if name in bars.dtype.names:
            bars[name] = price * offset
    return bars


def minute_index(days, dtype=(("date", "<u4"), ("line_no", "<u8"))):
    index = np.zeros(len(days), dtype=list(dtype))
    line = 0
    for row, (date, n) in enumerate(days):
        index[row] = (date, line)
        line += n
    return index


def write_minute_file(path, days=None, bars=None, index=None, dtype=STOCK_BAR_DTYPE,
                      with_index=True, with_data=True, **dataset_options):
    """Writes a minute-bar file; `days` is a list of (date_number, bar count)."""
    if days is not None:
        bars = minute_bars(days, dtype) if bars is None else bars
        index = minute_index(days) if index is None else index
    path.parent.mkdir(parents=True, exist_ok=True)
    with h5py.File(path, "w") as f:
        if with_index:
            f.create_dataset("index", data=index, **dataset_options)
        if with_data:
            f.create_dataset("data", data=bars, **dataset_options)
    return bars


TICK_STORED_DTYPE = np.dtype([("date", "<u4"), ("time", "<u4"), ("last", "<i8"), ("high", "<i8"),
                              ("low", "<i8"), ("volume", "<i8"), ("open_interest", "<i8"),
                              ("total_turnover", "<f8")]
                             + [(f"{side}{level}", "<i8") for level in range(1, 6)
                                for side in "ab"]
                             + [(f"{side}{level}_v", "<i4") for level in range(1, 6)
                                for side in "ab"])


def stored_ticks(date, count, dtype=TICK_STORED_DTYPE):
    """`count` ticks of `date` as a tick file stores them (prices x 10000)."""
    records = np.zeros(count, dtype=dtype)
    names = records.dtype.names
    k = np.arange(count)
    records["date"] = date
    records["time"] = 93000000 + 3000 * k
    price = 100000 + 10 * k  # 10.0000 and up
    for name in ("last", "high", "low"):
        if name in names:
            records[name] = price
    for level in range(1, 6):
        for side, sign in (("a", 1), ("b", -1)):
            if f"{side}{level}" in names:
                records[f"{side}{level}"] = price + sign * 100 * level
            if f"{side}{level}_v" in names:
                records[f"{side}{level}_v"] = 100 * level + (10 if side == "b" else 0)
    if "volume" in names:
        records["volume"] = 300 * (k + 1)
    if "open_interest" in names:
        records["open_interest"] = 5000
    if "total_turnover" in names:
        records["total_turnover"] = 3000.5 * (k + 1)
    return records


def write_tick_file(path, datasets, **dataset_options):
    """Writes a tick file: `datasets` maps the dataset name to its records."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with h5py.File(path, "w") as f:
        for name, records in datasets.items():
            f.create_dataset(str(name), data=records, **dataset_options)


DAY_BAR_DTYPE = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                          ("low", "<f8"), ("total_turnover", "<f8"), ("volume", "<f8")])


def write_day_bars(path, days, dtype=DAY_BAR_DTYPE):
    """Writes a minute-bar file of explicit bars. `days` lists (date_number,
    bars) with each bar (stamp, close, high, low, total_turnover, volume); a
    stamp below 1000000 is a time of day HHMMSS on the date, a larger one a
    whole datetime_number (a night bar of the evening before, say)."""
    rows, index = [], []
    for date, bars in days:
        index.append((date, len(rows)))
        for stamp, close, high, low, turnover, volume in bars:
            stamp = date * 1000000 + stamp if stamp < 1000000 else stamp
            rows.append((stamp, close, close, high, low, turnover, volume))
    return write_minute_file(path, bars=np.array(rows, dtype=dtype),
                             index=np.array(index, dtype=[("date", "<u4"), ("line_no", "<u8")]))


def session_clock():
    """The 240 minute stamps HHMMSS of a stock trading day."""
    clock = [(9 + (31 + k) // 60) * 10000 + (31 + k) % 60 * 100 for k in range(120)]
    return clock + [(13 + (1 + k) // 60) * 10000 + (1 + k) % 60 * 100 for k in range(120)]


def random_minute_bars(dates, seed=0, missing=0.0):
    """240 random bars a day of the given date_numbers (DAY_BAR_DTYPE) and
    their index; a fraction `missing` of the prices and volumes is NaN."""
    clock = np.array(session_clock(), dtype=np.uint64)
    bars = np.zeros(len(dates) * len(clock), dtype=DAY_BAR_DTYPE)
    bars["datetime"] = (np.repeat(np.array(dates, dtype=np.uint64), len(clock)) * 1000000
                        + np.tile(clock, len(dates)))
    rng = np.random.default_rng(seed)
    price = 10 + np.cumsum(rng.normal(0, 0.01, len(bars)))
    bars["open"] = price
    bars["close"] = price + rng.normal(0, 0.01, len(bars))
    bars["high"] = np.maximum(bars["open"], bars["close"]) + rng.uniform(0, 0.02, len(bars))
    bars["low"] = np.minimum(bars["open"], bars["close"]) - rng.uniform(0, 0.02, len(bars))
    bars["volume"] = rng.integers(0, 90000, len(bars)) * 100.0
    bars["total_turnover"] = bars["volume"] * bars["close"]
    for name in ("close", "high", "low", "volume", "total_turnover"):
        bars[name][rng.random(len(bars)) < missing] = np.nan
    index = minute_index([(d, len(clock)) for d in dates])
    return bars, index


def trading_days(count, first=(2023, 1, 2)):
    """`count` weekdays from `first` on, as date_numbers."""
    import datetime
    days, day = [], datetime.date(*first)
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day.year * 10000 + day.month * 100 + day.day)
        day += datetime.timedelta(1)
    return days


def window_frame(bars, index, start_min, end_min):
    """The bars of a time-of-day window (HHMM, both ends included) as a frame
    of the columns the algo-order series read, each with the trading date of
    its day from the minute index."""
    df = pd.DataFrame({n: bars[n] for n in ("datetime", "close", "high", "low",
                                            "total_turnover", "volume")})
    df["date"] = np.nan
    df.loc[index["line_no"], "date"] = index["date"]
    df["date"] = df["date"].ffill()
    day = df["datetime"] // 1000000 * 1000000
    return df[(day + start_min * 100 <= df["datetime"]) & (df["datetime"] <= day + end_min * 100)]
