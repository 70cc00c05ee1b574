// An exclusive lock on a file that exists only while someone holds it.
//
// The lock is an open-file-description lock (fcntl), or on kernels without
// those a process lock of the same call; local file systems and NFS both
// honour it, and it is released when its holder closes the file or dies.
// The holder removes the file before it releases the lock, and only while
// the name still means its own file, so a process that was waiting on the
// removed file finds, once it holds the lock, that the name now means
// another file (or none) and locks that one instead: two processes never
// both believe they hold the lock.
//
// The file appears under its name already locked and with its final owner
// and mode: it is made under a work name in the same folder, given the
// folder's group (and, by root, the folder's owner) and the folder's write
// bits, locked, and only then linked to its name. So every user who may
// write the folder may open the file, and waits on it while it is held. A
// work-named file that a killed process left behind is the caller's to
// remove: the caller chooses the work names' prefix.
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

namespace morvane::core {

class LockFile {
  public:
    // The file system refused the lock itself (ENOLCK, EOPNOTSUPP, ...).
    // Nothing the refused call made is left behind.
    class Refused : public std::system_error {
      public:
        using std::system_error::system_error;
    };

    // Nothing is opened or created yet. Work names are `work_prefix`
    // followed by random hex digits, in the folder of `path`.
    LockFile(std::string path, std::string work_prefix);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Takes the lock, waiting while another process holds it. False when a
    // signal interrupted the wait (the caller handles it and calls again).
    // A refused lock throws Refused; any other failure (the file cannot be
    // made or opened) std::system_error; both carry errno.
    bool wait();
    // Takes the lock only if nobody holds it; false when somebody does.
    bool try_take();

  private:
    enum class Outcome { taken, busy, interrupted };
    Outcome take(bool block);
    bool open_existing();
    bool place_new_file();
    int link_work_file(int fd, const std::string& work, uid_t owner);
    bool place_without_link();
    uid_t follow_folder(int fd) const;
    int lock(int fd, bool block);
    bool still_named() const noexcept;

    std::string path_;
    std::string folder_;
    std::string work_prefix_;
    int fd_ = -1;
    bool held_ = false;
    bool description_locks_ = true;  // false on kernels without them
};

}  // namespace morvane::core
