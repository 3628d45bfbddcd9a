#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "core/fd/unique_fd.hpp"
#include "drivers/driver.hpp"
#include "drivers/worker/failure_run.hpp"
#include "drivers/worker/reconnect_loop.hpp"

namespace orvix {

// What the drivers that poll one device on a bus (I2CDriver, SPIDriver)
// share:
//   - the options "bus" (read before any other) and "poll_interval_us" and
//     "sensor_type" (read after the device's own, by read_pacing());
//   - the descriptor of the open bus, closed on every way out of the loop;
//   - the acquisition loop: open the bus, poll it once per interval on the
//     steady clock until a stop (the wait between polls ends at once when
//     stop() is called);
//   - the two poll counters and their bookkeeping: each poll ends in
//     poll_failed() or poll_succeeded(), which count it and log only the
//     first failure of a run of failures and the recovery from it, so a
//     device that stays broken writes two lines instead of one per poll;
//   - the payload of a reading by sensor type (Kind::write);
//   - the option "reconnect" (read last): with it on, a bus that cannot be
//     opened, or that a transfer finds gone (bus_lost()), is closed and
//     tried again on ReconnectLoop's terms, and the statistics add
//     "connected" and "reconnects".
class BusDriver : public Driver {
public:
    // How a bus's device bytes become a reading's payload text
    // (write_i2c_reading, say); false where the bytes make no reading.
    using Write = bool (*)(std::string_view sensor_type, const std::uint8_t* data, std::size_t len,
                           JsonWriter& out);

    // True when a transfer failing with `err` means the bus itself is gone
    // (the adapter or the spidev device was removed or shut down): its
    // descriptor can never work again. ENXIO and EREMOTEIO, a device that did
    // not answer on I2C, are no such loss.
    static bool bus_lost(int err) { return err == ENODEV || err == ESHUTDOWN; }

    // What sets one kind of bus apart.
    struct Kind {
        const char* name;         // "I2C bus", as the reconnect log lines name it (ReconnectLoop)
        const char* default_bus;  // when "bus" is absent
        const char* polls_key;    // statistics key of the polls that worked, "reads"
        const char* errors_key;   // and of those that failed, "i2c_errors"
        Write write;
    };

    // Base statistics plus "bus" and the two poll counters.
    nlohmann::json get_stats() const override;

    // The reading of `len` bytes from the device by the configured sensor
    // type, as a JSON value: the parse of the payload text the worker writes
    // for them (Kind::write; whole, not cut at 512 bytes), null where they
    // make no reading. A pure function of the bytes and "sensor_type" (a
    // compensating BMP280's readings also depend on its calibration, which
    // only the worker reads: this is its raw decoding). The worker does not
    // call it. Any thread.
    nlohmann::json parse_sensor_data(const std::uint8_t* data, std::size_t len) const;

protected:
    // Reads "bus".
    BusDriver(const DriverConfig& config, SensorBuffer* buffer, const Kind& kind);

    // Reads "poll_interval_us" (`default_interval_us` when absent),
    // "sensor_type" ("generic") and "reconnect" (false); the concrete
    // constructor calls it after reading the device's own options, which
    // come first.
    void read_pacing(std::int32_t default_interval_us);

    // The concrete poll_loop()'s body, run by ReconnectLoop: `open` opens the
    // bus (logging why when it cannot and its argument is true), then `poll`
    // runs once every poll_interval_us_ (an interval of zero or less does not
    // wait) until a stop; `poll` returns the errno of a failed transfer, 0
    // otherwise. With "reconnect" on, a transfer that finds the bus lost ends
    // the serving and the loop tries the bus again. The bus is closed when
    // the loop ends, also by an exception. A poll stages up to
    // `run_records` readings before a push (stage_reading()).
    void poll_bus(const std::function<bool(bool)>& open, const std::function<int()>& poll,
                  std::size_t run_records = 1);

    // Opens bus_ for reading and writing into fd_; false (errno set) when it
    // cannot.
    bool open_device();

    // Closes the bus; fd_ then reads -1. Idempotent.
    void close_bus() { fd_.reset(); }

    // The OS's text for errno, for the error lines.
    static std::string os_reason();

    // A poll that failed with `err`: counted, and when it starts a run of
    // failures, log_first is called with the OS's reason for `err`; a bus
    // found gone while "reconnect" is on is left to the reconnecting loop's
    // own line instead. Returns `err`.
    template <class Log>
    int poll_failed(int err, Log log_first);

    // A poll that worked: counted; when it ends a run of failures,
    // log_recovery is called with the number that failed.
    template <class Log>
    void poll_worked(Log log_recovery);

    // A poll that worked and read `len` bytes: poll_worked(), then the
    // bytes' reading (by sensor type) pushed, if they make one. Returns 0.
    template <class Log>
    int poll_succeeded(const std::uint8_t* data, std::size_t len, Log log_recovery);

    // For a poll that makes its readings itself: stages one reading, stamped
    // `timestamp`, for push_run(). `write` writes its payload into the
    // JsonWriter it is given and returns false when there is no reading
    // after all. A full stage is pushed first, so a poll may stage any
    // number. Worker thread only, inside poll_bus().
    template <class WritePayload>
    void stage_reading(double timestamp, WritePayload write);

    // Pushes what stage_reading() staged as one run (one lock of the ring).
    void push_run() {
        if (!stage_->empty()) push_staged(*stage_);
    }

    // True while the polls are in a run of failures: the next poll that
    // works ends it.
    bool recovering() const { return failures_.running(); }

    std::string bus_;
    std::int32_t poll_interval_us_ = 0;
    std::string sensor_type_;
    UniqueFd fd_;  // the open bus; get() reads -1 while closed

private:
    const Kind& kind_;
    std::atomic<std::uint64_t> polls_{0};
    std::atomic<std::uint64_t> poll_errors_{0};
    FailureRun failures_;  // the worker's alone; starts afresh with each loop
    // The worker's records, made afresh by each poll_bus() with its run
    // length; present from then on.
    std::optional<RecordStage> stage_;
    ReconnectLoop link_;
};

template <class Log>
int BusDriver::poll_failed(int err, Log log_first) {
    poll_errors_.fetch_add(1);
    if (link_.reconnect() && bus_lost(err)) return err;
    if (failures_.failed()) log_first(std::system_category().message(err));
    return err;
}

template <class Log>
void BusDriver::poll_worked(Log log_recovery) {
    polls_.fetch_add(1);
    if (const auto failed = failures_.succeeded()) log_recovery(failed);
}

template <class Log>
int BusDriver::poll_succeeded(const std::uint8_t* data, std::size_t len, Log log_recovery) {
    poll_worked(log_recovery);
    stage_reading(get_timestamp(), [&](JsonWriter& out) { return kind_.write(sensor_type_, data, len, out); });
    push_run();
    return 0;
}

template <class WritePayload>
void BusDriver::stage_reading(double timestamp, WritePayload write) {
    if (stage_->full()) push_staged(*stage_);
    stage_->add(timestamp, write);
}

}  // namespace orvix
