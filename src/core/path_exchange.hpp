// Swapping two directory entries in one step.
//
// A directory is replaced without a moment in which neither the old nor the
// new one is in place: both exist under their names until the kernel
// exchanges the names atomically.
#pragma once

#include <string>

namespace morvane::core {

enum class Exchange {
    done,         // `a` now names what `b` named, and `b` what `a` named
    no_target,    // nothing is at `b`; nothing changed
    unsupported,  // the file system cannot exchange; nothing changed
};

// Exchanges the entries at `a` and `b` (same file system). Errors other
// than the two answered ones throw std::system_error carrying errno.
Exchange exchange_paths(const std::string& a, const std::string& b);

}  // namespace morvane::core
