// The I2C and SPI drivers as they build on a system without Linux buses:
// the drivers' own sources, compiled here with __linux__ undefined.
#undef __linux__
#include "drivers/i2c_driver.cpp"
#include "drivers/spi_driver.cpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "eventually.hpp"
#include "log_capture.hpp"

using orvix::testing::eventually;
using orvix::testing::LogCapture;

namespace {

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
    orvix::I2CDriver i2c(orvix::DriverConfig{"x1", "i2c", {{"bus", "/dev/null"}}}, &buffer);
    orvix::SPIDriver spi(orvix::DriverConfig{"x2", "spi", {{"bus", "/dev/null"}}}, &buffer);
    EXPECT_FALSE(i2c.open_bus());
    EXPECT_FALSE(spi.open_bus());
    i2c.close_bus();
    spi.close_bus();
    std::array<std::uint8_t, 4> buf{9, 9, 9, 9};
    const std::array<std::uint8_t, 4> tx{};
    EXPECT_FALSE(i2c.read_register(0, buf.data(), buf.size()));
    EXPECT_FALSE(spi.transfer(tx.data(), buf.data(), buf.size()));
    EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"error I2C driver is only supported on Linux",
                                                     "error SPI driver is only supported on Linux"}));
    // Decoding does not depend on the platform.
    const std::array<std::uint8_t, 4> frame{0x01, 0x90, 0x1A, 0x00};
    EXPECT_EQ(i2c.parse_sensor_data(frame.data(), 2).dump(), R"({"byte_0":1,"byte_1":144})");
}

}  // namespace
