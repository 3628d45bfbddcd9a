#pragma once

#include <string>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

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
// Without a lock of its own: LogOutput calls it only under its switch's lock.
class LogFileSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    // Throws std::system_error with the open's errno when the file cannot be
    // opened for appending.
    explicit LogFileSink(const std::string& path);
    ~LogFileSink() override;

    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}  // nothing is buffered

private:
    int fd_ = -1;
};

}  // namespace orvix
