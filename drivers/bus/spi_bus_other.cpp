// The SPI driver's bus side where there is no spidev: the bus never opens,
// so a started driver writes one error line and its loop ends.

#include <spdlog/spdlog.h>

#include "drivers/bus/spi_driver.hpp"

namespace orvix {

bool SPIDriver::open_bus(bool report_failure) {
    if (report_failure) spdlog::error("SPI driver is only supported on Linux");
    return false;
}

bool SPIDriver::transfer(const std::uint8_t*, std::uint8_t*, std::size_t) { return false; }

}  // namespace orvix
