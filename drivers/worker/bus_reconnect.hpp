#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "drivers/worker/poll_schedule.hpp"
#include "drivers/worker/reconnect_policy.hpp"
#include "drivers/worker/stop_signal.hpp"

namespace orvix {

// True when a transfer failing with `err` means the bus itself is gone (the
// adapter or the spidev device was removed or shut down): its descriptor
// can never work again. ENXIO and EREMOTEIO, a device that did not answer
// on I2C, are no such loss.
inline bool bus_lost(int err) { return err == ENODEV || err == ESHUTDOWN; }

// The bus a reconnecting poll loop serves and the driver parts it waits on.
struct ReconnectingBus {
    const char* kind;  // "I2C bus" or "SPI bus", as the log lines name it
    const std::string& path;
    std::int32_t poll_interval_us;
    ReconnectPolicy& link;
    const StopSignal& stop;
    const std::atomic<bool>& stop_requested;
};

// The poll loop of a bus driver whose option "reconnect" is on, until the
// stop: opens the bus, polls it every interval, and whenever it cannot be
// opened or a transfer finds it lost (bus_lost()), tries again after the
// back-off of ReconnectPolicy.
//   - open(bool report_failure) opens the bus (settings included) and says
//     whether it is ready; it logs a failure only when asked to, which is
//     the first failed try of each outage;
//   - poll() makes one poll and returns the errno of a failed transfer, 0
//     otherwise; a lost bus is not to be logged by it;
//   - close() closes the bus, open or not; it also runs when an exception
//     leaves the loop.
// A lost bus is one warning "<kind> <path> lost: <reason>"; a reopen after
// it logs the open's own lines and then "Reopened <kind> <path> after
// <seconds, one decimal> s".
template <class Open, class Poll, class Close>
void poll_reconnecting(const ReconnectingBus& bus, Open open, Poll poll, Close close) {
    struct Closing {
        ReconnectPolicy& link;
        Close& close;
        ~Closing() {
            close();
            link.end();
        }
    } closing{bus.link, close};
    bus.link.begin();
    while (!bus.stop_requested) {
        const bool report = bus.link.report_failure();
        if (!open(report)) {
            bus.link.open_failed();
            if (!bus.link.wait(bus.stop)) return;
            continue;
        }
        if (const auto away = bus.link.opened()) {
            spdlog::info("Reopened {} {} after {:.1f} s", bus.kind, bus.path, away->count());
        }
        PollSchedule schedule(bus.poll_interval_us);
        int lost = 0;
        while (!bus.stop_requested) {
            const int err = poll();
            if (bus_lost(err)) {
                lost = err;
                break;
            }
            if (!schedule.wait_next(bus.stop)) return;
        }
        if (lost == 0) return;
        spdlog::warn("{} {} lost: {}", bus.kind, bus.path, std::system_category().message(lost));
        close();
        bus.link.lost();
        if (!bus.link.wait(bus.stop)) return;
    }
}

}  // namespace orvix
