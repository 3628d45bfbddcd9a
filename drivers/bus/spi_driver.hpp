#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/bus/bus_driver.hpp"

namespace orvix {

// Driver for a source with protocol "spi": polls one device on a Linux SPI
// bus (spidev) every "poll_interval_us" with one full-duplex exchange, and
// pushes each decoded reading with protocol "spi".
//
// Options (lookup, conversions and errors as for I2CDriver):
//   "bus" (string, "/dev/spidev0.0"), "mode" (0, low 8 bits), "speed_hz"
//   (1000000, the 32 bits as unsigned, so -1 is 4294967295), "bits_per_word"
//   (8, low 8 bits), "poll_interval_us" (1000), "sensor_type" (string,
//   "generic").
//
// On Linux the bus is opened and given mode, bits per word and speed; a
// refused setting is one error line and ends the loop. Each poll exchanges
// kFrameBytes bytes, sending zeros, counted in "transfers" or "spi_errors".
// A bus that cannot be opened ends the loop with one error line. Elsewhere the
// loop writes "SPI driver is only supported on Linux" and ends. (The Linux
// side lives in spi_bus_linux.cpp, the other in spi_bus_other.cpp; the build
// picks one.)
class SPIDriver : public BusDriver {
public:
    // Bytes per poll: one MAX31855 frame. Other devices get the same four
    // bytes, decoded generically.
    static constexpr std::size_t kFrameBytes = 4;

    SPIDriver(const DriverConfig& config, SensorBuffer* buffer);
    // Stops the worker before the members its loop reads go away.
    ~SPIDriver() override;

    // Base statistics plus "bus", "speed_hz", "transfers", "spi_errors".
    nlohmann::json get_stats() const override;

protected:
    void poll_loop() override;

    // The bus side, platform by platform; worker thread only. open_bus()
    // logs why a bus cannot be opened only when `report_failure` is true.
    bool open_bus(bool report_failure = true);
    // One full-duplex exchange: `len` bytes of `tx` go out while `rx` fills.
    // False (errno set) on failure; `rx` may then hold part of an exchange.
    bool transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len);

private:
    int poll_once();  // errno of a failed transfer, or 0

    std::uint8_t mode_;
    std::uint32_t speed_hz_;
    std::uint8_t bits_per_word_;
};

}  // namespace orvix
