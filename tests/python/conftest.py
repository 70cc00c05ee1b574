"""Shared fixtures: a real redis-server, host environments, HDF5 folders."""
import shutil
import socket
import subprocess
import time

import pytest
import redis

from host_fixtures import *  # noqa: F401,F403  (host environment fixtures)


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class RedisServer:
    """A redis-server process on a free loopback port, persistence off."""

    def __init__(self, workdir):
        self.port = _free_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        executable = shutil.which("redis-server") or "/usr/bin/redis-server"
        self._process = subprocess.Popen(
            [executable, "--port", str(self.port), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--dir", str(workdir),
             "--protected-mode", "yes", "--loglevel", "warning"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.client = redis.Redis(host="127.0.0.1", port=self.port)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.client.ping()
                break
            except redis.ConnectionError:
                if self._process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("redis-server did not start")
                time.sleep(0.02)

    def stop(self):
        self.client.close()
        self._process.terminate()
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis"))
    yield server
    server.stop()


@pytest.fixture
def redis_url(redis_server):
    """URL of the shared server, emptied before the test."""
    redis_server.client.flushall()
    return redis_server.url


@pytest.fixture
def redis_client(redis_server, redis_url):
    """A plain client of the emptied server, for filling and inspecting it."""
    return redis_server.client


@pytest.fixture
def h5_dir(tmp_path):
    """An empty folder for HDF5 files."""
    path = tmp_path / "h5"
    path.mkdir()
    return path
