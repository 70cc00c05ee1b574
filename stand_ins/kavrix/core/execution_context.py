"""Execution phases of strategy code.

`ExecutionContext.phase` is the current phase; None (outside any strategy
phase) means phase checks are not enforced. Use `with ExecutionContext(phase):`
to run code in a phase. `enforce_phase(*phases)` makes a decorator that raises
`PhaseError` when called in another phase; the guarded callable keeps the
allowed phases in `_phases`.
"""

import functools


class PhaseError(RuntimeError):
    pass


class ExecutionContext(object):
    phase = None

    def __init__(self, phase):
        self._phase = phase
        self._saved = None

    def __enter__(self):
        self._saved = ExecutionContext.phase
        ExecutionContext.phase = self._phase
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        ExecutionContext.phase = self._saved
        return False

    @staticmethod
    def enforce_phase(*phases):
        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext.phase
                if phase is not None and phase not in phases:
                    raise PhaseError("You cannot call {} in {}".format(
                        getattr(func, "__name__", func), phase))
                return func(*args, **kwargs)
            wrapper._phases = phases
            return wrapper
        return decorator
