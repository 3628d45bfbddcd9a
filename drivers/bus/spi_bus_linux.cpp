// The SPI driver's bus side on Linux, through the kernel's spidev interface.

#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "drivers/bus/spi_driver.hpp"

namespace orvix {

bool SPIDriver::open_bus(bool report_failure) {
    if (!open_device()) {
        if (report_failure) spdlog::error("Failed to open SPI bus {}: {}", bus_, os_reason());
        return false;
    }
    // Shared exit for a refused setting: it logs before close_bus(), since closing can overwrite
    // errno, and returns false so that each check below can return its result directly.
    const auto refused = [this, report_failure](const char* what, auto value, const char* unit) {
        if (report_failure) {
            spdlog::error("Failed to set SPI {} {}{} on {}: {}", what, value, unit, bus_, os_reason());
        }
        close_bus();
        return false;
    };
    // The kernel reads through these pointers, one byte for mode and for bits per word, four for
    // speed, so the members' widths must stay as they are.
    if (::ioctl(fd_.get(), SPI_IOC_WR_MODE, &mode_) < 0) return refused("mode", mode_, "");
    if (::ioctl(fd_.get(), SPI_IOC_WR_BITS_PER_WORD, &bits_per_word_) < 0)
        return refused("bits per word", bits_per_word_, "");
    if (::ioctl(fd_.get(), SPI_IOC_WR_MAX_SPEED_HZ, &speed_hz_) < 0) return refused("speed", speed_hz_, " Hz");
    spdlog::info("Opened SPI bus {} (mode {}, {} bits per word, {} Hz)", bus_, mode_, bits_per_word_,
                 speed_hz_);
    return true;
}

bool SPIDriver::transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len) {
    // Zeroed first, so the fields not set below, such as the delay and chip-select change, ask for
    // nothing special.
    spi_ioc_transfer exchange{};
    exchange.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
    exchange.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
    exchange.len = static_cast<std::uint32_t>(len);
    exchange.speed_hz = speed_hz_;
    exchange.bits_per_word = bits_per_word_;
    // The ioctl returns the byte count on success and a negative value with errno set on failure,
    // which poll_once() passes on.
    return ::ioctl(fd_.get(), SPI_IOC_MESSAGE(1), &exchange) >= 0;
}

}  // namespace orvix
