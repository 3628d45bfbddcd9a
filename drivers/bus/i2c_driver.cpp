#include "drivers/bus/i2c_driver.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "drivers/decoding/sensor_decoding.hpp"
#include "drivers/worker/int32_option.hpp"

namespace orvix {

namespace {

const BusDriver::Kind kI2C{"I2C bus", "/dev/i2c-1", "reads", "i2c_errors", decode_i2c_reading,
                             write_i2c_reading};

}  // namespace

I2CDriver::I2CDriver(const DriverConfig& config, SensorBuffer* buffer)
    : BusDriver(config, buffer, kI2C),
      device_address_(static_cast<std::uint8_t>(int32_option(config_.options, "device_address", 0x68))),
      register_address_(static_cast<std::uint8_t>(int32_option(config_.options, "register_address", 0))),
      read_length_(static_cast<std::size_t>(int32_option(config_.options, "read_length", 6))) {
    read_pacing(10000);
}

I2CDriver::~I2CDriver() { stop(); }

nlohmann::json I2CDriver::get_stats() const {
    nlohmann::json stats = BusDriver::get_stats();
    stats["device_address"] = device_address_;
    return stats;
}

void I2CDriver::poll_loop() {
    // read_length_ came from a signed 32-bit option: "negative" is the top
    // half of the range, and those values read nothing.
    const bool positive = static_cast<std::int64_t>(read_length_) > 0;
    std::vector<std::uint8_t> buf(positive ? std::min(read_length_, kMaxReadBytes) : 0);
    poll_bus([this](bool report_failure) { return open_bus(report_failure); },
             [&] { return poll_once(buf.data(), buf.size()); });
}

int I2CDriver::poll_once(std::uint8_t* buf, std::size_t len) {
    if (len == 0) {
        return poll_failed(EINVAL, [&](const std::string&) {
            spdlog::error("I2C read skipped on {}: read_length {} reads nothing", bus_,
                          static_cast<std::int64_t>(read_length_));
        });
    }
    if (!read_register(register_address_, buf, len)) {
        return poll_failed(errno, [&](const std::string& reason) {
            spdlog::error("I2C read failed on {} (device {:#04x}, register {:#04x}): {}", bus_,
                          device_address_, register_address_, reason);
        });
    }
    return poll_succeeded(buf, len, [&](std::uint64_t failed) {
        spdlog::info("I2C reads on {} recovered after {} failed", bus_, failed);
    });
}

}  // namespace orvix
