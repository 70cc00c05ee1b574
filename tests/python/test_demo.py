"""The demo's three stages, shortened, against the test redis-server; and the
demo as a command: its exit codes and its clean-up when interrupted."""
import argparse
import datetime
import fcntl
import importlib.util
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from host_fixtures import reset_host

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "demo.py")
PAGE = os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def demo():
    location = importlib.util.spec_from_file_location("morvane_demo", SCRIPT)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


@pytest.fixture
def stage_run(demo, redis_server, tmp_path):
    """Runs one shortened stage on the test server; its printed lines."""
    def run(stage, capsys):
        redis_server.client.flushall()
        reset_host()
        try:
            stage(redis_server, str(tmp_path),
                  argparse.Namespace(short=True, date=datetime.date(2024, 1, 11)))
        finally:
            reset_host()
        return capsys.readouterr().out.splitlines()
    return run


EVENT_NAMES = ("BEFORE_TRADING", "OPEN_AUCTION", "BAR", "AFTER_TRADING")


def progress_lines(lines, name):
    return [line for line in lines
            if re.match(r"  \d\d-\d\d \d\d:\d\d:\d\d  %s " % name, line + " ")]


def check_one_line_per_event(lines):
    """The summary's count of each market event equals its progress lines."""
    summary = [line for line in lines if line.strip().startswith("summary:")]
    assert len(summary) == 1, lines
    for name in EVENT_NAMES:
        counted = re.search(r"\b%s (\d+)" % name, summary[0])
        assert len(progress_lines(lines, name)) == (int(counted.group(1)) if counted else 0)
    assert any(line.strip().startswith("bars served:") for line in lines)


def test_paper_trading_at_one_minute(demo, stage_run, capsys):
    lines = stage_run(demo.stage_minute, capsys)
    bars = progress_lines(lines, "BAR")
    assert bars and all(line.count(" 5m ") == 3 for line in bars)
    assert len(progress_lines(lines, "BEFORE_TRADING")) == 1
    assert len(progress_lines(lines, "AFTER_TRADING")) == 1
    check_one_line_per_event(lines)


def test_paper_trading_at_tick_refuses_orders_at_the_break(demo, stage_run, capsys):
    lines = stage_run(demo.stage_tick, capsys)
    refused = [line for line in lines if "order refused" in line]
    accepted = [line for line in lines if "order accepted" in line]
    assert len(refused) == len(accepted) == 2
    assert all(" 11:30:00 " in line and "Not supported trading period" in line
               for line in refused)
    assert len(progress_lines(lines, "TICK")) == 8   # 11:29:51 to 11:30:00, two stocks


def test_backtest_over_a_local_bundle(demo, stage_run, capsys):
    lines = stage_run(demo.stage_backtest, capsys)
    assert any("tick folder moved to ticks: yes" in line for line in lines)
    assert len(progress_lines(lines, "AFTER_TRADING")) == 1
    assert len(progress_lines(lines, "BAR")) == 510   # the minutes of the day, night included
    check_one_line_per_event(lines)


