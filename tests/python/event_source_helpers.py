"""Helpers for driving the paper-trading event sources against a real Redis.

A pull of an event sequence blocks until the source has an event, so tests
pull in a worker thread and wait for it with a time-out: a source that hangs
fails the test instead of blocking the run.
"""
import gc
import threading
import time
import types

import pytest
import redis

PULL_TIMEOUT = 10.0


class Pull:
    """One `next(sequence)` running in a daemon thread."""

    def __init__(self, sequence):
        self._box = {}
        self._thread = threading.Thread(target=self._run, args=(sequence,), daemon=True)
        self._thread.start()

    def _run(self, sequence):
        try:
            self._box["value"] = next(sequence)
        except BaseException as error:  # handed to the test's thread
            self._box["error"] = error

    def result(self, timeout=PULL_TIMEOUT):
        self._thread.join(timeout)
        if self._thread.is_alive():
            pytest.fail(f"the event sequence gave nothing within {timeout} s")
        if "error" in self._box:
            raise self._box["error"]
        return self._box["value"]


def pull(sequence, timeout=PULL_TIMEOUT):
    return Pull(sequence).result(timeout)


def wait_until(condition, timeout=PULL_TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} not met within {timeout} s")
        time.sleep(0.005)


def subscribers(client, channel):
    return dict(client.pubsub_numsub(channel)).get(channel.encode(), 0)


def wait_subscribed(client, channel, count=1):
    wait_until(lambda: subscribers(client, channel) >= count, what=f"a subscriber of {channel}")


def wait_unsubscribed(client, channel):
    wait_until(lambda: subscribers(client, channel) == 0, what=f"no subscriber of {channel}")


def delivered(client):
    """Whether the server holds nothing more to send to any subscriber."""
    return all(int(c["obl"]) == 0 and int(c["oll"]) == 0
               for c in client.client_list(_type="pubsub"))


def kill_subscriptions(client):
    """Closes every publish/subscribe connection of the server, once what was
    published has been handed to their sockets."""
    wait_until(lambda: delivered(client), what="delivery to the subscribers")
    return client.client_kill_filter(_type="pubsub")


class FakeTime:
    """Stands in for the module attribute `time`: records the sleeps and
    pauses only `real_pause` seconds (so a retry loop does not spin)."""

    def __init__(self, real_pause=0.0):
        self.sleeps = []
        self._real_pause = real_pause

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self._real_pause:
            time.sleep(self._real_pause)


def fixed_random(value):
    """Stands in for the module attribute `random`, drawing `value`."""
    return types.SimpleNamespace(random=lambda: value, seed=lambda *a: None)


class CollectingPool(redis.ConnectionPool):
    """Runs the garbage collector while it holds its lock, as any allocation
    made inside `get_connection` may."""

    def get_connection(self, *args, **kwargs):
        with self._lock:
            gc.collect()
        return super().get_connection(*args, **kwargs)
