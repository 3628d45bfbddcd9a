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
    int fd() const { return fd_.get(); }
};

class SPIProbe : public orvix::SPIDriver {
public:
    using SPIDriver::SPIDriver;
    using SPIDriver::close_bus;
    using SPIDriver::open_bus;
    using SPIDriver::transfer;
    int fd() const { return fd_.get(); }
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
    EXPECT_FALSE(spi.transfer(tx.data(), buf.data(), buf.size()));
    EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"error I2C driver is only supported on Linux",
                                                     "error SPI driver is only supported on Linux"}));
}

// Decoding does not depend on the platform: each driver forwards to its
// bus's decoding with its own sensor type.
TEST(BusDriversElsewhere, DecodingIsTheSameEverywhere) {
    orvix::SensorBuffer buffer;
    const orvix::I2CDriver i2c(orvix::DriverConfig{"x1", "i2c", {{"sensor_type", "bmp280"}}}, &buffer);
    const orvix::SPIDriver spi(orvix::DriverConfig{"x2", "spi", {{"sensor_type", "max31855"}}}, &buffer);
    const std::array<std::uint8_t, 4> frame{0x01, 0x90, 0x1A, 0x00};
    EXPECT_EQ(i2c.parse_sensor_data(frame.data(), 2).dump(), "null");
    EXPECT_EQ(i2c.parse_sensor_data(frame.data(), 4).dump(), R"({"pressure_raw":6401})");
    EXPECT_EQ(spi.parse_sensor_data(frame.data(), 4).dump(), R"({"internal_temp_c":26.0,"temperature_c":25.0})");
    EXPECT_EQ(spi.parse_sensor_data(frame.data(), 2).dump(), R"({"byte_0":1,"byte_1":144})");
}

}  // namespace
