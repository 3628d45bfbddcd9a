/*
 * Duplicates a descriptor numbered 0 to 2 onto 3 or above and closes the original.
 */
#include "core/fd/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvix {

int keep_off_stdio(int fd) noexcept {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close() may overwrite fcntl()'s errno.
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

}  // namespace orvix
