/*
 * Fills a dict the way a class body would, with `__module__` and `__qualname__` set at
 * construction and each method, static method, property or cached method stored under its name.
 * `build` then calls the first base's metaclass on (name, bases, namespace) and binds the class in
 * the module. Static methods and properties are wrapped by the built-ins found through `builtins`;
 * cached methods are wrapped by the host's `lru_cache`.
 */
#include "py/host_class.hpp"

#include "py/host_modules.hpp"

namespace morvane::py {

ClassBuilder::ClassBuilder(pb::module_ module, std::string name)
    : module_(std::move(module)), name_(std::move(name)) {
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = pb::str(name_);
}

ClassBuilder& ClassBuilder::attr(const char* name, pb::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    return attr("__doc__", pb::str(text));
}

ClassBuilder& ClassBuilder::scope(const char* name, pb::object value) {
    scope_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::add_static_method(const char* name, const pb::object& function) {
    return attr(name, builtins("staticmethod")(function));
}

ClassBuilder& ClassBuilder::add_property(const char* name, const pb::object& getter) {
    return attr(name, builtins("property")(getter));
}

ClassBuilder& ClassBuilder::add_cached_method(const char* name, pb::object maxsize,
                                              const pb::object& function) {
    // This is imported at each call, so a test that replaces `lru_cache` in that module is seen.
    pb::object lru_cache = import_from("kavrix.utils.functools", "lru_cache");
    return attr(name, lru_cache(std::move(maxsize))(function));
}

pb::object ClassBuilder::build(pb::tuple bases) {
    pb::object metaclass = bases.empty()
                               ? builtins("type")
                               : pb::reinterpret_borrow<pb::object>(
                                     reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
    pb::object cls = metaclass(pb::str(name_), bases, namespace_);
    // The module attribute is set only after the metaclass call returns, so a failed call leaves
    // the module unchanged.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

pb::object super_attr(const pb::object& cls, const pb::object& self, const char* name) {
    return builtins("super")(cls, self).attr(name);
}

}  // namespace morvane::py
