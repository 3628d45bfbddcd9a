/*
 * Spaces polls by advancing a due time, not by sleeping a fixed span.
 */
#include "drivers/worker/poll_schedule.hpp"

#include <algorithm>

#include "drivers/worker/stop_signal.hpp"

namespace orvix {

PollSchedule::PollSchedule(std::int32_t interval_us)
    : interval_(std::max<std::int32_t>(interval_us, 0)), due_(std::chrono::steady_clock::now()) {}

bool PollSchedule::wait_next(const StopSignal& stop) {
    const auto now = std::chrono::steady_clock::now();
    due_ += interval_;
    // With a 1000 us interval, a poll lasting 2500 us moves the due time from 1000 to 2500.
    if (due_ < now) due_ = now;
    return !stop.wait_until(due_);
}

}  // namespace orvix
