// I2C and SPI decodings of arbitrary device bytes, for every sensor type,
// through a driver's push into a real ring.
//
// Input: one byte choosing the protocol and sensor type (its value mod 10),
// then the bytes the device returned, any number of them. The bytes are
// decoded by the pure decoding functions the bus drivers use (no driver or
// bus involved); a reading that is not null is pushed as the poll loop does,
// drained and checked against the decoding's contract.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/sensor_buffer.hpp"
#include "drivers/decoding/sensor_decoding.hpp"
#include "drivers/driver.hpp"
#include "message_checks.hpp"

namespace {

using nlohmann::json;
using orvix::fuzz::check_message;
using orvix::fuzz::require;

// A driver that is never started, for its push (the base's, which every
// driver uses).
class Pusher : public orvix::Driver {
public:
    using Driver::Driver;
    using Driver::push_reading;

protected:
    void poll_loop() override {}
};

// What a sensor type means on a protocol: the layouts each driver knows, and
// the generic decoding for every other pairing.
enum class Layout { generic, bmp280, mpu, max31855 };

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

// Whether the decoding is null for `len` bytes (and so nothing is pushed).
bool decodes_to_null(Layout layout, std::size_t len) {
    switch (layout) {
        case Layout::bmp280: return len < 3;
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
    const std::vector<std::uint8_t> bytes(input + 1, input + size);
    const std::uint8_t* data = bytes.data();
    const std::size_t len = bytes.size();

    const json reading = std::string(setup.protocol) == "i2c"
                             ? orvix::decode_i2c_reading(setup.sensor_type, data, len)
                             : orvix::decode_spi_reading(setup.sensor_type, data, len);
    const bool pushed = !reading.is_null() && bench->drivers[which]->push_reading(reading);
    require(reading.is_null() == decodes_to_null(setup.layout, len),
            "null decoding for the wrong lengths", reading.dump());
    require(reading.is_null() || pushed, "a push into an empty ring failed");

    const std::vector<orvix::SensorMessage> drained = bench->ring.drain();
    require(drained.size() == (pushed ? 1u : 0u), "pushed readings and drained messages differ");
    if (!pushed) return 0;
    if (const auto payload = check_message(drained[0], bench->drivers[which]->config().id, setup.protocol)) {
        require(*payload == reading, "the payload is not the reading");
        check_reading(setup.layout, *payload, data, len);
    }
    return 0;
}
