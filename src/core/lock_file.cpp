#include "core/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace morvane::core {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

LockFile::LockFile(std::string path, std::string owner_folder)
    : path_(std::move(path)), owner_folder_(std::move(owner_folder)) {}

LockFile::~LockFile() {
    // Removed while still held: see the header.
    if (held_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

bool LockFile::wait() {
    return take(true) == Outcome::taken;
}

bool LockFile::try_take() {
    return take(false) == Outcome::taken;
}

LockFile::Outcome LockFile::take(bool block) {
    if (held_) return Outcome::taken;
    for (;;) {
        if (fd_ < 0) open_file();
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        const int command = description_locks_ ? (block ? F_OFD_SETLKW : F_OFD_SETLK)
                                               : (block ? F_SETLKW : F_SETLK);
        if (::fcntl(fd_, command, &range) != 0) {
            const int error = errno;
            if (error == EINTR) return Outcome::interrupted;
            if (!block && (error == EAGAIN || error == EACCES)) return Outcome::busy;
            if (error == EINVAL && description_locks_) {
                description_locks_ = false;  // a kernel older than these locks
                continue;
            }
            fail(error, "lock " + path_);
        }
        if (still_named()) {
            held_ = true;
            return Outcome::taken;
        }
        // Its holder removed the file meanwhile: lock the file now named so.
        ::close(fd_);
        fd_ = -1;
    }
}

void LockFile::open_file() {
    for (;;) {
        // Never through a link: the lock file is ours to create, not a name
        // that leads elsewhere.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            struct stat owner {};
            if (::geteuid() == 0 && ::stat(owner_folder_.c_str(), &owner) == 0)
                (void)::fchown(fd_, owner.st_uid, owner.st_gid);  // best effort
            return;
        }
        if (errno != EEXIST) fail(errno, "create " + path_);
        fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0) return;
        if (errno != ENOENT) fail(errno, "open " + path_);
        // Removed between the two opens: create it again.
    }
}

bool LockFile::still_named() const {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) != 0) fail(errno, "stat " + path_);
    if (::lstat(path_.c_str(), &named) != 0) {
        if (errno == ENOENT) return false;
        fail(errno, "stat " + path_);
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace morvane::core
