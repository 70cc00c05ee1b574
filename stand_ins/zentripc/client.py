"""`zentripc.client`: the raw connection object and its `execute`."""

import numpy as np
import pandas as pd

import zentripc
from zentripc._market import market, to_date


def _date_number(ts):
    return (ts.year * 10000 + ts.month * 100 + ts.day).astype(np.uint32)


def _time_number(ts):
    return (ts.hour * 10000000 + ts.minute * 100000 + ts.second * 1000
            + ts.microsecond // 1000).astype(np.uint32)


class Client(object):
    def execute(self, method, *args, **kwargs):
        zentripc.call_log.append(("client.execute", (method,) + args, kwargs))
        if method == "get_tickbar":
            return self._get_tickbar(*args, **kwargs)
        raise ValueError("unknown method: %s" % method)

    def _get_tickbar(self, order_book_id, start_date, end_date, fields, market_="cn"):
        """[(order_book_id, {field: (buffer, dtype)})], or [] without data."""
        if not market.raw_tick_available:
            raise RuntimeError("get_tickbar is not available")
        frame = market.served(
            market.tick_frame(order_book_id, to_date(start_date), to_date(end_date)),
            order_book_id, "tick")
        if frame is None or frame.empty:
            return []
        stamps = pd.DatetimeIndex(frame.index.get_level_values(-1))
        columns = {}
        for name in fields:
            if name == "date":
                arr = np.asarray(_date_number(stamps), dtype=np.uint32)
            elif name == "time":
                arr = np.asarray(_time_number(stamps), dtype=np.uint32)
            else:
                arr = np.ascontiguousarray(frame[name].values, dtype=np.float64)
            columns[name] = (arr.tobytes(), arr.dtype.str)
        return [(order_book_id, columns)]


_client = Client()


def get_client():
    return _client
