#include <nanobind/nanobind.h>

#include "core/buffer_benchmark.hpp"
#include "python/bindings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(_orvix_core, m) {
    m.doc() = "Orvix C++ core - High-performance hardware ingestion";

    orvix::python::bind_message(m);
    orvix::python::bind_buffer(m);
    orvix::python::bind_runtime(m);

    m.def("version", [] { return ORVIX_VERSION; }, "The module's version.");

    m.def(
        "benchmark_buffer",
        [](std::uint64_t iterations) {
            const orvix::BufferBenchmarkResult r = orvix::run_buffer_benchmark(iterations);
            nb::dict d;
            d["iterations"] = r.iterations;
            d["push_time_us"] = r.push_time_us;
            d["drain_time_us"] = r.drain_time_us;
            d["push_rate_mhz"] = r.push_rate_mhz;
            d["drain_rate_mhz"] = r.drain_rate_mhz;
            d["messages_drained"] = r.messages_drained;
            return d;
        },
        "iterations"_a, nb::sig("def benchmark_buffer(iterations: int) -> dict[str, int | float]"),
        "Push one record `iterations` times into a fresh ring, drain it, and report the timings.\n"
        "Past 16383 pushes this times the full-ring refusal path, not throughput.");
}
