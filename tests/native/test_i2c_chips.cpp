// The I2C driver's chip set-up against the emulation's chip models: the init
// writes, the BMP280's compensation and the MPU's FIFO, at open, after a
// reconnect and after a chip that lost its power answers again.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_test_support.hpp"
#include "drivers/bus/i2c_driver.hpp"
#include "eventually.hpp"
#include "tests/oracle/json_value_payloads.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using orvix::I2CDriver;
using orvix::RegisterWrite;
using orvix::SensorBuffer;
using orvix::SensorMessage;
using orvix::testing::bus_lines;
using orvix::testing::bus_lines_untimed;
using orvix::testing::bus_ops;
using orvix::testing::eventually;
using orvix::testing::expect_option_errors;
using orvix::testing::LogCapture;
using orvix::testing::source;
using orvix::testing::stat;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kBus = "/busemu/i2c-1";
constexpr unsigned kBmp = 0x76;
constexpr unsigned kMpu = 0x68;
const Bytes kBmpSample{0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00};  // adc_P 415148, adc_T 519888

// The datasheet's sample calibration, laid out as at 0x88: twelve
// little-endian words.
Bytes datasheet_calibration() {
    Bytes bytes;
    for (const int w : {27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000}) {
        const auto u = static_cast<std::uint16_t>(w);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

const std::string kCompensated =
    R"({"pressure_pa":100653.25814481472,"pressure_raw":415148,"temperature_c":25.08247793081682,)"
    R"("temperature_raw":519888})";
const std::string kRaw = R"({"pressure_raw":415148,"temperature_raw":519888})";

// dig_T1 0, dig_T2 32767, dig_T3 0, dig_P1 1, dig_P2 -32768, the rest 0; and a
// reading whose temperature_raw (588306) makes the pressure's divisor zero.
const Bytes kZeroDivisor{0x00, 0x00, 0xFF, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kZeroDivisorSample{0x8F, 0xA1, 0x20, 0x8F, 0xA1, 0x20};
const std::string kOpened = "info Opened I2C bus /busemu/i2c-1 (device 0x76)";

// The register writes the device received, in order: every transfer of one
// two-byte write message.
std::vector<RegisterWrite> writes_seen(std::size_t from = 0) {
    std::vector<RegisterWrite> out;
    const auto ops = bus_ops(kBus);
    for (std::size_t i = from; i < ops.size(); ++i) {
        const auto& op = ops[i];
        if (op.result == 1 && op.count == 1 && op.flags[0] == 0 && op.len[0] == 2) out.push_back({op.tx[0], op.tx[1]});
    }
    return out;
}

// What each transfer was, in order: "W<reg>" for a register write, "R<reg>"
// for a register read (hex), failed ones left out.
std::vector<std::string> transfers(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto ops = bus_ops(kBus);
    char text[8];
    for (std::size_t i = from; i < ops.size(); ++i) {
        const auto& op = ops[i];
        if (op.result < 0) continue;
        std::snprintf(text, sizeof text, "%c%02X", op.count == 1 ? 'W' : 'R', op.reg);
        out.emplace_back(text);
    }
    return out;
}

class I2CChips : public ::testing::Test {
protected:
    void SetUp() override {
        busemu_reset();
        ASSERT_EQ(busemu_add_bmp280(kBus, kBmp), 0);
        const Bytes cal = datasheet_calibration();
        ASSERT_EQ(busemu_set_registers(kBus, kBmp, 0x88, cal.data(), cal.size()), 0);
        ASSERT_EQ(busemu_set_registers(kBus, kBmp, 0xF7, kBmpSample.data(), kBmpSample.size()), 0);
    }
    void TearDown() override { busemu_reset(); }

    std::unique_ptr<I2CDriver> make(json options) {
        options["bus"] = kBus;
        return std::make_unique<I2CDriver>(source("chip", "i2c", std::move(options)), buffer_.get());
    }

    // The BMP280 read as the docs set it up: normal mode, oversampling x1.
    static json baro(json extra = json::object()) {
        json options{{"device_address", kBmp}, {"register_address", 0xF7}, {"read_length", 6},
                     {"poll_interval_us", 1000}, {"sensor_type", "bmp280"}, {"init_writes", {{0xF4, 0x27}}}};
        options.update(extra);
        return options;
    }

    std::vector<std::string> payloads() {
        std::vector<std::string> out;
        for (const auto& m : buffer_->drain()) out.emplace_back(m.payload_view());
        return out;
    }

    std::unique_ptr<SensorBuffer> buffer_ = std::make_unique<SensorBuffer>();
    LogCapture log_;
};

// ---- options ----

TEST(I2CChipOptions, WrongTypesThrowTheLibrarysErrors) {
    expect_option_errors<I2CDriver>("i2c", {
        {{{"compensate", "yes"}}, 302, "[json.exception.type_error.302] type must be boolean, but is string"},
        {{{"compensate", 1}}, 302, "[json.exception.type_error.302] type must be boolean, but is number"},
        {{{"fifo", nullptr}}, 302, "[json.exception.type_error.302] type must be boolean, but is null"},
        {{{"fifo", json::array()}}, 302, "[json.exception.type_error.302] type must be boolean, but is array"},
        {{{"sample_rate_hz", "100"}}, 302, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"sample_rate_hz", nullptr}}, 302, "[json.exception.type_error.302] type must be number, but is null"},
        {{{"sample_rate_hz", json::object()}}, 302,
         "[json.exception.type_error.302] type must be number, but is object"},
    });
}

// "fifo_resets" comes with a FIFO that is read, and only then; the other
// options add no key.
TEST(I2CChipOptions, StatisticsKeys) {
    struct Case {
        json options;
        bool fifo_resets;
    };
    const std::vector<Case> cases{
        {{{"fifo", true}, {"sensor_type", "mpu6050"}}, true},
        {{{"fifo", true}, {"sensor_type", "mpu9250"}}, true},
        {{{"fifo", true}, {"sensor_type", "bmp280"}}, false},
        {{{"fifo", true}}, false},
        {{{"fifo", false}, {"sensor_type", "mpu6050"}}, false},
        {{{"compensate", true}, {"sensor_type", "bmp280"}, {"init_writes", {{1, 2}}}, {"sample_rate_hz", 50}}, false},
    };
    SensorBuffer buffer;
    const I2CDriver plain(source("t1", "i2c", json::object()), &buffer);
    for (const auto& c : cases) {
        const I2CDriver driver(source("t1", "i2c", c.options), &buffer);
        json expected = plain.get_stats();
        if (c.fifo_resets) expected["fifo_resets"] = 0;
        EXPECT_EQ(driver.get_stats(), expected) << c.options;
    }
}

// ---- init writes ----

TEST_F(I2CChips, InitWritesGoFirstInOrder) {
    ASSERT_EQ(busemu_add_i2c(kBus, 0x50), 0);
    auto driver = make({{"device_address", 0x50}, {"register_address", 0x10}, {"read_length", 2},
                        {"poll_interval_us", 1000}, {"init_writes", {{0x10, 0xAA}, {0x11, 0x55}, {0x10, 0xA5}}}});
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 3; }));
    driver->stop();
    const auto seen = transfers();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"W10", "W11", "W10", "R10"}));
    EXPECT_EQ(writes_seen(), (std::vector<RegisterWrite>{{0x10, 0xAA}, {0x11, 0x55}, {0x10, 0xA5}}));
    EXPECT_EQ(payloads().front(), R"({"byte_0":165,"byte_1":85})") << "the last write to a register wins";
    EXPECT_EQ(bus_lines(log_), std::vector<std::string>{"info Opened I2C bus /busemu/i2c-1 (device 0x50)"});
}

