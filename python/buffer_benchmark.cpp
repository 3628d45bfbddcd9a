/*
 * Times repeated pushes of one record and then a single drain on one thread, with three clock
 * readings bounding the two phases, and computes both rates from times already cut to whole
 * microseconds.
 */
#include "python/buffer_benchmark.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "core/ring/sensor_buffer.hpp"

namespace orvix {

BufferBenchmarkResult run_buffer_benchmark(std::uint64_t iterations) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;

    auto buffer = std::make_unique<SensorBuffer>();
    SensorMessage msg;
    msg.set_source_id("bench");
    msg.set_protocol("mock");
    msg.payload_size = 64;

    const auto t0 = Clock::now();
    // Push outcomes are not looked at, so refused records still count in the push rate: 20000
    // iterations are rated as 20000, though at most 16383 can be drained.
    for (std::uint64_t i = 0; i < iterations; ++i) buffer->push(msg);
    const auto t1 = Clock::now();
    std::vector<SensorMessage> drained = buffer->drain();
    const auto t2 = Clock::now();

    BufferBenchmarkResult result;
    result.iterations = iterations;
    // The division drops the remainder: 3 pushes in 1999 ns become 3 in 1 us, a rate of 3.0.
    result.push_time_us = static_cast<std::int64_t>(duration_cast<nanoseconds>(t1 - t0).count()) / 1000;
    result.drain_time_us = static_cast<std::int64_t>(duration_cast<nanoseconds>(t2 - t1).count()) / 1000;
    result.messages_drained = drained.size();
    // A duration under one microsecond is 0 here; the IEEE division then gives
    // inf (or NaN for 0/0), which is what callers are told to expect.
    result.push_rate_mhz = static_cast<double>(iterations) / static_cast<double>(result.push_time_us);
    result.drain_rate_mhz =
        static_cast<double>(result.messages_drained) / static_cast<double>(result.drain_time_us);
    return result;
}

}  // namespace orvix
