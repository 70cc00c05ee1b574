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
//
// The rule for code such an unwind passes (destructors, `catch (...)`
// blocks): release a reference, or call `ensure_thread_may_touch_python`,
// before any other Python call.
#pragma once

#include <Python.h>

// The interpreter's finalising flag (see interpreter_state.c).
extern "C" const uintptr_t* const morvane_finalizing_flag;

namespace morvane::py {

// Whether the interpreter has begun to finalise: the flag `Py_IsFinalizing()`
// reads, read here without a call into the interpreter.
inline bool interpreter_finalizing() {
    return __atomic_load_n(morvane_finalizing_flag, __ATOMIC_RELAXED) != 0;
}

// Whether the running thread may touch Python: any thread until the
// interpreter finalises, then only the one whose thread state is the one
// running, the thread that holds the GIL and finalises. A thread ended as it
// asked for the GIL back never became the running one again; at the very end
// of finalisation no thread has a thread state. (PyGILState_Check would not
// do: once a subinterpreter has existed, Python 3.11 answers it with yes on
// every thread.) Outside finalisation the check reads one flag.
inline bool thread_may_touch_python() {
    if (!interpreter_finalizing()) return true;
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* const running = PyThreadState_GetUnchecked();
#else
    PyThreadState* const running = _PyThreadState_UncheckedGet();
#endif
    PyThreadState* const mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == running;
}

// Sleeps until the process ends; never returns.
[[noreturn]] void park_thread();

// Parks the running thread when it may not touch Python any more.
inline void ensure_thread_may_touch_python() {
    if (!thread_may_touch_python()) park_thread();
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
