// Python functions whose bodies run in C++.
//
// The host and `inspect` look at the functions a component exports: the
// host's argument checks bind arguments by parameter name, strategies read
// `__name__`, `__qualname__`, `__module__`, `__defaults__` and `__code__`.
// A builtin made by pybind11 answers none of these the Python way. So every
// exported function is a real Python function, compiled once at import from
// its signature text, whose only statement hands its parameters, in order,
// to a native body:
//
//     def history(self, order_book_id, bar_count):
//         return __body(self, order_book_id, bar_count)
//
// The body is a vectorcall builtin that converts the arguments and calls the
// C++ callable directly, so a call costs one small Python frame and no
// pybind11 overload dispatch.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace morvane::py {

namespace pb = pybind11;

// How a function is declared, as in its `def` line and docstring.
struct Signature {
    Signature(const char* parameters) : parameters(parameters) {}  // NOLINT: implicit on purpose
    Signature(std::string parameters, std::string returns, std::string doc = {})
        : parameters(std::move(parameters)), returns(std::move(returns)), doc(std::move(doc)) {}

    // The parameter list as written between the parentheses of a `def`,
    // defaults and annotations included: "self, count, dt=None, *, ok=True".
    // A parameter `*args` reaches the body as a tuple, `**kwargs` as a dict.
    std::string parameters;
    // The return annotation as written after `->`, or empty for none.
    std::string returns;
    std::string doc;
};

struct FunctionSpec {
    // `name` or `Class.name`; the last component is the function's name.
    std::string qualname;
    Signature signature;
    // Names the signature may use for defaults or annotations that are not
    // literals (evaluated once, when the function is made).
    pb::dict scope = {};
    // A generator function: calling it only makes the generator, whose first
    // pull calls the body and then delegates (`yield from`) to the iterator
    // the body returns.
    bool generator = false;
};

// A Python function of `module` with the given signature whose body calls
// `body` (any Python callable) with every parameter in order.
pb::object python_function_calling(const pb::handle& module, const FunctionSpec& spec,
                                   pb::object body);

// ---------------------------------------------------------------------------
// Native bodies: a C++ callable as a vectorcall builtin of fixed arity.

namespace detail {

template <typename T>
struct callable_traits : callable_traits<decltype(&std::remove_cvref_t<T>::operator())> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};

// One argument as the parameter type the C++ callable takes: Python object
// wrappers borrow, anything else goes through pybind11's casters.
template <typename T, typename Plain = std::remove_cvref_t<T>>
Plain from_python(PyObject* value) {
    if constexpr (std::is_same_v<Plain, pb::handle>) {
        return pb::handle(value);
    } else if constexpr (std::is_base_of_v<pb::object, Plain>) {
        return pb::reinterpret_borrow<Plain>(value);
    } else {
        return pb::cast<Plain>(pb::handle(value));
    }
}

template <typename R>
PyObject* to_python(R&& result) {
    using Plain = std::remove_cvref_t<R>;
    if constexpr (std::is_base_of_v<pb::handle, Plain> && !std::is_base_of_v<pb::object, Plain>) {
        return pb::handle(result).inc_ref().ptr();
    } else if constexpr (std::is_convertible_v<R, pb::object>) {
        return pb::object(std::forward<R>(result)).release().ptr();
    } else {
        return pb::cast(std::forward<R>(result)).release().ptr();
    }
}

// Sets the Python error for the C++ exception being handled, through the
// translators pybind11 knows (the module's own included).
void set_python_error();

PyObject* wrong_arity(const char* name, std::size_t expected, Py_ssize_t given);

// What a builtin's capsule owns: its method table entry and the callable.
struct BuiltinBody {
    explicit BuiltinBody(std::string name) : name(std::move(name)) {}
    virtual ~BuiltinBody() = default;
    std::string name;
    PyMethodDef definition{};
};

// The capsule-backed FASTCALL builtin running `trampoline(capsule, args, n)`;
// takes ownership of `body`.
using Trampoline = PyObject* (*)(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs);
pb::object make_builtin(std::unique_ptr<BuiltinBody> body, Trampoline trampoline);

template <typename F>
struct NativeBody final : BuiltinBody {
    NativeBody(std::string name, F callable)
        : BuiltinBody(std::move(name)), callable(std::move(callable)) {}
    F callable;

    using traits = callable_traits<F>;
    static constexpr std::size_t arity = std::tuple_size_v<typename traits::args>;

    template <std::size_t... I>
    PyObject* invoke(PyObject* const* args, std::index_sequence<I...>) {
        using Args = typename traits::args;
        if constexpr (std::is_void_v<typename traits::result>) {
            callable(from_python<std::tuple_element_t<I, Args>>(args[I])...);
            Py_RETURN_NONE;
        } else {
            return to_python(callable(from_python<std::tuple_element_t<I, Args>>(args[I])...));
        }
    }

    static PyObject* trampoline(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
        auto* self = static_cast<NativeBody*>(
            static_cast<BuiltinBody*>(PyCapsule_GetPointer(capsule, nullptr)));
        if (nargs != static_cast<Py_ssize_t>(arity))
            return wrong_arity(self->name.c_str(), arity, nargs);
        try {
            return self->invoke(args, std::make_index_sequence<arity>());
        } catch (pb::error_already_set& error) {
            error.restore();
        } catch (abi::__forced_unwind&) {
            throw;  // a thread being ended at interpreter exit must unwind
        } catch (...) {
            set_python_error();
        }
        return nullptr;
    }
};

}  // namespace detail

// `callable` as a builtin taking exactly its C++ parameters, positionally.
// Parameters of Python wrapper types (pb::handle, pb::object, pb::tuple,
// pb::dict ...) receive the argument itself; others are converted with
// pybind11's casters. Errors raised as pb::error_already_set, pybind11's
// builtin exceptions or through registered translators reach Python as the
// matching exception.
template <typename F>
pb::object native_body(std::string name, F&& callable) {
    using Body = detail::NativeBody<std::decay_t<F>>;
    return detail::make_builtin(std::make_unique<Body>(std::move(name), std::forward<F>(callable)),
                                &Body::trampoline);
}

// A Python function of `module` whose body is the C++ callable.
template <typename F>
pb::object python_function(const pb::handle& module, const FunctionSpec& spec, F&& callable) {
    return python_function_calling(module, spec,
                                   native_body(spec.qualname, std::forward<F>(callable)));
}

// Defines a module function: `module.<name> = python_function(...)`.
template <typename F>
pb::object def_function(pb::module_& module, const FunctionSpec& spec, F&& callable) {
    pb::object function = python_function(module, spec, std::forward<F>(callable));
    module.attr(function.attr("__name__")) = function;
    return function;
}

}  // namespace morvane::py
