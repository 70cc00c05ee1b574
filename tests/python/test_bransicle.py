"""The `fund` strategy namespace: ten phase-checked, argument-checked queries
that hand their arguments to the data client's `fund` functions as they are."""
import datetime
import inspect
import json
import pathlib
import subprocess
import sys
import textwrap
import types

import pandas as pd
import pytest

import zentripc
from kavrix.const import EXECUTION_PHASE
from kavrix.core.execution_context import ExecutionContext, PhaseError
from kavrix.utils.arg_checker import InvalidArgument
from kavrix_mod_morvane_data import bransicle
from kavrix_mod_morvane_data.bransicle import fund

REPO = pathlib.Path(__file__).resolve().parents[2]

# query: its parameters, in order, with the rule each one gets.
STRING, STRING_OR_LIST, DATE, FIELDS = "string", "string or list", "date", "fields"
QUERIES = {
    "all_instruments": [("date", DATE)],
    "instruments": [("order_book_ids", STRING_OR_LIST)],
    "get_holdings": [("order_book_id", STRING), ("date", DATE)],
    "get_asset_allocation": [("order_book_id", STRING), ("date", DATE)],
    "get_dividend": [("order_book_id", STRING)],
    "get_split": [("order_book_id", STRING)],
    "get_manager": [("order_book_ids", STRING_OR_LIST)],
    "get_nav": [("order_book_ids", STRING_OR_LIST), ("start_date", DATE), ("end_date", DATE),
                ("fields", FIELDS)],
    "get_ratings": [("order_book_id", STRING), ("date", DATE)],
    "get_units_change": [("order_book_id", STRING), ("date", DATE)],
}
# A valid first argument of each query.
FIRST_ARGUMENT = {query: "2024-01-10" if query == "all_instruments" else "000001"
                  for query in QUERIES}
ALLOWED_PHASES = (EXECUTION_PHASE.ON_INIT, EXECUTION_PHASE.BEFORE_TRADING,
                  EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.AFTER_TRADING,
                  EXECUTION_PHASE.SCHEDULED)


class Recorder(object):
    """Stands in one client function: records each call and its answer."""

    def __init__(self, answer):
        self.calls = []
        self.results = []
        self._answer = answer

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self._answer(*args, **kwargs)
        self.results.append(result)
        return result


@pytest.fixture(autouse=True)
def clean_client():
    zentripc.reset()
    yield
    zentripc.reset()


@pytest.fixture
def on_bar():
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        yield


@pytest.fixture
def record(monkeypatch):
    """`record(query)` puts a recorder in front of the stand-in's function."""
    def install(query):
        recorder = Recorder(getattr(zentripc.fund, query))
        monkeypatch.setattr(zentripc.fund, query, recorder)
        return recorder
    return install


# ---- the namespace -----------------------------------------------------------

def test_fund_holds_exactly_the_ten_queries_as_the_module_level_callables():
    members = {k: v for k, v in vars(fund).items() if not k.startswith("__")}
    assert list(members) == list(QUERIES)
    for query, member in members.items():
        assert isinstance(member, staticmethod)
        assert member.__func__ is getattr(bransicle, "_fund_" + query)
        assert getattr(fund, query) is getattr(bransicle, "_fund_" + query)


def test_fund_is_a_bare_class():
    assert fund.__bases__ == (object,)
    assert fund.__name__ == fund.__qualname__ == "fund"
    assert fund.__module__ == "kavrix_mod_morvane_data.bransicle"
    assert fund.__doc__ is None
    assert "__init__" not in vars(fund)


@pytest.mark.parametrize("query", QUERIES)
def test_layers_phase_check_outside_argument_checks_outside_body(query):
    wrapped = getattr(fund, query)
    checked = wrapped.__wrapped__
    body = checked.__wrapped__
    assert wrapped._phases == ALLOWED_PHASES
    assert "_phases" not in vars(checked) and "_rules" in vars(checked)
    assert not hasattr(body, "__wrapped__")

    parameters = [name for name, _ in QUERIES[query]]
    assert isinstance(body, types.FunctionType)
    assert body.__name__ == body.__qualname__ == body.__code__.co_name == "_fund_" + query
    assert body.__module__ == "kavrix_mod_morvane_data.bransicle"
    assert body.__code__.co_varnames[:body.__code__.co_argcount] == tuple(parameters)
    assert body.__code__.co_kwonlyargcount == 0
    assert body.__defaults__ == ((None,) * (len(parameters) - 1) if len(parameters) > 1
                                 else (None,) if query == "all_instruments" else None)
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD
               for p in inspect.signature(body).parameters.values())
    assert inspect.signature(wrapped) == inspect.signature(body)


