#include "core/log_file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/descriptor.hpp"

namespace orvix {

LogFileSink::LogFileSink(const std::string& path)
    : fd_(keep_off_stdio(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644))) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
}

LogFileSink::~LogFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    std::size_t left = line.size();
    // A regular file takes the whole line in one write; the loop is for a
    // path that names a pipe or a device, or a write cut short by a signal.
    // A line the system refuses (a full disk) is lost: there is nowhere
    // left to say so.
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace orvix
