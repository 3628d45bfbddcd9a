#include "core/log/log_queue.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "core/fd/descriptor.hpp"
#include "core/json/utf8_prefix.hpp"

namespace orvix {

namespace {

double seconds_since_epoch(spdlog::log_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// A record the queue writes about itself, at warning level.
template <class... Args>
LogRecord warning_record(fmt::format_string<Args...> format, Args&&... args) {
    return {spdlog::level::warn, seconds_since_epoch(spdlog::log_clock::now()),
            fmt::format(format, std::forward<Args>(args)...)};
}

void signal(int fd) noexcept {
    const std::uint64_t one = 1;
    // Fails only when the counter is about to overflow, and then the
    // descriptor is readable already.
    (void)!::write(fd, &one, sizeof one);
}

void clear(int fd) noexcept {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);  // EAGAIN when it was not set
}

}  // namespace

LogQueue::~LogQueue() {
    if (ready_fd_ >= 0) ::close(ready_fd_);
}

void LogQueue::log(const spdlog::details::log_msg& msg) {
    const std::string_view text = utf8_prefix(std::string_view(msg.payload.data(), msg.payload.size()),
                                              kMaxTextBytes);
    // Built before the lock, so the lock covers no allocation.
    LogRecord record{msg.level, seconds_since_epoch(msg.time), std::string(text)};
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.size() >= kCapacity) {
        ++dropped_;
        return;
    }
    records_.push_back(std::move(record));
    if (records_.size() == 1 && ready_fd_ >= 0) signal(ready_fd_);
}

std::vector<LogRecord> LogQueue::take() {
    std::deque<LogRecord> taken;
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready_fd_ >= 0) clear(ready_fd_);
        taken.swap(records_);
        std::swap(dropped, dropped_);
    }
    std::vector<LogRecord> out(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    if (dropped != 0) out.push_back(warning_record("Log queue fell behind: {} lines dropped", dropped));
    return out;
}

int LogQueue::readiness_fd() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_fd_ >= 0) return ready_fd_;
    // keep_off_stdio: with a standard stream closed, the eventfd would land
    // on its number and a later print would write into it.
    const int fd = keep_off_stdio(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    ready_fd_ = fd;
    if (!records_.empty()) signal(fd);
    return fd;
}

std::size_t LogQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

std::uint64_t LogQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void LogQueue::renew_in_child() noexcept {
    if (mutex_.try_lock()) {
        records_.clear();
        mutex_.unlock();
    } else {
        // Held by a thread of the parent, perhaps in the middle of a push.
        ::new (&mutex_) std::mutex();
        ::new (&records_) std::deque<LogRecord>();
    }
    dropped_ = 0;
    if (ready_fd_ < 0) return;
    // A fresh eventfd under the inherited number: whoever holds the number
    // (a selector, say) keeps a valid descriptor, now the child's own.
    const int fresh = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh >= 0 && ::dup3(fresh, ready_fd_, O_CLOEXEC) >= 0) {
        ::close(fresh);
        return;
    }
    // Out of descriptors: drop the parent's rather than share it; the next
    // readiness_fd() makes a new one.
    if (fresh >= 0) ::close(fresh);
    ::close(ready_fd_);
    ready_fd_ = -1;
}

}  // namespace orvix
