#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ring/sensor_buffer.hpp"
#include "drivers/bus/i2c_driver.hpp"
#include "drivers/bus/spi_driver.hpp"
#include "drivers/serial/serial_driver.hpp"
#include "drivers/worker/int32_option.hpp"

using nlohmann::json;
using orvix::int32_option;

TEST(Int32Option, NumbersKeepTheLowBitsOfTheirWholeValue) {
    struct Case {
        json value;
        std::int32_t expected;
    };
    const Case cases[] = {
        {9600, 9600},
        {9600.7, 9600},
        {-1.5, -1},
        {-0.0, 0},
        {true, 1},
        {false, 0},
        {4294967297u, 1},
        // floats outside the int range, once a cast with undefined behaviour
        {1e10, 1410065408},
        {-1e10, -1410065408},
        {2147483648.0, std::numeric_limits<std::int32_t>::min()},
        {4294967296.5, 0},
        {4294967414.0, 118},
        {1e300, 0},
        {-1e300, 0},
        {std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(int32_option({{"k", c.value}}, "k", 7), c.expected);
    }
    // A whole-valued float reads as the integer it equals.
    for (const std::int64_t n : {std::int64_t{10000000000}, std::int64_t{-10000000000},
                                 std::int64_t{1} << 40, std::int64_t{-1} << 62}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(int32_option({{"k", static_cast<double>(n)}}, "k", 7), int32_option({{"k", n}}, "k", 7));
    }
}

TEST(Int32Option, AbsentKeysAndWrongTypesAsTheLibraryHasThem) {
    EXPECT_EQ(int32_option(json::object(), "k", 7), 7);
    EXPECT_EQ(int32_option({{"other", 1.5}}, "k", 7), 7);
    struct Case {
        json options;
        std::string what;
    };
    const Case cases[] = {
        {{{"k", "9600"}}, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"k", nullptr}}, "[json.exception.type_error.302] type must be number, but is null"},
        {json::array({1.5}), "[json.exception.type_error.306] cannot use value() with array"},
        {nullptr, "[json.exception.type_error.306] cannot use value() with null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        try {
            int32_option(c.options, "k", 7);
            ADD_FAILURE() << "no exception";
        } catch (const json::type_error& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
}

// The options the statistics show go through the defined conversion: under
// UndefinedBehaviorSanitizer a plain cast of these values ends the program,
// elsewhere it gives whatever the processor makes of it. The bus drivers'
// other numeric options are followed to the bus in their own tests
// (OptionsReachTheBus).
TEST(Int32Option, DriversReadFloatsBeyondTheIntRange) {
    orvix::SensorBuffer buffer;
    const orvix::SerialDriver serial({"s", "serial", {{"baudrate", 1e10}}}, &buffer);
    EXPECT_EQ(serial.get_stats()["baudrate"], 1410065408);
    const orvix::I2CDriver i2c({"i", "i2c", {{"device_address", 4294967414.0}}}, &buffer);
    EXPECT_EQ(i2c.get_stats()["device_address"], 118);
    const orvix::SPIDriver spi({"p", "spi", {{"speed_hz", -1e10}}}, &buffer);
    EXPECT_EQ(spi.get_stats()["speed_hz"], 2884901888u);
}
