/*
 * Tests I2CDriver in two ways: built from JSON options alone, where its statistics or thrown
 * errors are checked, and running against an emulated i2c-dev bus. In the bus tests the emulator
 * holds register bytes, a started driver polls them in its own loop, decodes them and pushes
 * messages into a SensorBuffer, and the test waits on a counter before it goes on. Drained
 * messages, the emulator's record of transfers, the driver's statistics and the captured log are
 * then compared with each other. The emulator's state outlives a single call, so it is reset
 * between setups, and totals are compared after stop(), when they no longer move.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_support.hpp"
#include "drivers/bus/i2c_driver.hpp"
#include "drivers/decoding/sensor_decoding.hpp"
#include "eventually.hpp"
#include "tests/oracle/json_value_payloads.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using orvix::I2CDriver;
using orvix::SensorBuffer;
using orvix::SensorMessage;
using orvix::testing::bus_lines;
using orvix::testing::bus_ops;
using orvix::testing::eventually;
using orvix::testing::expect_option_errors;
using orvix::testing::LogCapture;
using orvix::testing::source;
using orvix::testing::stat;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- options and statistics ----

TEST(I2CDriverOptions, DefaultsAndStatisticsInKeyOrder) {
    SensorBuffer buffer;
    // Leaving reconnect out and setting it to false must give the same text: the connected and
    // reconnects keys appear just when reconnect is true.
    for (const json& options : {json::object(), json{{"reconnect", false}}}) {
        const I2CDriver driver(source("t1", "i2c", options), &buffer);
        // Comparing the dumped text, not single values, also pins the set of keys and their sorted
        // order.
        EXPECT_EQ(driver.get_stats().dump(),
                  R"({"bus":"/dev/i2c-1","device_address":104,"errors":0,"i2c_errors":0,)"
                  R"("messages_sent":0,"protocol":"i2c","reads":0,"running":false,"source_id":"t1"})");
    }
    const I2CDriver watched(source("t1", "i2c", {{"reconnect", true}}), &buffer);
    EXPECT_EQ(watched.get_stats().dump(),
              R"({"bus":"/dev/i2c-1","connected":false,"device_address":104,"errors":0,"i2c_errors":0,)"
              R"("messages_sent":0,"protocol":"i2c","reads":0,"reconnects":0,"running":false,"source_id":"t1"})");
}

TEST(I2CDriverOptions, DeviceAddressKeepsItsLowBits) {
    // The value is kept as json so that signed, unsigned, floating and boolean numbers each take
    // their own conversion path in the driver.
    struct Case {
        json value;
        unsigned reported;
    };
    // Fractions are dropped toward zero first, then the low 8 bits are kept. So 360 is 0x168 and
    // gives 0x68, which is 104, while -104.9 becomes -104 and then 256 - 104 = 152.
    const std::vector<Case> cases{
        {360, 104}, {104.9, 104}, {-104.9, 152}, {true, 1}, {false, 0},
        {-1, 255},  {0x1FF, 255}, {4294967400u, 104},  // an unsigned integer keeps its low 32 bits
    };
    SensorBuffer buffer;
    for (const auto& c : cases) {
        const I2CDriver driver(source("t1", "i2c", {{"device_address", c.value}}), &buffer);
        EXPECT_EQ(driver.get_stats()["device_address"], c.reported) << c.value;
    }
}

TEST(I2CDriverOptions, WrongTypesThrowTheLibrarysErrors) {
    // Error 306 comes from options that are not an object at all, 302 from a key that is present
    // with the wrong type. An explicit null is therefore an error and does not fall back to the
    // default. Booleans pass as numbers, as the address cases above show, but a number such as 0
    // does not pass as the boolean reconnect.
    expect_option_errors<I2CDriver>("i2c", {
        {json::array(), 306, "[json.exception.type_error.306] cannot use value() with array"},
        {nullptr, 306, "[json.exception.type_error.306] cannot use value() with null"},
        {"opts", 306, "[json.exception.type_error.306] cannot use value() with string"},
        {{{"read_length", "6"}}, 302, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"device_address", nullptr}}, 302, "[json.exception.type_error.302] type must be number, but is null"},
        {{{"register_address", json::object()}}, 302,
         "[json.exception.type_error.302] type must be number, but is object"},
        {{{"poll_interval_us", json::array()}}, 302,
         "[json.exception.type_error.302] type must be number, but is array"},
        {{{"bus", 5}}, 302, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"sensor_type", true}}, 302, "[json.exception.type_error.302] type must be string, but is boolean"},
        {{{"reconnect", "no"}}, 302, "[json.exception.type_error.302] type must be boolean, but is string"},
        {{{"reconnect", 0}}, 302, "[json.exception.type_error.302] type must be boolean, but is number"},
    });
}

// ---- the bus side, against an emulated i2c-dev bus ----

constexpr const char* kBus = "/busemu/i2c-1";
constexpr unsigned kBmp = 0x76;
// Two 20-bit values, high byte first, with the low 4 bits of the third byte dropped: 65 5A C0
// gives 0x655AC = 415148 for pressure, and 7E ED 00 gives 0x7EED0 = 519888 for temperature.
const Bytes kBmpSample{0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00};

// Gives each test a freshly reset emulator with one device at kBmp, plus a buffer and a log
// capture. Drivers get a raw pointer to the buffer; the tests hold them as locals, so they are
// gone before the fixture's members are destroyed.
class I2CBus : public ::testing::Test {
protected:
    void SetUp() override {
        busemu_reset();
        // A fatal failure here keeps the test body from running, so no test polls a half-prepared
        // bus.
        ASSERT_EQ(busemu_add_i2c(kBus, kBmp), 0);
        ASSERT_EQ(busemu_set_registers(kBus, kBmp, 0xF7, kBmpSample.data(), kBmpSample.size()), 0);
    }
    void TearDown() override { busemu_reset(); }

    std::unique_ptr<I2CDriver> make(json options, std::string id = "baro") {
        // Without this the driver would use its default path, /dev/i2c-1, instead of the emulated
        // bus.
        if (!options.contains("bus")) options["bus"] = kBus;
        return std::make_unique<I2CDriver>(source(std::move(id), "i2c", std::move(options)), buffer_.get());
    }

    // Starting at 0xF7 with length 6, a read covers exactly the bytes that SetUp stored from
    // kBmpSample.
    static json bmp_options() {
        return {{"device_address", kBmp}, {"register_address", 0xF7}, {"read_length", 6},
                {"poll_interval_us", 1000}, {"sensor_type", "bmp280"}};
    }

    std::unique_ptr<SensorBuffer> buffer_ = std::make_unique<SensorBuffer>();
    LogCapture log_;
};

TEST_F(I2CBus, EachPollIsOneCombinedRegisterRead) {
    auto driver = make(bmp_options());
    driver->start();
    // Waiting for readings before the registers change guarantees that the first message carries
    // the old sample, which is checked below.
    ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 3; }));
    // A new value in the registers shows in a later reading.
    const Bytes next{0x80, 0x00, 0x00, 0x7F, 0xFF, 0xF0};
    ASSERT_EQ(busemu_set_registers(kBus, kBmp, 0xF7, next.data(), next.size()), 0);
    std::vector<SensorMessage> got;
    // Messages are collected on every try, not thrown away, because their total is later compared
    // with the number of transfers.
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : buffer_->drain()) got.push_back(m);
        return !got.empty() && got.back().payload_view() == R"({"pressure_raw":524288,"temperature_raw":524287})";
    }));
    driver->stop();
    // The loop may have pushed more between the last drain and stop(); without this second drain
    // the counts below would not match.
    for (const auto& m : buffer_->drain()) got.push_back(m);

    const std::string first = R"({"pressure_raw":415148,"temperature_raw":519888})";
    EXPECT_EQ(got.front().payload_view(), first);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].source_id_text(), "baro");
        EXPECT_EQ(got[i].protocol_text(), "i2c");
        EXPECT_EQ(got[i].payload_size, got[i].payload_view().size());
        if (i > 0) {
            EXPECT_GE(got[i].timestamp, got[i - 1].timestamp);
        }
    }

    // The bus is opened once for the whole run, not once per poll.
    EXPECT_EQ(busemu_open_count(kBus), 1);
    EXPECT_EQ(busemu_open_flags(kBus) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(busemu_open_now(kBus), 0) << "the loop closes the bus when it stops";
    const auto ops = bus_ops(kBus);
    ASSERT_EQ(ops.size(), got.size());
    // The first message writes the one-byte register number (flags 0), the second reads six bytes
    // (I2C_M_RD). I2C_RDWR returns the number of messages carried out, so 2 means both went
    // through.
    for (const auto& op : ops) {
        EXPECT_EQ(op.request, busemu_code("I2C_RDWR"));
        EXPECT_EQ(op.result, 2);
        EXPECT_EQ(op.count, 2u);
        EXPECT_EQ(op.addr[0], kBmp);
        EXPECT_EQ(op.addr[1], kBmp);
        EXPECT_EQ(op.flags[0], 0u);
        EXPECT_EQ(op.flags[1], unsigned{I2C_M_RD});
        EXPECT_EQ(op.len[0], 1u);
        EXPECT_EQ(op.len[1], 6u);
        EXPECT_EQ(op.reg, 0xF7u);
    }

    const auto stats = driver->get_stats();
    EXPECT_EQ(stats["reads"], got.size());
    EXPECT_EQ(stats["messages_sent"], got.size());
    EXPECT_EQ(stats["i2c_errors"], 0);
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(stats["running"], false);
    EXPECT_EQ(bus_lines(log_), std::vector<std::string>{"info Opened I2C bus /busemu/i2c-1 (device 0x76)"});
    EXPECT_EQ(log_.lines().size(), 4u);
}

// Which address, register and length reach the bus for a given set of options.
TEST_F(I2CBus, OptionsReachTheBus) {
    struct Case {
        json options;
        unsigned addr, reg, len;
        const char* payload;
    };
    // Registers 0 to 7 hold 1 to 8, so the payload itself shows where the read began. Register
    // 0x102 keeps its low byte 0x02 and yields 3, 4, 5; -1 becomes 0xFF, which was never set and
    // reads 0. As lengths, 3.9 becomes 3 and true becomes 1.
    const std::vector<Case> cases{
        {json::object(), 0x68, 0x00, 6,
         R"({"byte_0":1,"byte_1":2,"byte_2":3,"byte_3":4,"byte_4":5,"byte_5":6})"},
        {{{"device_address", 360}, {"register_address", 0x102}, {"read_length", 3.9}}, 0x68, 0x02, 3,
         R"({"byte_0":3,"byte_1":4,"byte_2":5})"},
        {{{"device_address", 0x68}, {"register_address", -1}, {"read_length", true}}, 0x68, 0xFF, 1,
         R"({"byte_0":0})"},
        // Numbers beyond the int range keep their low 32 bits: 0x68, 2, 3,
        // and polls 1000 us apart (three arrive well inside the wait below).
        {{{"device_address", 4294967400.0}, {"register_address", 4294967298.0}, {"read_length", 4294967299.0},
          {"poll_interval_us", 4294968296.0}},
         0x68, 0x02, 3, R"({"byte_0":3,"byte_1":4,"byte_2":5})"},
    };
    for (const auto& c : cases) {
        // Clears the transfers of the previous case, so that index 0 below is the first transfer
        // of this one.
        busemu_reset();
        ASSERT_EQ(busemu_add_i2c(kBus, 0x68), 0);
        const Bytes regs{1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(busemu_set_registers(kBus, 0x68, 0, regs.data(), regs.size()), 0);
        auto driver = make(c.options);
        driver->start();
        ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 3; })) << c.options;
        driver->stop();
        busemu_op op{};
        ASSERT_EQ(busemu_op_at(kBus, 0, &op), 0);
        EXPECT_EQ(op.addr[1], c.addr) << c.options;
        EXPECT_EQ(op.reg, c.reg) << c.options;
        EXPECT_EQ(op.len[1], c.len) << c.options;
        // Also empties the shared buffer, so the next case's batch[0] is its own first message.
        const auto batch = buffer_->drain();
        ASSERT_FALSE(batch.empty());
        EXPECT_EQ(batch[0].payload_view(), c.payload) << c.options;
    }
}

// The kernel takes at most 8192 bytes per message; longer lengths are cut to
// that, and the payload is cut at 512 bytes of text.
TEST_F(I2CBus, LongReadsAreClampedAndTheirPayloadCut) {
    struct Case {
        int read_length;
        unsigned on_the_bus;
    };
    // 44 is the shortest length whose all-zero payload is cut: 10 entries of 10 characters, 34 of
    // 11, 43 commas and 2 braces make 519, while 43 bytes make 507.
    for (const auto& c : {Case{44, 44}, Case{8192, 8192}, Case{100000, 8192}, Case{2147483647, 8192}}) {
        busemu_reset();
        ASSERT_EQ(busemu_add_i2c(kBus, 0x68), 0);
        auto driver = make({{"read_length", c.read_length}});
        driver->start();
        ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 1; })) << c.read_length;
        driver->stop();
        busemu_op op{};
        ASSERT_EQ(busemu_op_at(kBus, 0, &op), 0);
        EXPECT_EQ(op.result, 2);
        EXPECT_EQ(op.len[1], c.on_the_bus);
        EXPECT_EQ(stat(*driver, "i2c_errors"), 0u);
        const auto batch = buffer_->drain();
        ASSERT_FALSE(batch.empty());
        // No registers were set on this device, so it reads as zeros. The expected text is built
        // whole by the oracle and then cut, since a cut payload has lost its closing brace and
        // cannot be parsed.
        const Bytes zeros(c.on_the_bus, 0);
        const std::string whole = orvix::oracle::payload(orvix::oracle::decode_bytes(zeros.data(), zeros.size()));
        EXPECT_EQ(batch[0].payload_size, 512u);
        EXPECT_EQ(batch[0].payload_view(), whole.substr(0, 512));
    }
}

TEST_F(I2CBus, ThirtySevenBytesArriveWhole) {
    ASSERT_EQ(busemu_add_i2c(kBus, 0x68), 0);
    // The widest values at the longest length that still fits: 10 entries of 12 characters, 27 of
    // 13, 36 commas and 2 braces make 509. One byte more would need 523.
    const Bytes ones(37, 0xFF);
    ASSERT_EQ(busemu_set_registers(kBus, 0x68, 0, ones.data(), ones.size()), 0);
    auto driver = make({{"read_length", 37}});
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 1; }));
    driver->stop();
    const auto batch = buffer_->drain();
    ASSERT_FALSE(batch.empty());
    EXPECT_EQ(batch[0].payload_size, 509u);
    const auto back = json::parse(batch[0].payload_view());
    EXPECT_EQ(back.size(), 37u);
    EXPECT_EQ(back["byte_36"], 255);
}

TEST_F(I2CBus, NonPositiveReadLengthReadsNothing) {
    // The last value is the smallest int, written as a subtraction because 2147483648 does not fit
    // in an int.
    for (int length : {0, -1, -2147483647 - 1}) {
        // A capture for each length, since the log is compared as a whole and must not hold lines
        // from an earlier round.
        LogCapture log;
        auto driver = make({{"device_address", kBmp}, {"read_length", length}, {"poll_interval_us", 100}});
        driver->start();
        // Each skipped poll counts as an I2C error although no transfer is made. Waiting for five
        // of them shows below that the repeated error is logged just once.
        ASSERT_TRUE(eventually([&] { return stat(*driver, "i2c_errors") >= 5; })) << length;
        driver->stop();
        EXPECT_EQ(busemu_op_count(kBus), 0) << length;
        EXPECT_EQ(stat(*driver, "reads"), 0u);
        EXPECT_EQ(stat(*driver, "messages_sent"), 0u);
        EXPECT_TRUE(buffer_->empty());
        EXPECT_EQ(bus_lines(log),
                  (std::vector<std::string>{"info Opened I2C bus /busemu/i2c-1 (device 0x76)",
                                            "error I2C read skipped on /busemu/i2c-1: read_length " +
                                                std::to_string(length) + " reads nothing"}));
    }
}

TEST_F(I2CBus, AbsentDeviceIsNacked) {
    auto options = bmp_options();
    options["device_address"] = 0x77;
    auto driver = make(options);
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "i2c_errors") >= 5; }));
    driver->stop();
    busemu_op op{};
    // Failed transfers are recorded too, with their errno in op.error.
    ASSERT_EQ(busemu_op_at(kBus, 0, &op), 0);
    EXPECT_EQ(op.addr[0], 0x77u);
    EXPECT_EQ(op.error, EREMOTEIO);
    EXPECT_EQ(stat(*driver, "reads"), 0u);
    EXPECT_TRUE(buffer_->empty());
    EXPECT_EQ(bus_lines(log_),
              (std::vector<std::string>{
                  "info Opened I2C bus /busemu/i2c-1 (device 0x77)",
                  "error I2C read failed on /busemu/i2c-1 (device 0x77, register 0xf7): Remote I/O error"}));
}

TEST_F(I2CBus, ReadingsTooShortForTheirTypeAreNotPushed) {
    auto options = bmp_options();
    options["read_length"] = 2;
    auto driver = make(options);
    driver->start();
    // Reads counts transfers that succeeded, even when the bytes cannot be decoded. It has to be
    // the counter waited on here, because messages_sent stays at 0.
    ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 5; }));
    driver->stop();
    EXPECT_EQ(stat(*driver, "messages_sent"), 0u);
    EXPECT_EQ(stat(*driver, "i2c_errors"), 0u);
    EXPECT_EQ(buffer_->total_pushed(), 0u);
    EXPECT_EQ(bus_lines(log_), std::vector<std::string>{"info Opened I2C bus /busemu/i2c-1 (device 0x76)"});
}

// Several sources on one bus: each driver talks to its own address and its
// messages carry its own id.
TEST_F(I2CBus, TwoDevicesOnOneBus) {
    ASSERT_EQ(busemu_add_i2c(kBus, 0x68), 0);
    const Bytes accel{0x40, 0x00, 0xC0, 0x00, 0x00, 0x00};
    ASSERT_EQ(busemu_set_registers(kBus, 0x68, 0x3B, accel.data(), accel.size()), 0);
    auto baro = make(bmp_options(), "baro");
    // Address and length are left to their defaults, 0x68 and 6. The bytes are signed 16-bit
    // values, high byte first: 0x4000 is 16384 and gives 1.0, 0xC000 is -16384 and gives -1.0.
    auto imu = make({{"register_address", 0x3B}, {"poll_interval_us", 500}, {"sensor_type", "mpu6050"}}, "imu");
    baro->start();
    imu->start();
    std::vector<SensorMessage> got;
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : buffer_->drain()) got.push_back(m);
        return stat(*baro, "messages_sent") >= 20 && stat(*imu, "messages_sent") >= 20;
    }));
    imu->stop();
    baro->stop();
    for (const auto& m : buffer_->drain()) got.push_back(m);
    // Holds only after both drivers have stopped and the last drain is done; it shows that neither
    // source lost a message in the shared buffer.
    EXPECT_EQ(got.size(), stat(*baro, "messages_sent") + stat(*imu, "messages_sent"));
    for (const auto& m : got) {
        if (m.source_id_text() == "baro") {
            EXPECT_EQ(m.payload_view(), R"({"pressure_raw":415148,"temperature_raw":519888})");
        } else {
            EXPECT_EQ(m.source_id_text(), "imu");
            EXPECT_EQ(m.payload_view(), R"({"accel_x":1.0,"accel_y":-1.0,"accel_z":0.0})");
        }
    }
}

TEST_F(I2CBus, DestroyingARunningDriverClosesTheBus) {
    {
        // The inner scope ends the driver without a call to stop(), so its destructor has to end
        // the loop and close the bus before the checks that follow.
        auto driver = make(bmp_options());
        driver->start();
        // A completed transfer proves that the loop has opened the bus; right after start() it
        // might not have done so yet.
        ASSERT_TRUE(eventually([&] { return busemu_transfer_count(kBus) >= 1; }));
        EXPECT_EQ(busemu_open_now(kBus), 1);
    }
    EXPECT_EQ(busemu_open_now(kBus), 0);
    EXPECT_EQ(log_.count("info Stopped driver: baro"), 1u);
}

}  // namespace
