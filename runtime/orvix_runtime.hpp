#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc_manager.hpp"
#include "core/record_runs.hpp"
#include "core/sensor_buffer.hpp"
#include "core/sensor_message.hpp"
#include "drivers/driver.hpp"

namespace orvix {

// The object a Python program holds: one ring, one shared-memory exporter,
// the parsed configuration and, between start() and stop(), one driver per
// configured source. Every call comes from one caller thread at a time; the
// drivers' threads only push into the ring.
//
// Configuration text: {"sources": [{"id": ..., "protocol": "serial" | "i2c"
// | "spi", "options": {...}}, ...]}. "sources" may also be an object (its
// values are taken in key order) or null. Type errors in it surface from
// start() as nlohmann::json exceptions with the library's own messages.
class OrvixRuntime {
public:
    static constexpr const char* kSegmentName = "orvix_shm";
    static constexpr std::size_t kSegmentSize = 65536;

    // A text that is not JSON is logged and replaced by an empty
    // configuration; only a number too large for a double (out_of_range 406)
    // makes construction fail. Creates the ring and the segment.
    explicit OrvixRuntime(const std::string& config_json);
    // Stops and joins every driver, then removes the segment and frees the ring.
    ~OrvixRuntime();

    OrvixRuntime(const OrvixRuntime&) = delete;
    OrvixRuntime& operator=(const OrvixRuntime&) = delete;

    // Builds and starts one driver per accepted source and appends it to
    // those already held (a second start() without stop() runs a second
    // set). On an exception, drivers started before the failing entry stay.
    void start();

    // Stops every driver in order, then destroys them last to first. The
    // ring, its counters and the segment stay; start() may follow.
    void stop();

    // Drains the ring, exports the head of a non-empty batch to the segment
    // and returns the whole batch, oldest first.
    std::vector<SensorMessage> get_messages();

    // get_messages() without the copy out: `sink` sees the queued records in
    // the ring, oldest first, in one or more pieces (later pieces hold records
    // published while it worked), at most `limit` in all. When it returns,
    // the head of the batch is exported as get_messages() exports it and the
    // records leave the ring. If `sink` throws, nothing is exported or taken
    // and the exception propagates. Returns how many records were taken.
    using RecordSink = std::function<void(const RecordRuns&)>;
    std::size_t take_messages(const RecordSink& sink, std::size_t limit = SensorBuffer::kMaxQueued);

    // The ring's readiness descriptor (SensorBuffer::readiness_fd): readable
    // while records are queued. Owned by the runtime.
    int readiness_fd();

    // {"buffer_size", "total_pushed", "total_dropped", "ipc_written",
    //  "drivers": [each driver's statistics]}.
    nlohmann::json get_stats() const;

    // Stops the drivers of every runtime alive in the process. For process
    // exit: driver threads must be gone before static objects they use (the
    // default logger) are destroyed.
    static void stop_all();

private:
    void load_config(const std::string& config_json);

    std::unique_ptr<SensorBuffer> buffer_;
    std::vector<std::unique_ptr<Driver>> drivers_;
    std::unique_ptr<IPCManager> ipc_;
    nlohmann::json config_;
};

}  // namespace orvix