// A reopen after a lost adapter writes them again before its first read.
TEST_F(I2CChips, InitWritesAgainAfterAReconnect) {
    auto driver = make(baro({{"reconnect", true}, {"init_writes", {{0xF5, 0x10}, {0xF4, 0x27}}}}));
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 2; }));
    ASSERT_EQ(busemu_unplug(kBus, ENODEV), 0);
    ASSERT_TRUE(eventually(
        [&] { return log_.count("error Failed to open I2C bus /busemu/i2c-1: No such file or directory") == 1; }));
    // The chip restarts while its adapter is away.
    ASSERT_EQ(busemu_power(kBus, kBmp, 0), 0);
    ASSERT_EQ(busemu_power(kBus, kBmp, 1), 0);
    const std::size_t before = bus_ops(kBus).size();
    ASSERT_EQ(busemu_plug(kBus), 0);
    ASSERT_TRUE(eventually([&] { return stat(*driver, "reconnects") == 1 && transfers(before).size() >= 5; }, 10s));
    driver->stop();
    const auto after = transfers(before);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
              (std::vector<std::string>{"WF5", "WF4", "RF7"}));
    for (const auto& p : payloads()) EXPECT_EQ(p, kRaw);
    EXPECT_EQ(bus_lines_untimed(log_),
              (std::vector<std::string>{kOpened, "warning I2C bus /busemu/i2c-1 lost: No such device",
                                        "error Failed to open I2C bus /busemu/i2c-1: No such file or directory",
                                        kOpened, "info Reopened I2C bus /busemu/i2c-1 after # s"}));
}

