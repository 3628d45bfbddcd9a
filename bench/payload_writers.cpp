// CPU per reading of building a payload and pushing it into the ring, the
// payload writers against the path through a JSON value (the reference kept
// in tests/oracle), side by side in one run: every serial parser mode and
// every bus decoding.
//
//   writers      the driver's payload step as it runs: the line or the
//                device bytes written straight into a staged record, pushed
//                in runs (64 records for serial lines, one for a bus poll)
//   JSON value   the reading built as an nlohmann::json value by the
//                reference, dumped by the library into a fresh record,
//                pushed one at a time
//
// Only the payload and the push are timed (the thread's CPU clock), not the
// port, the bus or the line cutting: bench/serial_ingest.py measures the
// whole reader thread. The ring is emptied in place every 4096 readings,
// inside the timing for both alike.
//
// Usage: payload_writers [--readings N] [--reps R] [--only TEXT]
// Each repetition runs every case both ways, in rotating order; the table
// shows medians. --only keeps the cases whose name holds TEXT (to profile
// one, say).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/ring/sensor_buffer.hpp"
#include "drivers/decoding/sensor_decoding.hpp"
#include "drivers/serial/serial_driver.hpp"
#include "tests/oracle/json_value_payloads.hpp"

namespace {

using orvix::JsonWriter;
using orvix::RecordStage;
using orvix::SensorBuffer;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A serial driver that is never started, its payload steps opened up.
class Serial : public orvix::SerialDriver {
public:
    Serial(SensorBuffer* ring, std::string parser, std::vector<std::string> fields = {})
        : SerialDriver(orvix::DriverConfig{"bench", "serial", {{"parser", parser}, {"csv_fields", fields}}}, ring),
          parser_(std::move(parser)),
          fields_(std::move(fields)),
          stage_(make_stage(kStagedRecords)) {}

    void by_writer(const std::string& line) {
        stage_.add(get_timestamp(), [&](JsonWriter& out) {
            write_line(line, out);
            return true;
        });
        if (stage_.full()) push_staged(stage_);
    }
    void by_value(const std::string& line) {
        const auto reading = orvix::oracle::serial_reading(parser_, fields_, line);
        const bool stored =
            buffer_->push(orvix::oracle::record("bench", "serial", get_timestamp(), reading.value, text_));
        (stored ? messages_sent_ : errors_).fetch_add(1);
    }
    void flush() {
        if (!stage_.empty()) push_staged(stage_);
    }

protected:
    void poll_loop() override {}

private:
    std::string parser_;
    std::vector<std::string> fields_;
    RecordStage stage_;
    std::string text_;
};

// A bus driver's push steps, for the decodings alone.
class Bus : public orvix::Driver {
public:
    Bus(SensorBuffer* ring, const char* protocol)
        : Driver(orvix::DriverConfig{"bench", protocol, nlohmann::json::object()}, ring), stage_(make_stage(1)) {}

