#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

namespace orvix {

// One log line as the queue keeps it.
struct LogRecord {
    spdlog::level::level_enum level;
    double time;       // wall-clock seconds since the Unix epoch
    std::string text;  // the message alone, without time or level
};

// Log lines kept for a consumer that takes them when it likes: the "queue"
// target, which Python's logging reads from its own thread. A driver thread
// that logs only copies its line in here under a short lock; it never waits
// for the consumer and never touches the interpreter.
//
// Bounded: at most kCapacity records wait. A line that finds the queue full
// is dropped and counted; the next take() ends its batch with one warning
// record "Log queue fell behind: {} lines dropped" (the drops all came after
// the records taken, as nothing could be queued meanwhile). Each text is cut
// to its first kMaxTextBytes bytes, at a UTF-8 character boundary.
//
// Readiness: readiness_fd() is an eventfd that is readable exactly while
// records wait. It is signalled by the line that makes the queue non-empty
// and cleared by take(), both under the queue's lock, so no wake-up is lost
// and none is left behind.
class LogQueue : public spdlog::sinks::sink {
public:
    static constexpr std::size_t kCapacity = 4096;
    static constexpr std::size_t kMaxTextBytes = 4096;

    LogQueue() = default;
    // Closes the readiness descriptor, if one was made.
    ~LogQueue() override;

    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // The sink side, from any thread. Formatting is the consumer's: the
    // pattern and formatter are ignored.
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Removes and returns every waiting record, oldest first, followed by
    // the "fell behind" warning when lines were dropped since the last take.
    std::vector<LogRecord> take();

    // The eventfd (non-blocking, close-on-exec, never 0, 1 or 2), made on
    // the first call and owned by the queue; throws std::system_error when
    // it cannot be made.
    int readiness_fd();

    // Snapshots, for tests and statistics.
    std::size_t size() const;
    std::uint64_t dropped() const;  // since the last take()

    // In a child made by fork(), alone, before anything else runs: a fresh
    // lock, an empty queue and a readiness descriptor of its own under the
    // same number (the inherited eventfd is the parent's, and taking from
    // the child would clear the parent's readiness). Records a thread of the
    // parent was changing at the fork are left behind unread.
    void renew_in_child() noexcept;

private:
    mutable std::mutex mutex_;
    std::deque<LogRecord> records_;
    std::uint64_t dropped_ = 0;
    int ready_fd_ = -1;
};

}  // namespace orvix
