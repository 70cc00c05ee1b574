#include "py/host_class.hpp"

#include <cstring>

#include "py/host_modules.hpp"

namespace morvane::py {

ClassBuilder::ClassBuilder(pb::module_ module, std::string name)
    : module_(std::move(module)), name_(std::move(name)) {
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = pb::str(name_);
}

const char* ClassBuilder::function_name(const char* name) {
    if (std::strcmp(name, "__init__") == 0) return "_init";
    if (std::strcmp(name, "__setstate__") == 0) return "_setstate";
    return name;
}

ClassBuilder& ClassBuilder::attr(const char* name, pb::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    return attr("__doc__", pb::str(text));
}

ClassBuilder& ClassBuilder::add_method(const char* name, const pb::cpp_function& function) {
    // An instancemethod wrapper makes a builtin function bind `self` the way
    // a Python function does when it is looked up on an instance.
    PyObject* bound = PyInstanceMethod_New(function.ptr());
    if (bound == nullptr) throw pb::error_already_set();
    namespace_[name] = pb::reinterpret_steal<pb::object>(bound);
    return *this;
}

ClassBuilder& ClassBuilder::add_static_method(const char* name, const pb::cpp_function& function) {
    namespace_[name] = builtins("staticmethod")(function);
    return *this;
}

ClassBuilder& ClassBuilder::add_property(const char* name, const pb::object& getter) {
    namespace_[name] = builtins("property")(getter);
    return *this;
}

ClassBuilder& ClassBuilder::add_cached_method(const char* name, pb::object maxsize,
                                              const pb::cpp_function& function) {
    PyObject* bound = PyInstanceMethod_New(function.ptr());
    if (bound == nullptr) throw pb::error_already_set();
    auto method = pb::reinterpret_steal<pb::object>(bound);
    pb::object lru_cache = pb::module_::import("kavrix.utils.functools").attr("lru_cache");
    namespace_[name] = lru_cache(std::move(maxsize))(method);
    return *this;
}

pb::object ClassBuilder::build(pb::tuple bases) {
    pb::object metaclass = bases.empty()
                               ? builtins("type")
                               : pb::reinterpret_borrow<pb::object>(
                                     reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
    pb::object cls = metaclass(pb::str(name_), bases, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

pb::object super_attr(const pb::object& cls, const pb::object& self, const char* name) {
    return builtins("super")(cls, self).attr(name);
}

}  // namespace morvane::py
