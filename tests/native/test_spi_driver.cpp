/*
 * Checks the SPI driver from its options through to the messages it delivers. The first tests only
 * construct a driver and read its statistics or the exception thrown, so no thread or device is
 * involved. The rest use a fixture that registers an emulated spidev device and builds drivers
 * which push into the fixture's buffer. Those tests start the driver, poll until a counter or log
 * line shows progress, and usually stop it before comparing the recorded ioctls, the drained
 * messages and the log. The emulator's state is global to the process, so it is reset around each
 * test and between table cases.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_support.hpp"
#include "drivers/bus/spi_driver.hpp"
#include "eventually.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using orvix::SensorBuffer;
using orvix::SensorMessage;
using orvix::SPIDriver;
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

TEST(SPIDriverOptions, DefaultsAndStatisticsInKeyOrder) {
    SensorBuffer buffer;
    // An explicit false must give the same statistics as leaving the option out: neither shows the
    // connected and reconnects keys.
    for (const json& options : {json::object(), json{{"reconnect", false}}}) {
        const SPIDriver driver(source("s1", "spi", options), &buffer);
        EXPECT_EQ(driver.get_stats().dump(),
                  R"({"bus":"/dev/spidev0.0","errors":0,"messages_sent":0,"protocol":"spi","running":false,)"
                  R"("source_id":"s1","speed_hz":1000000,"spi_errors":0,"transfers":0})");
    }
    // Turning reconnect on adds two keys. The dump sorts keys, so they land in the middle of the
    // text and not at its end.
    const SPIDriver watched(source("s1", "spi", {{"reconnect", true}}), &buffer);
    EXPECT_EQ(watched.get_stats().dump(),
              R"({"bus":"/dev/spidev0.0","connected":false,"errors":0,"messages_sent":0,"protocol":"spi",)"
              R"("reconnects":0,"running":false,"source_id":"s1","speed_hz":1000000,"spi_errors":0,"transfers":0})");
}

TEST(SPIDriverOptions, SpeedKeepsAll32Bits) {
    struct Case {
        json value;
        std::uint64_t reported;
    };
    // Fractions are dropped and whole numbers wrap modulo 2^32: -1 becomes 4294967295, 4294967296
    // + 5 becomes 5, and the lowest int, -2147483648, becomes 2147483648.
    const std::vector<Case> cases{
        {-1, 4294967295u}, {4000000.9, 4000000}, {true, 1}, {4294967296u + 5, 5}, {-2147483647 - 1, 2147483648u},
    };
    SensorBuffer buffer;
    for (const auto& c : cases) {
        const SPIDriver driver(source("s1", "spi", {{"speed_hz", c.value}}), &buffer);
        EXPECT_EQ(driver.get_stats()["speed_hz"], c.reported) << c.value;
    }
}

// The first two cases replace the whole options value with a non-object, which fails with error
// 306. The others keep an object with one field of the wrong type, which fails with 302.
TEST(SPIDriverOptions, WrongTypesThrowTheLibrarysErrors) {
    expect_option_errors<SPIDriver>("spi", {
        {json::array(), 306, "[json.exception.type_error.306] cannot use value() with array"},
        {42, 306, "[json.exception.type_error.306] cannot use value() with number"},
        {{{"mode", "0"}}, 302, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"speed_hz", nullptr}}, 302, "[json.exception.type_error.302] type must be number, but is null"},
        {{{"bits_per_word", json::array()}}, 302, "[json.exception.type_error.302] type must be number, but is array"},
        {{{"poll_interval_us", json::object()}}, 302,
         "[json.exception.type_error.302] type must be number, but is object"},
        {{{"bus", json::array()}}, 302, "[json.exception.type_error.302] type must be string, but is array"},
        {{{"sensor_type", 31855}}, 302, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"reconnect", json::array()}}, 302, "[json.exception.type_error.302] type must be boolean, but is array"},
    });
}

// ---- the bus side, against an emulated spidev device ----

constexpr const char* kBus = "/busemu/spidev0.0";

class SPIBus : public ::testing::Test {
protected:
    void SetUp() override {
        busemu_reset();
        ASSERT_EQ(busemu_add_spi(kBus), 0);
    }
    void TearDown() override { busemu_reset(); }

    // The driver gets a raw pointer to the fixture's buffer, so it must be destroyed before the
    // fixture. A local unique_ptr in the test body ensures that.
    std::unique_ptr<SPIDriver> make(json options, std::string id = "tc") {
        if (!options.contains("bus")) options["bus"] = kBus;
        return std::make_unique<SPIDriver>(source(std::move(id), "spi", std::move(options)), buffer_.get());
    }

    // Joins the frames into one flat block for the emulator. The frame length is taken from the
    // first frame, so the list must not be empty and its frames must be equally long.
    static void program(const std::vector<Bytes>& frames) {
        Bytes flat;
        for (const auto& f : frames) flat.insert(flat.end(), f.begin(), f.end());
        ASSERT_EQ(busemu_set_frames(kBus, flat.data(), frames.front().size(), frames.size()), 0);
    }

    static json thermocouple() {
        return {{"mode", 1}, {"speed_hz", 5000000}, {"poll_interval_us", 1000}, {"sensor_type", "max31855"}};
    }

    std::unique_ptr<SensorBuffer> buffer_ = std::make_unique<SensorBuffer>();
    LogCapture log_;
};

TEST_F(SPIBus, SetsTheBusUpThenExchangesFourZeroBytesPerPoll) {
    // As a big-endian word, the first frame has 0x0190 >> 2 = 100 quarter degrees (25.0) on top
    // and 0x1A00 >> 4 = 416 sixteenths (26.0) below. The second gives -16 >> 2 = -4 quarters, or
    // -1.0. The third has bit 16 set, which reports a fault and no temperatures.
    program({{0x01, 0x90, 0x1A, 0x00}, {0xFF, 0xF0, 0x00, 0x00}, {0x00, 0x01, 0x00, 0x01}});
    auto driver = make(thermocouple());
    driver->start();
    // Five messages are more than the three programmed frames, so the run also covers what is read
    // after the last one.
    ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 5; }));
    // Stopping first freezes the counters, so the drained size can be compared exactly with
    // messages_sent.
    driver->stop();

    const auto got = buffer_->drain();
    ASSERT_EQ(got.size(), stat(*driver, "messages_sent"));
    const std::vector<std::string> expected{R"({"internal_temp_c":26.0,"temperature_c":25.0})",
                                            R"({"internal_temp_c":0.0,"temperature_c":-1.0})",
                                            R"({"fault":true})"};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].source_id_text(), "tc");
        EXPECT_EQ(got[i].protocol_text(), "spi");
        // The last programmed frame repeats, so each index from 2 on expects the fault payload.
        EXPECT_EQ(got[i].payload_view(), expected[std::min<std::size_t>(i, 2)]) << i;
        EXPECT_EQ(got[i].payload_size, got[i].payload_view().size());
    }

    EXPECT_EQ(busemu_open_flags(kBus) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(busemu_open_now(kBus), 0) << "the loop closes the bus when it stops";
    const auto ops = bus_ops(kBus);
    // Three settings plus one exchange per message: an extra, failed or unreported transfer would
    // break this sum.
    ASSERT_EQ(ops.size(), 3 + got.size());
    EXPECT_EQ(ops[0].request, busemu_code("SPI_IOC_WR_MODE"));
    EXPECT_EQ(ops[0].value, 1u);
    EXPECT_EQ(ops[1].request, busemu_code("SPI_IOC_WR_BITS_PER_WORD"));
    EXPECT_EQ(ops[1].value, 8u);
    EXPECT_EQ(ops[2].request, busemu_code("SPI_IOC_WR_MAX_SPEED_HZ"));
    EXPECT_EQ(ops[2].value, 5000000u);
    // Each exchange carries the speed and word size again, besides the settings made once after
    // opening.
    for (std::size_t i = 3; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].request, busemu_code("SPI_IOC_MESSAGE_1"));
        EXPECT_EQ(ops[i].result, 4);
        EXPECT_EQ(ops[i].count, 1u);
        EXPECT_EQ(ops[i].len[0], 4u);
        EXPECT_EQ(ops[i].speed_hz, 5000000u);
        EXPECT_EQ(ops[i].bits_per_word, 8u);
        EXPECT_EQ(Bytes(ops[i].tx, ops[i].tx + 4), Bytes(4, 0));
    }
    EXPECT_EQ(busemu_spi_mode(kBus), 1);
    EXPECT_EQ(busemu_spi_bits_per_word(kBus), 8);
    EXPECT_EQ(busemu_spi_speed_hz(kBus), 5000000);

    const auto stats = driver->get_stats();
    EXPECT_EQ(stats["transfers"], got.size());
    EXPECT_EQ(stats["spi_errors"], 0);
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(bus_lines(log_),
              std::vector<std::string>{"info Opened SPI bus /busemu/spidev0.0 (mode 1, 8 bits per word, 5000000 Hz)"});
    // At least five polls ran, yet the whole log has four lines, so successful polls log nothing
    // individually.
    EXPECT_EQ(log_.lines().size(), 4u);
}

// What the setting ioctls carry for a given set of options, and how a
// generic device's four bytes arrive.
TEST_F(SPIBus, OptionsReachTheBus) {
    struct Case {
        json options;
        unsigned long mode, bits, speed;
    };
    // The mode keeps its low 8 bits: 259 is 0x103, giving 3. The word size 0x110 is 272, giving
    // 16. In the last case -1e10 + 3 * 2^32 = 2884901888, and the poll interval 4294968296 - 2^32
    // = 1000.
    const std::vector<Case> cases{
        {json::object(), 0, 8, 1000000},
        {{{"mode", 259}, {"bits_per_word", 0x110}, {"speed_hz", -1}}, 3, 16, 4294967295u},
        {{{"mode", 2.5}, {"bits_per_word", true}, {"speed_hz", 122000.7}}, 2, 1, 122000},
        // Numbers beyond the int range keep their low 32 bits, and polls
        // come 1000 us apart (three arrive well inside the wait below).
        {{{"mode", 4294967297.0}, {"bits_per_word", 4294967304.0}, {"speed_hz", -1e10},
          {"poll_interval_us", 4294968296.0}},
         1, 8, 2884901888u},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not per case, so the device is rebuilt here to make the
        // recorded operations start at index 0 again.
        busemu_reset();
        ASSERT_EQ(busemu_add_spi(kBus), 0);
        program({{0xDE, 0xAD, 0xBE, 0xEF}});
        auto driver = make(c.options);
        driver->start();
        ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 3; })) << c.options;
        driver->stop();
        const auto ops = bus_ops(kBus);
        // Guards the indexing below: three settings and at least the first exchange.
        ASSERT_GE(ops.size(), 4u);
        EXPECT_EQ(ops[0].value, c.mode) << c.options;
        EXPECT_EQ(ops[1].value, c.bits) << c.options;
        EXPECT_EQ(ops[2].value, c.speed) << c.options;
        EXPECT_EQ(ops[3].speed_hz, c.speed) << c.options;
        EXPECT_EQ(driver->get_stats()["speed_hz"], c.speed);
        // Draining also empties the shared buffer, so batch[0] in the next case belongs to that
        // case's driver.
        const auto batch = buffer_->drain();
        ASSERT_FALSE(batch.empty());
        EXPECT_EQ(batch[0].payload_view(), R"({"byte_0":222,"byte_1":173,"byte_2":190,"byte_3":239})");
    }
}

// A setting the device refuses ends the loop before any exchange.
TEST_F(SPIBus, RefusedSettingEndsTheLoop) {
    struct Case {
        const char* request;
        int err;
        const char* line;
    };
    // Listed in the order the driver applies the settings, so each case gets one step further
    // before it is refused.
    const std::vector<Case> cases{
        {"SPI_IOC_WR_MODE", EINVAL, "error Failed to set SPI mode 3 on /busemu/spidev0.0: Invalid argument"},
        {"SPI_IOC_WR_BITS_PER_WORD", EINVAL,
         "error Failed to set SPI bits per word 12 on /busemu/spidev0.0: Invalid argument"},
        {"SPI_IOC_WR_MAX_SPEED_HZ", ENOTTY,
         "error Failed to set SPI speed 2000000 Hz on /busemu/spidev0.0: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        // Without the reset, the refused mode of the first case would also stop the later ones
        // before their own setting.
        busemu_reset();
        ASSERT_EQ(busemu_add_spi(kBus), 0);
        ASSERT_EQ(busemu_refuse(kBus, busemu_code(c.request), c.err), 0);
        // A capture per case keeps the exact comparison below to this case's single line.
        LogCapture log;
        auto driver = make({{"mode", 3}, {"bits_per_word", 12}, {"speed_hz", 2000000}});
        driver->start();
        ASSERT_TRUE(eventually([&] { return !bus_lines(log).empty(); })) << c.request;
        // Waiting for this before calling stop() shows that the loop ended by itself.
        ASSERT_TRUE(eventually([&] { return driver->get_stats()["running"] == false; }));
        driver->stop();
        EXPECT_EQ(bus_lines(log), std::vector<std::string>{c.line});
        EXPECT_EQ(busemu_open_now(kBus), 0) << c.request;
        EXPECT_EQ(busemu_transfer_count(kBus), 0);
        busemu_op last{};
        ASSERT_EQ(busemu_op_last(kBus, &last), 0);
        EXPECT_EQ(last.request, busemu_code(c.request)) << "nothing after the refused setting";
        EXPECT_EQ(buffer_->total_pushed(), 0u);
        // A refused setting shows up in the log only; neither the transfer count nor the SPI error
        // count moves.
        EXPECT_EQ(stat(*driver, "transfers"), 0u);
        EXPECT_EQ(stat(*driver, "spi_errors"), 0u);
    }
}

// ---- a device that goes away, with the option "reconnect" (the rest is
// test_bus_driver_base.cpp's) ----

// A setting the device refuses fails the open like a missing device: with
// the option on it is tried again, reported once.
TEST_F(SPIBus, RefusedSettingIsTriedAgainQuietly) {
    // The refusal stays in force for the whole test, so each new open fails at the same first
    // setting.
    ASSERT_EQ(busemu_refuse(kBus, busemu_code("SPI_IOC_WR_MODE"), EINVAL), 0);
    auto options = thermocouple();
    options["reconnect"] = true;
    auto driver = make(options);
    driver->start();
    // Three opens mean the first attempt and at least two retries. The longer limit leaves room
    // for the pauses between them.
    ASSERT_TRUE(eventually([&] { return busemu_open_count(kBus) >= 3; }, 10s)) << "not tried again";
    // Without reconnect the same refusal ends the loop; here the driver must still count as
    // running between attempts.
    EXPECT_EQ(driver->get_stats()["running"], true);
    driver->stop();
    EXPECT_EQ(busemu_open_now(kBus), 0);
    // Exactly one line after three or more failures: repeats of the same error stay silent.
    EXPECT_EQ(bus_lines(log_), std::vector<std::string>{
                                   "error Failed to set SPI mode 1 on /busemu/spidev0.0: Invalid argument"});
}

}  // namespace
