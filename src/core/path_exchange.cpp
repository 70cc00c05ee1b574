/*
 * Swaps two directory entries in one renameat2 call, and serialises the processes that change one
 * directory with a flock held on a read-only descriptor of that directory.
 */
#include "core/path_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvane::core {

Exchange exchange_paths(const std::string& a, const std::string& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return Exchange::done;
    const int error = errno;
    // ENOENT is answered only when `a` itself exists, which means the missing entry is `b`. The
    // check tests the entry itself, not the target of a symbolic link. A missing `a` throws.
    if (error == ENOENT && ::faccessat(AT_FDCWD, a.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        return Exchange::no_target;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return Exchange::unsupported;
    throw std::system_error(error, std::generic_category(), "exchange " + a + " and " + b);
}

}  // namespace morvane::core

namespace morvane::core {

DirectoryLock::DirectoryLock(const std::string& path) {
    // Read-only access is enough for flock on a local file system; the NFS case, which needs write
    // access, is handled in wait.
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryLock::wait() {
    if (::flock(fd_, LOCK_EX) == 0) return true;
    const int error = errno;
    if (error == EINTR) return false;
    // No such locks here. NFS emulates flock with a byte-range lock, which
    // needs a file open for writing and so fails on a directory with EBADF.
    if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS ||
        error == EBADF)
        return true;
    throw std::system_error(error, std::generic_category(), "lock");
}

bool DirectoryLock::try_take() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    throw std::system_error(errno, std::generic_category(), "lock");
}

}  // namespace morvane::core
