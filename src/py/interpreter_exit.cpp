// The watch of the interpreter's exit and the parking of threads it ended (see
// python.hpp).
#include <pybind11/pybind11.h>
#include <unistd.h>

#include "py/capi.hpp"
#include "py/python.hpp"

namespace morvane::py {

namespace pb = pybind11;

namespace {

std::atomic<unsigned long> finalising_thread{0};

PyObject* mark_exit_begun(PyObject* /*module*/, PyObject* /*unused*/) {
    finalising_thread.store(PyThread_get_thread_ident());
    interpreter_exit_begun.store(true);
    Py_RETURN_NONE;
}

PyMethodDef exit_callback = {"_mark_interpreter_exit", &mark_exit_begun, METH_NOARGS, nullptr};

bool interpreter_finalising() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void watch_interpreter_exit() {
    static bool watched = false;
    if (watched) return;
    const pb::object callback = steal_or_throw(PyCFunction_New(&exit_callback, nullptr));
    pb::module_::import("atexit").attr("register")(callback);
    watched = true;
}

bool thread_outlived_interpreter() {
    return interpreter_finalising() && PyThread_get_thread_ident() != finalising_thread.load();
}

void park_thread() {
    for (;;)
        pause();
}

}  // namespace morvane::py