@pytest.mark.parametrize("query", QUERIES)
def test_rules_one_per_parameter_in_order(query):
    expected = {
        STRING: ("is_instance_of", (str,), {}),
        STRING_OR_LIST: ("is_instance_of", ((str, list),), {}),
        DATE: ("is_valid_date", (), {"ignore_none": True}),
        FIELDS: ("are_valid_fields", (bransicle.VALID_NAV_FIELDS,), {"ignore_none": True}),
    }
    rules = getattr(fund, query).__wrapped__._rules
    assert [(r.name, r.method, r.args, r.kwargs) for r in rules] == [
        (name,) + expected[rule] for name, rule in QUERIES[query]]
    for rule, (_, kind) in zip(rules, QUERIES[query]):
        if kind == STRING:
            assert rule.args[0] is str
        if kind == FIELDS:
            assert rule.args[0] is bransicle.VALID_NAV_FIELDS


def test_module_attributes():
    assert bransicle.VALID_NAV_FIELDS == ["acc_net_value", "unit_net_value", "subscribe_status",
                                          "redeem_status", "change_rate"]
    assert type(bransicle.VALID_NAV_FIELDS) is list
    import kavrix
    from kavrix.core import execution_context
    from kavrix.utils import arg_checker
    assert bransicle.EXECUTION_PHASE is EXECUTION_PHASE
    assert bransicle.ExecutionContext is execution_context.ExecutionContext
    assert bransicle.apply_rules is arg_checker.apply_rules
    assert bransicle.verify_that is arg_checker.verify_that
    assert bransicle.zentripc is zentripc
    assert bransicle.export_as_api is kavrix.export_as_api


def test_module_documentation_points_at_the_readme():
    blank, notice, address, end = bransicle.__doc__.split("\n")
    assert (blank, notice, end) == ("", "更多描述请见", "")
    assert (REPO / address).is_file()


# ---- calls -------------------------------------------------------------------

PASS_THROUGH = [
    ("all_instruments", (), {}, (None,)),
    ("all_instruments", ("2024-01-10",), {}, ("2024-01-10",)),
    ("instruments", ("000001",), {}, ("000001",)),
    ("instruments", (), {"order_book_ids": ["000001", "110011"]}, (["000001", "110011"],)),
    ("get_holdings", (), {"date": 20240110, "order_book_id": "000001"}, ("000001", 20240110)),
    ("get_holdings", ("000001",), {}, ("000001", None)),
    ("get_asset_allocation", ("110011", datetime.date(2024, 1, 10)), {},
     ("110011", datetime.date(2024, 1, 10))),
    ("get_dividend", ("000001",), {}, ("000001",)),
    ("get_split", (), {"order_book_id": "110011"}, ("110011",)),
    ("get_manager", (["000001", "110011"],), {}, (["000001", "110011"],)),
    ("get_nav", ("000001",), {}, ("000001", None, None, None)),
    ("get_nav", (["000001"],), {"fields": ["unit_net_value"]},
     (["000001"], None, None, ["unit_net_value"])),
    ("get_nav", ("000001", "2024-01-02", "2024-01-10", "acc_net_value"), {},
     ("000001", "2024-01-02", "2024-01-10", "acc_net_value")),
    ("get_ratings", ("000001",), {"date": "2024-01-10"}, ("000001", "2024-01-10")),
    ("get_units_change", ("000001",), {}, ("000001", None)),
]


