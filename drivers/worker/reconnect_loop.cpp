#include "drivers/worker/reconnect_loop.hpp"

#include <spdlog/spdlog.h>

#include "drivers/worker/stop_signal.hpp"

namespace orvix {

void ReconnectLoop::add_stats(nlohmann::json& stats) const {
    if (!reconnect_) return;
    stats["connected"] = policy_.connected();
    stats["reconnects"] = policy_.reconnects();
}

void ReconnectLoop::run(const std::string& path, const StopSignal& stop,
                        const std::atomic<bool>& stop_requested, const Steps& steps) {
    struct Closing {
        const Steps& steps;
        ReconnectPolicy& policy;
        ~Closing() {
            steps.close();
            policy.end();
        }
    } closing{steps, policy_};

    if (!reconnect_) {
        // The one try comes even after an early stop; serving then ends at once.
        if (steps.open(true)) steps.serve();
        return;
    }
    policy_.begin();
    while (!stop_requested.load(std::memory_order_acquire)) {
        const bool report = policy_.report_failure();
        if (!steps.open(report)) {
            if (steps.gave_up && steps.gave_up()) return;
            policy_.open_failed();
            if (!policy_.wait(stop)) return;
            continue;
        }
        if (const auto away = policy_.opened()) {
            spdlog::info("Reopened {} {} after {:.1f} s", names_.inside, path, away->count());
        }
        const std::optional<std::string> lost = steps.serve();
        if (!lost) return;
        spdlog::warn("{} {} lost: {}", names_.at_start, path, *lost);
        // Whatever the device said last is gone with it; closing a dead
        // descriptor fails harmlessly.
        steps.close();
        policy_.lost();
        if (!policy_.wait(stop)) return;
    }
}

}  // namespace orvix
