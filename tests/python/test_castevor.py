"""The real-time store and its resending client, against a real redis-server."""
import math
import socket
import sys
import types

import numpy
import pytest
import redis
import simplejson

from debug_allocator import run_under_debug_allocator
from kavrix_mod_morvane_data import castevor
from kavrix_mod_morvane_data.castevor import Redis, RedisStore
from redis_publisher import (SETTLEMENT_KEY, RedisPublisher, bar_key, encode, snapshot_key,
                             tick_key)

ID = "000001.XSHE"


def bars(count):
    return [{"datetime": 20240102093100 + 100 * i, "trading_date": 20240102, "close": 10.5 + i,
             "volume": 100 * i} for i in range(count)]


def ticks(count):
    return [{"date": 20240102, "time": 93000000 + 3000 * i, "last": 10.5 + i, "asks": [10.6],
             "bid": [10.4]} for i in range(count)]


# The two list reads, by keyword: the call, the count's name, how to fill the list.
LIST_READS = {
    "history": (lambda store, count: store.history(order_book_id=ID, bar_count=count),
                "bar_count", RedisPublisher.push_bars, bars),
    "history_ticks": (lambda store, count: store.history_ticks(order_book_id=ID, count=count),
                      "count", RedisPublisher.push_ticks, ticks),
}

# Every read, by position: the call, the key it reads and the command it sends.
READS = {
    "get_current_bar": (lambda store: store.get_current_bar(ID), bar_key(ID), "lindex"),
    "history": (lambda store: store.history(ID, 3), bar_key(ID), "lrange"),
    "history_ticks": (lambda store: store.history_ticks(ID, 3), tick_key(ID), "lrange"),
    "get_snapshot": (lambda store: store.get_snapshot(ID), snapshot_key(ID), "get"),
    "get_settle_price": (lambda store: store.get_settle_price(ID), SETTLEMENT_KEY, "hget"),
}
RECORD_READS = [name for name in READS if name != "get_settle_price"]


@pytest.fixture
def store(redis_url):
    return RedisStore(redis_url)


@pytest.fixture
def stats(redis_client):
    """Command call counts of the server, counted from the start of the test."""
    redis_client.config_resetstat()

    def calls(command):
        return redis_client.info("commandstats").get(f"cmdstat_{command}", {}).get("calls", 0)

    return calls


class UncheckedPool(redis.ConnectionPool):
    """Hands out pooled connections as they are, without connecting or probing
    them first, so that a dead socket is met by the command itself."""

    def get_connection(self, command_name, *keys, **options):
        with self._lock:
            try:
                connection = self._available_connections.pop()
            except IndexError:
                connection = self.make_connection()
            self._in_use_connections.add(connection)
        return connection


def watch_releases(monkeypatch, pool):
    """The connections handed back to `pool`, in order."""
    released = []
    release = pool.release

    def recording_release(connection):
        released.append(connection)
        release(connection)

    monkeypatch.setattr(pool, "release", recording_release)
    return released


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# --- structure -------------------------------------------------------------------


def test_module_and_class_structure():
    assert castevor.np is numpy and castevor.json is simplejson and castevor.redis is redis
    assert issubclass(Redis, redis.client.Redis)
    assert Redis.__bases__ == (redis.client.Redis,)

    class Defined(redis.client.Redis):  # what defining execute_command alone gives
        def execute_command(self, *args, **options):
            pass

    assert vars(Redis).keys() == vars(Defined).keys()
    assert RedisStore.__bases__ == (object,)
    assert (RedisStore.snapshot_prefix, RedisStore.tick_prefix) == ("snapshot:", "tick_")


def test_construction_sends_nothing(redis_server, redis_url):
    def connections():
        return redis_server.client.info("stats")["total_connections_received"]

    before = connections()
    store = RedisStore(redis_url=redis_url)
    assert connections() == before
    assert list(vars(store)) == ["_redis"] and type(store._redis) is Redis
    assert store._redis.connection_pool.connection_kwargs["port"] == redis_server.port


def test_module_names_are_looked_up_at_each_use(store, publisher, redis_url, monkeypatch):
    publisher.push_bars(ID, bars(2))
    monkeypatch.setattr(castevor, "json", types.SimpleNamespace(loads=str.upper))
    monkeypatch.setattr(castevor, "np", types.SimpleNamespace(nan="no price"))
    monkeypatch.setattr(castevor, "Redis", types.SimpleNamespace(from_url=lambda url: url))
    assert store.history(ID, 1) == [encode(bars(2)[1]).decode().upper()]
    assert store.get_settle_price(ID) == "no price"
    assert RedisStore(redis_url)._redis == redis_url


