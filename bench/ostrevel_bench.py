"""The local stores against the straightforward h5py/numpy/pandas way of the same work.

- A year of one-minute bars (250 days x 240 bars) of one instrument, day by
  day, through H5MinBarStore.get_minute_bar.
- A day of 5,000 ticks through H5TicksLoader.get_ticks_by_date (the memo
  bypassed, so every call reads the file).
- The same day through ZentripTicksLoader: the raw call's columns and the
  price query's frame, both answered from a prepared stand-in answer, so the
  loader's own work is what is timed.

Files are written plain and gzip-compressed. Run:
PYTHONPATH=$PWD:$PWD/stand_ins:$PWD/tests/python /usr/bin/python3 bench/ostrevel_bench.py
Goal: 3x or better.
"""
import datetime
import pathlib
import tempfile
import timeit

import numpy as np
import pandas as pd

import zentripc
from kavrix.data.base_data_source.storages import h5_file
from kavrix_mod_morvane_data.data_sources import ostrevel
from ostrevel_files import LIMIT_BAR_DTYPE, minute_index, stored_ticks, write_minute_file, \
    write_tick_file
from timing import best_times

OID = "000001.XSHE"
TICKS = 5000


# --- minute bars ------------------------------------------------------------------------

def trading_days(count):
    days, day = [], datetime.date(2023, 1, 2)
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day.year * 10000 + day.month * 100 + day.day)
        day += datetime.timedelta(1)
    return days


