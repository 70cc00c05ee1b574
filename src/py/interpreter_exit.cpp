// The parking of threads the interpreter ended at exit (see python.hpp).
#include "py/python.hpp"
// System headers only after it, as Python requires.
#include <unistd.h>

namespace morvane::py {

void park_thread() {
    for (;;)
        pause();
}

}  // namespace morvane::py
