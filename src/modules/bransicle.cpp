// kavrix_mod_morvane_data.bransicle: the `fund` namespace of the strategy API.
//
// Importing the module registers the empty class `fund` with the host and
// then gives it ten fund-data queries. Each query is three layers, outermost
// first: the host's phase check, the host's argument checks, and a body that
// calls the data client's `fund` function of the same name with the query's
// arguments, positionally and in parameter order, and returns its answer as
// it is. The bodies are real Python functions with the queries' parameters,
// since the host's argument checks bind arguments by parameter name.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "py/function.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"

namespace {

namespace pb = pybind11;
using morvane::py::FunctionSpec;
using morvane::py::ModuleNamespace;

// The host names and the data client, looked up at each use so that a test
// (or the host) can rebind them on the module.
ModuleNamespace names;

constexpr const char* kDocumentation = "\n更多描述请见\nREADME.md\n";

constexpr const char* kNavFields[] = {"acc_net_value", "unit_net_value", "subscribe_status",
                                      "redeem_status", "change_rate"};

// The phases in which strategies may call a query, in the order handed to
// the host's phase check.
constexpr const char* kAllowedPhases[] = {"ON_INIT", "BEFORE_TRADING", "ON_BAR", "AFTER_TRADING",
                                          "SCHEDULED"};

// How one parameter is checked.
enum class Rule {
    string,          // is_instance_of(str)
    string_or_list,  // is_instance_of((str, list))
    date,            // is_valid_date(ignore_none=True)
    fields,          // are_valid_fields(VALID_NAV_FIELDS, ignore_none=True)
};

struct Check {
    const char* parameter;
    Rule rule;
};

struct Query {
    const char* name;        // attribute of `fund` and of `zentripc.fund`
    const char* parameters;  // the body's parameter list, as in its `def`
    std::vector<Check> checks;

