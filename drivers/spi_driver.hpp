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

// Driver for a source with protocol "spi": polls one device on a Linux SPI
// bus (spidev) every "poll_interval_us" with one full-duplex exchange, and
// pushes each decoded reading with protocol "spi".
//
// Options (lookup, conversions and errors as for I2CDriver):
//   "bus" (string, "/dev/spidev0.0"), "mode" (0, low 8 bits), "speed_hz"
//   (1000000, the 32 bits as unsigned, so -1 is 4294967295), "bits_per_word"
//   (8, low 8 bits), "poll_interval_us" (1000), "sensor_type" (string,
//   "generic"), "reconnect" (boolean, false).
//
// On Linux the bus is opened and given mode, bits per word and speed; a
// refused setting is one error line and ends the loop. Each poll exchanges
// kFrameBytes bytes, sending zeros, counted in "transfers" or "spi_errors";
// only the first failure of a run of failures and the recovery are logged.
// A bus that cannot be opened ends the loop with one error line. Elsewhere the
// loop writes "SPI driver is only supported on Linux" and ends.
//
// With "reconnect" on, a bus that cannot be opened or set up, or whose
// transfer fails with ENODEV or ESHUTDOWN (the device is gone; see
// bus_lost()), is closed and opened again, its settings applied afresh,
// after the back-off of ReconnectPolicy, logged as poll_reconnecting() says:
// "SPI bus {} lost: {}", the open's lines, then "Reopened SPI bus {} after
// {:.1f} s". Statistics then add "connected" and "reconnects".
class SPIDriver : public Driver {
public:
    // Bytes per poll: one MAX31855 frame. Other devices get the same four
    // bytes, decoded generically.
    static constexpr std::size_t kFrameBytes = 4;

    SPIDriver(const DriverConfig& config, SensorBuffer* buffer);
    // Stops the worker before the members its loop reads go away.
    ~SPIDriver() override;

    // Base statistics plus "bus", "speed_hz", "transfers", "spi_errors";
    // with "reconnect" on also "connected" and "reconnects".
    nlohmann::json get_stats() const override;

    // The reading of `len` bytes by sensor type (exact, case-sensitive):
    //   "max31855" with 4+ bytes, W the first four big-endian: bit 16 of W
    //     set (thermocouple open or shorted) gives {"fault": true} only;
    //     otherwise "temperature_c" (bits 31..18, signed 14-bit, x 0.25) and
    //     "internal_temp_c" (bits 15..4, signed 12-bit, x 0.0625).
    //   anything else, and "max31855" with fewer bytes: decode_bytes().
    nlohmann::json parse_sensor_data(const std::uint8_t* data, std::size_t len) const;

    // The bus side; run on the worker thread only.
    // Opens bus_ and applies the settings; a failure is logged unless
    // `report_failure` is false.
    bool open_bus(bool report_failure = true);
    void close_bus();
    // One full-duplex exchange: `len` bytes of `tx` go out while `rx` fills.
    // False (errno set) on failure; `rx` may then hold part of an exchange.
    bool transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len);

protected:
    void poll_loop() override;

private:
    // One poll; the errno of a failed transfer, 0 after a good one.
    int poll_once(FailureRun& failures);

    std::string bus_;
    std::uint8_t mode_;
    std::uint32_t speed_hz_;
    std::uint8_t bits_per_word_;
    std::int32_t poll_interval_us_;
    std::string sensor_type_;
    bool reconnect_;
    int fd_ = -1;
    std::atomic<std::uint64_t> transfers_{0};
    std::atomic<std::uint64_t> spi_errors_{0};
    ReconnectPolicy link_;  // used with "reconnect" on only
};

}  // namespace orvix
