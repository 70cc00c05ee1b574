// An exclusive lock on a file that exists only while someone holds it.
//
// The lock is an open-file-description lock (fcntl), which local file systems
// and NFS both honour; it is released when its holder closes the file or
// dies. The holder removes the file before it releases the lock, so a
// process that was waiting on the removed file finds, once it holds the
// lock, that the name now means another file (or none) and locks that one
// instead: two processes never both believe they hold the lock.
#pragma once

#include <string>

namespace morvane::core {

class LockFile {
  public:
    // Nothing is opened or created yet. A lock file that root creates is
    // handed to the owner of `owner_folder`, so that a later process of that
    // user can take the lock, even when root's process died holding it.
    LockFile(std::string path, std::string owner_folder);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Takes the lock, waiting while another process holds it. False when a
    // signal interrupted the wait (the caller handles it and calls again).
    // Failures throw std::system_error carrying errno.
    bool wait();
    // Takes the lock only if nobody holds it; false when somebody does.
    bool try_take();

  private:
    enum class Outcome { taken, busy, interrupted };
    Outcome take(bool block);
    void open_file();
    bool still_named() const;

    std::string path_;
    std::string owner_folder_;
    int fd_ = -1;
    bool held_ = false;
    bool description_locks_ = true;  // false on kernels without them
};

}  // namespace morvane::core
