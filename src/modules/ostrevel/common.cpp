#include <string>

#include "modules/ostrevel/ostrevel.hpp"

namespace morvane::ostrevel {

void require_exact(py::handle value, PyTypeObject* type, const char* argument) {
    if (Py_TYPE(value.ptr()) == type) return;
    throw py::type_error(std::string(argument) + " must be " + type->tp_name + ", not " +
                         Py_TYPE(value.ptr())->tp_name);
}

Handling::Handling(const py::error_already_set& error) {
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    PyErr_SetExcInfo(py::object(error.type()).release().ptr(),
                     py::object(error.value()).release().ptr(),
                     py::object(error.trace()).release().ptr());
}

Handling::~Handling() {
    PyErr_SetExcInfo(type_, value_, trace_);
}

py::error_already_set current_as_python_error() {
    morvane::py::detail::set_python_error();
    return py::error_already_set();
}

}  // namespace morvane::ostrevel
