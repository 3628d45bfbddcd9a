// The I2C and SPI drivers as they are built for a system without Linux's bus
// interfaces: this executable is linked with their other-platform bus side
// (i2c_bus_other.cpp, spi_bus_other.cpp) in place of the Linux one.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/bus/i2c_driver.hpp"
#include "drivers/bus/spi_driver.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"

using orvix::testing::eventually;
using orvix::testing::LogCapture;

namespace {

// The drivers with their worker-only bus steps opened up; nothing else changes.
class I2CProbe : public orvix::I2CDriver {
public:
    using I2CDriver::I2CDriver;
    using I2CDriver::close_bus;
    using I2CDriver::open_bus;
    using I2CDriver::read_register;
    using I2CDriver::write_register;
    int fd() const { return fd_.get(); }

    // One pass of the shared poll loop on this thread: an open that works,
    // then one poll that read `len` bytes of `data`.
    void poll_once(const std::uint8_t* data, std::size_t len) {
        stop_requested_ = false;
        poll_bus([](bool) { return true; },
                 [&] {
                     stop_requested_ = true;
                     return poll_succeeded(data, len, [](std::uint64_t) {});
                 });
    }
};

class SPIProbe : public orvix::SPIDriver {
public:
    using SPIDriver::SPIDriver;
    using SPIDriver::close_bus;
    using SPIDriver::open_bus;
    using SPIDriver::transfer;
    int fd() const { return fd_.get(); }

    // One pass of the shared poll loop on this thread: an open that works,
    // then one poll that read `len` bytes of `data`.
    void poll_once(const std::uint8_t* data, std::size_t len) {
        stop_requested_ = false;
        poll_bus([](bool) { return true; },
                 [&] {
                     stop_requested_ = true;
                     return poll_succeeded(data, len, [](std::uint64_t) {});
                 });
    }
};

template <class Driver>
void starts_and_ends_with_one_line(const char* protocol, const char* line, const char* counter) {
    orvix::SensorBuffer buffer;
    LogCapture log;
    Driver driver(orvix::DriverConfig{"x1", protocol, {{"bus", "/dev/null"}}}, &buffer);
    driver.start();
    ASSERT_TRUE(eventually([&] { return log.lines().size() == 2; }));
    ASSERT_TRUE(eventually([&] { return driver.get_stats()["running"] == false; }));
    driver.stop();
    EXPECT_EQ(log.count(line), 1u);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(buffer.total_pushed(), 0u);
    const auto stats = driver.get_stats();
    EXPECT_EQ(stats["messages_sent"], 0);
    EXPECT_EQ(stats[counter], 0);
    EXPECT_EQ(stats["errors"], 0);
}

TEST(BusDriversElsewhere, I2CLoopEndsWithOneErrorLine) {
    starts_and_ends_with_one_line<orvix::I2CDriver>("i2c", "error I2C driver is only supported on Linux", "reads");
}

TEST(BusDriversElsewhere, SPILoopEndsWithOneErrorLine) {
    starts_and_ends_with_one_line<orvix::SPIDriver>("spi", "error SPI driver is only supported on Linux",
                                                    "transfers");
}

TEST(BusDriversElsewhere, BusOperationsFailAndTouchNothing) {
    orvix::SensorBuffer buffer;
    LogCapture log;
    I2CProbe i2c(orvix::DriverConfig{"x1", "i2c", {{"bus", "/dev/null"}}}, &buffer);
    SPIProbe spi(orvix::DriverConfig{"x2", "spi", {{"bus", "/dev/null"}}}, &buffer);
    EXPECT_FALSE(i2c.open_bus());
    EXPECT_FALSE(spi.open_bus());
    EXPECT_EQ(i2c.fd(), -1);
    EXPECT_EQ(spi.fd(), -1);
    i2c.close_bus();
    spi.close_bus();
    std::array<std::uint8_t, 4> buf{9, 9, 9, 9};
    const std::array<std::uint8_t, 4> tx{};
    EXPECT_FALSE(i2c.read_register(0, buf.data(), buf.size()));
    EXPECT_FALSE(i2c.write_register(0xF4, 0x27));
    EXPECT_FALSE(spi.transfer(tx.data(), buf.data(), buf.size()));
    EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"error I2C driver is only supported on Linux",
                                                     "error SPI driver is only supported on Linux"}));
}

// Payloads do not depend on the platform: each driver's poll writes its
// bus's payload for its own sensor type, and bytes that make no reading
// push nothing.
TEST(BusDriversElsewhere, PayloadsAreTheSameEverywhere) {
    orvix::SensorBuffer buffer;
    I2CProbe i2c(orvix::DriverConfig{"x1", "i2c", {{"sensor_type", "bmp280"}, {"poll_interval_us", 0}}}, &buffer);
    SPIProbe spi(orvix::DriverConfig{"x2", "spi", {{"sensor_type", "max31855"}, {"poll_interval_us", 0}}}, &buffer);
    const std::array<std::uint8_t, 4> frame{0x01, 0x90, 0x1A, 0x00};
    const auto pushed = [&] {
        std::vector<std::string> payloads;
        for (const orvix::SensorMessage& m : buffer.drain()) payloads.emplace_back(m.payload_view());
        return payloads;
    };
    i2c.poll_once(frame.data(), 2);
    EXPECT_EQ(pushed(), std::vector<std::string>{});
    i2c.poll_once(frame.data(), 4);
    EXPECT_EQ(pushed(), std::vector<std::string>{R"({"pressure_raw":6401})"});
    spi.poll_once(frame.data(), 4);
    EXPECT_EQ(pushed(), std::vector<std::string>{R"({"internal_temp_c":26.0,"temperature_c":25.0})"});
    spi.poll_once(frame.data(), 2);
    EXPECT_EQ(pushed(), std::vector<std::string>{R"({"byte_0":1,"byte_1":144})"});
    EXPECT_EQ(i2c.get_stats()["reads"], 2);
    EXPECT_EQ(spi.get_stats()["transfers"], 2);
}

}  // namespace
