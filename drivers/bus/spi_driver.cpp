/*
 * Fits SPI into the polling shared through BusDriver. The constructor reads the settings that the
 * bus side applies, and poll_loop() gives poll_bus() two callbacks, one to open the bus and one to
 * make a single exchange. Each exchange ends in poll_succeeded() with the received bytes or in
 * poll_failed() with the error number.
 */
#include "drivers/bus/spi_driver.hpp"

#include <array>
#include <string>

#include <spdlog/spdlog.h>

#include "drivers/decoding/sensor_decoding.hpp"
#include "drivers/worker/int32_option.hpp"

namespace orvix {

namespace {

const BusDriver::Kind kSPI{"SPI bus", "/dev/spidev0.0", "transfers", "spi_errors", write_spi_reading};

}  // namespace

// The options are read from config_, which the base constructor has already filled. The casts keep
// only the low bits: a "mode" of 259 becomes 3.
SPIDriver::SPIDriver(const DriverConfig& config, SensorBuffer* buffer)
    : BusDriver(config, buffer, kSPI),
      mode_(static_cast<std::uint8_t>(int32_option(config_.options, "mode", 0))),
      speed_hz_(static_cast<std::uint32_t>(int32_option(config_.options, "speed_hz", 1000000))),
      bits_per_word_(static_cast<std::uint8_t>(int32_option(config_.options, "bits_per_word", 8))) {
    read_pacing(1000);
}

SPIDriver::~SPIDriver() { stop(); }

nlohmann::json SPIDriver::get_stats() const {
    nlohmann::json stats = BusDriver::get_stats();
    stats["speed_hz"] = speed_hz_;
    return stats;
}

void SPIDriver::poll_loop() {
    poll_bus([this](bool report_failure) { return open_bus(report_failure); }, [this] { return poll_once(); });
}

int SPIDriver::poll_once() {
    const std::array<std::uint8_t, kFrameBytes> tx{};  // the MAX31855 has no data input; zeros for any other device
    std::array<std::uint8_t, kFrameBytes> rx{};
    if (transfer(tx.data(), rx.data(), rx.size())) {
        return poll_succeeded(rx.data(), rx.size(), [&](std::uint64_t failed) {
            spdlog::info("SPI transfers on {} recovered after {} failed", bus_, failed);
        });
    }
    // errno must be read before any other call can change it, so nothing belongs between the
    // failed transfer() and this line.
    return poll_failed(errno, [&](const std::string& reason) {
        spdlog::error("SPI transfer failed on {}: {}", bus_, reason);
    });
}

}  // namespace orvix
