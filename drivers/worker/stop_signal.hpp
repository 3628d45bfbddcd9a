#pragma once

#include <chrono>
#include <optional>

#include "core/fd/unique_fd.hpp"

namespace orvix {

// The wake-up behind a driver's stop request: a descriptor that becomes
// readable when the stop is signalled and stays readable until it is cleared,
// so a worker can wait on it together with its own device in one poll() and
// a stop is never lost between the worker's last look at its flag and the
// start of its wait. Every wait below ends the moment the signal is raised,
// however long it was meant to last (as spdlog's periodic_worker does with a
// condition variable, but usable beside a device descriptor).
//
// Linux gives an eventfd; elsewhere a non-blocking pipe stands in. Its
// descriptors are close-on-exec and never 0, 1 or 2.
//
// notify() may be called from any thread, and from several at once; clear()
// and the waits belong to the one thread that owns the worker's lifecycle
// and to the worker itself, which never overlap in clear().
class StopSignal {
public:
    // Throws std::system_error when the descriptor cannot be made (the
    // process is out of descriptors).
    StopSignal();

    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Raises the signal: every wait, current or later, ends at once until
    // clear().
    void notify();

    // Lowers the signal again; called before a new worker starts.
    void clear();

    // What ended a wait on a device.
    enum class Woken {
        stop,    // the signal is raised
        device,  // the device reported one of the events, or a hang-up or error
    };

    // Waits, without a time limit, until `fd` reports one of `events` (poll()
    // events) or a hang-up or error, or until the signal is raised; the
    // signal wins when both are ready. `revents` receives what poll() reported
    // for `fd` (0 when the stop ended the wait).
    Woken wait(int fd, short events, short& revents) const;

    // wait() that also ends at `deadline` on the steady clock: nothing when
    // the deadline passed first (revents 0), for a device that must answer
    // in time.
    std::optional<Woken> wait_until(int fd, short events, short& revents,
                                    std::chrono::steady_clock::time_point deadline) const;

    // Waits until `deadline` on the steady clock, or less when the signal is
    // raised. True when the signal ended the wait (or was already raised),
    // false when the deadline passed; a deadline already past only looks.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

    // The same for a span of time from now.
    bool wait_for(std::chrono::nanoseconds span) const {
        return wait_until(std::chrono::steady_clock::now() + span);
    }

private:
    int write_fd() const { return write_end_ ? write_end_.get() : read_end_.get(); }

    UniqueFd read_end_;
    UniqueFd write_end_;  // a pipe's; an eventfd is written where it is read
};

}  // namespace orvix
