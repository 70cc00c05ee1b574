"""One-minute bar days and a plain numpy resampler to check resampling against,
and the containers a history request's field names may come in.

Shared by the resampling and history tests and bench/resample_bench.py.
"""
import numpy as np
import pandas as pd

# Containers of field names other than a list, which a history answers as it
# answers the same names in a list.
FIELD_CONTAINERS = {"tuple": tuple, "numpy array": np.array, "pandas Series": pd.Series,
                    "pandas Index": pd.Index}

STOCK_FIELDS = [("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
                ("low", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
                ("trading_date", "<u8")]
FUTURE_FIELDS = STOCK_FIELDS + [("open_interest", "<f8"), ("settlement", "<f8"),
                                ("prev_settlement", "<f8"), ("limit_up", "<f8"),
                                ("limit_down", "<f8")]

STOCK_SESSIONS = [("09:31", "11:30"), ("13:01", "15:00")]
# A night session past midnight, then the day session with its two breaks.
FUTURE_SESSIONS = [("21:01", "02:30"), ("09:01", "10:15"), ("10:31", "11:30"),
                   ("13:31", "15:00")]


def session_clock(sessions):
    """(days after the first, hour, minute) of every minute bar of the sessions."""
    clock, day, previous = [], 0, None
    for first, last in sessions:
        start = int(first[:2]) * 60 + int(first[3:])
        end = int(last[:2]) * 60 + int(last[3:])
        if end < start:
            end += 1440
        for minute in range(start, end + 1):
            absolute = day * 1440 + minute
            if previous is not None and absolute < previous:
                day += 1
                absolute += 1440
            previous = absolute
            clock.append((absolute // 1440, (absolute % 1440) // 60, absolute % 60))
    return clock


def datetimes(sessions, date=20240102, seconds=0):
    """datetime_numbers of the sessions' bars, from `date` (days only within a month)."""
    return np.array([(date + d) * 1000000 + h * 10000 + m * 100 + seconds
                     for d, h, m in session_clock(sessions)], dtype=np.uint64)


def random_bars(rng, stamps, fields, nan_rate=0.0):
    """Random bars at the given datetime_numbers, NaN sprinkled into the floats."""
    bars = np.empty(len(stamps), dtype=fields)
    for name, _ in fields:
        column = bars[name]
        if name == "datetime":
            column[:] = stamps
        elif column.dtype.kind == "f":
            column[:] = rng.normal(100.0, 5.0, len(stamps))
            column[rng.random(len(stamps)) < nan_rate] = np.nan
        else:
            column[:] = rng.integers(0, 1 << 20, len(stamps))
    return bars


def stock_day(rng, nan_rate=0.0):
    return random_bars(rng, datetimes(STOCK_SESSIONS), STOCK_FIELDS, nan_rate)


def future_day(rng, nan_rate=0.0):
    return random_bars(rng, datetimes(FUTURE_SESSIONS, date=20240101), FUTURE_FIELDS, nan_rate)


def _to_minutes(dt):
    clock = dt % 1000000
    minute = (clock // 10000 * 60 + clock % 10000 // 100).astype(np.int64)
    offsets = minute - minute[0] if len(minute) else minute
    return np.where(offsets < 0, offsets + 1440, offsets)


def _unique_sorted(values):
    return np.array([*(values[i] for i in range(len(values) - 1) if values[i] != values[i + 1]),
                     values[-1]], dtype=np.int64)


def reference_resample(bars, fields, resample, include_last, by_clock, agg):
    """The resampling algorithm written plainly in numpy, field by field."""
    if fields is None:
        dtype = bars.dtype
    elif isinstance(fields, str):
        dtype = np.dtype([(fields, bars.dtype[fields])])
    else:
        dtype = np.dtype([(name, bars.dtype[name]) for name in fields])
    if by_clock:
        minutes = _to_minutes(bars["datetime"])
        grid = np.arange(0, minutes[-1] + 1, resample)
        if len(grid) == 0:
            if not include_last:
                return np.empty(0, dtype)
            starts = np.array([0])
        else:
            starts = _unique_sorted(np.searchsorted(minutes, grid, "left"))
        if not include_last and (minutes[-1] + 1) % resample != 0:
            bars, starts = bars[:starts[-1]], starts[:-1]
    else:
        rows = -(-len(bars) // resample) if include_last else len(bars) // resample
        bars = bars if include_last else bars[:rows * resample]
        starts = np.arange(0, len(bars), resample)
    result = np.empty(len(starts), dtype)
    if len(starts) == 0:
        return result
    for name in result.dtype.names:
        how, column = agg[name], bars[name]
        if isinstance(how, str) and how == "last":
            result[name][:-1] = column[starts[1:] - 1]
            result[name][-1] = column[-1]
        elif isinstance(how, str) and how == "first":
            result[name] = column[starts]
        else:
            result[name] = how.reduceat(column, starts)
    return result[fields] if isinstance(fields, str) else result
