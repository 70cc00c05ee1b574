/*
 * Turns a mapping argument into a dict or an item list, and refuses anything else with a TypeError
 * naming the argument and the value's type. An exact dict is returned as the same object, not
 * copied. Other mappings, dict subclasses included, are copied entry by entry.
 */
#include "py/mapping_argument.hpp"

#include <string>

namespace morvane::py {

namespace {

[[noreturn]] void refuse(pb::handle value, const char* argument, const char* accepted) {
    throw pb::type_error(std::string(argument) + " must be " + accepted + ", not " +
                         Py_TYPE(value.ptr())->tp_name);
}

pb::dict as_dict(pb::handle value, const char* argument, const char* accepted) {
    // A dict subclass fails this exact check and is copied below, even though is_mapping accepts
    // it.
    if (PyDict_CheckExact(value.ptr())) return pb::reinterpret_borrow<pb::dict>(value);
    if (!is_mapping(value)) refuse(value, argument, accepted);
    pb::dict copy;
    // With override set, a key met again overwrites the earlier one. An exception from the
    // mapping's keys or lookups propagates.
    if (PyDict_Merge(copy.ptr(), value.ptr(), 1) != 0) throw pb::error_already_set();
    return copy;
}

}  // namespace

bool is_mapping(pb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    // Dicts return before this import. PyObject_IsInstance also honours classes registered with
    // the ABC, and returns -1 on error.
    const pb::object mapping = pb::module_::import("collections.abc").attr("Mapping");
    const int result = PyObject_IsInstance(value.ptr(), mapping.ptr());
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

pb::dict mapping_as_dict(pb::handle value, const char* argument) {
    return as_dict(value, argument, "a mapping");
}

pb::dict mapping_or_none_as_dict(pb::handle value, const char* argument) {
    // None becomes a new empty dict.
    if (value.is_none()) return {};
    return as_dict(value, argument, "a mapping or None");
}

pb::list items_of_mapping(pb::handle value, const char* argument) {
    if (!is_mapping(value)) refuse(value, argument, "a mapping");
    PyObject* items = PyMapping_Items(value.ptr());
    if (items == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::list>(items);
}

}  // namespace morvane::py
