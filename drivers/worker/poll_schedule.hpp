#pragma once

#include <chrono>
#include <cstdint>

namespace orvix {

class StopSignal;

// Paces a driver's poll loop on the steady clock: polls start one interval
// apart, measured from the previous poll's start, so the time a poll takes
// does not stretch the period. A poll that overran its slot is followed by
// the next one at once, and the schedule restarts from there instead of
// firing a burst of missed polls.
//
// The wait is one wait on the driver's stop wake-up, for the whole time left
// until the next poll: the thread wakes once per poll, and a stop ends the
// wait at once, even with an interval of minutes.
class PollSchedule {
public:
    // The first poll is due at once. An interval of zero or less never waits.
    explicit PollSchedule(std::int32_t interval_us);

    // Waits until the next poll is due. Returns true when it is, false as soon
    // as `stop` is raised (before or during the wait).
    bool wait_next(const StopSignal& stop);

private:
    std::chrono::microseconds interval_;
    std::chrono::steady_clock::time_point due_;
};

}  // namespace orvix
