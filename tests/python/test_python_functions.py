"""Every function and method the extension modules export is a real Python
function: `inspect` reads its signature, and its names are the Python-facing
ones; and an interrupt while a module loads leaves its import as the
KeyboardInterrupt. The walk covers every module that is built, so a module
added later is held to the same rules."""
import importlib
import inspect
import json
import pathlib
import subprocess
import sys
import textwrap
import types

import pytest

import kavrix_mod_morvane_data

PACKAGE_DIR = pathlib.Path(kavrix_mod_morvane_data.__file__).parent


def built_modules():
    names = []
    for path in sorted(PACKAGE_DIR.rglob("*.so")):
        parts = path.relative_to(PACKAGE_DIR).with_suffix("").with_suffix("").parts
        names.append(".".join(("kavrix_mod_morvane_data",) + parts))
    return names


def unwrap(value):
    """The function behind a descriptor or a memoising wrapper."""
    if isinstance(value, (staticmethod, classmethod)):
        value = value.__func__
    if isinstance(value, property):
        return [unwrap(f) for f in (value.fget, value.fset, value.fdel) if f is not None]
    while hasattr(value, "__wrapped__"):
        value = value.__wrapped__
    return [value]


def declared_name(cls, member_name):
    """The name a method was declared with: a class-private `__name` is kept
    in the class under `_Class__name`."""
    mangled = f"_{cls.__name__.lstrip('_')}__"
    return member_name[len(mangled) - 2:] if member_name.startswith(mangled) else member_name


def exported_callables(module):
    """(qualified name, function) of the module's functions and of the
    methods of the classes it defines, each behind the host's wrappers
    (phase and argument checks, memoisation). A class attribute that is a
    module function as well (a namespace class of static methods) is that
    function, checked under its module name."""
    module_functions = {}
    for name, value in vars(module).items():
        if (not isinstance(value, type) and callable(value)
                and getattr(value, "__module__", None) == module.__name__):
            for function in unwrap(value):
                module_functions[id(function)] = (name, function)
    yield from module_functions.values()
    for value in vars(module).values():
        if isinstance(value, type) and value.__module__ == module.__name__:
            for member_name, member in vars(value).items():
                if member_name.startswith("__") and member_name != "__init__":
                    continue
                for function in unwrap(member):
                    if callable(function) and id(function) not in module_functions:
                        yield (f"{value.__qualname__}.{declared_name(value, member_name)}",
                               function)


ALL_EXPORTED = [(module_name, qualname, function)
                for module_name in built_modules()
                for qualname, function in exported_callables(importlib.import_module(module_name))]


def test_every_built_module_is_walked():
    assert "kavrix_mod_morvane_data.castevor" in built_modules()
    assert len(ALL_EXPORTED) > 10


@pytest.mark.parametrize("module_name, qualname, function", ALL_EXPORTED,
                         ids=[f"{m.rsplit('.', 1)[1]}.{q}" for m, q, _ in ALL_EXPORTED])
def test_exports_are_python_functions(module_name, qualname, function):
    assert isinstance(function, types.FunctionType)
    assert function.__module__ == module_name
    assert function.__qualname__ == qualname
    assert function.__name__ == qualname.rsplit(".", 1)[-1] == function.__code__.co_name
    inspect.signature(function)


@pytest.mark.parametrize("target, expected", [
    ("castevor.RedisStore", "(redis_url)"),
    ("castevor.RedisStore.history", "(self, order_book_id, bar_count)"),
    ("castevor.Redis.execute_command", "(self, *args, **options)"),
    ("data_sources.morrowick.LazyTick", "(instrument, raw_tick, trading_date)"),
    ("data_sources.sorbique.resample_bars",
     "(instrument, bars, fields, resample, include_last=True)"),
    ("data_sources.corvinell.to_minutes", "(dt_array)"),
    ("tamberlin.TickPriceBoard", "(castevor)"),
    ("tamberlin.TickPriceBoard._on_tick", "(self, event)"),
    ("ambergate.MinutePriceBoard", "()"),
    ("ambergate.MinutePriceBoard._change_get_last_price", "(self, event)"),
    ("glimmerfell.SnapshotPriceBoard", "(env)"),
    ("glimmerfell.SnapshotPriceBoard.get_limit_up", "(self, order_book_id)"),
    ("dravelin.PTEventSource.events", "(self, start_date, end_date, frequency)"),
    ("quenlow.get_tick_trading_period", "(order_book_id)"),
    ("quenlow.TickPtEventSource._filter_ticks", "(events)"),
])
def test_signatures(target, expected):
    module_path, _, attribute_path = target.partition(".")
    if module_path == "data_sources":
        sub, _, attribute_path = attribute_path.partition(".")
        module_path = f"data_sources.{sub}"
    value = importlib.import_module(f"kavrix_mod_morvane_data.{module_path}")
    for part in attribute_path.split("."):
        value = getattr(value, part)
    assert str(inspect.signature(value)) == expected


def test_keywords_and_defaults_bind_like_python():
    from kavrix_mod_morvane_data.data_sources.sorbique import resample_bars
    assert resample_bars.__defaults__ == (True,)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        resample_bars(None, None, None, 5, bogus=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'resample'"):
        resample_bars(None, None, None)


# Loads one module in a new interpreter (an extension module initialises once
# per process) with its package already loaded. The first import the
# module's initialisation asks the finders for sends the process SIGINT from
# inside that import, where Python's default handler raises the
# KeyboardInterrupt, as a Ctrl-C that lands there does.
INTERRUPTED_LOAD = textwrap.dedent("""
    import importlib, json, signal, sys
    target = sys.argv[1]
    importlib.import_module(target.rpartition(".")[0])

    class InterruptTheFirstImport:
        interrupted = None

        def find_spec(self, name, path=None, target_module=None):
            if name == target:
                return None
            sys.meta_path.remove(self)
            InterruptTheFirstImport.interrupted = name
            signal.raise_signal(signal.SIGINT)

    sys.meta_path.insert(0, InterruptTheFirstImport())
    try:
        importlib.import_module(target)
        raised = None
    except BaseException as error:
        raised = [type(error).__name__, str(error)]
    print(json.dumps([InterruptTheFirstImport.interrupted, raised]))
""")


@pytest.mark.parametrize("module_name", built_modules(),
                         ids=[m.rsplit(".", 1)[1] for m in built_modules()])
def test_an_interrupt_while_a_module_loads_is_the_keyboard_interrupt(module_name):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_LOAD, module_name],
                          capture_output=True, text=True, check=True)
    interrupted, raised = json.loads(done.stdout)
    assert interrupted is not None, "the module imported nothing new while loading"
    assert raised == ["KeyboardInterrupt", ""], f"interrupted in the import of {interrupted}"
