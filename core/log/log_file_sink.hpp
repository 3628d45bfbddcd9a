#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "core/fd/unique_fd.hpp"

namespace orvix {

// Log lines appended to a file, formatted as on the console without colours.
//
// spdlog's own file sink opens with fopen: the descriptor is inherited by
// every program the process starts, and buffered lines from two processes
// (or a forked child) can cut into each other. This one opens with
// O_APPEND | O_CLOEXEC (created with mode 0644 less the umask, never on
// descriptor 0, 1 or 2) and hands each line to the system in one write, so
// writers that share the file never tear a line.
//
// Nothing here ever waits for the target: it is opened and written with
// O_NONBLOCK. A path naming a FIFO that no process reads is refused at the
// open (ENXIO); a line the target cannot take at once (a pipe whose reader
// stopped reading, a full disk) is dropped and counted in lines_dropped(),
// never waited for, so no driver, caller or exit blocks on a log target. A
// line longer than the pipe's atomic write (PIPE_BUF, 4096 bytes on Linux)
// may be cut short there; it counts as dropped.
//
// Without a lock of its own: LogOutput calls it only under its switch's lock.
class LogFileSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    // Throws std::system_error with the open's errno when the file cannot be
    // opened for appending at once.
    explicit LogFileSink(const std::string& path);

    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

    // Lines every file target of the process has dropped since it started
    // (a forked child goes on from its parent's count). Any thread.
    static std::uint64_t lines_dropped() noexcept { return dropped_.load(std::memory_order_relaxed); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}  // nothing is buffered

private:
    UniqueFd fd_;
    static inline std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace orvix
