#include "core/path_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvane::core {

Exchange exchange_paths(const std::string& a, const std::string& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return Exchange::done;
    const int error = errno;
    if (error == ENOENT && ::faccessat(AT_FDCWD, a.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        return Exchange::no_target;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return Exchange::unsupported;
    throw std::system_error(error, std::generic_category(), "exchange " + a + " and " + b);
}

}  // namespace morvane::core
