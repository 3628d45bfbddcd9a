#include "runtime/orvix_runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "core/log/fork_safe_logging.hpp"
#include "drivers/bus/i2c_driver.hpp"
#include "drivers/bus/spi_driver.hpp"
#include "drivers/modbus/modbus_driver.hpp"
#include "drivers/serial/serial_driver.hpp"

namespace orvix {

namespace {

// Every runtime this process constructed, so that stop_all() can reach them
// at exit. The mutex is only ever held for a moment, never while waiting for
// anything else: a thread waiting for it may hold the interpreter lock.
struct LiveRuntimes {
    std::mutex mutex;
    std::set<OrvixRuntime*> runtimes;
    std::atomic<bool> exiting{false};  // stop_all() has begun; read without the mutex
};

// Never destroyed: usable during exit.
std::atomic<LiveRuntimes*> live{nullptr};

// A forked child starts with a registry of its own. The inherited one may
// have been locked by a thread that does not exist in the child, and lists
// runtimes that belong to the parent; it is left as it is.
void renew_after_fork() { live.store(new LiveRuntimes()); }

LiveRuntimes& live_runtimes() {
    static const bool installed = [] {
        live.store(new LiveRuntimes());
        ::pthread_atfork(nullptr, nullptr, &renew_after_fork);
        renew_logging_locks_in_forked_children();
        return true;
    }();
    (void)installed;
    return *live.load();
}

[[noreturn]] void refuse_while_exiting() { throw std::runtime_error("the interpreter is exiting"); }

DriverConfig driver_config_from(const nlohmann::json& entry) {
    DriverConfig config;
    config.id = entry.value("id", std::string("unknown"));
    config.protocol = entry.value("protocol", std::string("mock"));
    config.options = entry.value("options", nlohmann::json::object());
    return config;
}

// "shm_name" is the one top-level key read besides "sources". A top level
// that is not an object (or a text that did not parse) keeps the default.
std::string segment_name_from(const nlohmann::json& config) {
    if (!config.is_object()) return OrvixRuntime::kSegmentName;
    const auto it = config.find("shm_name");
    if (it == config.end()) return OrvixRuntime::kSegmentName;
    return it->get<std::string>();  // a wrong type throws the library's type_error 302
}

// What the optional "stream": {"name": ..., "records": N} asks for (both
// keys optional), read before anything is made so that a type error leaves
// nothing behind. Not an object: the library's type_error 306 (from
// value()); an inner key of the wrong type: its type_error 302. A records
// value that is a number but no whole non-negative one cannot be a slot
// count: it is refused like a count out of range, by a logged failure.
struct StreamRequest {
    std::string name;
    std::uint64_t slots = RecordStream::kDefaultSlots;
    std::string refusal;  // non-empty: log this and make no stream
};

// "x" and "/x" name one object.
bool same_object_name(std::string_view a, std::string_view b) {
    if (!a.empty() && a.front() == '/') a.remove_prefix(1);
    if (!b.empty() && b.front() == '/') b.remove_prefix(1);
    return a == b;
}

std::optional<StreamRequest> stream_request_from(const nlohmann::json& config, const std::string& segment_name) {
    if (!config.is_object()) return std::nullopt;
    const auto found = config.find("stream");
    if (found == config.end()) return std::nullopt;
    const nlohmann::json& stream = *found;
    StreamRequest request;
    request.name = stream.value("name", segment_name + "_stream");
    const auto it = stream.find("records");
    if (it != stream.end()) {
        // value() and get() would take a boolean for 0 or 1.
        if (it->is_boolean())
            throw nlohmann::json::type_error::create(302, "type must be number, but is boolean", &*it);
        if (it->is_number_float()) {
            const double requested = it->get<double>();
            if (requested >= 0 && requested < 18446744073709551616.0 && requested == std::floor(requested))
                request.slots = static_cast<std::uint64_t>(requested);
            else
                request.refusal = RecordStream::bad_slots_reason(it->dump());
        } else if (it->is_number_integer() && !it->is_number_unsigned()) {
            request.refusal = RecordStream::bad_slots_reason(it->dump());  // negative
        } else {
            request.slots = it->get<std::uint64_t>();  // not a number: type_error 302
        }
    }
    // The stream would replace the segment under the readers' feet, and
    // releasing one would remove the other's name.
    if (same_object_name(request.name, segment_name))
        request.refusal = fmt::format("{} is this runtime's segment name", request.name);
    return request;
}

std::unique_ptr<RecordStream> make_stream(const std::optional<StreamRequest>& request) {
    if (!request) return nullptr;
    if (request->refusal.empty()) return std::make_unique<RecordStream>(request->name, request->slots);
    RecordStream::log_failure(request->refusal);
    return std::make_unique<RecordStream>();
}

std::unique_ptr<Driver> make_driver(const DriverConfig& config, SensorBuffer* buffer) {
    if (config.protocol == "serial") return std::make_unique<SerialDriver>(config, buffer);
    if (config.protocol == "i2c") return std::make_unique<I2CDriver>(config, buffer);
    if (config.protocol == "spi") return std::make_unique<SPIDriver>(config, buffer);
    if (config.protocol == "modbus") return std::make_unique<ModbusDriver>(config, buffer);
    return nullptr;
}

}  // namespace

OrvixRuntime::OrvixRuntime(const std::string& config_json) : owner_pid_(::getpid()) {
    // Nothing would stop or remove what is made after stop_all(): a segment
    // made now would outlive the process.
    auto& live = live_runtimes();
    if (live.exiting.load()) refuse_while_exiting();
    load_config(config_json);
    const std::string segment_name = segment_name_from(config_);
    const std::optional<StreamRequest> stream = stream_request_from(config_, segment_name);
    buffer_ = std::make_unique<SensorBuffer>();
    ipc_ = std::make_unique<IPCManager>(segment_name, kSegmentSize);
    stream_ = make_stream(stream);
    std::unique_lock<std::mutex> lock(live.mutex);
    if (live.exiting.load()) {
        lock.unlock();
        ipc_->destroy_shm();
        if (stream_) stream_->destroy();
        refuse_while_exiting();
    }
    live.runtimes.insert(this);
}

OrvixRuntime::~OrvixRuntime() { shutdown(); }

void OrvixRuntime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (foreign_process()) {
        abandon_inherited();
        return;
    }
    {
        auto& live = live_runtimes();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.runtimes.erase(this);
    }
    // Not listed any more: either stop_all() never took this runtime, or it
    // holds exit_pin_ until it is done with it. Either way, once the pin is
    // ours nobody else will touch this runtime.
    CallLock::wait_for(exit_pin_);
    std::lock_guard<std::mutex> pinned(exit_pin_, std::adopt_lock);
    std::lock_guard<CallLock> lock(calls_);
    stop_drivers();
    ipc_->destroy_shm();
    if (stream_) stream_->destroy();
}

