#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "busemu.h"
#include "driver_stat.hpp"
#include "drivers/driver.hpp"
#include "log_capture.hpp"
#include "thread_watch.hpp"

namespace orvix::testing {

// The lines a bus driver wrote itself, in order: the base's lifecycle lines
// are left out, since "Started driver" races with the worker's first line.
inline std::vector<std::string> bus_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        const std::string_view l(line);
        if (l.starts_with("info Started driver: ") || l.starts_with("info Stopping driver: ") ||
            l.starts_with("info Stopped driver: "))
            continue;
        out.push_back(line);
    }
    return out;
}

// Every ioctl the emulated device recorded, in call order.
inline std::vector<busemu_op> bus_ops(const char* path) {
    std::vector<busemu_op> ops;
    const long n = busemu_op_count(path);
    for (long i = 0; i < n; ++i) {
        busemu_op op{};
        if (busemu_op_at(path, static_cast<std::size_t>(i), &op) != 0) break;
        ops.push_back(op);
    }
    return ops;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const auto b : bytes) {
        static constexpr char digits[] = "0123456789ABCDEF";
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

inline DriverConfig source(std::string id, std::string protocol, nlohmann::json options) {
    return DriverConfig{std::move(id), std::move(protocol), std::move(options)};
}

// Options that the driver's constructor must refuse with the JSON library's
// own type_error: its id and its whole message.
struct OptionError {
    nlohmann::json options;
    int id;
    const char* what;
};

template <typename BusDriver>
void expect_option_errors(const char* protocol, const std::vector<OptionError>& cases) {
    SensorBuffer buffer;
    for (const auto& c : cases) {
        try {
            BusDriver driver(source("t1", protocol, c.options), &buffer);
            ADD_FAILURE() << "no error for " << c.options;
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_EQ(e.id, c.id) << c.options;
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

// One decoding case: the bytes read for a sensor type, and the dumped reading.
struct Decoding {
    const char* sensor_type;
    std::vector<std::uint8_t> bytes;
    const char* dumped;  // "null" for a reading that decodes to nothing
};

// Names the case in test output (and keeps the discovered test names stable).
inline void PrintTo(const Decoding& c, std::ostream* os) {
    *os << c.sensor_type << " [" << hex(c.bytes) << "]";
}

// `decode` is the bus's decoding function (decode_i2c_reading, say): the
// decodings are pure, so no driver is needed to test them.
using DecodeFn = nlohmann::json (*)(std::string_view, const std::uint8_t*, std::size_t);

inline void expect_decoding(DecodeFn decode, const Decoding& c) {
    EXPECT_EQ(decode(c.sensor_type, c.bytes.data(), c.bytes.size()).dump(), c.dumped);
}

// A started bus driver polling every 50 ms wakes once per poll: its worker
// sleeps the whole interval in one wait, not in slices that look for a stop.
// `start` starts the driver; `polls` reads how many polls it has made.
template <class Start, class Polls>
void expect_one_wakeup_per_poll(Start start, Polls polls) {
    const std::string worker = thread_started_by(start);
    ASSERT_NE(worker, "");
    const std::uint64_t polls_before = polls();
    const std::uint64_t wakeups = wakeups_during(worker, std::chrono::seconds(1));
    const std::uint64_t polled = polls() - polls_before;
    std::cout << "[ measured ] " << wakeups << " wake-ups for " << polled << " polls\n";
    EXPECT_GE(polled, 1u);
    // One wake-up per poll, plus one for a poll counted just outside the
    // second and one for a stray (a page fault, say).
    EXPECT_LE(wakeups, polled + 2) << "the worker wakes between polls";
}

}  // namespace orvix::testing
