#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc_manager.hpp"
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
//
// Optional top-level "shm_name": the name of the shared-memory segment
// (default kSegmentName; a leading slash is optional). Give every runtime of
// the machine its own: the segment has room for one writer per name. A name
// the system refuses leaves a runtime without export; a value that is not a
// string throws type_error 302 from the constructor.
class OrvixRuntime {
public:
    static constexpr const char* kSegmentName = "orvix_shm";
    static constexpr std::size_t kSegmentSize = 65536;

    // A text that is not JSON is logged and replaced by an empty
    // configuration; only a number too large for a double (out_of_range 406)
    // makes construction fail, besides a "shm_name" that is not a string.
    // Creates the ring and the segment.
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
