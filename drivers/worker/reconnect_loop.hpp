#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/worker/reconnect_policy.hpp"

namespace orvix {

class StopSignal;

// The life of a worker with its device, for every driver that opens one (a
// serial port, an I2C or SPI bus): open it, serve it until the stop, close
// it on every way out of the worker, an exception included.
//
// Without the option "reconnect" the device is opened once, a failure
// reported; a device that cannot be opened ends the worker, and one that
// fails later is the serve step's business (it never reports it lost).
//
// With "reconnect" on, the device is tried again whenever it is gone: at the
// start (a program may start before its device is plugged in) and when the
// serve step reports it lost. A loss is one warning "<Device> <path> lost:
// <reason>"; the device is closed and the same path tried again after the
// back-off of ReconnectPolicy. Only the first failed try of an outage asks
// the open step to report its failure; a reopen after a loss logs the open's
// own lines and then "Reopened <device> <path> after <seconds, one decimal>
// s". The statistics then add "connected" and "reconnects".
//
// The option is set while the driver is built; run() belongs to the worker,
// add_stats() may be called from any thread.
class ReconnectLoop {
public:
    // How the log lines name the device: "Serial port" and "serial port",
    // "I2C bus" twice.
    struct Names {
        const char* at_start;  // starts the loss line
        const char* inside;    // in the reopen line
    };

    // The worker's steps, each run on the worker thread.
    struct Steps {
        // Opens and configures the device; true when it is ready. Logs why it
        // cannot only when its argument is true.
        std::function<bool(bool report_failure)> open;
        // Serves the open device until the stop (or the end of what it can
        // do), then returns nothing; or returns why the device is lost, which
        // it does only with "reconnect" on.
        std::function<std::optional<std::string>()> serve;
        // Closes the device, open or not.
        std::function<void()> close;
        // Optional: asked after a failed open; true when the device can never
        // be opened as configured (a setting it refuses), which ends the run
        // even with "reconnect" on.
        std::function<bool()> gave_up = {};
    };

    // Drivers use ReconnectPolicy's back-off; other spans serve tests that
    // must not wait seconds to see it, or must see a stop cut a long one.
    explicit ReconnectLoop(Names names, std::chrono::milliseconds first_delay = ReconnectPolicy::kFirstDelay,
                           std::chrono::milliseconds longest_delay = ReconnectPolicy::kLongestDelay)
        : names_(names), policy_(first_delay, longest_delay) {}

    void set_reconnect(bool on) { reconnect_ = on; }
    bool reconnect() const { return reconnect_; }

    // Adds "connected" (the device is open and configured) and "reconnects"
    // (reopens after a loss; see ReconnectPolicy) when "reconnect" is on.
    void add_stats(nlohmann::json& stats) const;

    // One worker run on the device at `path`, until `stop_requested` reads
    // true (every wait in it ends when `stop` is raised) or the device
    // cannot go on.
    void run(const std::string& path, const StopSignal& stop, const std::atomic<bool>& stop_requested,
             const Steps& steps);

private:
    Names names_;
    bool reconnect_ = false;
    ReconnectPolicy policy_;
};

}  // namespace orvix
