/*
 * Tracks one worker's outages: lost() stamps the start, wait() spaces the tries, and opened()
 * measures the absence and resets the back-off. Only lost() sets lost_at_, which is how opened()
 * tells a reconnect from a first connection.
 */
#include "drivers/worker/reconnect_policy.hpp"

#include <algorithm>

#include "drivers/worker/stop_signal.hpp"

namespace orvix {

void ReconnectPolicy::begin() {
    delay_ = first_delay_;
    lost_at_.reset();
    failure_reported_ = false;
    connected_.store(false);
}

std::optional<std::chrono::duration<double>> ReconnectPolicy::opened() {
    std::optional<std::chrono::duration<double>> away;
    if (lost_at_) {
        away = std::chrono::steady_clock::now() - *lost_at_;
        reconnects_.fetch_add(1);
    }
    delay_ = first_delay_;
    lost_at_.reset();
    failure_reported_ = false;
    connected_.store(true);
    return away;
}

void ReconnectPolicy::lost() {
    connected_.store(false);
    lost_at_ = std::chrono::steady_clock::now();
    delay_ = first_delay_;
    failure_reported_ = false;
}

bool ReconnectPolicy::wait(const StopSignal& stop) {
    if (stop.wait_for(delay_)) return false;
    // With the default spans the waits run 100, 200, 400, 800, 1600, 3200, then 5000 ms.
    delay_ = std::min(delay_ * 2, longest_delay_);
    return true;
}

}  // namespace orvix