    std::string body_name() const { return std::string("_fund_") + name; }
};

// In the order the queries are defined and attached to `fund`.
const std::vector<Query>& queries() {
    static const std::vector<Query> table = {
        {"all_instruments", "date=None", {{"date", Rule::date}}},
        {"instruments", "order_book_ids", {{"order_book_ids", Rule::string_or_list}}},
        {"get_holdings",
         "order_book_id, date=None",
         {{"order_book_id", Rule::string}, {"date", Rule::date}}},
        {"get_asset_allocation",
         "order_book_id, date=None",
         {{"order_book_id", Rule::string}, {"date", Rule::date}}},
        {"get_dividend", "order_book_id", {{"order_book_id", Rule::string}}},
        {"get_split", "order_book_id", {{"order_book_id", Rule::string}}},
        {"get_manager", "order_book_ids", {{"order_book_ids", Rule::string_or_list}}},
        {"get_nav",
         "order_book_ids, start_date=None, end_date=None, fields=None",
         {{"order_book_ids", Rule::string_or_list},
          {"start_date", Rule::date},
          {"end_date", Rule::date},
          {"fields", Rule::fields}}},
        {"get_ratings",
         "order_book_id, date=None",
         {{"order_book_id", Rule::string}, {"date", Rule::date}}},
        {"get_units_change",
         "order_book_id, date=None",
         {{"order_book_id", Rule::string}, {"date", Rule::date}}},
    };
    return table;
}

// `verify_that(parameter).<rule method>(...)`: the rule the host's argument
// checks apply to one parameter.
pb::object make_rule(const Check& check) {
    const pb::object checker = names["verify_that"](check.parameter);
    const pb::object str = morvane::py::builtins("str");
    switch (check.rule) {
        case Rule::string:
            return checker.attr("is_instance_of")(str);
        case Rule::string_or_list:
            return checker.attr("is_instance_of")(
                pb::make_tuple(str, morvane::py::builtins("list")));
        case Rule::date:
            return checker.attr("is_valid_date")(pb::arg("ignore_none") = true);
        case Rule::fields:
            return checker.attr("are_valid_fields")(names["VALID_NAV_FIELDS"],
                                                    pb::arg("ignore_none") = true);
    }
    throw std::logic_error("unknown argument rule");
}

// `ExecutionContext.enforce_phase(<the allowed phases>)`: the phase decorator.
pb::object phase_decorator() {
    const pb::object enforce_phase = names["ExecutionContext"].attr("enforce_phase");
    const pb::object phases = names["EXECUTION_PHASE"];
    pb::tuple allowed(std::size(kAllowedPhases));
    for (std::size_t i = 0; i < std::size(kAllowedPhases); ++i)
        allowed[i] = phases.attr(kAllowedPhases[i]);
    return enforce_phase(*allowed);
}

// `apply_rules(<a rule per parameter, in parameter order>)`.
pb::object argument_decorator(const Query& query) {
    pb::tuple rules(query.checks.size());
    for (std::size_t i = 0; i < query.checks.size(); ++i)
        rules[i] = make_rule(query.checks[i]);
    return names["apply_rules"](*rules);
}

// The native part of a body taking N arguments: `zentripc.fund.<query>(*args)`,
// with the client looked up at the call.
template <std::size_t... I>
auto forward_to_client(const char* query, std::index_sequence<I...>) {
    return [query](decltype((void)I, pb::handle())... arguments) -> pb::object {
        return names["zentripc"].attr("fund").attr(query)(arguments...);
    };
}

// The body function: a Python function of the module with the query's
// parameters, named (and qualified) `_fund_<query>`. Every parameter has
// exactly one check, so the checks count the parameters.
pb::object body_function(const pb::module_& module, const Query& query) {
    const FunctionSpec spec{query.body_name(), {query.parameters, "", ""}};
    switch (query.checks.size()) {
        case 1:
            return morvane::py::python_function(
                module, spec, forward_to_client(query.name, std::make_index_sequence<1>()));
        case 2:
            return morvane::py::python_function(
                module, spec, forward_to_client(query.name, std::make_index_sequence<2>()));
        case 4:
            return morvane::py::python_function(
                module, spec, forward_to_client(query.name, std::make_index_sequence<4>()));
    }
    throw std::logic_error("no body for a query of this many parameters");
}

// An empty class named `fund`, as a bare `class fund(object): pass` makes it.
pb::object empty_fund_class(const pb::module_& module) {
    pb::dict namespace_;
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = "fund";
    return morvane::py::builtins("type")("fund", pb::make_tuple(morvane::py::builtins("object")),
                                         namespace_);
}

}  // namespace

MORVANE_MODULE(bransicle, m) {
    m.doc() = kDocumentation;
    names = ModuleNamespace(m);

    names.bind("EXECUTION_PHASE", morvane::py::import_from("kavrix.const", "EXECUTION_PHASE"));
    names.bind("ExecutionContext",
               morvane::py::import_from("kavrix.core.execution_context", "ExecutionContext"));
    const pb::module_ arg_checker = pb::module_::import("kavrix.utils.arg_checker");
    names.bind("apply_rules", arg_checker.attr("apply_rules"));
    names.bind("verify_that", arg_checker.attr("verify_that"));
    names.bind("zentripc", pb::module_::import("zentripc"));
    names.bind("export_as_api", morvane::py::import_from("kavrix", "export_as_api"));

    pb::list nav_fields;
    for (const char* field : kNavFields)
        nav_fields.append(field);
    names.bind("VALID_NAV_FIELDS", nav_fields);

    // Registered before any query exists; the queries are attached to the
    // object the host returns.
    names.bind("fund", names["export_as_api"](empty_fund_class(m)));

    // Phase check outermost, argument checks inside, the body innermost.
    for (const Query& query : queries()) {
        const pb::object guard_phase = phase_decorator();
        const pb::object check_arguments = argument_decorator(query);
        const pb::object body = body_function(m, query);
        names.bind(query.body_name().c_str(), guard_phase(check_arguments(body)));
    }

    const pb::object staticmethod = morvane::py::builtins("staticmethod");
    for (const Query& query : queries()) {
        const std::string body_name = query.body_name();
        pb::setattr(names["fund"], query.name, staticmethod(names[body_name.c_str()]));
    }
}