def test_command_without_words_takes_no_connection(store, monkeypatch):
    pool = store._redis.connection_pool
    released = watch_releases(monkeypatch, pool)
    with pytest.raises(IndexError):
        store._redis.execute_command()
    assert released == [] and pool._created_connections == 0


# --- reads -----------------------------------------------------------------------


@pytest.mark.parametrize("stored, expected", [
    ([], None),
    (bars(1), bars(1)[0]),
    (bars(4), bars(4)[-1]),
])
def test_get_current_bar(store, publisher, stored, expected):
    publisher.push_bars(ID, stored)
    assert store.get_current_bar(order_book_id=ID) == expected


@pytest.mark.parametrize("read", LIST_READS)
@pytest.mark.parametrize("stored, count, expected", [
    (0, 3, slice(0)),           # no list
    (5, 3, slice(2, None)),     # the newest three, oldest first
    (5, 5, slice(None)),
    (5, 9, slice(None)),        # more than the list holds
])
def test_list_reads(store, publisher, read, stored, count, expected):
    call, _, push, records = LIST_READS[read]
    push(publisher, ID, records(stored))
    first, second = call(store, count), call(store, count)
    assert first == records(stored)[expected]
    assert all(a is not b for a, b in zip(first, second))  # decoded afresh each call


@pytest.mark.parametrize("read", LIST_READS)
def test_list_reads_of_zero_send_nothing(store, publisher, stats, read):
    call, _, push, records = LIST_READS[read]
    push(publisher, ID, records(3))
    assert call(store, 0) == []
    assert stats("lrange") == 0


@pytest.mark.parametrize("read", LIST_READS)
@pytest.mark.parametrize("count", [-1, -7])
def test_list_reads_refuse_negative_counts(store, publisher, stats, read, count):
    call, name, push, records = LIST_READS[read]
    push(publisher, ID, records(3))
    with pytest.raises(ValueError, match=f"^{name} .*{count}$"):
        call(store, count)
    assert stats("lrange") == 0


@pytest.mark.parametrize("read", LIST_READS)
@pytest.mark.parametrize("count", [numpy.int64(2), numpy.uint8(2), True, 2**63 - 1])
def test_list_reads_take_any_integer(store, publisher, redis_client, monkeypatch, read, count):
    call, _, push, records = LIST_READS[read]
    push(publisher, ID, records(3))
    sent = []
    send_command = redis.connection.Connection.send_command

    def recording_send(connection, *words, **options):
        sent.append(words)
        return send_command(connection, *words, **options)

    monkeypatch.setattr(redis.connection.Connection, "send_command", recording_send)
    assert call(store, count) == records(3)[-int(count):]
    key = bar_key(ID) if read == "history" else tick_key(ID)
    assert sent == [("LRANGE", key, -int(count), -1)]
    assert type(sent[0][2]) is int  # the words as plain Python integers


@pytest.mark.parametrize("read", LIST_READS)
@pytest.mark.parametrize("count, error", [
    (2.5, TypeError), (2.0, TypeError), ("2", TypeError), (None, TypeError),
    (numpy.float64(2), TypeError),
    (2**63, ValueError), (10**30, ValueError), (-10**30, ValueError),
])
def test_list_reads_refuse_what_is_no_count_before_sending(store, publisher, stats, monkeypatch,
                                                           read, count, error):
    call, name, push, records = LIST_READS[read]
    push(publisher, ID, records(3))
    pool = store._redis.connection_pool
    released = watch_releases(monkeypatch, pool)
    with pytest.raises(error, match=f"^{name} "):
        call(store, count)
    assert stats("lrange") == 0 and released == [] and pool._created_connections == 0


@pytest.mark.parametrize("read", [
    lambda store: store.history_ticks(1, 3),
    lambda store: store.get_snapshot(1),
])
def test_prefixed_keys_need_text(store, stats, read):
    with pytest.raises(TypeError):
        read(store)
    assert stats("lrange") == stats("get") == 0


def test_prefixes_are_read_through_the_class(store, publisher):
    publisher.set_snapshot(ID, {"last": 10.5})
    publisher.push_ticks(ID, ticks(1))
    store.snapshot_prefix, store.tick_prefix = "other:", "other_"
    assert store.get_snapshot(ID)["last"] == 10.5
    assert store.history_ticks(ID, 1) == ticks(1)


DEPTH_PAIRS = [("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"), ("bid_vols", "bid_vol")]