TEST_F(I2CChips, InvalidInitWritesEndTheWorkerWithoutOpening) {
    const std::vector<std::pair<json, std::string>> cases{
        {json::array({json::array({1})}),
         "entry 0 is not [register, value] with both integers 0 to 255: [1]"},
        {"F4=27", R"(expected a list of [register, value] pairs, got "F4=27")"},
    };
    for (const auto& [value, why] : cases) {
        LogCapture log;
        auto driver = make({{"device_address", kBmp}, {"init_writes", value}, {"reconnect", true}});
        driver->start();
        ASSERT_TRUE(eventually([&] { return driver->get_stats()["running"] == false && !bus_lines(log).empty(); }));
        driver->stop();
        EXPECT_EQ(bus_lines(log), std::vector<std::string>{"error Invalid init_writes for chip: " + why});
        EXPECT_EQ(busemu_open_count(kBus), 0);
        EXPECT_EQ(stat(*driver, "reads") + stat(*driver, "i2c_errors"), 0u);
    }
}

// A write the device refuses fails the open: the driver ends, or with
// "reconnect" tries again, silently, until the chip answers.
TEST_F(I2CChips, AFailedWriteIsAFailedOpen) {
    const std::string refused =
        "error I2C write failed on /busemu/i2c-1 (device 0x77, register 0xf4, value 0x27): Remote I/O error";
    {
        auto driver = make(baro({{"device_address", 0x77}}));
        driver->start();
        ASSERT_TRUE(eventually([&] { return driver->get_stats()["running"] == false && !bus_lines(log_).empty(); }));
        driver->stop();
        EXPECT_EQ(bus_lines(log_), std::vector<std::string>{refused});
        EXPECT_EQ(busemu_open_now(kBus), 0);
        EXPECT_EQ(stat(*driver, "reads") + stat(*driver, "i2c_errors"), 0u);
    }
    LogCapture log;
    auto driver = make(baro({{"device_address", 0x77}, {"reconnect", true}}));
    driver->start();
    ASSERT_TRUE(eventually([&] { return !bus_lines(log).empty(); }));
    std::this_thread::sleep_for(300ms);  // tries that fail silently
    EXPECT_EQ(driver->get_stats()["connected"], false);
    ASSERT_EQ(busemu_add_bmp280(kBus, 0x77), 0);
    ASSERT_EQ(busemu_set_registers(kBus, 0x77, 0xF7, kBmpSample.data(), kBmpSample.size()), 0);
    ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 2; }, 10s));
    driver->stop();
    EXPECT_EQ(bus_lines(log),
              (std::vector<std::string>{refused, "info Opened I2C bus /busemu/i2c-1 (device 0x77)"}));
    for (const auto& p : payloads()) EXPECT_EQ(p, kRaw) << "written before the first read";
    EXPECT_EQ(stat(*driver, "reconnects"), 0u);
}

