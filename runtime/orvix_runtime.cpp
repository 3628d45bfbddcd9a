#include "runtime/orvix_runtime.hpp"

#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

#include "drivers/i2c_driver.hpp"
#include "drivers/serial_driver.hpp"
#include "drivers/spi_driver.hpp"

namespace orvix {

namespace {

// Every constructed runtime, so that stop_all() can reach them at exit.
struct LiveRuntimes {
    std::mutex mutex;
    std::set<OrvixRuntime*> runtimes;
};

LiveRuntimes& live_runtimes() {
    static LiveRuntimes* live = new LiveRuntimes();  // never destroyed: usable during exit
    return *live;
}

DriverConfig driver_config_from(const nlohmann::json& entry) {
    DriverConfig config;
    config.id = entry.value("id", std::string("unknown"));
    config.protocol = entry.value("protocol", std::string("mock"));
    config.options = entry.value("options", nlohmann::json::object());
    return config;
}

std::unique_ptr<Driver> make_driver(const DriverConfig& config, SensorBuffer* buffer) {
    if (config.protocol == "serial") return std::make_unique<SerialDriver>(config, buffer);
    if (config.protocol == "i2c") return std::make_unique<I2CDriver>(config, buffer);
    if (config.protocol == "spi") return std::make_unique<SPIDriver>(config, buffer);
    return nullptr;
}

}  // namespace

OrvixRuntime::OrvixRuntime(const std::string& config_json) {
    load_config(config_json);
    buffer_ = std::make_unique<SensorBuffer>();
    ipc_ = std::make_unique<IPCManager>(kSegmentName, kSegmentSize);
    auto& live = live_runtimes();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.runtimes.insert(this);
}

OrvixRuntime::~OrvixRuntime() {
    {
        auto& live = live_runtimes();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.runtimes.erase(this);
    }
    stop();
}

void OrvixRuntime::load_config(const std::string& config_json) {
    try {
        config_ = nlohmann::json::parse(config_json);
    } catch (const nlohmann::json::parse_error& e) {
        spdlog::error("Failed to parse config: {}", e.what());
        config_ = nlohmann::json::object();
    }
}

void OrvixRuntime::start() {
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
    for (auto& driver : drivers_) driver->stop();
    while (!drivers_.empty()) drivers_.pop_back();
}

std::vector<SensorMessage> OrvixRuntime::get_messages() {
    std::vector<SensorMessage> batch = buffer_->drain();
    if (!batch.empty()) ipc_->write_messages(batch);
    return batch;
}

std::size_t OrvixRuntime::take_messages(const RecordSink& sink, std::size_t limit) {
    SensorBuffer::Take take(*buffer_);
    const std::size_t n = take.gather(sink, limit);
    if (n != 0) {
        const RecordRuns batch = take.queued(n);
        ipc_->write_records(batch.first, batch.second);
    }
    take.commit(n);
    return n;
}

int OrvixRuntime::readiness_fd() { return buffer_->readiness_fd(); }

nlohmann::json OrvixRuntime::get_stats() const {
    nlohmann::json stats = nlohmann::json::object();
    stats["buffer_size"] = buffer_->size();
    stats["total_pushed"] = buffer_->total_pushed();
    stats["total_dropped"] = buffer_->total_dropped();
    stats["ipc_written"] = ipc_->messages_written();
    nlohmann::json drivers = nlohmann::json::array();
    for (const auto& driver : drivers_) drivers.push_back(driver->get_stats());
    stats["drivers"] = std::move(drivers);
    return stats;
}

void OrvixRuntime::stop_all() {
    auto& live = live_runtimes();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (OrvixRuntime* runtime : live.runtimes) runtime->stop();
}

}  // namespace orvix
