#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "drivers/worker/reconnect_policy.hpp"
#include "drivers/worker/stop_signal.hpp"

using namespace std::chrono_literals;
using orvix::ReconnectPolicy;
using orvix::StopSignal;
using ms = std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

namespace {

TEST(ReconnectPolicy, DriversBackOffFrom100MillisecondsTo5Seconds) {
    const ReconnectPolicy policy;
    EXPECT_EQ(ReconnectPolicy::kFirstDelay, 100ms);
    EXPECT_EQ(ReconnectPolicy::kLongestDelay, 5s);
    EXPECT_EQ(policy.delay(), 100ms);
}

// The same shape as the drivers' 100 ms .. 5 s, scaled down: doubling, then
// held at a longest delay that is no power of two times the first. Every
// wait lasts at least its delay (only lower bounds: a loaded machine may
// always be late).
TEST(ReconnectPolicy, BackOffDoublesUpToTheLongestAndEachWaitLastsIt) {
    StopSignal stop;
    ReconnectPolicy policy(1ms, 50ms);
    policy.begin();
    std::vector<ms> delays;
    for (int i = 0; i < 9; ++i) {
        const ms delay = policy.delay();
        delays.push_back(delay);
        const auto t0 = clock_type::now();
        ASSERT_TRUE(policy.wait(stop));
        EXPECT_GE(clock_type::now() - t0, delay) << "wait " << i;
    }
    EXPECT_EQ(delays, (std::vector<ms>{1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 50ms, 50ms, 50ms}));

    // A successful open, a lost connection and a new run each start over.
    policy.opened();
    EXPECT_EQ(policy.delay(), 1ms);
    ASSERT_TRUE(policy.wait(stop));
    ASSERT_TRUE(policy.wait(stop));
    policy.lost();
    EXPECT_EQ(policy.delay(), 1ms);
    ASSERT_TRUE(policy.wait(stop));
    policy.begin();
    EXPECT_EQ(policy.delay(), 1ms);
}

TEST(ReconnectPolicy, StopEndsTheWaitAndKeepsTheBackOff) {
    StopSignal stop;
    ReconnectPolicy policy(5s, 5s);
    policy.begin();

    stop.notify();  // raised before the wait: no wait at all
    auto t0 = clock_type::now();
    EXPECT_FALSE(policy.wait(stop));
    EXPECT_LT(clock_type::now() - t0, 4s) << "a raised stop did not end the wait";
    EXPECT_EQ(policy.delay(), 5s);
    stop.clear();

    // Raised by another thread during the 5 s wait.
    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async, [&] {
        waiting.set_value();
        return policy.wait(stop);
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(50ms);
    t0 = clock_type::now();
    stop.notify();
    ASSERT_EQ(waiter.wait_for(4s), std::future_status::ready) << "the stop did not end the back-off";
    std::cout << "[ measured ] back-off ended "
              << std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count()
              << " us after the stop\n";
    EXPECT_FALSE(waiter.get());
}

TEST(ReconnectPolicy, OnlyTheFirstFailureOfAnOutageIsReported) {
    ReconnectPolicy policy;
    policy.begin();
    // The device is absent at the start: one outage, reported once.
    std::vector<bool> reported;
    for (int i = 0; i < 3; ++i) {
        reported.push_back(policy.report_failure());
        policy.open_failed();
    }
    EXPECT_EQ(reported, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(policy.connected());

    // Appearing later is the run's first connection, not a reconnect.
    EXPECT_FALSE(policy.opened().has_value());
    EXPECT_TRUE(policy.connected());
    EXPECT_EQ(policy.reconnects(), 0u);

    // A lost connection is a new outage, its first failure reported again.
    policy.lost();
    EXPECT_FALSE(policy.connected());
    reported.clear();
    for (int i = 0; i < 3; ++i) {
        reported.push_back(policy.report_failure());
        policy.open_failed();
    }
    EXPECT_EQ(reported, (std::vector<bool>{true, false, false}));
    std::this_thread::sleep_for(20ms);
    const auto away = policy.opened();
    ASSERT_TRUE(away.has_value());
    EXPECT_GE(*away, 20ms);
    EXPECT_EQ(policy.reconnects(), 1u);
    EXPECT_TRUE(policy.report_failure());

    // A loss without a failed try in between is a reconnect too.
    policy.lost();
    EXPECT_TRUE(policy.opened().has_value());
    EXPECT_EQ(policy.reconnects(), 2u);

    // A new run: its first open is no reconnect, whatever the last run
    // ended in; the count carries over.
    policy.lost();
    policy.end();
    policy.begin();
    EXPECT_TRUE(policy.report_failure());
    EXPECT_FALSE(policy.opened().has_value());
    EXPECT_EQ(policy.reconnects(), 2u);
    policy.end();
    EXPECT_FALSE(policy.connected());
}

}  // namespace