@pytest.mark.parametrize("query, args, kwargs, expected", PASS_THROUGH)
def test_one_positional_client_call_and_its_result_unchanged(on_bar, record, query, args, kwargs,
                                                             expected):
    recorder = record(query)
    result = getattr(fund, query)(*args, **kwargs)
    assert recorder.calls == [(expected, {})]
    assert result is recorder.results[0]
    assert zentripc.calls("fund." + query) == [("fund." + query, expected, {})]
    assert len(zentripc.calls()) == 1


def test_arguments_reach_the_client_as_the_same_objects(on_bar, record):
    recorder = record("get_nav")
    ids, fields = ["000001"], ["unit_net_value", "acc_net_value"]
    fund.get_nav(ids, fields=fields)
    (args, _), = recorder.calls
    assert args[0] is ids and args[3] is fields


def test_rebinding_the_client_redirects_every_query(on_bar, monkeypatch):
    answers = {}

    def answer(query):
        def function(*args, **kwargs):
            answers[query] = (args, kwargs, object())
            return answers[query][2]
        return function

    other = types.SimpleNamespace(fund=types.SimpleNamespace(**{q: answer(q) for q in QUERIES}))
    monkeypatch.setattr(bransicle, "zentripc", other)
    for query, params in QUERIES.items():
        first = FIRST_ARGUMENT[query]
        result = getattr(fund, query)(first)
        assert answers[query][:2] == ((first,) + (None,) * (len(params) - 1), {})
        assert result is answers[query][2]
    assert zentripc.call_log == []


def test_client_errors_reach_the_caller_unchanged(on_bar, monkeypatch):
    error = zentripc.share.errors.PermissionDenied("no permission for fund")

    def refuse(*args):
        raise error

    monkeypatch.setattr(zentripc.fund, "get_ratings", refuse)
    with pytest.raises(zentripc.share.errors.PermissionDenied) as raised:
        fund.get_ratings("000001")
    assert raised.value is error

    monkeypatch.delattr(zentripc.fund, "get_split")
    with pytest.raises(AttributeError, match="get_split"):
        fund.get_split("000001")


# ---- the phase check -----------------------------------------------------------

@pytest.mark.parametrize("phase", list(EXECUTION_PHASE))
@pytest.mark.parametrize("query", ["all_instruments", "get_nav"])
def test_queries_run_only_in_the_five_phases(phase, query):
    with ExecutionContext(phase):
        if phase in ALLOWED_PHASES:
            getattr(fund, query)(FIRST_ARGUMENT[query])
            assert len(zentripc.calls()) == 1
        else:
            with pytest.raises(PhaseError):
                getattr(fund, query)(FIRST_ARGUMENT[query])
            assert zentripc.calls() == []


def test_the_phase_check_runs_before_the_argument_checks():
    with ExecutionContext(EXECUTION_PHASE.ON_TICK):
        with pytest.raises(PhaseError):
            fund.get_holdings(12345, date="not a date")
        with pytest.raises(PhaseError):
            fund.get_nav("000001", extra=True)
    assert zentripc.calls() == []


# ---- the argument checks -------------------------------------------------------

REFUSED = [
    ("all_instruments", (), {"date": "someday"}),
    ("instruments", (5,), {}),
    ("instruments", (("000001",),), {}),
    ("instruments", (None,), {}),
    ("get_holdings", (["000001"],), {}),
    ("get_holdings", ("000001", "2024-13-45"), {}),
    ("get_asset_allocation", (None,), {}),
    ("get_asset_allocation", ("000001",), {"date": [2024]}),
    ("get_dividend", (b"000001",), {}),
    ("get_split", (["000001"],), {}),
    ("get_manager", ({"000001"},), {}),
    ("get_nav", (("000001",),), {}),
    ("get_nav", ("000001", "x"), {}),
    ("get_nav", ("000001",), {"end_date": "2024-02-30"}),
    ("get_nav", ("000001",), {"fields": ["unit_net_value", "close"]}),
    ("get_nav", ("000001",), {"fields": "close"}),
    ("get_ratings", (1,), {}),
    ("get_units_change", ("000001", "tomorrow"), {}),
]


