// The I2C driver's bus side where there is no i2c-dev: the bus never opens,
// so a started driver writes one error line and its loop ends.

#include <spdlog/spdlog.h>

#include "drivers/bus/i2c_driver.hpp"

namespace orvix {

bool I2CDriver::open_bus(bool report_failure) {
    if (report_failure) spdlog::error("I2C driver is only supported on Linux");
    return false;
}

bool I2CDriver::read_register(std::uint8_t, std::uint8_t*, std::size_t) { return false; }

}  // namespace orvix
