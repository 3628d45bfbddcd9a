#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "core/fd/unique_fd.hpp"

namespace orvix {

class StopSignal;

// Turns on one shared line (a serial port or a TCP connection), given in
// the order they were asked for: a fair queue, so a source whose polls are
// always overdue (a unit that never answers) cannot take every turn from
// the others, as it could with a bare mutex that the fastest re-locker wins.
//
// Each source's worker owns one Waiter (an eventfd) and waits for its turn
// on it and on its stop wake-up together: a stop ends the wait at once. The
// turn holder alone touches the line; release() hands the turn to the first
// waiter by writing its eventfd. Any worker thread may call acquire() and
// release(); a Waiter is used by its own worker only.
class TurnQueue {
public:
    class Waiter {
    public:
        // Throws std::system_error when the eventfd cannot be made.
        Waiter();
        int fd() const { return event_.get(); }
        void consume() const;
        void wake() const;

    private:
        UniqueFd event_;
    };

    // Waits for the turn: true when it is the caller's, false when `stop`
    // was raised first (no turn is then held).
    bool acquire(const Waiter& me, const StopSignal& stop);

    // Ends the holder's turn: the next waiter's turn begins.
    void release();

    // How many wait for a turn now (for tests and diagnosis).
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    bool busy_ = false;
    std::deque<const Waiter*> waiting_;
};

// Holds a turn for a scope.
class Turn {
public:
    Turn(TurnQueue& queue, const TurnQueue::Waiter& me, const StopSignal& stop)
        : queue_(queue), held_(queue.acquire(me, stop)) {}
    ~Turn() {
        if (held_) queue_.release();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return held_; }

private:
    TurnQueue& queue_;
    bool held_;
};

}  // namespace orvix
