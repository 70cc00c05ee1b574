// Building Python classes from C++ callables.
//
// pybind11 cannot derive a C++ class from a Python class, and the host's
// interfaces are Python ABCs. A component class is therefore made the way a
// `class` statement makes it: a namespace is filled with methods, static
// methods, properties and class attributes, then the metaclass of the first
// base is called with (name, bases, namespace). Abstract hooks are overridden
// in the namespace, so the ABC sees them when it computes its abstract set.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace morvane::py {

namespace pb = pybind11;

class ClassBuilder {
  public:
    // `module` is the module the class is defined in (its `__module__`).
    ClassBuilder(pb::module_ module, std::string name);

    // An instance method; the callable takes `self` (a pb::object) first.
    // The constructor is added as `method("__init__", ...)`: the C++ side
    // is a plain function, never a pybind11 constructor.
    template <typename Func, typename... Extra>
    ClassBuilder& method(const char* name, Func&& func, const Extra&... extra) {
        return add_method(name, make_function(name, std::forward<Func>(func), extra...));
    }

    template <typename Func, typename... Extra>
    ClassBuilder& static_method(const char* name, Func&& func, const Extra&... extra) {
        return add_static_method(name, make_function(name, std::forward<Func>(func), extra...));
    }

    // A read-only property; the getter takes `self`.
    template <typename Getter>
    ClassBuilder& property(const char* name, Getter&& getter) {
        return add_property(name, make_function(name, std::forward<Getter>(getter)));
    }

    // A method memoised with the host's `lru_cache(maxsize)` (None for no
    // limit), applied once when the class is made, as a decorator would be.
    template <typename Func, typename... Extra>
    ClassBuilder& cached_method(const char* name, pb::object maxsize, Func&& func,
                                const Extra&... extra) {
        return add_cached_method(name, std::move(maxsize),
                                 make_function(name, std::forward<Func>(func), extra...));
    }

    // A class attribute (any Python value, a ready-made descriptor included).
    ClassBuilder& attr(const char* name, pb::object value);
    ClassBuilder& doc(const char* text);

    // Makes the class with the metaclass of the first base (`type` for none)
    // and binds it in the module under its name.
    pb::object build(pb::tuple bases = pb::tuple());

  private:
    template <typename Func, typename... Extra>
    pb::cpp_function make_function(const char* name, Func&& func, const Extra&... extra) {
        return pb::cpp_function(std::forward<Func>(func), pb::name(function_name(name)), extra...);
    }

    // pybind11 takes a function named `__init__` or `__setstate__` for the
    // constructor of one of its own classes; those slots get another name.
    static const char* function_name(const char* name);

    ClassBuilder& add_method(const char* name, const pb::cpp_function& function);
    ClassBuilder& add_static_method(const char* name, const pb::cpp_function& function);
    ClassBuilder& add_property(const char* name, const pb::object& getter);
    ClassBuilder& add_cached_method(const char* name, pb::object maxsize,
                                    const pb::cpp_function& function);

    pb::module_ module_;
    std::string name_;
    pb::dict namespace_;
};

// `cls.__mro__`-aware super(): `super(cls, self).<name>`.
pb::object super_attr(const pb::object& cls, const pb::object& self, const char* name);

}  // namespace morvane::py