@pytest.mark.parametrize("query, args, kwargs", REFUSED)
def test_a_refused_argument_never_reaches_the_client(on_bar, query, args, kwargs):
    with pytest.raises(InvalidArgument):
        getattr(fund, query)(*args, **kwargs)
    assert zentripc.calls() == []


@pytest.mark.parametrize("query, args", [
    ("all_instruments", (None,)),
    ("get_holdings", ("000001", None)),
    ("get_nav", ("000001", None, None, None)),
    ("get_ratings", ("000001", pd.Timestamp("2024-01-10"))),
])
def test_none_passes_where_the_rule_ignores_it(on_bar, query, args):
    getattr(fund, query)(*args)
    assert zentripc.calls("fund." + query) == [("fund." + query, args, {})]


@pytest.mark.parametrize("fields", [[f] for f in ["acc_net_value", "unit_net_value",
                                                  "subscribe_status", "redeem_status",
                                                  "change_rate"]] + [
    "change_rate", ["unit_net_value", "acc_net_value"]])
def test_nav_fields_are_checked_against_valid_nav_fields(on_bar, fields):
    fund.get_nav("000001", fields=fields)
    assert len(zentripc.calls("fund.get_nav")) == 1


def test_the_nav_fields_rule_holds_the_module_list_itself(on_bar):
    with pytest.raises(InvalidArgument):
        fund.get_nav("000001", fields=["close"])
    bransicle.VALID_NAV_FIELDS.append("close")
    try:
        fund.get_nav("000001", fields=["close"])
    finally:
        bransicle.VALID_NAV_FIELDS.remove("close")
    assert zentripc.calls("fund.get_nav") == [("fund.get_nav", ("000001", None, None, ["close"]),
                                               {})]


@pytest.mark.parametrize("call", [
    lambda: fund.get_holdings("000001", None, None),
    lambda: fund.get_nav("000001", field=["unit_net_value"]),
    lambda: fund.get_dividend(),
    lambda: fund.get_ratings("000001", order_book_id="000001"),
])
def test_bad_binding_is_a_type_error(on_bar, call):
    with pytest.raises(TypeError):
        call()
    assert zentripc.calls() == []


@pytest.mark.parametrize("query, args, kwargs, message", [
    ("get_holdings", ("a", "b", "c"), {},
     "_fund_get_holdings() takes from 1 to 2 positional arguments but 3 were given"),
    ("get_nav", ("a",), {"field": 1}, "_fund_get_nav() got an unexpected keyword argument 'field'"),
    ("get_dividend", (), {}, "_fund_get_dividend() missing 1 required positional argument: "
                             "'order_book_id'"),
    ("get_ratings", ("a",), {"order_book_id": "b"},
     "_fund_get_ratings() got multiple values for argument 'order_book_id'"),
    ("instruments", ("a", "b"), {}, "_fund_instruments() takes 1 positional argument but 2 were "
                                    "given"),
])
def test_the_body_binds_like_a_python_function(query, args, kwargs, message):
    body = inspect.unwrap(getattr(fund, query))
    with pytest.raises(TypeError) as raised:
        body(*args, **kwargs)
    assert str(raised.value) == message
    assert zentripc.calls() == []


# ---- loading -------------------------------------------------------------------

