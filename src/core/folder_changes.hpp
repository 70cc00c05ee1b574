// What a folder's mount allows before a program changes it: whether an
// entry is the root of a mount, why its folder may not be changed, and
// writing a whole file system's data to disk.
#pragma once

#include <string>

namespace morvane::core {

// Whether `path` itself (not what a link there leads to) is the root of a
// mount: such an entry can be neither renamed nor removed. False when it
// does not exist.
bool is_mount_point(const std::string& path);

// Why entries in `folder` may not be made, renamed or removed by this
// process: EROFS where the folder lies on a read-only mount, else the error
// of asking for write and search access (EACCES, ...); 0 when they may.
int folder_change_refused(const std::string& folder);

// Writes every change made on the file system holding `path` to disk
// (syncfs); 0 or errno.
int sync_file_system(const std::string& path);

}  // namespace morvane::core
