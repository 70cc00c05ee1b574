// Names a module binds at import and looks up at each use.
//
// A component module binds the libraries and host names it uses as module
// attributes (`np`, `json`, `Environment` ...), the way a Python module does
// with its imports. Looking them up in the module's namespace at each use,
// rather than caching the objects in C++, keeps them replaceable by a test
// and keeps no Python object alive past interpreter shutdown.
#pragma once

#include <pybind11/pybind11.h>

namespace morvane::py {

namespace pb = pybind11;

// A built-in (`property`, `staticmethod`, `super` ...).
pb::object builtins(const char* name);

// `from <module> import <name>`.
pb::object import_from(const char* module, const char* name);

// The interned Python text of `text`, held for the life of the process (for
// names looked up or compared on every call).
pb::handle interned(const char* text);

// The namespace of one extension module.
class ModuleNamespace {
  public:
    ModuleNamespace() = default;
    explicit ModuleNamespace(const pb::module_& module) : dict_(module.attr("__dict__").ptr()) {}

    // Binds `name` at import time.
    void bind(const char* name, const pb::object& value) const;

    // The object bound under `name` now; a NameError when nothing is.
    pb::object operator[](const char* name) const;
    // The same for a name given as a Python text; with an interned text (see
    // `interned`) the look-up makes no object and hashes nothing.
    pb::object operator[](pb::handle name) const;

    // The module's globals, as a function of the module sees them.
    pb::handle dict() const { return dict_; }

  private:
    // Borrowed: an extension module's dict lives as long as the interpreter.
    PyObject* dict_ = nullptr;
};

}  // namespace morvane::py