@pytest.mark.parametrize("plural, singular", DEPTH_PAIRS)
@pytest.mark.parametrize("stored, expected", [
    ({"plural": [1.5, 1.6], "singular": [9.9]}, [1.5, 1.6]),  # plural kept as it is
    ({"plural": [1.5, 1.6]}, [1.5, 1.6]),
    ({"singular": [9.9]}, [9.9]),                             # filled from the singular
    ({}, []),                                                 # neither: a new empty list
])
def test_snapshot_depth_keys(store, publisher, plural, singular, stored, expected):
    names = {"plural": plural, "singular": singular}
    record = {"last": 10.5, **{names[key]: value for key, value in stored.items()}}
    publisher.set_snapshot(ID, record)
    snapshot = store.get_snapshot(order_book_id=ID)
    # The singular keys stay; the other plural keys are absent, so empty.
    assert snapshot == {**record, **{key: [] for key, _ in DEPTH_PAIRS}, plural: expected}


def test_snapshot_missing_and_fresh_lists(store, publisher):
    assert store.get_snapshot(ID) is None
    publisher.set_snapshot(ID, {"last": 10.5})
    snapshot = store.get_snapshot(ID)
    assert len({id(snapshot[key]) for key, _ in DEPTH_PAIRS}) == 4


@pytest.mark.parametrize("payload", [b"[1, 2]", b'["asks", "bids"]', b"3", b"2.5", b'"text"',
                                     b'"asks bids ask_vols bid_vols"', b"null", b"true"])
def test_snapshot_that_is_no_object_fails(store, redis_client, payload):
    redis_client.set(snapshot_key(ID), payload)
    with pytest.raises(TypeError, match="JSON object"):
        store.get_snapshot(ID)


@pytest.mark.parametrize("stored, expected", [
    (None, math.nan),             # no hash at all
    ({"other": b"1"}, math.nan),  # no field for the instrument
    ({ID: b"0"}, 0.0),
    ({ID: b"3852.4"}, 3852.4),
    ({ID: b" \t12.5\n"}, 12.5),
])
def test_get_settle_price(store, redis_client, stored, expected):
    if stored:
        redis_client.hset(SETTLEMENT_KEY, mapping=stored)
    price = store.get_settle_price(order_book_id=ID)
    assert type(price) is float
    if math.isnan(expected):
        assert price is numpy.nan
    else:
        assert price == expected


def test_settle_price_from_publisher_and_bad_text(store, publisher, redis_client):
    publisher.set_settlement(ID, 4012)
    assert store.get_settle_price(ID) == 4012.0
    redis_client.hset(SETTLEMENT_KEY, ID, b"n/a")
    with pytest.raises(ValueError):
        store.get_settle_price(ID)


@pytest.mark.parametrize("read", RECORD_READS)
@pytest.mark.parametrize("payload, error", [
    (b"\xff\xfe{}", UnicodeDecodeError),
    (b'{"last": 1', simplejson.JSONDecodeError),
    (b"", simplejson.JSONDecodeError),
])
def test_bad_record_fails_the_whole_read(store, redis_client, read, payload, error):
    call, key, command = READS[read]
    good = b'{"datetime": 20240102093100}'
    if command == "get":
        redis_client.set(key, payload)
    else:
        redis_client.rpush(key, good, payload, good, payload)  # LINDEX -1: the last one
    with pytest.raises(error):
        call(store)


@pytest.mark.parametrize("read", LIST_READS)
def test_a_reply_the_decoder_empties_is_read_as_python_walks_a_list(store, publisher,
                                                                   monkeypatch, read):
    # The client keeps the list it answered; the decoder empties it at its
    # first record. The read goes on as `[loads(raw) for raw in reply]` does.
    call, _, push, records = LIST_READS[read]
    push(publisher, ID, records(4))
    client = store._redis
    replies = []

    class KeepingClient:
        def lrange(self, *args):
            replies.append(client.lrange(*args))
            return replies[-1]

    def loads(text):
        replies[-1].clear()
        return simplejson.loads(text)
    monkeypatch.setattr(store, "_redis", KeepingClient())
    monkeypatch.setattr(castevor, "json", types.SimpleNamespace(loads=loads))
    assert call(store, 3) == records(4)[1:2] and replies == [[]]


def test_a_reply_the_decoder_empties_under_the_debug_allocator():
    # Python's debug allocator overwrites freed memory: a record read from
    # the emptied list fails at once.
    run_under_debug_allocator(
        __file__, "test_a_reply_the_decoder_empties_is_read_as_python_walks_a_list")


# --- the resend ----------------------------------------------------------------


