#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvix {

// Paces a driver's poll loop on the steady clock: polls start one interval
// apart, measured from the previous poll's start, so the time a poll takes
// does not stretch the period. A poll that overran its slot is followed by
// the next one at once, and the schedule restarts from there instead of
// firing a burst of missed polls.
//
// The base driver offers only the stop flag (no condition to wait on), so the
// wait sleeps in short slices and looks at the flag between them: stop()
// takes at most one slice to be noticed, even with an interval of minutes.
class PollSchedule {
public:
    // The longest single sleep, and so the longest delay in noticing a stop.
    static constexpr std::chrono::milliseconds kSlice{10};

    // The first poll is due at once. An interval of zero or less never waits.
    explicit PollSchedule(std::int32_t interval_us);

    // Waits until the next poll is due. Returns true when it is, false as soon
    // as `stop` reads true (before or during the wait).
    bool wait_next(const std::atomic<bool>& stop);

private:
    std::chrono::microseconds interval_;
    std::chrono::steady_clock::time_point due_;
};

}  // namespace orvix
