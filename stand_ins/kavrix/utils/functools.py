"""Memoisation for functions and methods.

`lru_cache(maxsize)` memoises on all arguments (for a method the instance is
part of the key), drops the least recently used entry first, and with None
keeps everything. Each memoised callable has `cache_clear()` and
`cache_info()`; `clear_all_caches()` empties every cache made here.
"""

import functools as _functools
import weakref

_caches = weakref.WeakSet()


def lru_cache(maxsize=128, typed=False):
    if callable(maxsize) and not isinstance(maxsize, bool):  # bare @lru_cache
        return lru_cache(128)(maxsize)

    def decorator(func):
        cached = _functools.lru_cache(maxsize=maxsize, typed=typed)(func)
        try:
            _caches.add(cached)
        except TypeError:
            pass
        return cached
    return decorator


def clear_all_caches():
    for cached in list(_caches):
        cached.cache_clear()


def cached_property(func):
    return property(_functools.lru_cache(None)(func))
