#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "busemu.h"
#include "driver_stat.hpp"
#include "drivers/driver.hpp"
#include "eventually.hpp"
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
    EXPECT_GE(polled, 1u);
    // One wake-up per poll, plus one for a poll counted just outside the
    // second and one for a stray (a page fault, say).
    EXPECT_LE(wakeups, polled + 2) << "the worker wakes between polls";
}

// ---- reconnecting buses ----

// bus_lines() with the seconds of every "Reopened ... after <t> s" line
// written as "#" (a loaded machine may take longer than the back-off); the
// seconds must still have one decimal.
inline std::vector<std::string> bus_lines_untimed(const LogCapture& log) {
    static const std::regex after(R"((^info Reopened .* after )\d+\.\d( s)$)");
    std::vector<std::string> out;
    for (const auto& line : bus_lines(log)) out.push_back(std::regex_replace(line, after, "$1#$2"));
    return out;
}

// The lines a reconnecting bus driver writes about its bus.
struct BusLines {
    std::string kind;    // "I2C bus", "SPI bus"
    std::string path;
    std::string opened;  // the open's own info line
    std::string lost(int err) const {
        return "warning " + kind + " " + path + " lost: " + std::strerror(err);
    }
    std::string reopened() const { return "info Reopened " + kind + " " + path + " after # s"; }
    std::string absent() const {
        return "error Failed to open " + kind + " " + path + ": No such file or directory";
    }
};

// The adapter vanishes (transfers fail with `err`, the path is gone) and
// comes back. A driver with "reconnect" on reports the loss once and its
// failed tries once, then reopens and polls on; its counters go on.
// `polls` and `failures` are its statistics keys for good and failed polls.
template <class BusDriver>
void expect_unplug_and_replug(BusDriver& driver, const LogCapture& log, const BusLines& bus, int err,
                              const char* polls, const char* failures) {
    using namespace std::chrono_literals;
    const char* path = bus.path.c_str();
    driver.start();
    ASSERT_TRUE(eventually([&] { return stat(driver, polls) >= 2; }));
    EXPECT_EQ(driver.get_stats()["connected"], true);
    ASSERT_EQ(busemu_unplug(path, err), 0);
    ASSERT_TRUE(eventually([&] { return log.count(bus.absent()) == 1; }, 10s)) << "no failed reopen";
    EXPECT_EQ(driver.get_stats()["connected"], false);
    EXPECT_EQ(busemu_open_now(path), 0) << "the dead descriptor is still open";
    const std::uint64_t polled = stat(driver, polls);
    std::this_thread::sleep_for(300ms);  // tries that fail silently
    ASSERT_EQ(busemu_plug(path), 0);
    ASSERT_TRUE(eventually([&] { return stat(driver, polls) >= polled + 3; }, 10s)) << "never reopened";
    const auto stats = driver.get_stats();
    EXPECT_EQ(stats["connected"], true);
    EXPECT_EQ(stats["reconnects"], 1);
    EXPECT_EQ(stats[failures], 1) << "only the transfer that found the bus gone";
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(busemu_open_count(path), 2);
    EXPECT_EQ(busemu_open_now(path), 1);
    driver.stop();
    EXPECT_EQ(busemu_open_now(path), 0);
    EXPECT_EQ(driver.get_stats()["connected"], false);
    EXPECT_EQ(bus_lines_untimed(log),
              (std::vector<std::string>{bus.opened, bus.lost(err), bus.absent(), bus.opened, bus.reopened()}));
}

// A bus absent at the start is opened once it appears: one failed open is
// reported, and the first open is no reconnect.
template <class BusDriver>
void expect_absent_at_start(BusDriver& driver, const LogCapture& log, const BusLines& bus, const char* polls) {
    using namespace std::chrono_literals;
    const char* path = bus.path.c_str();
    ASSERT_EQ(busemu_unplug(path, 0), 0);
    driver.start();
    ASSERT_TRUE(eventually([&] { return log.count(bus.absent()) == 1; }));
    std::this_thread::sleep_for(300ms);  // tries that fail silently
    EXPECT_EQ(driver.get_stats()["running"], true);
    EXPECT_EQ(driver.get_stats()["connected"], false);
    ASSERT_EQ(busemu_plug(path), 0);
    ASSERT_TRUE(eventually([&] { return stat(driver, polls) >= 2; }, 10s)) << "never opened";
    EXPECT_EQ(driver.get_stats()["connected"], true);
    EXPECT_EQ(driver.get_stats()["reconnects"], 0);
    driver.stop();
    EXPECT_EQ(bus_lines_untimed(log), (std::vector<std::string>{bus.absent(), bus.opened}));
}

}  // namespace orvix::testing