bool OrvixRuntime::foreign_process() const { return ::getpid() != owner_pid_; }

void OrvixRuntime::refuse_in_foreign_process() const {
    if (!foreign_process()) return;
    throw std::runtime_error(
        fmt::format("This runtime was created in process {} and cannot be used in forked process "
                    "{}: create a new runtime in the child",
                    owner_pid_, ::getpid()));
}

void OrvixRuntime::abandon_inherited() noexcept {
    if (abandoned_.exchange(true)) return;
    ipc_->detach();
    if (stream_) stream_->detach();
    // The drivers' thread objects still read as joinable, but their threads
    // run only in the parent: joining one would wait for ever, destroying
    // one would end the process. So the drivers and the list that holds them
    // (which another thread may have been changing at the fork) are left
    // behind unread; a new, empty list takes the old one's place.
    std::construct_at(&drivers_);
}

void OrvixRuntime::load_config(const std::string& config_json) {
    try {
        config_ = parse_config(config_json);
    } catch (const ConfigParseError& e) {
        spdlog::error("Failed to parse config: {}", e.what());
        config_ = nlohmann::json::object();
    }
}

void OrvixRuntime::start() {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> lock(calls_);
    if (live_runtimes().exiting.load()) {
        // Nothing would stop drivers started now.
        spdlog::warn("Runtime not started: the interpreter is exiting");
        return;
    }
    if (!config_.is_object() || !config_.contains("sources")) {
        spdlog::warn("No sources configured");
        return;
    }
    // Iterating a JSON value walks array elements, object values in key
    // order, nothing for null, and a scalar as its own single entry, whose
    // value() lookup then fails with the library's type error.
    for (const nlohmann::json& entry : config_.at("sources")) {
        const DriverConfig config = driver_config_from(entry);
        std::unique_ptr<Driver> driver = make_driver(config, buffer_.get());
        if (!driver) {
            spdlog::warn("Unknown protocol: {}", config.protocol);
            continue;
        }
        driver->start();
        drivers_.push_back(std::move(driver));
    }
    spdlog::info("Started {} drivers", drivers_.size());
}

