#include "drivers/i2c_driver.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/descriptor.hpp"
#include "drivers/bus_reconnect.hpp"
#include "drivers/byte_decoding.hpp"
#include "drivers/failure_run.hpp"
#include "drivers/int32_option.hpp"
#include "drivers/poll_schedule.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace orvix {

namespace {

std::int16_t s16(const std::uint8_t* data, std::size_t high) {
    return static_cast<std::int16_t>((data[high] << 8) | data[high + 1]);
}

std::int64_t raw20(const std::uint8_t* data, std::size_t first) {
    return (std::int64_t{data[first]} << 12) | (std::int64_t{data[first + 1]} << 4) |
           (data[first + 2] >> 4);
}

}  // namespace

I2CDriver::I2CDriver(const DriverConfig& config, SensorBuffer* buffer)
    : Driver(config, buffer),
      bus_(config_.options.value("bus", std::string("/dev/i2c-1"))),
      device_address_(static_cast<std::uint8_t>(int32_option(config_.options, "device_address", 0x68))),
      register_address_(static_cast<std::uint8_t>(int32_option(config_.options, "register_address", 0))),
      read_length_(static_cast<std::size_t>(int32_option(config_.options, "read_length", 6))),
      poll_interval_us_(int32_option(config_.options, "poll_interval_us", 10000)),
      sensor_type_(config_.options.value("sensor_type", std::string("generic"))),
      reconnect_(config_.options.value("reconnect", false)) {}

I2CDriver::~I2CDriver() {
    stop();
    close_bus();
}

nlohmann::json I2CDriver::get_stats() const {
    nlohmann::json stats = Driver::get_stats();
    stats["bus"] = bus_;
    stats["device_address"] = device_address_;
    stats["reads"] = reads_.load();
    stats["i2c_errors"] = i2c_errors_.load();
    if (reconnect_) {
        stats["connected"] = link_.connected();
        stats["reconnects"] = link_.reconnects();
    }
    return stats;
}

nlohmann::json I2CDriver::parse_sensor_data(const std::uint8_t* data, std::size_t len) const {
    nlohmann::json reading;
    if (sensor_type_ == "bmp280") {
        if (len >= 3) reading["pressure_raw"] = raw20(data, 0);
        if (len >= 6) reading["temperature_raw"] = raw20(data, 3);
    } else if (sensor_type_ == "mpu6050" || sensor_type_ == "mpu9250") {
        if (len >= 6) {
            reading["accel_x"] = s16(data, 0) / 16384.0;
            reading["accel_y"] = s16(data, 2) / 16384.0;
            reading["accel_z"] = s16(data, 4) / 16384.0;
        }
        if (len >= 12) {
            reading["gyro_x"] = s16(data, 6) / 131.0;
            reading["gyro_y"] = s16(data, 8) / 131.0;
            reading["gyro_z"] = s16(data, 10) / 131.0;
        }
    } else {
        reading = decode_bytes(data, len);
    }
    return reading;
}

int I2CDriver::poll_once(std::uint8_t* buf, std::size_t len, FailureRun& failures) {
    if (len == 0) {
        i2c_errors_.fetch_add(1);
        if (failures.failed()) {
            spdlog::error("I2C read skipped on {}: read_length {} reads nothing", bus_,
                          static_cast<std::int64_t>(read_length_));
        }
        return EINVAL;
    }
    if (!read_register(register_address_, buf, len)) {
        const int err = errno;
        i2c_errors_.fetch_add(1);
        if (reconnect_ && bus_lost(err)) return err;  // the loop reports the lost bus
        if (failures.failed()) {
            spdlog::error("I2C read failed on {} (device {:#04x}, register {:#04x}): {}", bus_,
                          device_address_, register_address_, std::system_category().message(err));
        }
        return err;
    }
    reads_.fetch_add(1);
    if (const auto failed = failures.succeeded()) {
        spdlog::info("I2C reads on {} recovered after {} failed", bus_, failed);
    }
    const nlohmann::json reading = parse_sensor_data(buf, len);
    // A reading too short for its sensor type says nothing; the counters
    // still show the read.
    if (!reading.is_null()) push_reading(reading);
    return 0;
}

#ifdef __linux__

void I2CDriver::poll_loop() {
    // read_length_ came from a signed 32-bit option: "negative" is the top
    // half of the range, and those values read nothing.
    const bool positive = static_cast<std::int64_t>(read_length_) > 0;
    std::vector<std::uint8_t> buf(positive ? std::min(read_length_, kMaxReadBytes) : 0);
    FailureRun failures;
    const auto poll = [&] { return poll_once(buf.data(), buf.size(), failures); };
    if (reconnect_) {
        poll_reconnecting({"I2C bus", bus_, poll_interval_us_, link_, stop_signal_, stop_requested_},
                          [this](bool report) { return open_bus(report); }, poll, [this] { close_bus(); });
        return;
    }
    if (!open_bus()) return;
    try {
        PollSchedule schedule(poll_interval_us_);
        while (!stop_requested_) {
            poll();
            if (!schedule.wait_next(stop_signal_)) break;
        }
    } catch (...) {
        close_bus();
        throw;
    }
    close_bus();
}

bool I2CDriver::open_bus(bool report_failure) {
    // No I2C_SLAVE binding: every I2C_RDWR message carries the address, and
    // this way a kernel driver owning the address does not lock us out.
    fd_ = keep_off_stdio(::open(bus_.c_str(), O_RDWR | O_CLOEXEC));
    if (fd_ < 0) {
        const int err = errno;
        if (report_failure) spdlog::error("Failed to open I2C bus {}: {}", bus_, std::system_category().message(err));
        return false;
    }
    spdlog::info("Opened I2C bus {} (device {:#04x})", bus_, device_address_);
    return true;
}

void I2CDriver::close_bus() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool I2CDriver::read_register(std::uint8_t reg, std::uint8_t* buf, std::size_t len) {
    if (len == 0 || len > kMaxReadBytes) {
        errno = EINVAL;
        return false;
    }
    // Register write and read in one transaction (repeated start), so no
    // other bus user can move the device's register pointer in between.
    i2c_msg msgs[2] = {
        {device_address_, 0, 1, &reg},
        {device_address_, I2C_M_RD, static_cast<std::uint16_t>(len), buf},
    };
    i2c_rdwr_ioctl_data transaction{msgs, 2};
    const int done = ::ioctl(fd_, I2C_RDWR, &transaction);
    if (done == 2) return true;
    if (done >= 0) errno = EIO;  // some messages went through: still no reading
    return false;
}

#else

void I2CDriver::poll_loop() { spdlog::error("I2C driver is only supported on Linux"); }

bool I2CDriver::open_bus(bool) {
    spdlog::error("I2C driver is only supported on Linux");
    return false;
}

void I2CDriver::close_bus() { fd_ = -1; }  // never opened here

bool I2CDriver::read_register(std::uint8_t, std::uint8_t*, std::size_t) { return false; }

#endif

}  // namespace orvix
