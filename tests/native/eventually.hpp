#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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

// A hang guard, not a measurement: runs `call` (a stop, say) on another
// thread and waits for it at most `guard`, far longer than it could take on
// a loaded machine unless it hangs. A call still running then ends the test
// program with a message naming `what` (it could not be abandoned safely:
// it still uses the test's objects).
template <class Call>
void returns_within(const char* what, Call call, std::chrono::seconds guard = std::chrono::seconds(60)) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(guard) == std::future_status::ready) return done.get();
    std::fprintf(stderr, "hang guard: %s did not return within %lld s\n", what,
                 static_cast<long long>(guard.count()));
    std::abort();
}

}  // namespace orvix::testing
