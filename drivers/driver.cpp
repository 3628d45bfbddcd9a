#include "drivers/driver.hpp"

#include <chrono>
#include <exception>
#include <span>

#include <spdlog/spdlog.h>

#include "drivers/worker/thread_name.hpp"

namespace orvix {

Driver::Driver(const DriverConfig& config, SensorBuffer* buffer)
    : config_(config), buffer_(buffer) {}

Driver::~Driver() {
    if (running_) {
        stop();
    } else {
        join_worker();
    }
}

void Driver::request_stop() {
    stop_requested_ = true;
    stop_signal_.notify();
}

void Driver::join_worker() {
    if (thread_.joinable()) {
        request_stop();
        thread_.join();
    }
}

void Driver::start() {
    if (running_) {
        spdlog::warn("Driver {} already running", config_.id);
        return;
    }
    // A worker that ended on its own, or one that has not reached run() yet.
    join_worker();
    stop_requested_ = false;
    configuration_refused_ = false;
    stop_signal_.clear();
    // Running from here, not from when the thread gets going: statistics
    // read right after start() returns must not show a driver that is
    // about to run as one that has ended (run() clears it when it ends).
    running_ = true;
    try {
        thread_ = std::thread(&Driver::run, this);
    } catch (...) {
        running_ = false;
        throw;
    }
    spdlog::info("Started driver: {} ({})", config_.id, config_.protocol);
}

void Driver::stop() {
    if (!running_) {
        join_worker();
        return;
    }
    spdlog::info("Stopping driver: {}", config_.id);
    join_worker();
    running_ = false;
    spdlog::info("Stopped driver: {}", config_.id);
}

void Driver::run() {
    name_this_thread(worker_thread_name(config_.id));
    try {
        poll_loop();
    } catch (const std::exception& e) {
        spdlog::error("Driver {} crashed: {}", config_.id, e.what());
        errors_.fetch_add(1);
    }
    running_ = false;
}

bool Driver::push_message(const SensorMessage& msg) {
    const bool stored = buffer_->push(msg);
    (stored ? messages_sent_ : errors_).fetch_add(1);
    return stored;
}

std::size_t Driver::push_staged(RecordStage& stage) {
    const std::span<const SensorMessage> run = stage.staged();
    const std::size_t stored = buffer_->push_many(run);
    if (stored != 0) messages_sent_.fetch_add(stored);
    if (stored != run.size()) errors_.fetch_add(run.size() - stored);
    stage.clear();
    return stored;
}

void Driver::dump_reading(const nlohmann::json& reading, std::string& text) {
    // What reading.dump() writes, into a buffer kept for the next reading:
    // written afresh, the text would be reallocated several times as it grows.
    text.clear();
    nlohmann::detail::serializer<nlohmann::json> writer(
        nlohmann::detail::output_adapter<char, std::string>(text), ' ',
        nlohmann::json::error_handler_t::replace);
    writer.dump(reading, false, false, 0);
}

double Driver::get_timestamp() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<double>(us) / 1000000.0;
}

nlohmann::json Driver::get_stats() const {
    nlohmann::json stats = nlohmann::json::object();
    stats["source_id"] = config_.id;
    stats["protocol"] = config_.protocol;
    stats["running"] = running_.load();
    stats["messages_sent"] = messages_sent_.load();
    stats["errors"] = errors_.load();
    if (configuration_refused_) stats["configuration_refused"] = true;
    return stats;
}

}  // namespace orvix
