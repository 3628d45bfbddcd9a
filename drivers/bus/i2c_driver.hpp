#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/bus/bus_driver.hpp"

namespace orvix {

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
//   (string, "generic").
//
// On Linux every poll is one combined transaction (register write, repeated
// start, read), counted in "reads" or "i2c_errors". At most kMaxReadBytes are
// read per poll; a "read_length" of zero or below reads nothing and counts
// each poll as an error. Readings that decode to null are not pushed. A bus
// that cannot be opened ends the loop with one error line. Elsewhere the loop
// writes "I2C driver is only supported on Linux" and ends. (The Linux side
// lives in i2c_bus_linux.cpp, the other in i2c_bus_other.cpp; the build
// picks one.)
class I2CDriver : public BusDriver {
public:
    // The kernel refuses I2C messages longer than this.
    static constexpr std::size_t kMaxReadBytes = 8192;

    I2CDriver(const DriverConfig& config, SensorBuffer* buffer);
    // Stops the worker before the members its loop reads go away.
    ~I2CDriver() override;

    // Base statistics plus "bus", "device_address", "reads", "i2c_errors".
    nlohmann::json get_stats() const override;

protected:
    void poll_loop() override;

    // The bus side, platform by platform; worker thread only. open_bus()
    // logs why a bus cannot be opened only when `report_failure` is true.
    bool open_bus(bool report_failure = true);
    // Fills `buf` with `len` bytes from register `reg` onward of the device at
    // device_address_. False (errno set) on failure or when `len` is 0 or
    // above kMaxReadBytes; `buf` may then hold part of a read.
    bool read_register(std::uint8_t reg, std::uint8_t* buf, std::size_t len);

private:
    int poll_once(std::uint8_t* buf, std::size_t len);  // errno of a failed read, or 0

    std::uint8_t device_address_;
    std::uint8_t register_address_;
    std::size_t read_length_;
};

}  // namespace orvix
