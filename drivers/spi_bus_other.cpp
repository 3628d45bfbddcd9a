// The SPI driver's bus side where there is no spidev: the bus never opens,
// so a started driver writes one error line and its loop ends.

#include "drivers/spi_driver.hpp"

namespace orvix {

bool SPIDriver::open_bus() { return only_on_linux(); }

bool SPIDriver::transfer(const std::uint8_t*, std::uint8_t*, std::size_t) { return false; }

}  // namespace orvix
