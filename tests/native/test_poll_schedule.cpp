#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "drivers/worker/poll_schedule.hpp"
#include "drivers/worker/stop_signal.hpp"
#include "eventually.hpp"

using namespace std::chrono_literals;
using orvix::PollSchedule;
using orvix::StopSignal;
using orvix::testing::returns_within;

TEST(PollSchedule, NoIntervalNeverWaits) {
    StopSignal stop;
    for (std::int32_t interval : {0, -1, -2147483647 - 1}) {
        PollSchedule schedule(interval);
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(schedule.wait_next(stop));
    }
}

TEST(PollSchedule, StopAlreadyRaisedEndsTheWait) {
    StopSignal stop;
    stop.notify();
    for (std::int32_t interval : {0, 1000, 2147483647}) {
        PollSchedule schedule(interval);
        EXPECT_FALSE(schedule.wait_next(stop)) << interval;
    }
    // Cleared, the signal lets the schedule run again.
    stop.clear();
    PollSchedule schedule(0);
    EXPECT_TRUE(schedule.wait_next(stop));
}

// A wait of half an hour must end once another thread raises the signal:
// waiting it out would trip the hang guard.
TEST(PollSchedule, StopDuringALongWaitEndsIt) {
    StopSignal stop;
    std::promise<void> waiting;
    std::thread stopper([&] {
        waiting.get_future().wait();
        std::this_thread::sleep_for(50ms);
        stop.notify();
    });
    bool due = true;
    returns_within("a half-hour poll wait, stopped", [&] {
        PollSchedule schedule(1800 * 1000 * 1000);
        waiting.set_value();
        due = schedule.wait_next(stop);
    });
    stopper.join();
    EXPECT_FALSE(due);
}

// Polls start one interval apart from the first: the time a poll takes does
// not add up over many polls, and one that overran its slot restarts the
// schedule instead of bringing a burst of catch-up polls. Only lower bounds
// on time are checked (a loaded machine may always be late).
TEST(PollSchedule, PollsKeepTheirSlotsAndAnOverrunRestartsThem) {
    using clock = std::chrono::steady_clock;
    StopSignal stop;
    PollSchedule schedule(20000);  // 20 ms
    const auto start = clock::now();
    std::vector<clock::time_point> polls;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(schedule.wait_next(stop));
        polls.push_back(clock::now());
        std::this_thread::sleep_for(5ms);  // the poll's own work
    }
    // Poll k is never earlier than k intervals after the start: the waits
    // are not cut short by the work in between.
    for (std::size_t k = 0; k < polls.size(); ++k) EXPECT_GE(polls[k] - start, (k + 1) * 20ms) << k;

    std::this_thread::sleep_for(70ms);  // a poll that overran by several slots
    const auto overran = clock::now();
    ASSERT_TRUE(schedule.wait_next(stop));  // due at once: the slot is long gone
    ASSERT_TRUE(schedule.wait_next(stop));  // and the next one a whole interval later
    EXPECT_GE(clock::now() - overran, 20ms);
}
