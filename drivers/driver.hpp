#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ring/sensor_buffer.hpp"
#include "core/ring/sensor_message.hpp"
#include "drivers/record_stage.hpp"
#include "drivers/worker/stop_signal.hpp"

namespace orvix {

// What a driver is built from: one entry of the configuration's "sources".
struct DriverConfig {
    std::string id;          // becomes every message's source_id and the log lines' {}
    std::string protocol;    // "serial", "i2c" or "spi"
    nlohmann::json options;  // driver-specific settings; drivers require an object
};

// Base of every protocol driver: one source, one worker thread running the
// concrete poll_loop(), pushes into the runtime's shared ring.
//
// Lifecycle: created -> starting (thread made) -> running (inside poll_loop)
// -> ended (loop returned or threw) -> stopped (joined). start() and stop()
// are called from one controlling thread; the worker only pushes and counts.
// A worker thread is always joined before its thread object is replaced or
// released, whatever state the driver is in.
//
// A stop is both a flag (stop_requested_) and a wake-up (stop_signal_) that
// ends every wait of the worker at once: a worker never sleeps in slices to
// look at the flag, and blocks only where it also waits on stop_signal_.
//
// The worker thread is named "orvix:<id>" (worker_thread_name()).
//
// Payloads. A driver writes each reading's payload straight into a record
// (RecordStage, JsonWriter), as the text nlohmann::json::dump() gives for
// the reading as a JSON value, and pushes the records of one burst as one
// run (push_staged()).
class Driver {
public:
    // Throws std::system_error when the stop wake-up cannot be made (the
    // process is out of descriptors).
    Driver(const DriverConfig& config, SensorBuffer* buffer);
    // Joins any worker left. Concrete drivers call stop() first in their own
    // destructors, since their loop reads members destroyed before this runs.
    virtual ~Driver();

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Base statistics: "source_id", "protocol", "running", "messages_sent",
    // "errors", and "configuration_refused": true once the worker ended
    // because it refused its configuration (until the next start()).
    // Concrete drivers add their own keys to this object.
    virtual nlohmann::json get_stats() const;

    // Starts a fresh worker; a warning and nothing else while one is running.
    // Counters carry over a restart. Throws std::system_error if the thread
    // cannot be created.
    void start();

    // Raises the stop request and joins the worker. Logs only when a running
    // loop is stopped; otherwise silent.
    void stop();

    const DriverConfig& config() const { return config_; }

    // Pushes one finished message into the ring, as it is: true and
    // "messages_sent" + 1 when it was stored; false and "errors" + 1 when
    // the ring was full (this message is lost, never an older one). Never
    // waits. For a caller that fills its own messages (a subclass's loop);
    // the drivers' loops push staged runs (push_staged()), counted alike.
    // Any thread.
    bool push_message(const SensorMessage& msg);

protected:
    // The acquisition loop, run on the worker thread. Must return promptly
    // once stop_requested_ reads true, so every wait in it waits on
    // stop_signal_ as well; may return early or throw any std::exception,
    // which run() logs and counts in "errors".
    virtual void poll_loop() = 0;

    // Pushes the staged records into the ring as one run and empties the
    // stage: "messages_sent" + 1 for each stored, "errors" + 1 for each
    // dropped because the ring was full. Never waits for the consumer.
    // Returns how many were stored.
    std::size_t push_staged(RecordStage& stage);

    // A stage of `capacity` records for this source (id and protocol set).
    RecordStage make_stage(std::size_t capacity) const {
        return RecordStage(config_.id, config_.protocol, capacity);
    }

    // What reading.dump() gives with invalid UTF-8 replaced (U+FFFD), into
    // `text`, whose room is kept for the next reading: for a reading that
    // only exists as a JSON value (a serial json line of nested form).
    static void dump_reading(const nlohmann::json& reading, std::string& text);

    // Wall-clock seconds since the Unix epoch, microsecond resolution.
    static double get_timestamp();

    // Called by the worker, after its error line, when it ends because its
    // configuration cannot work (a value it refuses, line settings a port
    // refuses): a supervisor restarting the source would get the same.
    void refuse_configuration() { configuration_refused_ = true; }

    DriverConfig config_;
    SensorBuffer* buffer_;  // not owned; outlives every driver
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    // Raised after stop_requested_, cleared before a new worker starts: once
    // a wait on it ends, the flag already reads true.
    StopSignal stop_signal_;
    std::atomic<std::uint64_t> messages_sent_{0};
    std::atomic<std::uint64_t> errors_{0};

private:
    // Stored before the worker clears running_, so statistics that show the
    // driver ended show why too.
    std::atomic<bool> configuration_refused_{false};

    void run();  // the worker thread's body
    void request_stop();
    void join_worker();
};

}  // namespace orvix
