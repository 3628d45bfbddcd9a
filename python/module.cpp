/*
 * Assembles the Python extension module when it is imported. The bind functions register their
 * classes and functions on the one module object, and the ring benchmark is wrapped here so its
 * result arrives as a dict. Last, the record's size and field layout are published as attributes,
 * taken largely from the C++ struct, so Python code can interpret raw records.
 */
#include <bit>

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include "python/buffer_benchmark.hpp"
#include "core/ring/sensor_message.hpp"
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
            // Runs with the interpreter lock held, so other Python threads wait until the whole
            // benchmark ends.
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

    orvix::python::bind_logging(m);
    orvix::python::bind_modbus(m);
    orvix::python::bind_mqtt(m);

    using orvix::SensorMessage;
    // The same size CallerBuffer::room() divides by, so a buffer of 10 * RECORD_SIZE bytes takes
    // ten records.
    m.attr("RECORD_SIZE") = sizeof(SensorMessage);
    // Described in the form numpy.dtype() accepts, so a buffer filled by
    // get_messages_into() can be viewed as a structured array without this
    // module depending on NumPy.
    const bool little = std::endian::native == std::endian::little;
    // Names, formats and offsets are matched by position, so a field added to one tuple needs its
    // entry at the same place in the other two.
    nb::dict fields;
    fields["names"] = nb::make_tuple("source_id", "protocol", "timestamp", "payload", "payload_size");
    // The widths 64 and 32 are written out by hand and must follow the struct's text fields if
    // those change.
    fields["formats"] = nb::make_tuple("S64", "S32", little ? "<f8" : ">f8",
                                       nb::make_tuple("u1", nb::make_tuple(SensorMessage::kPayloadBytes)),
                                       little ? "<u4" : ">u4");
    fields["offsets"] = nb::make_tuple(offsetof(SensorMessage, source_id), offsetof(SensorMessage, protocol),
                                       offsetof(SensorMessage, timestamp), offsetof(SensorMessage, payload),
                                       offsetof(SensorMessage, payload_size));
    // Stated explicitly so that any padding after the last field counts towards the step from one
    // record to the next.
    fields["itemsize"] = sizeof(SensorMessage);
    m.attr("RECORD_FIELDS") = fields;
}
