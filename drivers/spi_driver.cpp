/*
 * Polls one SPI device from the worker thread and pushes each decoded frame as a reading.
 * poll_loop() opens the bus, then repeats poll_once(), which goes through transfer() and
 * parse_sensor_data() to push_reading(), until a stop is requested. With reconnect on, the open,
 * poll and close steps are handed to poll_reconnecting() instead, which uses the errno returned by
 * poll_once() to tell a lost bus from a passing failure. The descriptor fd_ is shared by the bus
 * methods and is -1 while the bus is closed. Outside Linux the loop only logs an error.
 */
#include "drivers/spi_driver.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/descriptor.hpp"
#include "drivers/bus_reconnect.hpp"
#include "drivers/byte_decoding.hpp"
#include "drivers/failure_run.hpp"
#include "drivers/int32_option.hpp"
#include "drivers/poll_schedule.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace orvix {

// Only reads options; the bus is opened later, on the worker. The narrowing casts keep the low
// bits, so a bits_per_word of 264 becomes 8.
SPIDriver::SPIDriver(const DriverConfig& config, SensorBuffer* buffer)
    : Driver(config, buffer),
      bus_(config_.options.value("bus", std::string("/dev/spidev0.0"))),
      mode_(static_cast<std::uint8_t>(int32_option(config_.options, "mode", 0))),
      speed_hz_(static_cast<std::uint32_t>(int32_option(config_.options, "speed_hz", 1000000))),
      bits_per_word_(static_cast<std::uint8_t>(int32_option(config_.options, "bits_per_word", 8))),
      poll_interval_us_(int32_option(config_.options, "poll_interval_us", 1000)),
      sensor_type_(config_.options.value("sensor_type", std::string("generic"))),
      reconnect_(config_.options.value("reconnect", false)) {}

SPIDriver::~SPIDriver() {
    // The worker must be out of its loop before the bus is closed, since its transfers use fd_.
    stop();
    close_bus();
}

// The counters are atomic because the worker may be counting while another thread asks; bus_ and
// speed_hz_ keep their constructed values.
nlohmann::json SPIDriver::get_stats() const {
    nlohmann::json stats = Driver::get_stats();
    stats["bus"] = bus_;
    stats["speed_hz"] = speed_hz_;
    stats["transfers"] = transfers_.load();
    stats["spi_errors"] = spi_errors_.load();
    if (reconnect_) {
        stats["connected"] = link_.connected();
        stats["reconnects"] = link_.reconnects();
    }
    return stats;
}

nlohmann::json SPIDriver::parse_sensor_data(const std::uint8_t* data, std::size_t len) const {
    if (sensor_type_ != "max31855" || len < 4) return decode_bytes(data, len);
    // Worked example: bytes 06 40 19 00 give 0x06401900 with bit 16 clear. The upper field is 400,
    // so 100.0 degrees, and the lower one is 400 as well, so 25.0 degrees. An upper half of 0xFFFC
    // gives -1, so -0.25 degrees.
    const std::uint32_t w = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                            (std::uint32_t{data[2]} << 8) | data[3];
    // Bit 16 flags an open or shorted thermocouple (bits 2..0 say which);
    // bit 31 is only the sign of the temperature.
    if (w & 0x10000u) return nlohmann::json{{"fault", true}};
    // Both fields are two's complement, left-aligned in their halves of the
    // word, so an arithmetic right shift extends their signs.
    const std::int32_t thermocouple = static_cast<std::int32_t>(w) >> 18;
    // The cast to 16 bits comes before the shift so that bit 15 becomes the sign; the low four
    // bits drop out.
    const std::int32_t internal = static_cast<std::int16_t>(w & 0xFFFFu) >> 4;
    return nlohmann::json{{"temperature_c", thermocouple * 0.25},
                          {"internal_temp_c", internal * 0.0625}};
}

