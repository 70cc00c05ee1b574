#include "core/folder_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace morvane::core {

namespace {

// The same answer from the device numbers, for kernels whose statx does not
// report mount roots: an entry on another device than its folder, or the
// folder itself (the root of the tree).
bool is_mount_point_by_device(const std::string& path) {
    struct stat entry {};
    struct stat parent {};
    if (::lstat(path.c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) return false;
    if (::stat((path + "/..").c_str(), &parent) != 0) return false;
    return entry.st_dev != parent.st_dev || entry.st_ino == parent.st_ino;
}

}  // namespace

bool is_mount_point(const std::string& path) {
    struct statx entry {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &entry) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return is_mount_point_by_device(path);
    }
    if ((entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
        return is_mount_point_by_device(path);
    }
    return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

int folder_change_refused(const std::string& folder) {
    struct statvfs mount {};
    if (::statvfs(folder.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0) return EROFS;
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

int sync_file_system(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace morvane::core
