#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/driver.hpp"
#include "drivers/reconnect_policy.hpp"

namespace orvix {

class FailureRun;

// Driver for a source with protocol "i2c": polls one device on a Linux I2C
// bus (i2c-dev), reading "read_length" bytes from "register_address" every
// "poll_interval_us", and pushes each decoded reading with protocol "i2c".
//
// Options (absent keys take the default; a present key of the wrong JSON type
// throws the JSON library's type_error 302, options that are not an object
// type_error 306; numbers keep their low bits, no range is enforced):
//   "bus" (string, "/dev/i2c-1"), "device_address" (104 = 0x68, low 8 bits),
//   "register_address" (0, low 8 bits), "read_length" (6, sign-extended, so
//   -1 is the largest size), "poll_interval_us" (10000), "sensor_type"
//   (string, "generic"), "reconnect" (boolean, false).
//
// On Linux every poll is one combined transaction (register write, repeated
// start, read), counted in "reads" or "i2c_errors". At most kMaxReadBytes are
// read per poll; a "read_length" of zero or below reads nothing and counts
// each poll as an error. Only the first failure of a run of failures and the
// recovery are logged. Readings that decode to null are not pushed. A bus
// that cannot be opened ends the loop with one error line. Elsewhere the loop
// writes "I2C driver is only supported on Linux" and ends.
//
// With "reconnect" on, a bus that cannot be opened, or whose transfer fails
// with ENODEV or ESHUTDOWN (the adapter is gone; see bus_lost()), is closed
// and opened again after the back-off of ReconnectPolicy, logged as
// poll_reconnecting() says: "I2C bus {} lost: {}", the open's lines, then
// "Reopened I2C bus {} after {:.1f} s". A device that does not answer
// (ENXIO, EREMOTEIO) is a failed read as without the option. Statistics
// then add "connected" and "reconnects".
class I2CDriver : public Driver {
public:
    // The kernel refuses I2C messages longer than this.
    static constexpr std::size_t kMaxReadBytes = 8192;

    I2CDriver(const DriverConfig& config, SensorBuffer* buffer);
    // Stops the worker before the members its loop reads go away.
    ~I2CDriver() override;

    // Base statistics plus "bus", "device_address", "reads", "i2c_errors";
    // with "reconnect" on also "connected" and "reconnects".
    nlohmann::json get_stats() const override;

    // The reading of `len` bytes by sensor type (exact, case-sensitive):
    //   "bmp280": "pressure_raw" (3+ bytes), "temperature_raw" (6+ bytes),
    //     20-bit raw values; null below 3 bytes.
    //   "mpu6050", "mpu9250": "accel_x/y/z" in g (+-2 g, 6+ bytes),
    //     "gyro_x/y/z" in deg/s (+-250 deg/s, bytes 6..11); null below 6.
    //   anything else: decode_bytes().
    nlohmann::json parse_sensor_data(const std::uint8_t* data, std::size_t len) const;

    // The bus side; run on the worker thread only.
    // Opens bus_; a failure is logged unless `report_failure` is false.
    bool open_bus(bool report_failure = true);
    void close_bus();
    // Fills `buf` with `len` bytes from register `reg` onward of the device at
    // device_address_. False (errno set) on failure or when `len` is 0 or
    // above kMaxReadBytes; `buf` may then hold part of a read.
    bool read_register(std::uint8_t reg, std::uint8_t* buf, std::size_t len);

protected:
    void poll_loop() override;

private:
    // One poll; the errno of a failed read, 0 after a good one.
    int poll_once(std::uint8_t* buf, std::size_t len, FailureRun& failures);

    std::string bus_;
    std::uint8_t device_address_;
    std::uint8_t register_address_;
    std::size_t read_length_;
    std::int32_t poll_interval_us_;
    std::string sensor_type_;
    bool reconnect_;
    int fd_ = -1;
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<std::uint64_t> i2c_errors_{0};
    ReconnectPolicy link_;  // used with "reconnect" on only
};

}  // namespace orvix
