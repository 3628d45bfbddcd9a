// What every driver built on BusDriver does alike, checked for each of them
// against its emulated bus: failure runs logged once, a stop that ends the
// wait at once, one wake-up per poll, a bus that cannot be opened, and with
// "reconnect" a bus that vanishes, one absent at the start, and the errors
// that count as a lost bus. A bus kind is a traits struct below.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_support.hpp"
#include "drivers/bus/i2c_driver.hpp"
#include "drivers/bus/spi_driver.hpp"
#include "eventually.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using orvix::SensorBuffer;
using orvix::testing::bus_lines;
using orvix::testing::bus_lines_untimed;
using orvix::testing::BusLines;
using orvix::testing::eventually;
using orvix::testing::LogCapture;
using orvix::testing::returns_within;
using orvix::testing::source;
using orvix::testing::stat;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A BMP280 at 0x76 read from register 0xF7.
struct I2C {
    using Driver = orvix::I2CDriver;
    static constexpr const char* kProtocol = "i2c";
    static constexpr const char* kBus = "/busemu/i2c-1";
    static constexpr const char* kMissingBus = "/busemu/i2c-9";
    static constexpr const char* kPolls = "reads";
    static constexpr const char* kFailures = "i2c_errors";
    static constexpr const char* kPayload = R"({"pressure_raw":415148,"temperature_raw":519888})";
    // What a failed poll says when the emulation is given no error (a
    // device that does not answer), and a second error to fail with.
    static constexpr const char* kNoAnswer = "Remote I/O error";
    static constexpr int kOtherError = EIO;
    // Transfer errors that leave the bus in place.
    static std::vector<int> kept_errors() { return {ENXIO, EREMOTEIO, EIO, ETIMEDOUT}; }

    static void add_device() {
        const Bytes sample{0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00};
        ASSERT_EQ(busemu_add_i2c(kBus, 0x76), 0);
        ASSERT_EQ(busemu_set_registers(kBus, 0x76, 0xF7, sample.data(), sample.size()), 0);
    }
    static json options() {
        return {{"device_address", 0x76}, {"register_address", 0xF7}, {"read_length", 6},
                {"poll_interval_us", 1000}, {"sensor_type", "bmp280"}};
    }
    static BusLines lines() { return {"I2C bus", kBus, "info Opened I2C bus /busemu/i2c-1 (device 0x76)"}; }
    static std::string failed(const std::string& reason) {
        return "error I2C read failed on /busemu/i2c-1 (device 0x76, register 0xf7): " + reason;
    }
    static std::string recovered(int n) {
        return "info I2C reads on /busemu/i2c-1 recovered after " + std::to_string(n) + " failed";
    }
    // What an open sets on the device, checked after one.
    static void expect_settings() {}
};

// A MAX31855 thermocouple at mode 1, 5 MHz.
struct SPI {
    using Driver = orvix::SPIDriver;
    static constexpr const char* kProtocol = "spi";
    static constexpr const char* kBus = "/busemu/spidev0.0";
    static constexpr const char* kMissingBus = "/busemu/spidev9.9";
    static constexpr const char* kPolls = "transfers";
    static constexpr const char* kFailures = "spi_errors";
    static constexpr const char* kPayload = R"({"internal_temp_c":26.0,"temperature_c":25.0})";
    static constexpr const char* kNoAnswer = "Input/output error";
    static constexpr int kOtherError = ETIMEDOUT;
    static std::vector<int> kept_errors() { return {EIO, ETIMEDOUT, ENXIO}; }

    static void add_device() {
        const Bytes frame{0x01, 0x90, 0x1A, 0x00};
        ASSERT_EQ(busemu_add_spi(kBus), 0);
        ASSERT_EQ(busemu_set_frames(kBus, frame.data(), frame.size(), 1), 0);
    }
    static json options() {
        return {{"mode", 1}, {"speed_hz", 5000000}, {"poll_interval_us", 1000}, {"sensor_type", "max31855"}};
    }
    static BusLines lines() {
        return {"SPI bus", kBus, "info Opened SPI bus /busemu/spidev0.0 (mode 1, 8 bits per word, 5000000 Hz)"};
    }
    static std::string failed(const std::string& reason) {
        return "error SPI transfer failed on /busemu/spidev0.0: " + reason;
    }
    static std::string recovered(int n) {
        return "info SPI transfers on /busemu/spidev0.0 recovered after " + std::to_string(n) + " failed";
    }
    // The device comes back with its power-on settings: the driver's own
    // must be set again before the first exchange.
    static void expect_settings() {
        EXPECT_EQ(busemu_spi_mode(kBus), 1);
        EXPECT_EQ(busemu_spi_bits_per_word(kBus), 8);
        EXPECT_EQ(busemu_spi_speed_hz(kBus), 5000000);
        for (const auto& op : orvix::testing::bus_ops(kBus)) {
            if (op.request == busemu_code("SPI_IOC_MESSAGE_1") && op.result >= 0) {
                EXPECT_EQ(op.speed_hz, 5000000u);
            }
        }
    }
};