void OrvixRuntime::stop() {
    if (foreign_process()) {
        abandon_inherited();
        return;
    }
    std::lock_guard<CallLock> lock(calls_);
    stop_drivers();
}

void OrvixRuntime::stop_drivers() {
    for (auto& driver : drivers_) driver->stop();
    while (!drivers_.empty()) drivers_.pop_back();
}

std::vector<SensorMessage> OrvixRuntime::get_messages() {
    std::vector<SensorMessage> batch;
    take_messages([&batch](const RecordRuns& runs) { SensorBuffer::append(batch, runs); });
    return batch;
}

std::size_t OrvixRuntime::take_messages(const RecordSink& sink, std::size_t limit) {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> lock(calls_);
    SensorBuffer::Take take(*buffer_);
    const std::size_t n = take.gather(sink, limit);
    if (n != 0) {
        const RecordRuns batch = take.queued(n);
        ipc_->write_records(batch.first, batch.second);
        if (stream_) stream_->append(batch);
    }
    take.commit(n);
    return n;
}

int OrvixRuntime::readiness_fd() { return buffer_->readiness_fd(); }

nlohmann::json OrvixRuntime::get_stats() const {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> lock(calls_);
    nlohmann::json stats = nlohmann::json::object();
    stats["buffer_size"] = buffer_->size();
    stats["total_pushed"] = buffer_->total_pushed();
    stats["total_dropped"] = buffer_->total_dropped();
    stats["ipc_written"] = ipc_->messages_written();
    if (stream_) stats["stream_written"] = stream_->written();
    nlohmann::json drivers = nlohmann::json::array();
    for (const auto& driver : drivers_) drivers.push_back(driver->get_stats());
    stats["drivers"] = std::move(drivers);
    return stats;
}

void OrvixRuntime::stop_all() {
    auto& live = live_runtimes();
    // Set before any runtime is reached: a start() or a construction that
    // runs first is undone below; one that runs later sees the flag.
    live.exiting.store(true);
    for (;;) {
        OrvixRuntime* runtime = nullptr;
        {
            std::lock_guard<std::mutex> lock(live.mutex);
            if (live.runtimes.empty()) return;
            runtime = *live.runtimes.begin();
            live.runtimes.erase(live.runtimes.begin());
            // Free: only shutdown() takes it, after delisting the runtime,
            // which it cannot have done yet. It keeps the runtime alive until
            // the work below is done; the registry is not held meanwhile.
            runtime->exit_pin_.lock();
        }
        runtime->release_for_exit();
        runtime->exit_pin_.unlock();  // the runtime may be gone from here on
    }
}

void OrvixRuntime::release_for_exit() {
    std::lock_guard<CallLock> lock(calls_);
    stop_drivers();
    ipc_->destroy_shm();
    if (stream_) stream_->destroy();
}

}  // namespace orvix
