"""The strategy API registry: `register_api(name, obj)` and `export_as_api`."""

apis = {}


def register_api(name, obj):
    apis[name] = obj
    return obj


def export_as_api(func=None, name=None):
    if func is None:
        return lambda f: export_as_api(f, name)
    apis[name or func.__name__] = func
    return func


def get_api(name):
    return apis[name]
