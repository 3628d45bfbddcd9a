// The I2C driver's bus side on Linux, through the kernel's i2c-dev interface.

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "drivers/bus/i2c_driver.hpp"

namespace orvix {

bool I2CDriver::open_bus(bool report_failure) {
    // No I2C_SLAVE binding: every I2C_RDWR message carries the address, and
    // this way a kernel driver owning the address does not lock us out.
    if (!open_device()) {
        if (report_failure) spdlog::error("Failed to open I2C bus {}: {}", bus_, os_reason());
        return false;
    }
    spdlog::info("Opened I2C bus {} (device {:#04x})", bus_, device_address_);
    return true;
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
    const int done = ::ioctl(fd_.get(), I2C_RDWR, &transaction);
    if (done == 2) return true;
    if (done >= 0) errno = EIO;  // some messages went through: still no reading
    return false;
}

}  // namespace orvix