// A chip that loses its power NACKs, then answers in its power-on state:
// the BMP280 asleep, its measurement reading 0x80000. Once reads work again
// the set-up is done again, and the read that found the chip back is not
// sent, so no reading ever shows the sleeping chip.
TEST_F(I2CChips, PowerLossRedoesTheSetUp) {
    for (const bool compensate : {false, true}) {
        SCOPED_TRACE(compensate ? "compensated" : "raw");
        SetUp();
        LogCapture log;
        auto driver = make(baro({{"compensate", compensate}}));
        driver->start();
        ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 3; }));
        ASSERT_EQ(busemu_power(kBus, kBmp, 0), 0);
        ASSERT_TRUE(eventually([&] { return stat(*driver, "i2c_errors") >= 3; }));
        const std::size_t before = bus_ops(kBus).size();
        const auto sent = stat(*driver, "messages_sent");
        ASSERT_EQ(busemu_power(kBus, kBmp, 1), 0);
        ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= sent + 3; }));
        driver->stop();
        const auto after = transfers(before);
        // The read that found the chip back, the set-up, then readings.
        const std::vector<std::string> expected =
            compensate ? std::vector<std::string>{"RF7", "WF4", "R88", "RF7"}
                       : std::vector<std::string>{"RF7", "WF4", "RF7"};
        ASSERT_GE(after.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + static_cast<long>(expected.size())),
                  expected);
        for (const auto& p : payloads()) EXPECT_EQ(p, compensate ? kCompensated : kRaw);
        const auto failed = stat(*driver, "i2c_errors");
        EXPECT_EQ(stat(*driver, "messages_sent") + 1, stat(*driver, "reads"));
        EXPECT_EQ(bus_lines(log),
                  (std::vector<std::string>{
                      kOpened,
                      "error I2C read failed on /busemu/i2c-1 (device 0x76, register 0xf7): No such device or address",
                      "info I2C reads on /busemu/i2c-1 recovered after " + std::to_string(failed) + " failed"}));
    }
}

// Failures that are not the chip's (a plain device, no set-up asked for)
// change nothing: the read that ends the run is sent as before.
TEST_F(I2CChips, WithoutSetUpARecoveredReadIsSent) {
    ASSERT_EQ(busemu_fail_next(kBus, 3, ENXIO), 0);
    auto driver = make(baro({{"init_writes", json::array()}}));
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 3; }));
    driver->stop();
    EXPECT_EQ(stat(*driver, "messages_sent"), stat(*driver, "reads"));
    EXPECT_EQ(writes_seen(), std::vector<RegisterWrite>{});
}

// ---- BMP280 compensation ----

TEST_F(I2CChips, CompensationOfTheDatasheetExample) {
    EXPECT_EQ(orvix::oracle::payload(orvix::oracle::decode_bmp280_compensated(
                  orvix::oracle::bmp280_calibration(datasheet_calibration().data()), kBmpSample.data(), 6)),
              kCompensated);
    auto driver = make(baro({{"compensate", true}}));
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "messages_sent") >= 3; }));
    driver->stop();
    for (const auto& p : payloads()) EXPECT_EQ(p, kCompensated);
    const auto ops = bus_ops(kBus);
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[1].reg, 0x88u);
    EXPECT_EQ(ops[1].len[1], 24u);
    EXPECT_EQ(transfers().size(), 2 + stat(*driver, "reads")) << "the calibration is read once";
    EXPECT_EQ(bus_lines(log_), std::vector<std::string>{kOpened});
}