template <class Bus>
class BusDriverBase : public ::testing::Test {
protected:
    void SetUp() override {
        busemu_reset();
        Bus::add_device();
    }
    void TearDown() override { busemu_reset(); }

    std::unique_ptr<typename Bus::Driver> make(json options) {
        if (!options.contains("bus")) options["bus"] = Bus::kBus;
        return std::make_unique<typename Bus::Driver>(source("s1", Bus::kProtocol, std::move(options)),
                                                      buffer_.get());
    }

    static json reconnecting(bool on = true) {
        json options = Bus::options();
        options["reconnect"] = on;
        return options;
    }

    std::unique_ptr<SensorBuffer> buffer_ = std::make_unique<SensorBuffer>();
    LogCapture log_;
};

using BusKinds = ::testing::Types<I2C, SPI>;

class BusKindName {
public:
    template <class Bus>
    static std::string GetName(int) {
        return Bus::kProtocol;
    }
};

TYPED_TEST_SUITE(BusDriverBase, BusKinds, BusKindName);

// A device that stops answering for a while writes one line when the run of
// failures starts and one when polls work again, whatever the run's length.
TYPED_TEST(BusDriverBase, FailureRunsAreLoggedOnceWithTheirRecovery) {
    using Bus = TypeParam;
    ASSERT_EQ(busemu_fail_next(Bus::kBus, 3, 0), 0);
    auto driver = this->make(Bus::options());
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, Bus::kPolls) >= 2; }));
    ASSERT_EQ(busemu_fail_next(Bus::kBus, 40, Bus::kOtherError), 0);
    ASSERT_TRUE(eventually([&] {
        return stat(*driver, Bus::kFailures) == 43 && busemu_transfer_count(Bus::kBus) > 2 &&
               stat(*driver, Bus::kPolls) == static_cast<std::uint64_t>(busemu_transfer_count(Bus::kBus)) &&
               bus_lines(this->log_).size() == 5;
    }));
    driver->stop();

    EXPECT_EQ(bus_lines(this->log_), (std::vector<std::string>{
                                         Bus::lines().opened,
                                         Bus::failed(Bus::kNoAnswer),
                                         Bus::recovered(3),
                                         Bus::failed(std::strerror(Bus::kOtherError)),
                                         Bus::recovered(40),
                                     }));
    const auto stats = driver->get_stats();
    EXPECT_EQ(stats[Bus::kFailures], 43);
    EXPECT_EQ(stats[Bus::kPolls], busemu_transfer_count(Bus::kBus));
    EXPECT_EQ(stats["messages_sent"], stats[Bus::kPolls]);
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(this->buffer_->drain().size(), stats[Bus::kPolls].template get<std::size_t>());
}

TYPED_TEST(BusDriverBase, StopDoesNotWaitOutALongInterval) {
    using Bus = TypeParam;
    auto options = Bus::options();
    options["poll_interval_us"] = 600 * 1000 * 1000;  // ten minutes
    auto driver = this->make(options);
    driver->start();
    ASSERT_TRUE(eventually([&] { return stat(*driver, Bus::kPolls) == 1; }));
    std::this_thread::sleep_for(50ms);  // well inside the wait
    // Waiting out the interval would take ten minutes, far past the guard.
    returns_within("stop() in a 10-minute interval", [&] { driver->stop(); });
    EXPECT_EQ(stat(*driver, Bus::kPolls), 1u) << "one poll per interval";
    EXPECT_EQ(busemu_transfer_count(Bus::kBus), 1);
    EXPECT_EQ(busemu_open_now(Bus::kBus), 0);
}

