// Small helpers over the C API shared by the files of the module.
#include "feldmire.hpp"

namespace feldmire {

morvane::py::ModuleNamespace names;
Texts texts;

// Answers true for None, without reading `empty`, or for a value whose `empty` attribute is
// truthy.
bool no_data(pb::handle value) {
    return value.is_none() || truth(attr(value, texts.empty));
}

pb::object drop_outer_level(pb::handle frame) {
    return attr(frame, texts.droplevel)(0);
}

// Wraps one text in a one-item list; any other value, such as a list of fields, is returned as it
// stands.
pb::object field_list(pb::handle fields) {
    if (!PyUnicode_Check(fields.ptr())) return pb::reinterpret_borrow<pb::object>(fields);
    pb::list one;
    one.append(fields);
    return one;
}

pb::list false_flags(std::size_t count) {
    pb::list flags(count);
    for (std::size_t i = 0; i < count; ++i)
        flags[i] = pb::bool_(false);
    return flags;
}

// Raises NotImplementedError with no message.
void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw pb::error_already_set();
}

}  // namespace feldmire
