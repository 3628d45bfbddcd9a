/*
 * Advances a due time by one interval per call and sleeps toward it in slices.
 */
#include "drivers/poll_schedule.hpp"

#include <algorithm>
#include <thread>

namespace orvix {

PollSchedule::PollSchedule(std::int32_t interval_us)
    : interval_(std::max<std::int32_t>(interval_us, 0)), due_(std::chrono::steady_clock::now()) {}

bool PollSchedule::wait_next(const std::atomic<bool>& stop) {
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    due_ += interval_;
    // At 100 ms, a poll due at 0 that ends at 250 gives 100, raised to 250.
    if (due_ < now) due_ = now;
    while (now < due_) {
        if (stop) return false;
        std::this_thread::sleep_for(std::min<clock::duration>(due_ - now, kSlice));
        now = clock::now();
    }
    return !stop;
}

}  // namespace orvix