    template <class Write>
    void by_writer(Write write) {
        if (stage_.add(get_timestamp(), write)) push_staged(stage_);
    }
    void by_value(const nlohmann::json& reading) {
        if (reading.is_null()) return;
        const bool stored =
            buffer_->push(orvix::oracle::record("bench", config_.protocol, get_timestamp(), reading, text_));
        (stored ? messages_sent_ : errors_).fetch_add(1);
    }

protected:
    void poll_loop() override {}

private:
    RecordStage stage_;
    std::string text_;
};

void empty_ring(SensorBuffer& ring) {
    SensorBuffer::Take take(ring);
    take.commit(take.queued().size());
}

struct Case {
    std::string name;
    std::function<void(bool writer, std::size_t i)> one;  // one reading, the writers' way or the value's
    std::function<void()> flush = [] {};
    std::vector<double> writer_ns, value_ns;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::string csv_line(std::size_t i) {
    char line[64];
    std::snprintf(line, sizeof line, "%.2f,%.1f,%.2f,%zu", 18.0 + static_cast<double>(i % 997) / 100,
                  40.0 + static_cast<double>(i % 211) / 10, 1013.25 - static_cast<double>(i % 503) / 100, i);
    return line;
}

std::string json_line(std::size_t i) {
    char line[128];
    std::snprintf(line, sizeof line, R"({"humidity": %.1f, "pressure": %.2f, "seq": %zu, "temperature": %.2f})",
                  40.0 + static_cast<double>(i % 211) / 10, 1013.25 - static_cast<double>(i % 503) / 100, i,
                  18.0 + static_cast<double>(i % 997) / 100);
    return line;
}

// The same object with its keys as a sketch prints them, and reversed.
std::string json_line_unsorted(std::size_t i) {
    char line[128];
    std::snprintf(line, sizeof line, R"({"temperature": %.2f, "humidity": %.1f, "pressure": %.2f, "seq": %zu})",
                  18.0 + static_cast<double>(i % 997) / 100, 40.0 + static_cast<double>(i % 211) / 10,
                  1013.25 - static_cast<double>(i % 503) / 100, i);
    return line;
}

std::string json_line_reversed(std::size_t i) {
    char line[128];
    std::snprintf(line, sizeof line, R"({"temperature": %.2f, "seq": %zu, "pressure": %.2f, "humidity": %.1f})",
                  18.0 + static_cast<double>(i % 997) / 100, i, 1013.25 - static_cast<double>(i % 503) / 100,
                  40.0 + static_cast<double>(i % 211) / 10);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t readings = 200000;
    int reps = 5;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--readings" && i + 1 < argc) {
            readings = static_cast<std::size_t>(std::atoll(argv[++i]));
        } else if (arg == "--reps" && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--readings N] [--reps R] [--only TEXT]\n", argv[0]);
            return 2;
        }
    }
    if (readings == 0 || reps < 1) {
        std::fprintf(stderr, "--readings and --reps must be at least 1\n");
        return 2;
    }
    spdlog::set_level(spdlog::level::off);
    auto ring = std::make_unique<SensorBuffer>();

    // The lines and device bytes, made before anything is timed.
    constexpr std::size_t kDistinct = 4096;
    std::vector<std::string> csv, json, json_unsorted, json_reversed;
    for (std::size_t i = 0; i < kDistinct; ++i) {
        csv.push_back(csv_line(i));
        json.push_back(json_line(i));
        json_unsorted.push_back(json_line_unsorted(i));
        json_reversed.push_back(json_line_reversed(i));
    }
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < kDistinct; ++i) {
        std::vector<std::uint8_t> frame(12);
        for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::uint8_t>((i * 131 + k * 37) >> (k % 3));
        frame[1] &= 0xFE;  // no MAX31855 fault bit: its temperatures are the common reading
        frames.push_back(std::move(frame));
    }

    Serial csv_driver(ring.get(), "csv", {"temperature", "humidity", "pressure", "seq"});
    Serial json_driver(ring.get(), "json");
    Serial raw_driver(ring.get(), "raw");
    Bus i2c(ring.get(), "i2c"), spi(ring.get(), "spi");

    std::vector<Case> cases;
    const auto serial_case = [&](const char* name, Serial& driver, const std::vector<std::string>& lines) {
        cases.push_back({name,
                         [&driver, &lines](bool writer, std::size_t i) {
                             const std::string& line = lines[i % kDistinct];
                             writer ? driver.by_writer(line) : driver.by_value(line);
                         },
                         [&driver] { driver.flush(); },
                         {},
                         {}});
    };
    serial_case("serial csv (4 named fields)", csv_driver, csv);
    serial_case("serial json (flat object, 4 keys)", json_driver, json);
    serial_case("serial json (4 keys unsorted)", json_driver, json_unsorted);
    serial_case("serial json (4 keys reversed)", json_driver, json_reversed);
    serial_case("serial raw", raw_driver, csv);
    struct BusDecoding {
        const char* name;
        Bus* driver;
        bool i2c;
        const char* type;
        std::size_t bytes;
    };
    for (const BusDecoding d : {BusDecoding{"i2c bmp280 (6 bytes)", &i2c, true, "bmp280", 6},
                                BusDecoding{"i2c mpu6050 (12 bytes)", &i2c, true, "mpu6050", 12},
                                BusDecoding{"i2c generic (6 bytes)", &i2c, true, "generic", 6},
                                BusDecoding{"spi max31855 (4 bytes)", &spi, false, "max31855", 4},
                                BusDecoding{"spi generic (4 bytes)", &spi, false, "generic", 4}}) {
        cases.push_back({d.name, [d, &frames](bool writer, std::size_t i) {
                             const std::uint8_t* data = frames[i % kDistinct].data();
                             if (writer) {
                                 d.driver->by_writer([&](JsonWriter& out) {
                                     return d.i2c ? orvix::write_i2c_reading(d.type, data, d.bytes, out)
                                                  : orvix::write_spi_reading(d.type, data, d.bytes, out);
                                 });
                             } else {
                                 d.driver->by_value(d.i2c ? orvix::oracle::decode_i2c_reading(d.type, data, d.bytes)
                                                          : orvix::oracle::decode_spi_reading(d.type, data, d.bytes));
                             }
                         },
                         [] {},
                         {},
                         {}});
    }

    std::erase_if(cases, [&](const Case& c) { return c.name.find(only) == std::string::npos; });
    if (cases.empty()) {
        std::fprintf(stderr, "no case holds %s\n", only.c_str());
        return 2;
    }
    const auto run = [&](Case& c, bool writer) {
        empty_ring(*ring);
        const double t0 = thread_cpu_seconds();
        for (std::size_t i = 0; i < readings; ++i) {
            c.one(writer, i);
            if ((i & 4095) == 4095) empty_ring(*ring);
        }
        c.flush();
        const double elapsed = thread_cpu_seconds() - t0;
        (writer ? c.writer_ns : c.value_ns).push_back(elapsed * 1e9 / static_cast<double>(readings));
    };
    std::printf("payload and push, CPU per reading: %zu readings per case and way, %d repetitions\n\n", readings,
                reps);
    std::fflush(stdout);
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            Case& c = cases[(k + static_cast<std::size_t>(rep)) % cases.size()];
            const bool writer_first = (rep + static_cast<int>(k)) % 2 == 0;
            run(c, writer_first);
            run(c, !writer_first);
        }
        std::fprintf(stderr, "  repetition %d/%d done\n", rep + 1, reps);
    }
    if (ring->total_dropped() != 0) {
        std::fprintf(stderr, "PROBLEM: %llu readings dropped by the ring\n",
                     static_cast<unsigned long long>(ring->total_dropped()));
        return 1;
    }

    std::printf("%-36s %12s %12s %8s\n", "case", "JSON value", "writers", "ratio");
    for (const Case& c : cases) {
        const double value = median(c.value_ns), writer = median(c.writer_ns);
        std::printf("%-36s %9.0f ns %9.0f ns %8.3f\n", c.name.c_str(), value, writer, writer / value);
    }
    return 0;
}
