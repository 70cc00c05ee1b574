"""Fills a Redis server the way the outside market-data publisher does.

The key space, all in the database the URL selects:

    <order_book_id>            list   one bar JSON object per minute, oldest at the head
    tick_<order_book_id>       list   one tick JSON object per tick, oldest at the head
    snapshot:<order_book_id>   string the instrument's latest quote, a tick JSON object
    settlement                 hash   order_book_id -> settlement price as decimal text

Records are compact UTF-8 JSON with numbers as JSON numbers. Ticks are also
published on the channel named like the tick list, with the same payload.
"""
import json

TICK_PREFIX = "tick_"
SNAPSHOT_PREFIX = "snapshot:"
SETTLEMENT_KEY = "settlement"


def encode(record):
    """The stored form of one bar or tick record."""
    return json.dumps(record, separators=(",", ":")).encode("utf-8")


def bar_key(order_book_id):
    return order_book_id


def tick_key(order_book_id):
    return TICK_PREFIX + order_book_id


def snapshot_key(order_book_id):
    return SNAPSHOT_PREFIX + order_book_id


class RedisPublisher:
    """Writes bars, ticks, snapshots and settlement prices through `client`."""

    def __init__(self, client):
        self.client = client

    def push_bars(self, order_book_id, bars):
        """Appends one-minute bars (dicts with `datetime`, `trading_date`, ...)."""
        if bars:
            self.client.rpush(bar_key(order_book_id), *map(encode, bars))

    def push_ticks(self, order_book_id, ticks):
        """Appends ticks to the instrument's tick list."""
        if ticks:
            self.client.rpush(tick_key(order_book_id), *map(encode, ticks))

    def publish_tick(self, order_book_id, tick):
        """Pushes one tick on the instrument's tick channel."""
        return self.client.publish(tick_key(order_book_id), encode(tick))

    def set_snapshot(self, order_book_id, tick):
        """Replaces the instrument's latest quote."""
        self.client.set(snapshot_key(order_book_id), encode(tick))

    def set_settlement(self, order_book_id, price):
        """Stores the settlement price as decimal number text."""
        self.client.hset(SETTLEMENT_KEY, order_book_id, repr(float(price)))
