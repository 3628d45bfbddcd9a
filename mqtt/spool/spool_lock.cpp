/*
 * Claims a spool folder for one process by locking a file inside it, and stores the pid there so
 * that a refused process can name the holder. The lock is taken first and the pid written after
 * it; a caller that finds the lock taken reads the file and leaves its content alone.
 */
#include "mqtt/spool/spool_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include <spdlog/fmt/fmt.h>

#include "core/fd/descriptor.hpp"

namespace orvix::spool {

namespace {

std::string busy_message(const std::string& dir, pid_t holder) {
    if (holder > 0) return fmt::format("{} is used by another orvix run (pid {})", dir, holder);
    return fmt::format("{} is used by another orvix run", dir);
}

// Gives 0, meaning holder unknown, unless the whole text is one positive number: "4711\n" gives
// 4711, "47x" gives 0, and so does a file still empty because its holder has locked it but not yet
// written.
pid_t pid_in(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    std::string_view digits(text, static_cast<std::size_t>(n));
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
    long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

}  // namespace

SpoolBusy::SpoolBusy(const std::string& dir, pid_t holder)
    : std::runtime_error(busy_message(dir, holder)), holder_(holder) {}

SpoolLock::SpoolLock(const std::string& dir) {
    const std::string path = dir + "/lock";
    // Opened without O_TRUNC: the lock is not held yet, so truncating here would wipe the pid of
    // the process that holds it.
    fd_.reset(keep_off_stdio(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)));
    if (!fd_) throw std::system_error(errno, std::system_category(), path);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw SpoolBusy(dir, pid_in(fd_.get()));
        throw std::system_error(errno, std::system_category(), path);
    }
    const std::string pid = fmt::format("{}\n", ::getpid());
    // Emptied before the write, or a shorter pid would leave the tail of a longer one: "99\n" over
    // "12345\n" would read "99\n45\n", which pid_in() rejects.
    if (::ftruncate(fd_.get(), 0) != 0 || ::pwrite(fd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        throw std::system_error(errno ? errno : EIO, std::system_category(), path);
}

}  // namespace orvix::spool
