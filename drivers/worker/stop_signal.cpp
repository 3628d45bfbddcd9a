/*
 * Lets one thread wake another out of a wait by making a descriptor readable: an eventfd on Linux,
 * a pipe elsewhere. notify() raises the signal, and it stays raised for later waits until clear()
 * drains it. The wait functions poll that descriptor, alone or beside a device's, and go back to
 * waiting after an interrupted call.
 */
#include "drivers/worker/stop_signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#ifdef __linux__
#include <sys/eventfd.h>
#include <time.h>
#endif

#include "core/fd/descriptor.hpp"

namespace orvix {

namespace {

// Must be called straight after the failing call, while errno still holds its error.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

// poll() for at most `span` (0 only looks). Linux waits to the nanosecond;
// elsewhere the span is rounded up to whole milliseconds.
int poll_for(pollfd* fds, nfds_t count, std::chrono::nanoseconds span) {
    // A deadline already past gives a negative span, which ppoll would refuse and poll would take
    // as no time limit.
    span = std::max(span, std::chrono::nanoseconds::zero());
#ifdef __linux__
    // The span is split for timespec: 1.5 s becomes 1 s and 500000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((span - seconds).count())};
    return ::ppoll(fds, count, &timeout, nullptr);
#else
    // Rounding up keeps the wait from ending early: 1500 us waits 2 ms, where 1 ms would wake
    // before the deadline. A span beyond INT_MAX ms is cut short, and the callers' loops wait out
    // the rest.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(span).count();
    return ::poll(fds, count, static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX)));
#endif
}

}  // namespace

StopSignal::StopSignal() {
#ifdef __linux__
    // Non-blocking, because clear() reads until nothing is left and would otherwise hang on the
    // empty counter.
    read_end_.reset(keep_off_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    if (!read_end_) fail("eventfd");
#else
    int ends[2];
    if (::pipe(ends) != 0) fail("pipe");
    // Both ends get their owners before any further check, so a throw below closes them.
    read_end_.reset(keep_off_stdio(ends[0]));
    write_end_.reset(keep_off_stdio(ends[1]));
    for (const UniqueFd* end : {&read_end_, &write_end_}) {
        if (!*end || ::fcntl(end->get(), F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK) != 0)
            fail("pipe");
    }
#endif
}

void StopSignal::notify() {
    // A full counter or pipe is already readable, which is all a waiter needs.
#ifdef __linux__
    const std::uint64_t one = 1;
    (void)!::write(write_fd(), &one, sizeof one);
#else
    const char one = 1;
    (void)!::write(write_fd(), &one, 1);
#endif
}

void StopSignal::clear() {
    // An eventfd empties in one read; a pipe may hold one byte per notify().
    char sink[64];
    // Ends when the empty descriptor makes the non-blocking read fail.
    while (::read(read_end_.get(), sink, sizeof sink) > 0) {
    }
}

StopSignal::Woken StopSignal::wait(int fd, short events, short& revents) const {
    pollfd fds[2] = {{read_end_.get(), POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        // The stop wins when both are ready: the caller then gets Woken::stop and revents of 0,
        // even if the device had data.
        revents = fds[0].revents ? 0 : fds[1].revents;
        return fds[0].revents ? Woken::stop : Woken::device;
    }
}

std::optional<StopSignal::Woken> StopSignal::wait_until(int fd, short events, short& revents,
                                                        std::chrono::steady_clock::time_point deadline) const {
    pollfd fds[2] = {{read_end_.get(), POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        // The time left is computed afresh on each pass, so interruptions do not lengthen the
        // wait.
        const int ready = poll_for(fds, 2, deadline - std::chrono::steady_clock::now());
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (ready == 0) {
            // Nothing is reported as a timeout until the steady clock has reached the deadline.
            if (std::chrono::steady_clock::now() < deadline) continue;
            revents = 0;
            return std::nullopt;
        }
        revents = fds[0].revents ? 0 : fds[1].revents;
        return fds[0].revents ? Woken::stop : Woken::device;
    }
}

// True means the signal was raised, false that the deadline passed. A deadline already past still
// looks at the signal once, so a raised stop is noticed even by a loop that never has time to
// wait.
bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
    pollfd signal{read_end_.get(), POLLIN, 0};
    for (;;) {
        const int ready = poll_for(&signal, 1, deadline - std::chrono::steady_clock::now());
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) fail("poll");
        // A timeout that the clock says came early is waited out in full.
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace orvix