def run_fresh(script):
    """Runs `script` in a new interpreter (an extension module loads once per
    process) and returns what it printed as JSON."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, check=True, cwd=REPO)
    return json.loads(done.stdout)


# Records, in order, every host call the module makes while it loads.
RECORDING_HOST = """
    import json
    import kavrix, kavrix.api
    from kavrix.core.execution_context import ExecutionContext
    from kavrix.utils import arg_checker

    log = []
    names = {}

    list_args = []

    def label(value):
        if isinstance(value, tuple):
            return "(" + ", ".join(label(v) for v in value) + ")"
        if isinstance(value, list):
            list_args.append(value)
            return "list " + json.dumps(value)
        return names.get(id(value), repr(value))

    real_enforce_phase = ExecutionContext.enforce_phase

    def enforce_phase(*phases, **kwargs):
        log.append(["enforce_phase", [p.name for p in phases], sorted(kwargs)])
        decorate = real_enforce_phase(*phases)

        def phase_decorator(func):
            log.append(["phase decorator", label(func)])
            return decorate(func)
        return phase_decorator

    ExecutionContext.enforce_phase = staticmethod(enforce_phase)

    class Checker(object):
        def __init__(self, checker):
            self._checker = checker

        def __getattr__(self, method):
            def make(*args, **kwargs):
                log.append([method, [label(a) for a in args], kwargs])
                return getattr(self._checker, method)(*args, **kwargs)
            return make

    real_verify_that, real_apply_rules = arg_checker.verify_that, arg_checker.apply_rules

    def verify_that(*args, **kwargs):
        log.append(["verify_that", list(args), sorted(kwargs)])
        return Checker(real_verify_that(*args, **kwargs))

    def apply_rules(*rules, **kwargs):
        log.append(["apply_rules", [r.name for r in rules], sorted(kwargs)])
        decorate = real_apply_rules(*rules)

        def argument_decorator(func):
            log.append(["argument decorator", func.__name__, type(func).__name__])
            checked = decorate(func)
            names[id(checked)] = "checked " + func.__name__
            return checked
        return argument_decorator

    arg_checker.verify_that, arg_checker.apply_rules = verify_that, apply_rules

    real_export_as_api = kavrix.export_as_api

    def export_as_api(*args, **kwargs):
        cls, = args
        log.append(["export_as_api", cls.__name__, sorted(vars(cls)), sorted(kwargs)])
        return real_export_as_api(*args, **kwargs)

    kavrix.export_as_api = export_as_api
    names[id(str)], names[id(list)] = "str", "list"
"""


def test_loading_builds_each_query_phase_check_first_and_registers_fund_first():
    log = run_fresh(RECORDING_HOST + """
    from kavrix_mod_morvane_data import bransicle
    print(json.dumps({"log": log,
                      "registered": kavrix.api.apis["fund"] is bransicle.fund,
                      "fields identical": all(a is bransicle.VALID_NAV_FIELDS
                                              for a in list_args)}))
    """)
    rule_calls = {
        STRING: ["is_instance_of", ["str"], {}],
        STRING_OR_LIST: ["is_instance_of", ["(str, list)"], {}],
        DATE: ["is_valid_date", [], {"ignore_none": True}],
        FIELDS: ["are_valid_fields", ["list " + json.dumps(bransicle.VALID_NAV_FIELDS)],
                 {"ignore_none": True}],
    }
    expected = [["export_as_api", "fund", ["__dict__", "__doc__", "__module__", "__weakref__"],
                 []]]
    for query, params in QUERIES.items():
        expected.append(["enforce_phase", [p.name for p in ALLOWED_PHASES], []])
        for name, rule in params:
            expected += [["verify_that", [name], []], rule_calls[rule]]
        expected += [["apply_rules", [name for name, _ in params], []],
                     ["argument decorator", "_fund_" + query, "function"],
                     ["phase decorator", "checked _fund_" + query]]
    assert log["log"] == expected
    assert log["registered"] and log["fields identical"]


@pytest.mark.parametrize("breakage, error, attached", [
    # A host call fails while the queries are built: `fund` is registered bare.
    ("""
     from kavrix.utils import arg_checker
     def verify_that(name):
         raise LookupError("no checker for " + name)
     arg_checker.verify_that = verify_that
     """, ["LookupError", "no checker for date"], []),
    # The data client cannot be imported: nothing is registered.
    ("""
     import sys
     sys.modules["zentripc"] = None
     """, ["ModuleNotFoundError", "import of zentripc halted; None in sys.modules"], None),
])
def test_a_failure_while_loading_is_the_import_error(breakage, error, attached):
    outcome = run_fresh(textwrap.dedent(breakage) + textwrap.dedent("""
    import json
    import kavrix.api
    try:
        from kavrix_mod_morvane_data import bransicle
    except Exception as failure:
        raised = [type(failure).__name__, str(failure)]
    fund = kavrix.api.apis.get("fund")
    print(json.dumps([raised, None if fund is None
                      else sorted(k for k in vars(fund) if not k.startswith("__"))]))
    """))
    assert outcome == [error, attached]
