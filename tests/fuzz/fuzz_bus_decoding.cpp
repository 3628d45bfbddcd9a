// I2C and SPI payloads of arbitrary device bytes, for every sensor type,
// through a driver's push into a real ring.
//
// Input: one byte choosing the protocol and sensor type (its value modulo
// the number of setups below), then the bytes the device returned, any
// number of them; for the compensated BMP280, the chip's 24 calibration bytes
// (zeros for those missing) come first, then the bytes read. The bytes are
// written by the payload writers the bus drivers use (no driver loop or bus
// involved) into a staged record, pushed as the poll loop does when the
// writer made a reading, drained, and checked against the decoding's
// contract and, byte for byte, against the reference reading (tests/oracle).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/ring/sensor_buffer.hpp"
#include "drivers/decoding/bmp280_compensation.hpp"
#include "drivers/decoding/sensor_decoding.hpp"
#include "drivers/driver.hpp"
#include "message_checks.hpp"
#include "tests/oracle/json_value_payloads.hpp"

namespace {

using nlohmann::json;
using orvix::fuzz::check_message;
using orvix::fuzz::require;

// A driver that is never started, for its staging and push (the base's,
// which every driver uses).
class Pusher : public orvix::Driver {
public:
    Pusher(const orvix::DriverConfig& config, orvix::SensorBuffer* ring)
        : Driver(config, ring), stage_(make_stage(1)) {}

    // Stages what `write` writes and pushes it; false when it made no reading.
    template <class Write>
    bool push(Write write) {
        if (!stage_.add(get_timestamp(), write)) return false;
        require(push_staged(stage_) == 1, "a push into an empty ring failed");
        return true;
    }

protected:
    void poll_loop() override {}

private:
    orvix::RecordStage stage_;
};

// What a sensor type means on a protocol: the layouts each driver knows, and
// the generic decoding for every other pairing.
enum class Layout { generic, bmp280, bmp280_compensated, mpu, max31855 };

struct Setup {
    const char* protocol;
    const char* sensor_type;
    Layout layout;
};

const Setup kSetups[] = {
    {"i2c", "bmp280", Layout::bmp280},    {"i2c", "mpu6050", Layout::mpu},
    {"i2c", "mpu9250", Layout::mpu},      {"i2c", "max31855", Layout::generic},
    {"i2c", "generic", Layout::generic},  {"spi", "bmp280", Layout::generic},
    {"spi", "mpu6050", Layout::generic},  {"spi", "mpu9250", Layout::generic},
    {"spi", "max31855", Layout::max31855}, {"spi", "generic", Layout::generic},
    {"i2c", "bmp280", Layout::bmp280_compensated},
};

struct Bench {
    orvix::SensorBuffer ring;  // one ring for the whole run: making one zeroes ~10 MB
    std::vector<std::unique_ptr<Pusher>> drivers;

