#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "drivers/worker/reconnect_policy.hpp"
#include "drivers/worker/stop_signal.hpp"
#include "eventually.hpp"

using namespace std::chrono_literals;
using orvix::ReconnectPolicy;
using orvix::StopSignal;
using orvix::testing::returns_within;
using ms = std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

namespace {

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

// A back-off of ten minutes: a wait that ran its course would trip the
// hang guards, which only a stop that ends the wait at once stays inside.
TEST(ReconnectPolicy, StopEndsTheWaitAndKeepsTheBackOff) {
    StopSignal stop;
    ReconnectPolicy policy(10min, 10min);
    policy.begin();

    stop.notify();  // raised before the wait: no wait at all
    bool waited = true;
    returns_within("a back-off after a raised stop", [&] { waited = policy.wait(stop); });
    EXPECT_FALSE(waited);
    EXPECT_EQ(policy.delay(), 10min);
    stop.clear();

    // Raised by another thread during the wait.
    std::promise<void> waiting;
    std::thread stopper([&] {
        waiting.get_future().wait();
        std::this_thread::sleep_for(50ms);
        stop.notify();
    });
    returns_within("a back-off stopped from another thread", [&] {
        waiting.set_value();
        waited = policy.wait(stop);
    });
    stopper.join();
    EXPECT_FALSE(waited);
    EXPECT_EQ(policy.delay(), 10min);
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
