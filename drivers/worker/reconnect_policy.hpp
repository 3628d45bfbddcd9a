#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvix {

class StopSignal;

// When a driver whose option "reconnect" is on tries its device again, and
// which of its tries it reports.
//
// Within one worker run the device is either connected or in an outage. An
// outage begins with a failed open at the start of the run or with a lost
// connection, and ends with the next successful open. Between two tries the
// worker waits a back-off that starts at kFirstDelay after the outage began
// and doubles with each failed try up to kLongestDelay. The wait is a wait on
// the driver's stop wake-up: a stop ends it at once, however long it was
// meant to last.
//
// Only the first failed open of an outage is reported (the driver logs it
// as it logs a failed first open); later tries are silent, so a device that
// stays away writes a few lines, not one per try.
//
// "reconnects" counts the successful opens that end an outage begun by a
// lost connection: the first open of a run is not one, even when the device
// was absent at first and appeared later. The count carries across runs.
//
// connected() and reconnects() may be read from any thread (statistics);
// everything else belongs to the worker thread.
class ReconnectPolicy {
public:
    static constexpr std::chrono::milliseconds kFirstDelay{100};
    static constexpr std::chrono::milliseconds kLongestDelay{5000};

    // Drivers use the default back-off; other spans serve tests that must not
    // wait seconds to see it grow.
    explicit ReconnectPolicy(std::chrono::milliseconds first_delay = kFirstDelay,
                             std::chrono::milliseconds longest_delay = kLongestDelay)
        : first_delay_(first_delay), longest_delay_(longest_delay), delay_(first_delay) {}

    // A worker run begins: not connected, in no outage, the next back-off
    // the first one. The reconnect count is kept.
    void begin();

    // The run ends (or the device was closed for good): not connected.
    void end() { connected_.store(false); }

    // True when a failed open now is to be reported: no open has failed yet
    // in this outage.
    bool report_failure() const { return !failure_reported_; }

    // An open failed: the outage's later failures are not reported.
    void open_failed() { failure_reported_ = true; }

    // An open succeeded: connected, the outage over, the back-off back to
    // the first one. When the open ends an outage that a lost connection began,
    // counts one reconnect and returns how long the device was away (from
    // lost() to now); for the first connection of a run, nothing.
    std::optional<std::chrono::duration<double>> opened();

    // The connection is lost: not connected, and an outage begins now.
    void lost();

    // Waits the current back-off on `stop`, then doubles the next one, up to
    // the longest. False when the stop ended the wait or was raised before
    // it; the back-off is then left as it was.
    bool wait(const StopSignal& stop);

    // What the next wait() lasts.
    std::chrono::milliseconds delay() const { return delay_; }

    bool connected() const { return connected_.load(); }
    std::uint64_t reconnects() const { return reconnects_.load(); }

private:
    std::chrono::milliseconds first_delay_;
    std::chrono::milliseconds longest_delay_;
    std::chrono::milliseconds delay_;
    // Set while an outage begun by a lost connection lasts.
    std::optional<std::chrono::steady_clock::time_point> lost_at_;
    bool failure_reported_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace orvix