    Bench() {
        for (const Setup& setup : kSetups) {
            const orvix::DriverConfig config{std::string(setup.protocol) + "-" + setup.sensor_type,
                                             setup.protocol, nlohmann::json::object()};
            drivers.push_back(std::make_unique<Pusher>(config, &ring));
        }
    }
};

Bench* bench = nullptr;

bool has_exactly(const json& reading, std::initializer_list<const char*> keys) {
    if (!reading.is_object() || reading.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (!reading.contains(key) || !reading[key].is_number()) return false;
    }
    return true;
}

bool within(const json& value, double low, double high) {
    const double v = value.get<double>();
    return std::isfinite(v) && v >= low && v <= high;
}

// Whether `len` bytes make no reading (and so nothing is pushed).
bool decodes_to_null(Layout layout, std::size_t len) {
    switch (layout) {
        case Layout::bmp280:
        case Layout::bmp280_compensated: return len < 3;
        case Layout::mpu: return len < 6;
        case Layout::generic:
        case Layout::max31855: return len == 0;
    }
    return false;
}

void check_generic(const json& reading, const std::uint8_t* data, std::size_t len) {
    require(reading.is_object() && reading.size() == len, "generic decoding lost bytes",
            reading.dump());
    for (std::size_t i = 0; i < len; ++i) {
        const std::string key = "byte_" + std::to_string(i);
        require(reading.contains(key) && reading[key] == data[i], "generic decoding changed a byte",
                reading.dump());
    }
}

// The raw keys as the uncompensated decoding gives them, and beside them,
// from 6 bytes on, a finite temperature (|t_fine| stays below 2^22, so
// within +-820 degC) and a finite pressure unless its divisor was zero.
void check_compensated(const json& reading, const orvix::Bmp280Calibration& cal, const std::uint8_t* data,
                       std::size_t len) {
    json raw = reading;
    raw.erase("temperature_c");
    raw.erase("pressure_pa");
    require(raw == orvix::oracle::decode_bmp280(data, len), "compensation changed the raw values", reading.dump());
    if (len < 6) {
        require(reading.size() == 1, "compensated values without a temperature reading", reading.dump());
        return;
    }
    require(reading.contains("temperature_c") && within(reading["temperature_c"], -820.0, 820.0),
            "compensated temperature missing or out of range", reading.dump());
    const auto t_fine = orvix::compensate_temperature(cal, reading["temperature_raw"].get<std::int32_t>()).t_fine;
    const bool divides = (1.0 + ((cal.dig_P3 * (t_fine / 2.0 - 64000.0) * (t_fine / 2.0 - 64000.0) / 524288.0 +
                                  cal.dig_P2 * (t_fine / 2.0 - 64000.0)) /
                                 524288.0) /
                                    32768.0) *
                           cal.dig_P1 !=
                       0.0;
    require(reading.contains("pressure_pa") == divides, "pressure_pa present with a zero divisor or absent without",
            reading.dump());
    if (divides) {
        const double pa = reading["pressure_pa"].get<double>();
        require(std::isfinite(pa), "compensated pressure not finite", reading.dump());
    }
}

void check_reading(Layout layout, const json& reading, const std::uint8_t* data, std::size_t len) {
    switch (layout) {
        case Layout::generic:
            check_generic(reading, data, len);
            break;
        case Layout::bmp280:
            require(len >= 6 ? has_exactly(reading, {"pressure_raw", "temperature_raw"})
                             : has_exactly(reading, {"pressure_raw"}),
                    "bmp280 keys do not match the length", reading.dump());
            for (const auto& [key, value] : reading.items()) {
                require(value.is_number_integer() && within(value, 0, (1 << 20) - 1),
                        "bmp280 raw value outside 20 bits", reading.dump());
            }
            break;
        case Layout::bmp280_compensated:
            break;  // check_compensated(), which needs the calibration
        case Layout::mpu:
            require(len >= 12 ? has_exactly(reading, {"accel_x", "accel_y", "accel_z", "gyro_x",
                                                      "gyro_y", "gyro_z"})
                              : has_exactly(reading, {"accel_x", "accel_y", "accel_z"}),
                    "mpu keys do not match the length", reading.dump());
            for (const auto& [key, value] : reading.items()) {
                const double limit = key.rfind("accel", 0) == 0 ? 2.0 : 32768.0 / 131.0;
                require(within(value, -limit, limit), "mpu value outside its range", reading.dump());
            }
            break;
        case Layout::max31855:
            if (len < 4) {
                check_generic(reading, data, len);
            } else if (data[1] & 0x01) {  // bit 16 of the big-endian word
                require(reading == json{{"fault", true}}, "max31855 fault not reported alone",
                        reading.dump());
            } else {
                require(has_exactly(reading, {"temperature_c", "internal_temp_c"}) &&
                            within(reading["temperature_c"], -2048.0, 2047.75) &&
                            within(reading["internal_temp_c"], -128.0, 127.9375),
                        "max31855 temperatures outside their fields", reading.dump());
            }
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    bench = new Bench();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t which = input[0] % std::size(kSetups);
    const Setup& setup = kSetups[which];
    // The bytes live in their own allocation, so a read past them is caught.
    std::vector<std::uint8_t> bytes(input + 1, input + size);
    std::optional<orvix::Bmp280Calibration> calibration;
    std::optional<orvix::oracle::Bmp280Calibration> reference_calibration;
    if (setup.layout == Layout::bmp280_compensated) {
        std::uint8_t block[orvix::Bmp280Calibration::kBytes] = {};
        const std::size_t given = std::min(bytes.size(), sizeof block);
        std::copy_n(bytes.begin(), given, block);
        calibration = orvix::Bmp280Calibration::from_bytes(block);
        reference_calibration = orvix::oracle::bmp280_calibration(block);
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(given));
        bytes.shrink_to_fit();
    }
    const std::uint8_t* data = bytes.data();
    const std::size_t len = bytes.size();

    const bool i2c = std::string(setup.protocol) == "i2c";
    const bool pushed = bench->drivers[which]->push([&](orvix::JsonWriter& out) {
        if (calibration) return orvix::write_bmp280_compensated(*calibration, data, len, out);
        return i2c ? orvix::write_i2c_reading(setup.sensor_type, data, len, out)
                   : orvix::write_spi_reading(setup.sensor_type, data, len, out);
    });
    const json reading = calibration ? orvix::oracle::decode_bmp280_compensated(*reference_calibration, data, len)
                         : i2c       ? orvix::oracle::decode_i2c_reading(setup.sensor_type, data, len)
                                     : orvix::oracle::decode_spi_reading(setup.sensor_type, data, len);
    require(pushed != decodes_to_null(setup.layout, len), "a reading for the wrong lengths", reading.dump());
    require(pushed != reading.is_null(), "a reading where the reference has none, or none where it has one",
            reading.dump());

    const std::vector<orvix::SensorMessage> drained = bench->ring.drain();
    require(drained.size() == (pushed ? 1u : 0u), "pushed readings and drained messages differ");
    if (!pushed) return 0;
    require(drained[0].payload_view() == orvix::oracle::payload(reading), "the payload is not the reference's",
            reading.dump());
    if (const auto payload = check_message(drained[0], bench->drivers[which]->config().id, setup.protocol)) {
        check_reading(setup.layout, *payload, data, len);
        if (calibration) check_compensated(*payload, *calibration, data, len);
    }
    return 0;
}
