// <Python.h> for every source file of the extension modules: the build
// includes this header ahead of anything else in each of them (pybind11's
// headers included). It changes one thing: a Python reference released from
// native code first checks that the running thread may still touch Python.
//
// At exit the interpreter ends any other thread that asks for the GIL back
// (one that waited in a socket read or a sleep) with pthread_exit, whose
// forced unwind runs the destructors of the C++ frames on the way up. Those
// would release Python references without the GIL while the interpreter is
// torn down. A thread found in that state is parked instead: it sleeps until
// the process ends, and no frame the unwind passed has touched Python.
#pragma once

#include <Python.h>

#include <atomic>

namespace morvane::py {

// Set for good when the interpreter runs its exit callbacks, just before it
// finalises; a relaxed load keeps the check of every release a single test.
inline std::atomic<bool> interpreter_exit_begun{false};

// Registers, once per extension module, the exit callback that sets
// `interpreter_exit_begun` and remembers the thread that finalises.
void watch_interpreter_exit();

// Whether the interpreter is finalising and this thread is not the one
// finalising it: such a thread holds no GIL and will never get it again.
bool thread_outlived_interpreter();

// Sleeps until the process ends; never returns.
[[noreturn]] void park_thread();

// Parks the running thread when it may not touch Python any more.
inline void ensure_thread_may_touch_python() {
    if (interpreter_exit_begun.load(std::memory_order_relaxed) && thread_outlived_interpreter())
        park_thread();
}

}  // namespace morvane::py

inline void morvane_release_reference(PyObject* object) {
    morvane::py::ensure_thread_may_touch_python();
    Py_DECREF(object);
}

inline void morvane_release_reference_or_null(PyObject* object) {
    if (object != nullptr) morvane_release_reference(object);
}

#undef Py_DECREF
#undef Py_XDECREF
#define Py_DECREF(object) morvane_release_reference(_PyObject_CAST(object))
#define Py_XDECREF(object) morvane_release_reference_or_null(_PyObject_CAST(object))
