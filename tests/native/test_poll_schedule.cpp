#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "drivers/poll_schedule.hpp"

using namespace std::chrono_literals;
using orvix::PollSchedule;

TEST(PollSchedule, NoIntervalNeverWaits) {
    std::atomic<bool> stop{false};
    for (std::int32_t interval : {0, -1, -2147483647 - 1}) {
        PollSchedule schedule(interval);
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(schedule.wait_next(stop));
    }
}

TEST(PollSchedule, StopAlreadyRaisedEndsTheWait) {
    std::atomic<bool> stop{true};
    for (std::int32_t interval : {0, 1000, 2147483647}) {
        PollSchedule schedule(interval);
        EXPECT_FALSE(schedule.wait_next(stop)) << interval;
    }
}

// A wait of half an hour must end once another thread raises the flag.
TEST(PollSchedule, StopDuringALongWaitEndsIt) {
    std::atomic<bool> stop{false};
    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async, [&] {
        PollSchedule schedule(1800 * 1000 * 1000);
        waiting.set_value();
        return schedule.wait_next(stop);
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(50ms);
    const auto raised = std::chrono::steady_clock::now();
    stop = true;
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - raised;
    EXPECT_FALSE(waiter.get());
    std::cout << "[ measured ] wait ended "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
              << " us after the stop request\n";
}
