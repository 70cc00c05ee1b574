// Building Python classes from C++ callables.
//
// pybind11 cannot derive a C++ class from a Python class, and the host's
// interfaces are Python ABCs. A component class is therefore made the way a
// `class` statement makes it: a namespace is filled with methods, static
// methods, properties and class attributes, then the metaclass of the first
// base is called with (name, bases, namespace). Abstract hooks are overridden
// in the namespace, so the ABC sees them when it computes its abstract set.
//
// Every method is a real Python function (see py/function.hpp) with the
// signature given, named `Class.method`, whose body is the C++ callable; the
// callable takes `self` first when the signature does.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "py/function.hpp"

namespace morvane::py {

namespace pb = pybind11;

class ClassBuilder {
  public:
    // `module` is the module the class is defined in (its `__module__`).
    ClassBuilder(pb::module_ module, std::string name);

    template <typename F>
    ClassBuilder& method(const char* name, Signature signature, F&& callable) {
        return attr(name, function(name, std::move(signature), std::forward<F>(callable)));
    }

    // A generator method: its body returns an iterator, which the generator
    // made by each call delegates to from its first pull on.
    template <typename F>
    ClassBuilder& generator_method(const char* name, Signature signature, F&& callable) {
        FunctionSpec spec{name_ + "." + name, std::move(signature), scope_};
        spec.generator = true;
        return attr(name, python_function(module_, spec, std::forward<F>(callable)));
    }

    template <typename F>
    ClassBuilder& static_method(const char* name, Signature signature, F&& callable) {
        return add_static_method(name,
                                 function(name, std::move(signature), std::forward<F>(callable)));
    }

    // A read-only property; the getter takes `self`.
    template <typename F>
    ClassBuilder& property(const char* name, F&& getter) {
        return add_property(name, function(name, "self", std::forward<F>(getter)));
    }

    // A method memoised with the host's `lru_cache(maxsize)` (None for no
    // limit), applied once when the class is made, as a decorator would be.
    template <typename F>
    ClassBuilder& cached_method(const char* name, pb::object maxsize, Signature signature,
                                F&& callable) {
        return add_cached_method(name, std::move(maxsize),
                                 function(name, std::move(signature), std::forward<F>(callable)));
    }

    // A class attribute (any Python value, a ready-made descriptor included).
    ClassBuilder& attr(const char* name, pb::object value);
    ClassBuilder& doc(const char* text);
    // A name the signatures may use for defaults or annotations.
    ClassBuilder& scope(const char* name, pb::object value);

    // Makes the class with the metaclass of the first base (`type` for none)
    // and binds it in the module under its name.
    pb::object build(pb::tuple bases = pb::tuple());

    // `Class.<name>` as a Python function of the class's module.
    template <typename F>
    pb::object function(const char* name, Signature signature, F&& callable) const {
        return python_function(module_,
                               FunctionSpec{name_ + "." + name, std::move(signature), scope_},
                               std::forward<F>(callable));
    }

  private:
    ClassBuilder& add_static_method(const char* name, const pb::object& function);
    ClassBuilder& add_property(const char* name, const pb::object& getter);
    ClassBuilder& add_cached_method(const char* name, pb::object maxsize,
                                    const pb::object& function);

    pb::module_ module_;
    std::string name_;
    pb::dict namespace_;
    pb::dict scope_;
};

// `cls.__mro__`-aware super(): `super(cls, self).<name>`.
pb::object super_attr(const pb::object& cls, const pb::object& self, const char* name);

}  // namespace morvane::py