TEST_F(I2CChips, CompensationThatCannotBeDone) {
    struct Case {
        const char* what;
        json options;
        std::function<void()> arrange;
        std::string payload;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"pressure bytes alone", baro({{"compensate", true}, {"read_length", 5}}), [] {},
         R"({"pressure_raw":415148})", {kOpened}},
        {"dig_P1 = 0", baro({{"compensate", true}}),
         [] {
             const Bytes zero{0, 0};
             ASSERT_EQ(busemu_set_registers(kBus, kBmp, 0x8E, zero.data(), zero.size()), 0);
         },
         R"({"pressure_raw":415148,"temperature_c":25.08247793081682,"temperature_raw":519888})",
         {kOpened, "warning BMP280 pressure on /busemu/i2c-1 (device 0x76) not compensated: dig_P1 is 0"}},
        // The divisor is zero at this temperature with dig_P1 = 1 (t_fine
        // 1176576 with dig_P2 = -32768, dig_P3 = 0).
        {"zero divisor", baro({{"compensate", true}}),
         [] {
             ASSERT_EQ(busemu_set_registers(kBus, kBmp, 0x88, kZeroDivisor.data(), kZeroDivisor.size()), 0);
             ASSERT_EQ(busemu_set_registers(kBus, kBmp, 0xF7, kZeroDivisorSample.data(), 6), 0);
         },
         orvix::oracle::payload(orvix::oracle::decode_bmp280_compensated(
             orvix::oracle::bmp280_calibration(kZeroDivisor.data()), kZeroDivisorSample.data(), 6)),
         {kOpened, "warning BMP280 pressure on /busemu/i2c-1 (device 0x76) not compensated: zero divisor at "
                   "temperature_raw 588306"}},
        // Set up beforehand, with no init writes: the calibration read is
        // the first transfer.
        {"calibration read failed", baro({{"compensate", true}, {"init_writes", json::array()}}),
         [] {
             const Bytes normal_mode{0x27};
             ASSERT_EQ(busemu_set_registers(kBus, kBmp, 0xF4, normal_mode.data(), 1), 0);
             ASSERT_EQ(busemu_fail_next(kBus, 1, EREMOTEIO), 0);
         },
         kRaw,
         {kOpened, "warning BMP280 calibration read failed on /busemu/i2c-1 (device 0x76): Remote I/O error; "
                   "readings stay raw"}},
        {"not asked for", baro(), [] {}, kRaw, {kOpened}},
        {"not a bmp280", baro({{"compensate", true}, {"sensor_type", "generic"}, {"read_length", 2}}), [] {},
         R"({"byte_0":101,"byte_1":90})", {kOpened}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.arrange();
        LogCapture log;
        auto driver = make(c.options);
        driver->start();
        ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 4; }));
        driver->stop();
        const auto got = payloads();
        ASSERT_FALSE(got.empty());
        for (const auto& p : got) EXPECT_EQ(p, c.payload);
        EXPECT_EQ(bus_lines(log), c.lines) << "one warning per open";
    }
}

// ---- the MPU FIFO ----

// Sample n of the numbered MPU model carries n in accel_x; the rest of each
// frame is this measurement, so a frame read from the wrong byte shows.
const Bytes kMotion{0x00, 0x00, 0x12, 0x34, 0x40, 0x00, 0x0A, 0x0B, 0x00, 0x83, 0xFF, 0x7D, 0x01, 0x06};
constexpr double kAccelY = 0x1234 / 16384.0, kAccelZ = 1.0, kGyroX = 1.0, kGyroY = -1.0, kGyroZ = 262 / 131.0;

struct Frame {
    std::uint16_t number;
    double timestamp;
};

class MpuFifo : public I2CChips {
protected:
    void SetUp() override {
        I2CChips::SetUp();
        add_mpu("mpu6050");
    }

