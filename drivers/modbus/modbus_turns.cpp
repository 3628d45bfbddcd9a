/*
 * Passes one line from worker to worker under mutex_, which guards busy_ and the queue but is not
 * held during the wait. busy_ stays true while a turn goes from holder to waiter, so a newcomer
 * queues behind the others.
 */
#include "drivers/modbus/modbus_turns.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "core/fd/descriptor.hpp"
#include "drivers/worker/stop_signal.hpp"

namespace orvix {

TurnQueue::Waiter::Waiter() : event_(keep_off_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    if (!event_) throw std::system_error(errno, std::system_category(), "eventfd");
}

// Reading resets the counter to zero; left set, it would end the owner's next wait without a turn.
void TurnQueue::Waiter::consume() const {
    std::uint64_t count = 0;
    (void)!::read(event_.get(), &count, sizeof count);
}

void TurnQueue::Waiter::wake() const {
    const std::uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one);
}

bool TurnQueue::acquire(const Waiter& me, const StopSignal& stop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!busy_) {
            busy_ = true;
            return true;
        }
        waiting_.push_back(&me);
    }
    short revents = 0;
    if (stop.wait(me.fd(), POLLIN, revents) == StopSignal::Woken::device) {
        me.consume();
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Wake and pop share one lock, so absence from the queue means the turn was already given and
    // the eventfd already written.
    const auto queued = std::find(waiting_.begin(), waiting_.end(), &me);
    if (queued != waiting_.end()) {
        waiting_.erase(queued);
        return false;
    }
    // The turn came with the stop: pass it on rather than keep it.
    me.consume();
    if (waiting_.empty()) {
        busy_ = false;
    } else {
        waiting_.front()->wake();
        waiting_.pop_front();
    }
    return false;
}

void TurnQueue::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
        busy_ = false;
        return;
    }
    // The pop also keeps a later release() from waking the same waiter twice.
    waiting_.front()->wake();
    waiting_.pop_front();
}

std::size_t TurnQueue::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

}  // namespace orvix
