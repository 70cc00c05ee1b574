"""A throwaway redis-server for tests and the demo."""
import os
import shutil
import socket
import subprocess
import time

import redis


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class RedisServer:
    """A redis-server process on a free loopback port, persistence off.

    A port found free can be taken by another process before the server binds
    it; the server is then replaced on a new port, so that a test run never
    talks to a server it did not start."""

    def __init__(self, workdir):
        self._workdir = workdir
        for _ in range(20):
            self.port = _free_port()
            if self._start():
                return
        raise RuntimeError("redis-server found no free port")

    @property
    def pid(self):
        return self._process.pid

    @property
    def socket_path(self):
        """The server's unix socket, beside its TCP port."""
        return os.path.join(str(self._workdir), "redis.sock")

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def _start(self):
        """Starts the server on `self.port`; False when the port proved taken."""
        executable = shutil.which("redis-server") or "/usr/bin/redis-server"
        self._process = subprocess.Popen(
            [executable, "--port", str(self.port), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--dir", str(self._workdir),
             "--protected-mode", "yes", "--loglevel", "warning",
             "--unixsocket", self.socket_path, "--unixsocketperm", "700"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.client = redis.Redis(host="127.0.0.1", port=self.port)
        try:
            serving = self._wait_for_server()
        except BaseException:  # not started in time, or interrupted: no server left behind
            self.stop()
            raise
        if serving is None:
            return False  # could not bind: the port is someone else's
        if serving != self._process.pid:  # another process's server answered
            self.stop()
            return False
        return True

    def _wait_for_server(self):
        """The pid of the server answering on the port; None when ours exited."""
        deadline = time.monotonic() + 10
        while True:
            if self._process.poll() is not None:
                self.client.close()
                return None
            try:
                return self.client.info("server")["process_id"]
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    raise RuntimeError("redis-server did not start")
                time.sleep(0.02)

    def restart(self):
        """Stops the server and starts a new, empty one on the same port."""
        self.stop()
        if not self._start():
            raise RuntimeError(f"port {self.port} was taken while the server restarted")

    def stop(self):
        self.client.close()
        self._process.terminate()
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