    void add_mpu(const char* type) {
        ASSERT_EQ(std::string(type) == "mpu9250" ? busemu_add_mpu9250(kBus, kMpu) : busemu_add_mpu6050(kBus, kMpu), 0);
        ASSERT_EQ(busemu_number_samples(kBus, kMpu, 1), 0);
        ASSERT_EQ(busemu_set_registers(kBus, kMpu, 0x3B, kMotion.data(), kMotion.size()), 0);
    }

    static json imu(json extra = json::object()) {
        // "register_address" and "read_length" are ignored with the FIFO.
        json options{{"device_address", kMpu}, {"register_address", 0x3B}, {"read_length", 6},
                     {"poll_interval_us", 1000}, {"sensor_type", "mpu6050"}, {"fifo", true}};
        options.update(extra);
        return options;
    }

    // Moves the emulated clock on, then lets the driver poll twice, so that
    // whatever the FIFO held is read.
    void advance(I2CDriver& driver, std::uint64_t us) {
        busemu_advance_clock(us);
        const auto polls = stat(driver, "reads") + stat(driver, "i2c_errors");
        ASSERT_TRUE(eventually([&] { return stat(driver, "reads") + stat(driver, "i2c_errors") >= polls + 2; }));
    }

    // Every frame taken so far, each checked to be a whole, aligned frame.
    std::vector<Frame> frames() {
        std::vector<Frame> out;
        for (const auto& m : buffer_->drain()) {
            const auto p = json::parse(m.payload_view());
            EXPECT_EQ(p.size(), 6u) << p;
            EXPECT_EQ(p["accel_y"], kAccelY) << p;
            EXPECT_EQ(p["accel_z"], kAccelZ) << p;
            EXPECT_EQ(p["gyro_x"], kGyroX) << p;
            EXPECT_EQ(p["gyro_y"], kGyroY) << p;
            EXPECT_EQ(p["gyro_z"], kGyroZ) << p;
            const auto n = static_cast<std::uint16_t>(std::lround(p["accel_x"].get<double>() * 16384));
            // Byte for byte the payload a JSON value of the frame dumps.
            const Bytes frame{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF), kMotion[2],
                              kMotion[3], kMotion[4], kMotion[5], kMotion[8], kMotion[9], kMotion[10], kMotion[11],
                              kMotion[12], kMotion[13]};
            EXPECT_EQ(m.payload_view(), orvix::oracle::payload(orvix::oracle::decode_mpu(frame.data(), frame.size())));
            out.push_back({n, m.timestamp});
        }
        return out;
    }

    static void expect_consecutive(const std::vector<Frame>& got, std::uint16_t first, std::size_t count) {
        ASSERT_EQ(got.size(), count);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i].number, static_cast<std::uint16_t>(first + i)) << "frame " << i;
    }
};

TEST_F(MpuFifo, SetUpAsDocumented) {
    auto driver = make(imu());
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 2; }));
    driver->stop();
    const std::vector<RegisterWrite> documented{{0x6B, 0x01}, {0x1A, 3},    {0x1B, 0},    {0x1C, 0},   {0x19, 9},
                                                {0x23, 0x78}, {0x6A, 0x00}, {0x6A, 0x04}, {0x6A, 0x40}};
    EXPECT_EQ(writes_seen(), documented);
    Bytes regs(0x80);
    ASSERT_EQ(busemu_get_registers(kBus, kMpu, 0, regs.data(), regs.size()), 0);
    EXPECT_EQ(regs[0x6B], 0x01) << "awake";
    EXPECT_EQ(regs[0x19], 9) << "100 Hz";
    EXPECT_EQ(regs[0x1A], 3);
    EXPECT_EQ(regs[0x23], 0x78);
    EXPECT_EQ(regs[0x6A], 0x40) << "FIFO on";
    for (const auto& t : transfers(documented.size())) {
        EXPECT_TRUE(t == "R72") << t << ": an empty FIFO is only counted";
    }
    EXPECT_EQ(bus_lines(log_),
              (std::vector<std::string>{"info Opened I2C bus /busemu/i2c-1 (device 0x68)",
                                        "info I2C FIFO on /busemu/i2c-1 (device 0x68) sampling at 100 Hz"}));
}

