#pragma once

#include <chrono>
#include <thread>

namespace orvix::testing {

// Polls `condition` until it holds or a generous deadline passes; the result
// is the condition's last value, so a fault shows as a failed check rather
// than a hung test.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace orvix::testing
