"""Shared fixtures: a real redis-server, host environments, HDF5 folders."""
import pytest

from host_fixtures import *  # noqa: F401,F403  (host environment fixtures)
from redis_publisher import RedisPublisher
from redis_server import RedisServer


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
def publisher(redis_client):
    """Fills the emptied server's key space as the market-data publisher does."""
    return RedisPublisher(redis_client)


@pytest.fixture
def h5_dir(tmp_path):
    """An empty folder for HDF5 files."""
    path = tmp_path / "h5"
    path.mkdir()
    return path
