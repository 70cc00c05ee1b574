"""Argument checks of strategy API functions.

`verify_that(name)` gives a checker whose rule methods return rules;
`apply_rules(*rules)` makes a decorator that checks the named arguments
before the call and raises `InvalidArgument` when one is refused. Each rule
keeps what it was built with (`name`, `method`, `args`, `kwargs`), and the
decorated callable keeps its rules in `_rules`.
"""

import datetime
import functools
import inspect

import pandas as pd


class InvalidArgument(ValueError):
    pass


class Rule(object):
    def __init__(self, name, method, args, kwargs, check):
        self.name = name
        self.method = method
        self.args = args
        self.kwargs = kwargs
        self._check = check

    def verify(self, func_name, value):
        if value is None and self.kwargs.get("ignore_none"):
            return
        if not self._check(value):
            raise InvalidArgument("{}: invalid {} = {!r} ({})".format(
                func_name, self.name, value, self.method))

    def __repr__(self):
        return "Rule(%r, %s, %r, %r)" % (self.name, self.method, self.args, self.kwargs)


def _valid_date(value):
    if isinstance(value, (datetime.date, pd.Timestamp)):
        return True
    try:
        pd.Timestamp(str(value))
        return True
    except (ValueError, TypeError):
        return False


class ArgumentChecker(object):
    def __init__(self, name):
        self.name = name

    def _rule(self, method, args, kwargs, check):
        return Rule(self.name, method, args, kwargs, check)

    def is_instance_of(self, types, **kwargs):
        return self._rule("is_instance_of", (types,), kwargs, lambda v: isinstance(v, types))

    def is_valid_date(self, ignore_none=True, **kwargs):
        kwargs["ignore_none"] = ignore_none
        return self._rule("is_valid_date", (), kwargs, _valid_date)

    def are_valid_fields(self, valid_fields, ignore_none=True, **kwargs):
        kwargs["ignore_none"] = ignore_none

        def check(v):
            names = [v] if isinstance(v, str) else v
            try:
                return all(n in valid_fields for n in names)
            except TypeError:
                return False
        return self._rule("are_valid_fields", (valid_fields,), kwargs, check)

    def is_in(self, values, ignore_none=False, **kwargs):
        kwargs["ignore_none"] = ignore_none
        return self._rule("is_in", (values,), kwargs, lambda v: v in values)

    def is_number(self, **kwargs):
        return self._rule("is_number", (), kwargs,
                          lambda v: isinstance(v, (int, float)) and not isinstance(v, bool))


def verify_that(name, pre_check=False):
    return ArgumentChecker(name)


def apply_rules(*rules):
    def decorator(func):
        signature = inspect.signature(func)

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            for rule in rules:
                rule.verify(func.__name__, bound.arguments.get(rule.name))
            return func(*args, **kwargs)
        wrapper._rules = rules
        return wrapper
    return decorator
