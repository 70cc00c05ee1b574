"""Errors the zentripc stand-in raises."""


class ZentripError(Exception):
    pass


class PermissionDenied(ZentripError):
    """The account may not read the requested dataset."""


class QuotaExceeded(ZentripError):
    pass
