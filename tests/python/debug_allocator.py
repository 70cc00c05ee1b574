"""Runs tests again in a child process under Python's debug allocator, which
overwrites freed memory: native code that reads an object after its owner let
it go fails there at once, where the normal allocator may hide it."""
import os
import subprocess
import sys


def run_under_debug_allocator(test_file, *tests, timeout=600):
    """Runs the named tests of `test_file` with PYTHONMALLOC=debug; they must pass."""
    path = os.path.abspath(test_file)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         *("%s::%s" % (path, test) for test in tests)],
        env=dict(os.environ, PYTHONMALLOC="debug"), capture_output=True, text=True,
        timeout=timeout)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
