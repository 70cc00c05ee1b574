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

namespace morvane::core {

// An exclusive advisory lock (flock) on a directory, released when the
// object is destroyed or the process ends. It serialises the processes that
// change the same directory's entries; it leaves nothing on disk.
class DirectoryLock {
  public:
    // Opens the directory; throws std::system_error carrying errno.
    explicit DirectoryLock(const std::string& path);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // Waits for the lock. False when a signal interrupted the wait (the
    // caller handles it and waits again); true also when the file system
    // offers no such locks (the caller then goes on unserialised); other
    // failures throw.
    bool wait();
    // Takes the lock if no one holds it; false when someone does.
    bool try_take();

  private:
    int fd_ = -1;
};

}  // namespace morvane::core