// The FIFO filled at ten frames per poll and at one per ten polls: every
// frame arrives once and in order, whole frames in one read, and a sample
// half written waits for the next poll. Frames read together are stamped
// one sample period apart, the newest at the time of the read.
TEST_F(MpuFifo, EveryFrameOnceInOrder) {
    struct Case {
        const char* what;
        double rate_hz;
        std::uint64_t step_us;  // emulated time per poll
        int steps;
        std::size_t frames;  // whole frames after the steps
    };
    const std::vector<Case> cases{
        {"ten frames per poll", 100, 100000, 30, 299},
        {"a frame per ten polls", 100, 1000, 120, 11},
        {"250 Hz, ten per poll", 250, 40000, 10, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto driver = make(imu({{"sample_rate_hz", c.rate_hz}}));
        driver->start();
        ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 1; }));
        std::vector<Frame> got;
        for (int i = 0; i < c.steps; ++i) {
            advance(*driver, c.step_us);
            for (const auto& f : frames()) got.push_back(f);
        }
        // The steps end on a sample: its second half is not in yet.
        expect_consecutive(got, 0, c.frames);
        advance(*driver, 1);
        for (const auto& f : frames()) got.push_back(f);
        expect_consecutive(got, 0, c.frames + 1);
        driver->stop();

        // With ten samples a step, each poll after the first reads the
        // sample the step before left half written (number 9 mod 10) and
        // the nine after it.
        const auto period_us = std::lround(1e6 / c.rate_hz);
        if (c.step_us == 10 * static_cast<std::uint64_t>(period_us)) {
            for (std::size_t i = 1; i < got.size(); ++i) {
                if (got[i].number % 10 == 9) continue;
                EXPECT_EQ(std::lround((got[i].timestamp - got[i - 1].timestamp) * 1e6), period_us) << "frame " << i;
            }
        }
        for (const auto& op : bus_ops(kBus)) {
            if (op.reg == 0x74) {
                EXPECT_EQ(op.len[1] % 12, 0u) << "whole frames only";
            }
        }
        EXPECT_EQ(stat(*driver, "fifo_resets"), 0u);
        EXPECT_EQ(stat(*driver, "i2c_errors"), 0u);
    }
}

// A FIFO that filled past its size is emptied once, counted, and the frames
// after it are whole and consecutive again.
TEST_F(MpuFifo, OverflowResetsOnce) {
    struct Case {
        const char* type;
        std::uint64_t samples;  // taken at once, whole
        bool overflows;
    };
    const std::vector<Case> cases{
        {"mpu6050", 85, false}, {"mpu6050", 86, true}, {"mpu9250", 42, false}, {"mpu9250", 43, true},
        {"mpu6050", 100000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.samples));
        SetUp();
        add_mpu(c.type);
        LogCapture log;
        auto driver = make(imu({{"sensor_type", c.type}}));
        driver->start();
        ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 1; }));
        advance(*driver, 30000 + 1);
        expect_consecutive(frames(), 0, 3);
        advance(*driver, c.samples * 10000);
        const auto burst = frames();
        advance(*driver, 50000);
        const auto after = frames();
        driver->stop();
        const std::string name = std::string("I2C FIFO on /busemu/i2c-1 (device 0x68)");
        if (!c.overflows) {
            expect_consecutive(burst, 3, c.samples);
            expect_consecutive(after, static_cast<std::uint16_t>(3 + c.samples), 5);
            EXPECT_EQ(stat(*driver, "fifo_resets"), 0u);
            continue;
        }
        EXPECT_TRUE(burst.empty()) << "the frames of an overflowed FIFO are dropped";
        // Emptied while the burst's last sample was taken: the next five follow.
        expect_consecutive(after, static_cast<std::uint16_t>(3 + c.samples), 5);
        EXPECT_EQ(stat(*driver, "fifo_resets"), 1u);
        const auto count = std::string(c.type) == "mpu9250" ? "512" : "1024";
        EXPECT_EQ(bus_lines(log).back(),
                  "warning " + name + " overflowed at " + count + " bytes: emptied, its frames dropped");
    }
}