def start(*arguments):
    return subprocess.Popen([sys.executable, SCRIPT, *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def finish(process, timeout=60):
    out, _ = process.communicate(timeout=timeout)
    return process.returncode, out


COVERED = "the dates the demo's data covers, 2023-02-17 to 2024-02-19"


@pytest.mark.parametrize("arguments, code, text", [
    (["--stages", "3", "--date", "2024-01-13"], 2, "2024-01-13 is not a trading day"),
    (["--stages", "3", "--date", "2030-01-02"], 2, "2030-01-02 is outside " + COVERED),
    (["--stages", "1", "--date", "2023-02-16"], 2, "2023-02-16 is outside " + COVERED),
    (["--stages", "3", "--date", "2024-02-20"], 2, "2024-02-20 is outside " + COVERED),
    (["--stages", "4"], 2, "argument --stages: 4 is not a stage (1, 2 or 3)"),
    (["--stages", "0"], 2, "argument --stages: 0 is not a stage (1, 2 or 3)"),
    (["--stages", "3,9"], 2, "argument --stages: 9 is not a stage (1, 2 or 3)"),
    (["--stages", "1,x"], 2, "argument --stages: x is not a stage (1, 2 or 3)"),
    (["--timeout", "-5"], 2, "argument --timeout: expected a number of seconds, 0 or more"),
    (["--timeout", "nan"], 2, "argument --timeout: expected a number of seconds, 0 or more"),
    (["--timeout", "inf"], 2, "argument --timeout: expected a number of seconds, 0 or more"),
    (["--stages", "3", "--short", "--timeout", "0"], 0, "demo: stage 3 ok"),  # no limit
    (["--stages", "1", "--short", "--timeout", "0.5"], 1, "stage 1 FAILED: no end within 0.5 s"),
    (["--stages", "3", "--short"], 0, "demo: stage 3 ok"),
    (["--stages", "3", "--short", "--date", "2024-02-19"], 0, "demo: stage 3 ok"),
])
def test_exit_codes(arguments, code, text):
    returncode, out = finish(start(*arguments))
    assert (returncode, text in out) == (code, True), out
    if code == 2:  # refused before anything starts
        assert "redis-server" not in out and "Traceback" not in out, out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("signum, code", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_an_interrupted_demo_stops_its_server_and_removes_its_folder(signum, code):
    # The signal goes after the first bar of stage 1, and the demo cannot end
    # before it arrives, however the machine's load delays this test: its
    # output goes through a pipe of one page, which the test reads on only
    # after the signal, and before its end the demo prints the 1020 bars of
    # stage 3's backtest (their number does not depend on the machine's
    # speed, unlike the live bars of stage 1), many times the pipe and this
    # reader's buffer.
    process = start("--stages", "1,3")
    fcntl.fcntl(process.stdout.fileno(), fcntl.F_SETPIPE_SZ, PAGE)
    header = process.stdout.readline()
    found = re.search(r"redis-server pid (\d+) on port (\d+); work folder (\S+)", header)
    assert found, header
    pid, folder = int(found.group(1)), found.group(3)
    deadline = time.monotonic() + 60
    for line in process.stdout:
        if " BAR " in line or time.monotonic() > deadline:
            break
    process.send_signal(signum)
    returncode, out = finish(process)
    assert returncode == code, out
    assert "interrupted" in out
    assert not alive(pid) and not os.path.exists(folder)
    publishers = [p for p in os.listdir("/proc") if p.isdigit() and _is_publisher(p, found)]
    assert publishers == []


def _is_publisher(pid, found):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            command = f.read().split(b"\0")
    except OSError:
        return False
    return b"--publish" in command and ("127.0.0.1:%s" % found.group(2)).encode() in b" ".join(
        command) and alive(int(pid))


# ---- the publisher's stop ---------------------------------------------------------

# Runs the publisher as the demo starts it, after arranging for the process to
# send itself SIGTERM at one chosen moment: on the first call of a function,
# or from an exit handler once the publisher has returned.
STOP_AT = """
import atexit, importlib, os, runpy, signal, sys

moment, script, *arguments = sys.argv[1:]

def stop_here():
    os.kill(os.getpid(), signal.SIGTERM)

if moment == "atexit":
    atexit.register(stop_here)
else:
    module, _, path = moment.partition(":")
    *owners, name = path.split(".")
    owner = importlib.import_module(module)
    for part in owners:
        owner = getattr(owner, part)
    original = getattr(owner, name)

    def stopping(*args, **kwargs):
        setattr(owner, name, original)
        stop_here()
        return original(*args, **kwargs)
    setattr(owner, name, stopping)
sys.argv = [script, *arguments]
runpy.run_path(script, run_name="__main__")
"""


@pytest.mark.parametrize("moment, subscribed, codes", [
    ("time:sleep", False, {1}),                                # waiting for subscribers
    ("redis_publisher:RedisPublisher.push_ticks", True, {1}),  # replaying
    ("redis.client:Redis.close", True, {0, 1}),                # the client's finaliser
    ("redis.connection:Connection.disconnect", True, {0, 1}),  # its connection's
    ("atexit", True, {0, 1}),                                  # the interpreter's exit
])
def test_publisher_stops_quietly_whenever_sigterm_lands(demo, redis_server, redis_url, moment,
                                                        subscribed, codes):
    channels = [demo.CHANNEL] + ["tick_" + oid for oid in demo.TICK_UNIVERSE]
    listener = redis_server.client.pubsub()
    if subscribed:
        listener.subscribe(*channels)
    folders = [os.path.join(ROOT, "tests", "python"), ROOT, os.path.join(ROOT, "stand_ins")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(folders))
    try:
        process = subprocess.run(
            [sys.executable, "-c", STOP_AT, moment, SCRIPT, "--publish", "tick", "--redis-url",
             redis_url, "--date", "2024-01-11", "--pause", "0", "--seconds", "2"],
            env=env, capture_output=True, text=True, timeout=60)
    finally:
        listener.close()
    assert process.stderr == ""
    assert process.returncode in codes


# ---- interrupts around the demo's parts ---------------------------------------------

# Runs the demo as STOP_AT does, with one change: the process sends itself a
# signal as soon as it has started a publisher, before the start returns.
SIGNAL_AFTER_PUBLISHER_START = """
import os, runpy, subprocess, sys

signum, script, *arguments = sys.argv[1:]

class SignalledPopen(subprocess.Popen):
    def __init__(self, command, *args, **kwargs):
        super().__init__(command, *args, **kwargs)
        if "--publish" in command:
            os.kill(os.getpid(), int(signum))

subprocess.Popen = SignalledPopen
sys.argv = [script, *arguments]
runpy.run_path(script, run_name="__main__")
"""


@pytest.mark.parametrize("signum, code, text", [
    (signal.SIGTERM, 143, "demo: interrupted (SIGTERM)"),
    (signal.SIGALRM, 1, "stage 1 FAILED: no end within 120 s"),  # the stage's --timeout
])
def test_a_publisher_is_stopped_whenever_the_stage_ends(signum, code, text):
    process = subprocess.Popen(
        [sys.executable, "-c", SIGNAL_AFTER_PUBLISHER_START, str(int(signum)), SCRIPT,
         "--stages", "1"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # The output ends when every process that holds it has ended: a publisher
    # left running would add its complaints about the stopped server.
    returncode, out = finish(process)
    assert (returncode, text in out) == (code, True), out
    assert "Traceback" not in out and "publisher:" not in out, out


@pytest.fixture
def demo_with_held_build(tmp_path):
    """A copy of scripts/demo whose installation does nothing and whose build
    waits until the test opens the fifo `go` for writing and closes it; its
    demo.py only says that it ran."""
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    (scripts / "demo").write_text(open(os.path.join(ROOT, "scripts", "demo")).read())
    (scripts / "setup").write_text("#!/usr/bin/env bash\n")
    (scripts / "build").write_text('#!/usr/bin/env bash\ncat "$(dirname "$0")/../go"\n')
    (scripts / "demo.py").write_text('print("demo.py ran")\n')
    for name in ("demo", "setup", "build"):
        (scripts / name).chmod(0o755)
    os.mkfifo(tmp_path / "go")
    (tmp_path / "tmp").mkdir()
    return tmp_path


@pytest.mark.parametrize("signum, code", [
    (signal.SIGINT, 130),
    (signal.SIGTERM, -signal.SIGTERM),  # the shell ends at once: 143 to a calling shell
    (signal.SIGHUP, -signal.SIGHUP),    # 129
])
def test_a_signal_during_the_build_stops_the_demo(demo_with_held_build, signum, code):
    root = demo_with_held_build
    process = subprocess.Popen([str(root / "scripts" / "demo")], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True,
                               env=dict(os.environ, TMPDIR=str(root / "tmp")))
    with open(root / "go", "w"):  # opens once the build waits on it
        process.send_signal(signum)
    returncode, out = finish(process)
    assert (returncode, out) == (code, "demo: building the modules\n")
    assert os.listdir(root / "tmp") == []  # the build's log is removed
