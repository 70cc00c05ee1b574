/* The interpreter's finalising flag, located for an inline read (see
 * python.hpp). Its declaration lives in the interpreter's internal headers,
 * which only C compiles; the flag is the finalising thread's state, null
 * until finalisation starts. */
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

const uintptr_t* const morvane_finalizing_flag = (const uintptr_t*)&_PyRuntime._finalizing;