// The overflow flag raised while frames are read drops them too; one left
// from before the driver's set-up does not.
TEST_F(MpuFifo, OverflowFlag) {
    // An earlier program left the FIFO running until it overflowed.
    const auto set = [](unsigned reg, unsigned value) {
        const Bytes byte{static_cast<std::uint8_t>(value)};
        return busemu_set_registers(kBus, kMpu, reg, byte.data(), 1);
    };
    for (const auto& [reg, value] : {std::pair{0x6B, 0x00}, {0x1A, 1}, {0x19, 9}, {0x23, 0x78}, {0x6A, 0x40}})
        ASSERT_EQ(set(reg, value), 0);
    busemu_advance_clock(200 * 10000);
    Bytes status(1);
    ASSERT_EQ(busemu_get_registers(kBus, kMpu, 0x3A, status.data(), 1), 0);
    ASSERT_EQ(status[0] & 0x10, 0x10) << "the emulated FIFO did not overflow";

    auto driver = make(imu());
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 1; }));
    advance(*driver, 30000 + 1);
    const auto first = frames();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(stat(*driver, "fifo_resets"), 0u) << "a flag from before the set-up";

    // Raised now, it drops the two whole frames read with it (and the FIFO
    // reset takes the half-written third).
    ASSERT_EQ(set(0x3A, 0x10), 0);
    advance(*driver, 30000);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(stat(*driver, "fifo_resets"), 1u);
    advance(*driver, 30000 + 1);
    expect_consecutive(frames(), static_cast<std::uint16_t>(first.back().number + 4), 3);
    driver->stop();
}

// A chip that loses its power NACKs, then comes back asleep with its FIFO
// off; reads that work again set it up again, and frames flow.
TEST_F(MpuFifo, PowerLossRedoesTheSetUp) {
    auto driver = make(imu());
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, "reads") >= 1; }));
    advance(*driver, 50000 + 1);
    expect_consecutive(frames(), 0, 5);
    ASSERT_EQ(busemu_power(kBus, kMpu, 0), 0);
    ASSERT_TRUE(eventually([&] { return stat(*driver, "i2c_errors") >= 3; }));
    const auto writes_before = writes_seen().size();
    ASSERT_EQ(busemu_power(kBus, kMpu, 1), 0);
    ASSERT_TRUE(eventually([&] { return writes_seen().size() == 2 * writes_before; }));
    advance(*driver, 50000 + 1);
    const auto after = frames();
    driver->stop();
    // The chip's sample numbers go on across its power loss.
    expect_consecutive(after, 5, 5);
    const auto all = writes_seen();
    const auto at = static_cast<std::ptrdiff_t>(writes_before);
    EXPECT_EQ(std::vector<RegisterWrite>(all.begin() + at, all.end()),
              std::vector<RegisterWrite>(all.begin(), all.begin() + at));
    const auto lines = bus_lines(log_);
    const auto failed = stat(*driver, "i2c_errors");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "info Opened I2C bus /busemu/i2c-1 (device 0x68)",
                         "info I2C FIFO on /busemu/i2c-1 (device 0x68) sampling at 100 Hz",
                         "error I2C read failed on /busemu/i2c-1 (device 0x68, register 0x72): No such device or address",
                         "info I2C reads on /busemu/i2c-1 recovered after " + std::to_string(failed) + " failed",
                         "info I2C FIFO on /busemu/i2c-1 (device 0x68) sampling at 100 Hz",
                     }));
}

}  // namespace
