// Turns on a shared Modbus line, with real threads: given in the order they
// were asked for, never to two at once, and a stop ends a wait for one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/modbus/modbus_turns.hpp"
#include "drivers/worker/stop_signal.hpp"

namespace orvix {
namespace {

void wait_until_waiting(const TurnQueue& queue, std::size_t n) {
    while (queue.waiting() != n) std::this_thread::yield();
}

TEST(ModbusTurns, GivenInTheOrderAskedFor) {
    TurnQueue queue;
    StopSignal never;
    TurnQueue::Waiter holder_waiter;
    ASSERT_TRUE(queue.acquire(holder_waiter, never));
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    std::vector<TurnQueue::Waiter> waiters(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            Turn turn(queue, waiters[i], never);
            ASSERT_TRUE(turn);
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(i);
        });
        wait_until_waiting(queue, i + 1);  // thread i is queued before i + 1 starts
    }
    queue.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(ModbusTurns, OneWhoAsksAgainAtOnceWaitsBehindTheQueue) {
    // A unit whose polls are always overdue asks again the moment it is
    // done: the source already waiting goes first.
    TurnQueue queue;
    StopSignal never;
    TurnQueue::Waiter greedy, patient;
    ASSERT_TRUE(queue.acquire(greedy, never));
    std::atomic<bool> patient_had_it{false};
    std::thread other([&] {
        Turn turn(queue, patient, never);
        patient_had_it = true;
    });
    wait_until_waiting(queue, 1);
    queue.release();
    ASSERT_TRUE(queue.acquire(greedy, never));
    EXPECT_TRUE(patient_had_it.load());
    queue.release();
    other.join();
}

TEST(ModbusTurns, NeverTwoHoldersAndAStopEndsAWait) {
    TurnQueue queue;
    StopSignal never;
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::vector<TurnQueue::Waiter> waiters(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 2000; ++n) {
                Turn turn(queue, waiters[i], never);
                ASSERT_TRUE(turn);
                const int now = ++holders;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --holders;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);

    // A stop ends a wait behind a holder that never lets go; the turn then
    // goes on to the next waiter when the holder releases.
    TurnQueue::Waiter holder, stopped, next;
    ASSERT_TRUE(queue.acquire(holder, never));
    StopSignal stop;
    std::atomic<int> result{-1};
    std::thread waiting([&] { result = queue.acquire(stopped, stop) ? 1 : 0; });
    wait_until_waiting(queue, 1);
    std::atomic<bool> next_had_it{false};
    std::thread after([&] {
        Turn turn(queue, next, never);
        next_had_it = turn ? true : false;
    });
    wait_until_waiting(queue, 2);
    stop.notify();
    waiting.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(queue.waiting(), 1u);
    queue.release();
    after.join();
    EXPECT_TRUE(next_had_it.load());
    EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
}  // namespace orvix
