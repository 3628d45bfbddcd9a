/*
 * Stateless helpers for naming, owning and locking shared-memory objects; none reports a system
 * error, a failed call yields false, a default or nothing.
 */
#include "core/shm/shm_object.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace orvix {

bool shm_names_one_object(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    // One slash goes, so "/x" passes as "x", while "//x" leaves "/x" and "/" leaves nothing, and
    // both are refused.
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return !name.empty() && name.find('/') == std::string_view::npos;
}

bool shm_owned_by_us(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

void hold_writer_lock(int fd) noexcept {
#ifdef F_OFD_SETLK
    // Zeroed because l_pid must be 0 for an open-file-description lock.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
    ::fcntl(fd, F_OFD_SETLK, &lock);
#else
    (void)fd;
#endif
}

mode_t process_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 022;
    char line[256];
    unsigned mask = 022;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        // Read as octal: "0022" gives 18, which is 022.
        if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
    return static_cast<mode_t>(mask & 0777);
}

}  // namespace orvix
