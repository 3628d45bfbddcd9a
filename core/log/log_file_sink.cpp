#include "core/log/log_file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fd/descriptor.hpp"

namespace orvix {

LogFileSink::LogFileSink(const std::string& path)
    : fd_(keep_off_stdio(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644))) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), path);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    std::size_t left = line.size();
    // A regular file takes the whole line in one write; the loop is for a
    // write cut short by a signal, or a line longer than a pipe takes at
    // once. Anything else (EAGAIN: the reader does not keep up; ENOSPC)
    // drops the line: waiting would hold up the thread that logged it.
    while (left > 0) {
        const ssize_t n = ::write(fd_.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace orvix
