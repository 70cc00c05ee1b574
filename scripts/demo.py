"""Replays one trading day into a local Redis and reads it back through the mod.

A stock and a night-session future are published minute by minute from the
data client's history; the real-time store reads the bar lists back and the
resampler turns them into five-minute bars.
"""
import argparse
import tempfile

import numpy as np

import zentripc
from kavrix.model.instrument import Instrument
from kavrix_mod_morvane_data.castevor import RedisStore
from kavrix_mod_morvane_data.data_sources.sorbique import resample_bars
from redis_publisher import RedisPublisher
from redis_server import RedisServer

FIELDS = ["datetime", "open", "high", "low", "close", "volume", "total_turnover"]


def to_realtime_bars(frame):
    """Minute bars of the data client as the publisher's bar records."""
    frame = frame.reset_index(level=0, drop=True)
    bars = []
    for stamp, row in frame.iterrows():
        record = {"datetime": int(stamp.strftime("%Y%m%d%H%M%S"))}
        trading_date = row["trading_date"] if "trading_date" in row else stamp
        record["trading_date"] = int(trading_date.strftime("%Y%m%d"))
        record.update({name: float(row[name]) for name in FIELDS[1:] if name in row})
        bars.append(record)
    return bars


def to_bar_array(records):
    dtype = [("datetime", "<u8")] + [(name, "<f8") for name in FIELDS[1:]]
    return np.array([tuple(r[name] for name in FIELDS) for r in records], dtype=dtype)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--date", default="2024-01-10", help="trading day to replay")
    parser.add_argument("--minutes", type=int, default=5, help="width of the resampled bars")
    args = parser.parse_args()

    server = RedisServer(tempfile.mkdtemp(prefix="morvane-demo-"))
    try:
        publisher = RedisPublisher(server.client)
        store = RedisStore(server.url)
        for order_book_id in ("000001.XSHE", "CU2402"):
            instrument = Instrument(vars(zentripc.instruments(order_book_id)))
            frame = zentripc.get_price(order_book_id, args.date, args.date, "1m")
            publisher.push_bars(order_book_id, to_realtime_bars(frame))

            records = store.history(order_book_id, 1000)
            bars = resample_bars(instrument, to_bar_array(records), None, args.minutes)
            print(f"{order_book_id} ({instrument.type}, {instrument.exchange}): "
                  f"{len(records)} one-minute bars -> {len(bars)} {args.minutes}-minute bars")
            for row in (bars[0], bars[-1]):
                print("   ", {name: row[name].item() for name in bars.dtype.names})
            print("    current bar:", store.get_current_bar(order_book_id)["datetime"])
    finally:
        server.stop()


if __name__ == "__main__":
    main()
