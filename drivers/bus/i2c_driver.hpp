#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/bus/bus_driver.hpp"
#include "drivers/bus/register_write.hpp"
#include "drivers/decoding/bmp280_compensation.hpp"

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
//   (string, "generic"), "reconnect" (false), then the chip set-up:
//   "init_writes" (see InitWrites; never throws: a value it refuses is one
//   error line when the worker starts, and the worker ends without opening
//   the bus), "compensate" (boolean, false; "bmp280" only), "fifo" (boolean,
//   false; "mpu6050" and "mpu9250" only) and "sample_rate_hz" (number, 100;
//   with "fifo").
//
// On Linux every poll is one combined transaction (register write, repeated
// start, read), counted in "reads" or "i2c_errors". At most kMaxReadBytes are
// read per poll; a "read_length" of zero or below reads nothing and counts
// each poll as an error. Readings that decode to null are not pushed. A bus
// that cannot be opened ends the loop with one error line. Elsewhere the loop
// writes "I2C driver is only supported on Linux" and ends. (The Linux side
// lives in i2c_bus_linux.cpp, the other in i2c_bus_other.cpp; the build
// picks one.)
//
// Chip set-up, when any of the set-up options is given: after the bus opens,
// the init writes in order, then the FIFO's set-up (mpu_fifo.hpp); a write
// that fails is logged with the reason and fails the open (the driver ends,
// or with "reconnect" tries again). Then the calibration of a compensating
// BMP280 is read (a failed read leaves its readings raw). The same set-up is
// done again when a poll works after a run of failed ones (a chip that lost
// power NACKs, then answers in its power-on state); that poll's reading,
// taken before the set-up, is not sent.
//
// With "fifo", each poll reads FIFO_COUNT, then the whole 12-byte frames it
// counts in one read of FIFO_R_W, then INT_STATUS, and pushes one reading per
// frame, oldest first, all of a poll's as one run into the ring, stamped back
// from the time of the count one sample period per newer frame. A count at or above the FIFO's size, or the
// overflow flag (raised since the FIFO was last emptied), empties the FIFO
// instead, drops what was read and counts one "fifo_resets".
class I2CDriver : public BusDriver {
public:
    // The kernel refuses I2C messages longer than this.
    static constexpr std::size_t kMaxReadBytes = 8192;

    I2CDriver(const DriverConfig& config, SensorBuffer* buffer);
    // Stops the worker before the members its loop reads go away.
    ~I2CDriver() override;

    // Base statistics plus "bus", "device_address", "reads", "i2c_errors",
    // and "fifo_resets" while the FIFO is read.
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
    // Writes `value` to register `reg` of the device at device_address_ (one
    // two-byte write message). False (errno set) on failure.
    bool write_register(std::uint8_t reg, std::uint8_t value);

private:
    bool has_set_up() const { return !init_writes_.empty() || compensate_ || fifo_; }

    // The open step: the bus, the chip's set-up, then the open's lines.
    bool open_and_set_up(bool report_failure);
    // The writes of the set-up; false (errno set) at the first that fails,
    // which `failed` then names.
    bool set_up_chip(RegisterWrite& failed);
    // After a set-up: the sample rate line, the calibration read.
    void finish_set_up();
    // A poll that worked after failures: the set-up again, instead of the
    // poll's reading.
    int set_up_again();
    void read_calibration();

    int poll_once(std::uint8_t* buf, std::size_t len);  // errno of a failed poll, or 0
    int poll_fifo(std::vector<std::uint8_t>& buf);
    int fifo_overflowed(std::size_t count);
    bool write_all(const std::vector<RegisterWrite>& writes, RegisterWrite& failed);

    int read_failed(std::uint8_t reg);
    int write_failed(const RegisterWrite& failed);
    void log_write_failure(const RegisterWrite& failed, const std::string& reason) const;
    void log_recovery(std::uint64_t failed) const;

    std::uint8_t device_address_;
    std::uint8_t register_address_;
    std::size_t read_length_;
    std::vector<RegisterWrite> init_writes_;
    std::string init_writes_error_;  // why "init_writes" is refused; empty when it is not
    bool compensate_ = false;      // "compensate" on a "bmp280"
    bool fifo_ = false;            // "fifo" on an "mpu6050" or "mpu9250"
    std::uint8_t sample_divider_ = 0;
    std::size_t fifo_capacity_ = 0;
    std::atomic<std::uint64_t> fifo_resets_{0};

    // The worker's alone.
    std::optional<Bmp280Calibration> calibration_;
    bool pressure_warned_ = false;  // this set-up's warning about pressure_pa is written
    bool overflow_logged_ = false;  // an overflow was logged and no frame read since
    // The FIFO was emptied and INT_STATUS not read since: its overflow flag
    // may be from before, when a slow poll or an earlier program let the
    // FIFO fill. (An overflow since then shows in the count: no frame has
    // been read.)
    bool status_stale_ = false;
};

}  // namespace orvix
