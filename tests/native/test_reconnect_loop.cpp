#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/worker/reconnect_loop.hpp"
#include "drivers/worker/stop_signal.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"

using namespace std::chrono_literals;
using orvix::ReconnectLoop;
using orvix::StopSignal;
using orvix::testing::eventually;
using orvix::testing::LogCapture;
using orvix::testing::returns_within;

namespace {

// A device played by a script: each open() takes the next result, each
// serve() the next outcome ("" for a stop, "throw" for an exception, any
// other text a loss with that reason), and every step is written down.
struct ScriptedDevice {
    std::deque<bool> opens;
    std::deque<std::string> serves;
    std::vector<std::string> trace;

    ReconnectLoop::Steps steps() {
        return {.open =
                    [this](bool report) {
                        trace.push_back(report ? "open reporting" : "open quietly");
                        const bool ok = opens.front();
                        opens.pop_front();
                        return ok;
                    },
                .serve = [this]() -> std::optional<std::string> {
                    trace.push_back("serve");
                    const std::string outcome = serves.front();
                    serves.pop_front();
                    if (outcome == "throw") throw std::runtime_error("device on fire");
                    if (outcome.empty()) return std::nullopt;
                    return outcome;
                },
                .close = [this] { trace.push_back("close"); }};
    }
};

// The log lines, with the time of a reopen written as "#".
std::vector<std::string> untimed(const LogCapture& log) {
    static const std::regex after(R"((^info Reopened .* after )\d+\.\d( s)$)");
    std::vector<std::string> out;
    for (const auto& line : log.lines()) out.push_back(std::regex_replace(line, after, "$1#$2"));
    return out;
}

const ReconnectLoop::Names kNames{"Gadget", "gadget"};

}  // namespace

TEST(ReconnectLoop, WithoutTheOptionOneTryReportedAndOneClose) {
    struct Case {
        bool opens;
        std::vector<std::string> trace;
    };
    for (const Case& c : {Case{false, {"open reporting", "close"}},
                          Case{true, {"open reporting", "serve", "close"}}}) {
        LogCapture log;
        ScriptedDevice device{{c.opens}, {""}, {}};
        ReconnectLoop loop(kNames);
        StopSignal stop;
        std::atomic<bool> stop_requested{false};
        loop.run("/dev/g0", stop, stop_requested, device.steps());
        EXPECT_EQ(device.trace, c.trace);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        nlohmann::json stats = nlohmann::json::object();
        loop.add_stats(stats);
        EXPECT_EQ(stats, nlohmann::json::object()) << "no reconnect keys without the option";
    }
}

// Absent at the start (reported once), then open, lost, reopened, stopped.
TEST(ReconnectLoop, OutagesAreReportedOnceAndEndInAReopen) {
    LogCapture log;
    ScriptedDevice device{{false, false, false, true, false, true}, {"unplugged", ""}, {}};
    ReconnectLoop loop(kNames, 1ms, 2ms);
    loop.set_reconnect(true);
    StopSignal stop;
    std::atomic<bool> stop_requested{false};
    loop.run("/dev/g0", stop, stop_requested, device.steps());
    EXPECT_EQ(device.trace, (std::vector<std::string>{"open reporting", "open quietly", "open quietly",
                                                      "open quietly", "serve", "close", "open reporting",
                                                      "open quietly", "serve", "close"}));
    EXPECT_EQ(untimed(log), (std::vector<std::string>{"warning Gadget /dev/g0 lost: unplugged",
                                                      "info Reopened gadget /dev/g0 after # s"}));
    nlohmann::json stats = nlohmann::json::object();
    loop.add_stats(stats);
    EXPECT_EQ(stats, (nlohmann::json{{"connected", false}, {"reconnects", 1}}));
}

// An exception out of the serve step still closes the device, with or
// without the option, and goes on to the caller (the driver logs it).
TEST(ReconnectLoop, AnExceptionClosesTheDevice) {
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "reconnect on" : "reconnect off");
        ScriptedDevice device{{true}, {"throw"}, {}};
        ReconnectLoop loop(kNames);
        loop.set_reconnect(reconnect);
        StopSignal stop;
        std::atomic<bool> stop_requested{false};
        EXPECT_THROW(loop.run("/dev/g0", stop, stop_requested, device.steps()), std::runtime_error);
        EXPECT_EQ(device.trace, (std::vector<std::string>{"open reporting", "serve", "close"}));
        nlohmann::json stats = nlohmann::json::object();
        loop.add_stats(stats);
        if (reconnect) {
            EXPECT_EQ(stats["connected"], false);
        }
    }
}

// A stop ends a back-off of ten minutes: the run returns well inside the
// hang guard, after one reported try.
TEST(ReconnectLoop, AStopEndsALongBackOff) {
    LogCapture log;
    ScriptedDevice device{{false, false}, {}, {}};
    ReconnectLoop loop(kNames, 10min, 10min);
    loop.set_reconnect(true);
    StopSignal stop;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> tried{false};
    auto steps = device.steps();
    auto open = steps.open;
    steps.open = [&](bool report) {
        const bool ok = open(report);
        tried = true;
        return ok;
    };
    std::thread stopper([&] {
        ASSERT_TRUE(eventually([&] { return tried.load(); }));
        std::this_thread::sleep_for(50ms);  // well inside the back-off
        stop_requested = true;
        stop.notify();
    });
    returns_within("a run in its back-off, stopped", [&] { loop.run("/dev/g0", stop, stop_requested, steps); });
    stopper.join();
    EXPECT_EQ(device.trace, (std::vector<std::string>{"open reporting", "close"}));
}
