#pragma once

#include <cstdint>

namespace orvix {

// Result of one run of the ring micro-benchmark (see run_buffer_benchmark).
struct BufferBenchmarkResult {
    std::uint64_t iterations = 0;
    std::int64_t push_time_us = 0;
    std::int64_t drain_time_us = 0;
    double push_rate_mhz = 0.0;   // records per microsecond; inf/NaN when the time rounds to 0
    double drain_rate_mhz = 0.0;
    std::uint64_t messages_drained = 0;
};

// Pushes one 64-byte-payload record `iterations` times into a fresh ring with
// nothing draining (so everything past 16383 takes the full-ring path), then
// drains it once. Only the pushes and the drain are timed.
BufferBenchmarkResult run_buffer_benchmark(std::uint64_t iterations);

}  // namespace orvix
