#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shm/ipc_manager.hpp"
#include "core/ring/record_runs.hpp"
#include "core/shm/record_stream.hpp"
#include "core/ring/sensor_buffer.hpp"
#include "core/ring/sensor_message.hpp"
#include "drivers/driver.hpp"
#include "runtime/call_lock.hpp"
#include "runtime/config_parse.hpp"

namespace orvix {

// The object a Python program holds: one ring, one shared-memory exporter,
// the parsed configuration and, between start() and stop(), one driver per
// configured source. Calls on one runtime run one after the other, in
// whatever threads they come from: its CallLock serialises them (see there
// for how a caller waits). The drivers' threads only push into the ring.
//
// A runtime belongs to the process that created it. In a process forked from
// that one, start(), get_messages() and get_stats() throw std::runtime_error
// telling the caller to create a runtime of its own, and stop() and the
// destructor only drop that process's copies of the segment: they remove no
// name, restore no port settings, join no thread (none runs there), take no
// lock the parent's threads could have held at the fork, and log nothing.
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
//
// Optional top-level "stream": {"name": ..., "records": N}: every taken
// record is also appended to a RecordStream (default name: the segment's
// with "_stream" appended; N slots, default 65536). It lives and is removed
// exactly as the segment is. Not an object: type_error 306 from the
// constructor; "name" not a string or "records" not a number: type_error
// 302 there; a stream that cannot be made is logged and left out.
class OrvixRuntime {
public:
    static constexpr const char* kSegmentName = "orvix_shm";
    static constexpr std::size_t kSegmentSize = 65536;
    // A configuration nested deeper than this is refused at construction,
    // as a text that is not JSON is (see parse_config).
    static constexpr std::size_t kMaxConfigDepth = orvix::kMaxConfigDepth;

    // A text that is not JSON, or nests deeper than kMaxConfigDepth, is
    // logged and replaced by an empty configuration; only a number too large
    // for a double (out_of_range 406) makes construction fail, besides a
    // "shm_name" that is not a string. Creates the ring and the segment.
    // Once stop_all() has begun it throws std::runtime_error instead.
    explicit OrvixRuntime(const std::string& config_json);
    // Stops and joins every driver, then removes the segment and frees the ring.
    ~OrvixRuntime();

    OrvixRuntime(const OrvixRuntime&) = delete;
    OrvixRuntime& operator=(const OrvixRuntime&) = delete;

    // Builds and starts one driver per accepted source and appends it to
    // those already held (a second start() without stop() runs a second
    // set). On an exception, drivers started before the failing entry stay.
    // After stop_all() it starts nothing and logs a warning instead.
    void start();

    // Stops every driver in order, then destroys them last to first. The
    // ring, its counters, the segment and the stream stay; start() may follow.
    void stop();

    // Drains the ring, exports the head of a non-empty batch to the segment
    // (and all of it to the stream) and returns the whole batch, oldest
    // first: take_messages() into a new vector, so every way of taking
    // records exports through one path. If the vector cannot grow, nothing
    // is taken or exported and std::bad_alloc propagates.
    std::vector<SensorMessage> get_messages();

    // The one way records leave the ring: `sink` sees the queued records in
    // the ring, oldest first, in one or more pieces (later pieces hold records
    // published while it worked), at most `limit` in all. When it returns,
    // the head of the batch (at most the segment's capacity) is exported,
    // the whole batch appended to the stream, and the records leave the
    // ring. If `sink` throws, nothing is exported, streamed or taken and the
    // exception propagates. Returns how many records were taken.
    using RecordSink = std::function<void(const RecordRuns&)>;
    std::size_t take_messages(const RecordSink& sink, std::size_t limit = SensorBuffer::kMaxQueued);

    // The ring's readiness descriptor (SensorBuffer::readiness_fd): readable
    // while records are queued. Owned by the runtime.
    int readiness_fd();

    // {"buffer_size", "total_pushed", "total_dropped", "ipc_written",
    //  "drivers": [each driver's statistics]}, and "stream_written" with a
    // configured stream.
    nlohmann::json get_stats() const;

    // For process exit: stops the drivers and removes the segment and the
    // stream of every runtime this process created and has not destroyed.
    // Driver threads must be gone before static objects they use (the
    // default logger) are destroyed, and a segment whose name outlives its
    // writer would make readers believe a producer is alive. From its start
    // on, construction throws std::runtime_error("the interpreter is
    // exiting") and start() logs a warning and starts nothing. Holds no lock
    // of its own while it waits for a runtime's calls, so a thread that needs
    // the registry meanwhile (constructing or releasing a runtime) never
    // waits for it.
    static void stop_all();

protected:
    // The destructor's work, done now: an embedding that has to drop locks
    // of its own while the runtime waits calls it from its destructor, and
    // ~OrvixRuntime then finds nothing left to do.
    void shutdown();

private:
    void load_config(const std::string& config_json);
    bool foreign_process() const;
    void refuse_in_foreign_process() const;
    void abandon_inherited() noexcept;
    void stop_drivers();
    void release_for_exit();

    std::unique_ptr<SensorBuffer> buffer_;
    std::vector<std::unique_ptr<Driver>> drivers_;
    std::unique_ptr<IPCManager> ipc_;
    std::unique_ptr<RecordStream> stream_;  // only with "stream" in the configuration
    nlohmann::json config_;
    pid_t owner_pid_;                      // the process that created the runtime
    mutable CallLock calls_;               // held for every call but a foreign process's
    std::mutex exit_pin_;                  // held by stop_all() while it releases this runtime
    bool shut_down_ = false;               // destructor path only
    std::atomic<bool> abandoned_{false};   // foreign process: copies already dropped
};

}  // namespace orvix