TYPED_TEST(BusDriverBase, WorkerWakesOncePerPoll) {
    using Bus = TypeParam;
    auto options = Bus::options();
    options["poll_interval_us"] = 50000;
    auto driver = this->make(options);
    orvix::testing::expect_one_wakeup_per_poll([&] { driver->start(); },
                                               [&] { return stat(*driver, Bus::kPolls); });
    driver->stop();
    EXPECT_EQ(stat(*driver, Bus::kFailures), 0u);
}

TYPED_TEST(BusDriverBase, BusThatCannotBeOpened) {
    using Bus = TypeParam;
    auto driver = this->make({{"bus", Bus::kMissingBus}});
    driver->start();
    ASSERT_TRUE(eventually([&] { return !bus_lines(this->log_).empty(); }));
    ASSERT_TRUE(eventually([&] { return driver->get_stats()["running"] == false; }));
    driver->stop();
    EXPECT_EQ(bus_lines(this->log_), std::vector<std::string>{"error Failed to open " + Bus::lines().kind + " " +
                                                              Bus::kMissingBus + ": No such file or directory"});
    EXPECT_EQ(this->log_.lines().size(), 2u) << "no Stopping/Stopped lines for a loop that ended by itself";
    EXPECT_EQ(this->buffer_->total_pushed(), 0u);
    EXPECT_EQ(stat(*driver, Bus::kPolls), 0u);
    EXPECT_EQ(stat(*driver, Bus::kFailures), 0u);
    EXPECT_EQ(stat(*driver, "errors"), 0u);
}

// ---- a bus that goes away, with the option "reconnect" ----

TYPED_TEST(BusDriverBase, VanishedBusIsReopened) {
    using Bus = TypeParam;
    for (const int err : {ENODEV, ESHUTDOWN}) {
        SCOPED_TRACE(std::strerror(err));
        this->SetUp();
        LogCapture log;
        auto driver = this->make(this->reconnecting());
        orvix::testing::expect_unplug_and_replug(*driver, log, Bus::lines(), err, Bus::kPolls, Bus::kFailures);
        Bus::expect_settings();
        for (const auto& m : this->buffer_->drain()) EXPECT_EQ(m.payload_view(), Bus::kPayload);
    }
}

TYPED_TEST(BusDriverBase, BusAbsentAtStartIsOpenedOnceItAppears) {
    using Bus = TypeParam;
    auto driver = this->make(this->reconnecting());
    orvix::testing::expect_absent_at_start(*driver, this->log_, Bus::lines(), Bus::kPolls);
    Bus::expect_settings();
}

// One failed transfer with each error: only a lost bus, and only with the
// option on, closes and reopens it; any other error is a failed poll.
TYPED_TEST(BusDriverBase, OnlyALostBusIsReopened) {
    using Bus = TypeParam;
    struct Case {
        int err;
        bool reconnect;
        bool reopens;
    };
    std::vector<Case> cases{
        {ENODEV, true, true}, {ESHUTDOWN, true, true}, {ENODEV, false, false}, {ESHUTDOWN, false, false}};
    for (const int err : Bus::kept_errors()) cases.push_back({err, true, false});
    const BusLines bus = Bus::lines();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(std::strerror(c.err)) + (c.reconnect ? ", reconnect" : ""));
        this->SetUp();
        ASSERT_EQ(busemu_fail_next(Bus::kBus, 1, c.err), 0);
        LogCapture log;
        auto driver = this->make(this->reconnecting(c.reconnect));
        const std::vector<std::string> lines =
            c.reopens ? std::vector<std::string>{bus.opened, bus.lost(c.err), bus.opened, bus.reopened()}
                      : std::vector<std::string>{bus.opened, Bus::failed(std::strerror(c.err)), Bus::recovered(1)};
        driver->start();
        ASSERT_TRUE(eventually([&] { return stat(*driver, Bus::kPolls) >= 3 && bus_lines_untimed(log) == lines; }))
            << ::testing::PrintToString(bus_lines(log));
        driver->stop();
        EXPECT_EQ(bus_lines_untimed(log), lines);
        EXPECT_EQ(busemu_open_count(Bus::kBus), c.reopens ? 2 : 1);
        EXPECT_EQ(stat(*driver, Bus::kFailures), 1u);
        EXPECT_EQ(driver->get_stats().contains("reconnects"), c.reconnect);
        if (c.reconnect) {
            EXPECT_EQ(stat(*driver, "reconnects"), c.reopens ? 1u : 0u);
        }
        this->buffer_->drain();
    }
}

}  // namespace