@pytest.mark.parametrize("read", READS)
def test_wrong_type_is_sent_twice_then_raised(store, redis_client, stats, monkeypatch, read):
    call, key, command = READS[read]
    if command == "get":
        redis_client.rpush(key, b"1")
    else:
        redis_client.set(key, b"1")
    released = watch_releases(monkeypatch, store._redis.connection_pool)
    with pytest.raises(redis.ResponseError, match="^WRONGTYPE") as raised:
        call(store)
    first = raised.value.__context__
    assert isinstance(first, redis.ResponseError) and first is not raised.value
    assert stats(command) == 2
    assert len(released) == 1


@pytest.mark.parametrize("error, resent", [
    (ConnectionResetError(), True),
    (TimeoutError(), True),
    (redis.RedisError(), True),
    (redis.ResponseError("ERR"), True),
    (OSError(), False),
    (ValueError(), False),
    (KeyboardInterrupt(), False),
])
def test_first_attempt_failures(store, publisher, redis_url, monkeypatch, error, resent):
    # The unchecked pool would hand a connection with an unread reply to the
    # next command as it is: only dropping it keeps the next reply right.
    pool = store._redis.connection_pool = UncheckedPool.from_url(redis_url)
    publisher.push_bars(ID, bars(3))
    publisher.push_bars("600000.XSHG", bars(1))
    parse_response = store._redis.parse_response
    parses = []

    def parse_once_failing(*args, **options):
        parses.append(args)
        if len(parses) == 1:
            raise error
        return parse_response(*args, **options)

    monkeypatch.setattr(store._redis, "parse_response", parse_once_failing)
    released = watch_releases(monkeypatch, pool)

    if resent:
        assert store.history(ID, 2) == bars(3)[1:]
        assert sys.exc_info() == (None, None, None)
    else:
        with pytest.raises(type(error)) as raised:
            store.history(ID, 2)
        assert raised.value is error and error.__context__ is None
    assert len(parses) == 1 + resent
    (connection,) = released
    assert (connection._sock is None) is not resent
    assert store.get_current_bar("600000.XSHG") == bars(1)[0]


def test_failing_disconnect_keeps_the_command_error(store, publisher, monkeypatch):
    publisher.push_bars(ID, bars(1))
    error = ValueError("half-read reply")

    def failing_parse(*args, **options):
        raise error

    def failing_disconnect(self, *args):
        raise OSError("socket already gone")

    monkeypatch.setattr(store._redis, "parse_response", failing_parse)
    monkeypatch.setattr(redis.connection.Connection, "disconnect", failing_disconnect)
    released = watch_releases(monkeypatch, store._redis.connection_pool)
    with pytest.raises(ValueError) as raised:
        store.history(ID, 1)
    assert raised.value is error
    assert len(released) == 1


def test_failing_release_carries_the_command_error(store, redis_client, monkeypatch):
    redis_client.set(snapshot_key(ID), b"{}")
    monkeypatch.setattr(store._redis.connection_pool, "release", lambda connection: 1 / 0)
    with pytest.raises(ZeroDivisionError) as raised:
        store.history(snapshot_key(ID), 1)  # a string key: WRONGTYPE
    assert isinstance(raised.value.__context__, redis.ResponseError)


@pytest.mark.parametrize("pool_class", [redis.ConnectionPool, UncheckedPool])
def test_killed_idle_connection_is_not_seen(store, publisher, redis_client, redis_url, monkeypatch,
                                            pool_class):
    store._redis.connection_pool = pool_class.from_url(redis_url)
    publisher.push_bars(ID, bars(3))
    killed = store._redis.client_id()
    connections = redis_client.info("stats")["total_connections_received"]
    assert redis_client.client_kill_filter(_id=killed) == 1
    released = watch_releases(monkeypatch, store._redis.connection_pool)

    assert store.history(ID, 2) == bars(3)[1:]
    assert len(released) == 1
    assert redis_client.info("stats")["total_connections_received"] == connections + 1
    assert store._redis.client_id() != killed


@pytest.mark.parametrize("pool_class, attempts", [(redis.ConnectionPool, 1), (UncheckedPool, 2)])
def test_unreachable_server(monkeypatch, pool_class, attempts):
    # The library's pool connects on checkout, so its failure ends the command
    # there; connected on first use, the command meets it and tries twice.
    url = f"redis://127.0.0.1:{closed_port()}/0"
    store = RedisStore(url)
    pool = store._redis.connection_pool = pool_class.from_url(url)
    released = watch_releases(monkeypatch, pool)
    with pytest.raises(redis.ConnectionError) as raised:
        store.get_snapshot(ID)
    chain, error = [], raised.value
    while error is not None:
        chain.append(error)
        error = error.__context__
    assert sum(isinstance(error, redis.ConnectionError) for error in chain) == attempts
    (connection,) = released
    assert pool._available_connections == [connection] and not pool._in_use_connections
