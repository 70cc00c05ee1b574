/*
 * Turns a C++ callable into a Python function in two layers. `make_builtin` keeps a `BuiltinBody`
 * in a capsule and exposes it as a METH_FASTCALL builtin. `python_function_calling` compiles a
 * real `def` from signature text whose single statement passes its parameters to that builtin. The
 * `def` is compiled twice: first with `pass`, so Python's parser reports the parameters, then with
 * the forwarding call built from that probe's code object.
 */
#include "py/function.hpp"

#include <string_view>

#include "py/host_modules.hpp"

namespace morvane::py {

namespace detail {

// Must run inside a catch block: `throw;` rethrows the exception being handled so that it can be
// matched by type.
void set_python_error() {
    try {
        throw;
    } catch (pb::error_already_set& error) {
        error.restore();
        return;
    } catch (...) {
        // The chain pybind11's own dispatcher runs: module-local translators
        // first, then the global ones (which end with the standard mapping).
        if (pb::detail::apply_exception_translators(
                pb::detail::get_local_internals().registered_exception_translators))
            return;
        if (pb::detail::apply_exception_translators(
                pb::detail::get_internals().registered_exception_translators))
            return;
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Returns nullptr so a trampoline can return it as its result; for example "history() takes 3
// arguments (2 given)".
PyObject* wrong_arity(const char* name, std::size_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu arguments (%zd given)", name, expected, given);
    return nullptr;
}

namespace {

void destroy_body(PyObject* capsule) {
    // The delete goes through the virtual destructor, so the derived body's callable is destroyed
    // too.
    delete static_cast<BuiltinBody*>(PyCapsule_GetPointer(capsule, nullptr));
}

}  // namespace

pb::object make_builtin(std::unique_ptr<BuiltinBody> body, Trampoline trampoline) {
    // `ml_name` points into `body->name`, and the table entry lives inside the body, so both stay
    // valid as long as the capsule does.
    body->definition.ml_name = body->name.c_str();
    body->definition.ml_meth =
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline));
    // Without METH_KEYWORDS the builtin takes positional arguments only, which is how the
    // generated `def` calls it.
    body->definition.ml_flags = METH_FASTCALL;
    PyMethodDef* definition = &body->definition;

    auto capsule =
        pb::reinterpret_steal<pb::object>(PyCapsule_New(body.get(), nullptr, &destroy_body));
    if (!capsule) throw pb::error_already_set();
    // Released only once the capsule exists, so a failed PyCapsule_New still frees the body; if
    // PyCFunction_New fails, dropping `capsule` runs `destroy_body`.
    body.release();  // the capsule owns it now
    // The capsule becomes the builtin's `self`, held by the builtin and passed to the trampoline
    // as its first argument.
    PyObject* builtin = PyCFunction_New(definition, capsule.ptr());
    if (builtin == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(builtin);
}

}  // namespace detail

namespace {

constexpr int kVarArgs = 0x04;      // CO_VARARGS
constexpr int kVarKeywords = 0x08;  // CO_VARKEYWORDS

std::string_view last_component(std::string_view qualname) {
    const auto dot = qualname.rfind('.');
    return dot == std::string_view::npos ? qualname : qualname.substr(dot + 1);
}

// Runs `source` in `globals` and takes out the function it defined.
pb::object define(const std::string& source, const std::string& filename, const pb::dict& globals,
                  const std::string& name) {
    pb::object code = builtins("compile")(source, filename, "exec");
    builtins("exec")(code, globals);
    pb::object function = globals[name.c_str()];
    // Removed so the globals dict keeps no reference to the function it defined.
    PyDict_DelItemString(globals.ptr(), name.c_str());
    return function;
}

// The call of the body: every parameter in declaration order, `*args` as
// its tuple and `**kwargs` as its dict.
std::string forwarding_call(const pb::object& probe) {
    const pb::object code = probe.attr("__code__");
    const auto names = code.attr("co_varnames").cast<pb::tuple>();
    const auto positional = code.attr("co_argcount").cast<std::size_t>();
    const auto keyword_only = code.attr("co_kwonlyargcount").cast<std::size_t>();
    const auto flags = code.attr("co_flags").cast<int>();

    std::string call = "__body(";
    bool first = true;
    const auto add = [&](std::size_t index) {
        if (!first) call += ", ";
        call += names[index].cast<std::string>();
        first = false;
    };
    for (std::size_t i = 0; i < positional; ++i)
        add(i);
    // co_varnames lists positional parameters, then keyword-only ones, then `*args`, then
    // `**kwargs`; the call restores declaration order. For "a, *rest, b, **kw" the names are (a,
    // b, rest, kw) and the call is "__body(a, rest, b, kw)".
    std::size_t next = positional + keyword_only;
    if (flags & kVarArgs) add(next++);
    for (std::size_t i = positional; i < positional + keyword_only; ++i)
        add(i);
    if (flags & kVarKeywords) add(next);
    return call + ")";
}

}  // namespace

pb::object python_function_calling(const pb::handle& module, const FunctionSpec& spec,
                                   pb::object body) {
    const std::string name(last_component(spec.qualname));
    const auto module_name = module.attr("__name__").cast<std::string>();
    const std::string filename = "<" + module_name + ">";

    pb::dict globals;
    globals["__name__"] = module_name;
    // Each function gets its own globals, so only it sees `scope` and `__body`; `__name__` here
    // becomes the function's `__module__`.
    globals["__builtins__"] = pb::reinterpret_borrow<pb::object>(PyEval_GetBuiltins());
    for (const auto& [key, value] : spec.scope)
        globals[key] = value;

    const Signature& signature = spec.signature;
    std::string header = "def " + name + "(" + signature.parameters + ")";
    if (!signature.returns.empty()) header += " -> " + signature.returns;
    header += ":\n";

    // First learn the parameters from Python's own parser, then define the
    // function that passes them on.
    const pb::object probe = define(header + "    pass\n", filename, globals, name);
    pb::object function = define(header + (spec.generator ? "    yield from " : "    return ") +
                                     forwarding_call(probe) + "\n",
                                 filename, globals, name);
    // Bound after compiling: the body is looked up as a global at each call.
    globals["__body"] = std::move(body);
    function.attr("__qualname__") = spec.qualname;
    if (!signature.doc.empty()) function.attr("__doc__") = signature.doc;
    return function;
}

}  // namespace morvane::py
