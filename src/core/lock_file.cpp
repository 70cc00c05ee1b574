#include "core/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

namespace morvane::core {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void refuse(int error, const std::string& what) {
    throw LockFile::Refused(error, std::generic_category(), what);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string random_hex() {
    std::random_device device;
    const std::uint64_t value = (std::uint64_t{device()} << 32) | device();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// link() errors that say the file system makes no hard links.
bool no_hard_links(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// A new file, never through a link: it is ours to create.
int create_exclusive(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

LockFile::LockFile(std::string path, std::string work_prefix)
    : path_(std::move(path)), folder_(folder_of(path_)), work_prefix_(std::move(work_prefix)) {}

LockFile::~LockFile() {
    // Removed while still held (see the header), unless the name has come to
    // mean another file meanwhile.
    if (held_ && still_named()) ::unlink(path_.c_str());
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
        if (fd_ < 0 && !open_existing()) {
            if (place_new_file()) {
                held_ = true;
                return Outcome::taken;
            }
            continue;  // another process placed its file first, or ours went
        }
        const int error = lock(fd_, block);
        if (error == EINTR) return Outcome::interrupted;
        if (!block && (error == EAGAIN || error == EACCES)) return Outcome::busy;
        if (error != 0) refuse(error, "lock " + path_);
        if (still_named()) {
            held_ = true;
            return Outcome::taken;
        }
        // Its holder removed the file meanwhile: lock the file now named so.
        ::close(fd_);
        fd_ = -1;
    }
}

// Opens the file under its name; false when there is none.
bool LockFile::open_existing() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) return true;
    const int error = errno;
    if (error != ENOENT) fail(error, "open " + path_);
    return false;
}

// Makes a file under a work name, locks it and links it to the lock's name.
// True when it is in place and held; false when the name was taken first
// (or the work file was removed as a leftover), to be tried again.
bool LockFile::place_new_file() {
    const std::string work = folder_ + "/" + work_prefix_ + random_hex();
    const int fd = create_exclusive(work);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST) return false;
        fail(error, "create " + work);
    }
    const uid_t owner = follow_folder(fd);
    const int lock_error = lock(fd, false);
    const int error = lock_error == 0 ? link_work_file(fd, work, owner) : 0;
    ::unlink(work.c_str());
    if (lock_error == 0 && error == 0) {
        fd_ = fd;
        return true;
    }
    ::close(fd);
    if (lock_error != 0) refuse(lock_error, "lock " + path_);
    if (error == EEXIST || error == ENOENT) return false;
    if (no_hard_links(error)) return place_without_link();
    fail(error, "link " + path_);
}

// Links the work file, which `follow_folder` gave to `owner`, to the lock's
// name: 0 or the link's errno. Where hard links are restricted to a file's
// owner, root may not link a file it has just given to the folder's owner:
// it takes the file back, links it, and gives it away again. Only a kill
// between those two steps leaves a lock file of root's under the name.
int LockFile::link_work_file(int fd, const std::string& work, uid_t owner) {
    if (::link(work.c_str(), path_.c_str()) == 0) return 0;
    const int error = errno;
    if (error != EPERM || owner == ::geteuid()) return error;
    if (::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) != 0) return error;
    if (::link(work.c_str(), path_.c_str()) != 0) return errno;
    (void)::fchown(fd, owner, static_cast<gid_t>(-1));
    return 0;
}

// Where the file system makes no hard links, the file is made under its name
// (such file systems keep no owner or mode per file either). True when it is
// held and still under the name; false when another process locked it first
// (this one then waits on it), created the name first, or locked, used and
// removed it before this one could lock it (this one then starts over).
bool LockFile::place_without_link() {
    fd_ = create_exclusive(path_);
    if (fd_ < 0) {
        const int error = errno;
        if (error == EEXIST) return false;
        fail(error, "create " + path_);
    }
    follow_folder(fd_);
    const int error = lock(fd_, false);
    if (error == EAGAIN || error == EACCES || error == EINTR) return false;
    if (error == 0) {
        if (still_named()) return true;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    if (still_named()) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    refuse(error, "lock " + path_);
}

// Gives the file the folder's group (and, for root, the folder's owner) and
// the folder's write bits, as far as the file system keeps them; answers
// the file's owner then. The mode is set while the file is still this
// process's own, as only its owner (or a holder of CAP_FOWNER) may set it.
uid_t LockFile::follow_folder(int fd) const {
    const uid_t self = ::geteuid();
    struct stat folder {};
    if (::stat(folder_.c_str(), &folder) != 0) return self;
    (void)::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
    struct stat file {};
    if (::fstat(fd, &file) != 0) return self;
    // Group write only where the file did get the folder's group.
    const mode_t write_bits = folder.st_mode & (file.st_gid == folder.st_gid ? 0022 : 0002);
    (void)::fchmod(fd, 0644 | write_bits);
    if (self != 0 || folder.st_uid == self) return self;
    return ::fchown(fd, folder.st_uid, static_cast<gid_t>(-1)) == 0 ? folder.st_uid : self;
}

// An exclusive lock on the whole file; 0 or errno.
int LockFile::lock(int fd, bool block) {
    for (;;) {
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        const int command = description_locks_ ? (block ? F_OFD_SETLKW : F_OFD_SETLK)
                                               : (block ? F_SETLKW : F_SETLK);
        if (::fcntl(fd, command, &range) == 0) return 0;
        const int error = errno;
        if (error != EINVAL || !description_locks_) return error;
        description_locks_ = false;  // a kernel older than these locks
    }
}

bool LockFile::still_named() const noexcept {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) != 0 || ::lstat(path_.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace morvane::core