def year_of_bars(days):
    clock = [(9 + (31 + k) // 60) * 10000 + (31 + k) % 60 * 100 for k in range(120)]
    clock += [(13 + (1 + k) // 60) * 10000 + (1 + k) % 60 * 100 for k in range(120)]
    bars = np.zeros(len(days) * 240, dtype=LIMIT_BAR_DTYPE)
    bars["datetime"] = (np.repeat(np.array(days, dtype=np.uint64), 240) * 1000000
                        + np.tile(np.array(clock, dtype=np.uint64), len(days)))
    rng = np.random.default_rng(0)
    for name in LIMIT_BAR_DTYPE.names[1:]:
        bars[name] = rng.uniform(9, 11, len(bars)) if name != "volume" else rng.integers(0, 9e5, len(bars))
    return bars


def minute_bar_the_plain_way(path, index, date, fields):
    dates = index["date"]
    pos = int(np.searchsorted(dates, date, side="left"))
    if pos == len(index) or dates[pos] != date:
        return None
    left = index["line_no"][pos]
    with h5_file(path) as h5:
        data = h5["data"]
        right = index["line_no"][pos + 1] if pos + 1 < len(index) else len(data)
        bars = data[left:right]
    names = list(fields) if fields else list(bars.dtype.names)
    layout = [("limit_up", "<f8"), ("limit_down", "<f8")] + [
        (n, "<u8" if n == "datetime" else "<f8" if n == "volume" else bars.dtype[n])
        for n in names if n not in ("limit_up", "limit_down")]
    result = np.empty(len(bars), dtype=layout)
    for name in names:
        result[name] = bars[name]
    return result[names[0]] if len(names) == 1 else result


def bench_minute_bars(folder, options, fields):
    days = trading_days(250)
    folder.mkdir()
    path = folder / f"{OID}.h5"
    write_minute_file(path, bars=year_of_bars(days), index=minute_index([(d, 240) for d in days]),
                      **options)
    store = ostrevel.H5MinBarStore(str(folder))
    with h5_file(str(path)) as h5:
        index = h5["index"][:]

    def ours():
        for date in days:
            store.get_minute_bar(OID, date, fields)

    def theirs():
        for date in days:
            minute_bar_the_plain_way(str(path), index, date, fields)

    def opens_alone():
        for _ in days:
            with h5_file(str(path)):
                pass

    floor = min(timeit.repeat(opens_alone, number=1, repeat=9))
    for date in days[:3] + days[-3:]:
        a = store.get_minute_bar(OID, date, fields)
        b = minute_bar_the_plain_way(str(path), index, date, fields)
        for name in (b.dtype.names or ()):
            if name not in ("limit_up", "limit_down") or "limit_up" in (fields or LIMIT_BAR_DTYPE.names):
                assert a[name].tobytes() == b[name].tobytes()
    return (*best_times(ours, theirs, number=1, repeat=9), floor)


# --- local ticks ----------------------------------------------------------------------

def ticks_the_plain_way(folder, order_book_id, date):
    path = folder / f"{order_book_id}.h5"
    with h5_file(str(path)) as h5:
        try:
            data = h5[str(date)][()]
        except KeyError:
            return None
        result = np.zeros(len(data), dtype=ostrevel.H5TicksLoader.DTYPES)
        for name, _, scale in ostrevel.H5TicksLoader.FIELDS:
            try:
                result[name] = data[name] / float(scale)
            except ValueError:
                pass
        return result


def bench_h5_ticks(folder, options):
    folder.mkdir()
    write_tick_file(folder / f"{OID}.h5", {"20240102": stored_ticks(20240102, TICKS)}, **options)
    loader = ostrevel.H5TicksLoader(str(folder))
    uncached = ostrevel.H5TicksLoader.get_ticks_by_date.__wrapped__
    a = uncached(loader, OID, 20240102)
    assert a.tobytes() == ticks_the_plain_way(folder, OID, 20240102).tobytes()

    def open_alone():
        with h5_file(str(folder / f"{OID}.h5")):
            pass

    floor = min(timeit.repeat(open_alone, number=20, repeat=7)) / 20
    return (*best_times(lambda: uncached(loader, OID, 20240102),
                        lambda: ticks_the_plain_way(folder, OID, 20240102), number=20, repeat=7),
            floor)


# --- remote ticks ----------------------------------------------------------------------

def tick_frame():
    stamps = pd.Timestamp("2024-01-02 09:30:00") + pd.to_timedelta(np.arange(TICKS) * 3, unit="s")
    rng = np.random.default_rng(1)
    columns = {name: rng.uniform(9, 11, TICKS).round(2)
               for name in ostrevel.ZentripTicksLoader.FIELD_NAMES[2:]}
    index = pd.MultiIndex.from_arrays([[OID] * TICKS, stamps], names=["order_book_id", "datetime"])
    return pd.DataFrame(columns, index=index)


class PreparedClient(object):
    def __init__(self, answer):
        self.answer = answer

    def execute(self, *args):
        return self.answer


def raw_the_plain_way(client, names, dtypes):
    answer = client.execute("get_tickbar", OID, "2024-01-02", "2024-01-02", list(names), "cn")
    if len(answer) == 0:
        return None
    columns = answer[0][1]
    arrays = [np.frombuffer(*columns[name]) for name in names]
    return np.array(list(zip(*arrays)), dtype=dtypes)


def price_the_plain_way(frame):
    frame = frame.reset_index()
    frame["date"] = frame["datetime"].apply(lambda t: ostrevel.date_to_number(t.date()))
    frame["time"] = frame["datetime"].apply(lambda t: ostrevel.time_to_number(t.time()))
    if "open_interest" not in frame.columns:
        frame["open_interest"] = 0.0
    rows = [tuple(r) for r in frame[ostrevel.ZentripTicksLoader.FIELD_NAMES].values]
    return np.array(rows, dtype=ostrevel.ZentripTicksLoader.DTYPES)


def bench_remote_ticks():
    frame = tick_frame()
    zentripc.market.frames[(OID, "tick")] = frame
    answer = zentripc.client.get_client().execute(
        "get_tickbar", OID, "2024-01-02", "2024-01-02", ostrevel.ZentripTicksLoader.FIELD_NAMES,
        "cn")
    client = PreparedClient(answer)
    zentripc.client.get_client = lambda: client
    zentripc.get_price = lambda *args, **kwargs: frame
    loader = ostrevel.ZentripTicksLoader()
    names, dtypes = ostrevel.ZentripTicksLoader.FIELD_NAMES, ostrevel.ZentripTicksLoader.DTYPES

    assert loader.get_data_by_client(OID, "2024-01-02").tobytes() == \
        raw_the_plain_way(client, names, dtypes).tobytes()
    assert loader.get_ticks_by_api(OID, "2024-01-02").tobytes() == \
        price_the_plain_way(frame).tobytes()
    raw = best_times(lambda: loader.get_ticks_by_date(OID, "2024-01-02"),
                     lambda: raw_the_plain_way(client, names, dtypes), number=10, repeat=7)
    price = best_times(lambda: loader.get_ticks_by_api(OID, "2024-01-02"),
                       lambda: price_the_plain_way(frame), number=3, repeat=7)
    return raw, price


def main():
    rows = []
    with tempfile.TemporaryDirectory() as temp:
        root = pathlib.Path(temp)
        for label, options in (("plain", {}), ("gzip", {"compression": "gzip", "chunks": True})):
            for fields, what in ((None, "all fields"), (["close", "volume"], "close, volume")):
                times = bench_minute_bars(root / f"bars-{label}-{len(fields or ())}", options,
                                          fields)
                rows.append((f"year of 1m bars, {what}, {label}", *times))
            times = bench_h5_ticks(root / f"ticks-{label}", options)
            rows.append((f"{TICKS} ticks, H5TicksLoader, {label}", *times))
    raw, price = bench_remote_ticks()
    rows.append((f"{TICKS} ticks, ZentripTicksLoader raw call", *raw, None))
    rows.append((f"{TICKS} ticks, ZentripTicksLoader price query", *price, None))

    # "h5_file": what the same calls spend in the host's h5_file alone,
    # opening and closing the files (once per day, once per tick query),
    # paid alike by both ways before anything is read.
    print(f"{'case':48} {'ostrevel':>10} {'plain way':>10} {'ratio':>6} {'h5_file':>10}")
    worst = float("inf")
    for label, ours, theirs, floor in rows:
        ratio = theirs / ours
        worst = min(worst, ratio)
        floor_text = "" if floor is None else f"{floor * 1e3:8.3f}ms"
        print(f"{label:48} {ours * 1e3:8.3f}ms {theirs * 1e3:8.3f}ms {ratio:5.1f}x {floor_text:>10}")
    print(f"worst ratio {worst:.1f}x (goal: 3x)")


if __name__ == "__main__":
    main()