int SPIDriver::poll_once(FailureRun& failures) {
    const std::array<std::uint8_t, kFrameBytes> tx{};  // the MAX31855 has no data input; zeros for any other device
    std::array<std::uint8_t, kFrameBytes> rx{};
    if (!transfer(tx.data(), rx.data(), rx.size())) {
        // Saved first, because the logging below may change errno.
        const int err = errno;
        spi_errors_.fetch_add(1);
        // A lost bus counts as an SPI error but does not join the failure run, so it alone causes
        // no "recovered" line after a reopen.
        if (reconnect_ && bus_lost(err)) return err;  // the loop reports the lost bus
        if (failures.failed()) {
            spdlog::error("SPI transfer failed on {}: {}", bus_, std::system_category().message(err));
        }
        return err;
    }
    transfers_.fetch_add(1);
    if (const auto failed = failures.succeeded()) {
        spdlog::info("SPI transfers on {} recovered after {} failed", bus_, failed);
    }
    const nlohmann::json reading = parse_sensor_data(rx.data(), rx.size());
    if (!reading.is_null()) push_reading(reading);
    return 0;
}

#ifdef __linux__

void SPIDriver::poll_loop() {
    if (reconnect_) {
        FailureRun failures;
        // The failure run lives outside the callbacks and so spans reopens: failures logged before
        // a loss are reported as recovered by the first good transfer after it.
        poll_reconnecting({"SPI bus", bus_, poll_interval_us_, link_, stop_signal_, stop_requested_},
                          [this](bool report) { return open_bus(report); },
                          [&] { return poll_once(failures); }, [this] { close_bus(); });
        return;
    }
    if (!open_bus()) return;
    try {
        FailureRun failures;
        PollSchedule schedule(poll_interval_us_);
        while (!stop_requested_) {
            // The result is ignored here: without reconnect, a failed transfer of whatever kind is
            // followed by the next poll.
            poll_once(failures);
            if (!schedule.wait_next(stop_signal_)) break;
        }
    } catch (...) {
        // Closes the bus before the exception leaves the loop, as the normal exit does below.
        close_bus();
        throw;
    }
    close_bus();
}

bool SPIDriver::open_bus(bool report_failure) {
    fd_ = keep_off_stdio(::open(bus_.c_str(), O_RDWR | O_CLOEXEC));
    if (fd_ < 0) {
        const int err = errno;
        if (report_failure) {
            spdlog::error("Failed to open SPI bus {}: {}", bus_, std::system_category().message(err));
        }
        return false;
    }
    // Shared exit for a refused setting: it keeps errno before logging and closing can overwrite
    // it, and closes the bus so that a failed open leaves no descriptor behind. It returns false
    // so that callers can return its result directly.
    const auto refused = [this, report_failure](const char* what, auto value, const char* unit) {
        const int err = errno;
        if (report_failure) {
            spdlog::error("Failed to set SPI {} {}{} on {}: {}", what, value, unit, bus_,
                          std::system_category().message(err));
        }
        close_bus();
        return false;
    };
    if (::ioctl(fd_, SPI_IOC_WR_MODE, &mode_) < 0) return refused("mode", mode_, "");
    if (::ioctl(fd_, SPI_IOC_WR_BITS_PER_WORD, &bits_per_word_) < 0)
        return refused("bits per word", bits_per_word_, "");
    if (::ioctl(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &speed_hz_) < 0) return refused("speed", speed_hz_, " Hz");
    spdlog::info("Opened SPI bus {} (mode {}, {} bits per word, {} Hz)", bus_, mode_, bits_per_word_,
                 speed_hz_);
    return true;
}

void SPIDriver::close_bus() {
    // The check and the reset to -1 make repeated calls harmless. They do occur:
    // poll_reconnecting() closes after a loss and again on its way out, and the destructor closes
    // once more.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SPIDriver::transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len) {
    // Zero-initialised so that the fields not set below, such as the delay and chip-select change,
    // ask for nothing special.
    spi_ioc_transfer exchange{};
    // spidev takes buffer addresses as integers, hence the casts; both buffers must stay valid
    // until the ioctl returns.
    exchange.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
    exchange.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
    exchange.len = static_cast<std::uint32_t>(len);
    exchange.speed_hz = speed_hz_;
    exchange.bits_per_word = bits_per_word_;
    return ::ioctl(fd_, SPI_IOC_MESSAGE(1), &exchange) >= 0;
}

#else

void SPIDriver::poll_loop() { spdlog::error("SPI driver is only supported on Linux"); }

bool SPIDriver::open_bus(bool) {
    spdlog::error("SPI driver is only supported on Linux");
    return false;
}

void SPIDriver::close_bus() { fd_ = -1; }  // never opened here

bool SPIDriver::transfer(const std::uint8_t*, std::uint8_t*, std::size_t) { return false; }

#endif

}  // namespace orvix
