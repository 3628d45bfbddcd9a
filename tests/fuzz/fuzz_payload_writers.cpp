// The payload writers against the readings built as JSON values (the
// reference in tests/oracle), byte for byte, whole records included.
//
// Input: one byte choosing the setup (its value mod the number of setups: a
// serial parser mode, or a bus protocol and sensor type), then the serial
// line or the device bytes. For the compensated BMP280 the device bytes are
// its 24 calibration bytes (zeros for those missing), then the reading's;
// for the MPU's FIFO they are what one poll read, cut into 12-byte frames
// (a remainder is no frame). The writer's record, written into a slot that
// held the previous input's (so a shorter payload must zero what the longer
// one left), must equal a fresh record filled with the reference payload;
// json mode must count the same parse errors.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/json/json_writer.hpp"
#include "core/ring/sensor_buffer.hpp"
#include "drivers/decoding/bmp280_compensation.hpp"
#include "drivers/decoding/sensor_decoding.hpp"
#include "drivers/record_stage.hpp"
#include "drivers/serial/serial_driver.hpp"
#include "message_checks.hpp"
#include "tests/oracle/json_value_payloads.hpp"

namespace {

using nlohmann::json;
using orvix::fuzz::require;

// The serial driver's payload step, opened up; the driver never starts.
class LineWriter : public orvix::SerialDriver {
public:
    using SerialDriver::SerialDriver;
    using SerialDriver::write_line;

    std::uint64_t parse_errors() const { return get_stats()["parse_errors"].get<std::uint64_t>(); }
};

struct Setup {
    const char* protocol;    // "serial", "i2c" or "spi"
    const char* kind;        // the parser mode or the sensor type
    std::vector<std::string> names;  // csv_fields
};

const Setup kSetups[] = {
    {"serial", "json", {}},
    {"serial", "csv", {}},
    {"serial", "csv", {"t", "h", "field_4", "x", "x", "a\"\\\x01", "\xC3\xA9", ""}},
    {"serial", "raw", {}},
    {"i2c", "bmp280", {}},
    {"i2c", "mpu6050", {}},
    {"i2c", "generic", {}},
    {"spi", "max31855", {}},
    {"spi", "generic", {}},
    {"i2c", "bmp280 compensated", {}},
    {"i2c", "mpu6050 fifo", {}},
};

constexpr std::size_t kFrameBytes = 12;
constexpr std::size_t kMostFrames = 1024 / kFrameBytes;  // what a poll of a full FIFO reads

struct Bench {
    orvix::SensorBuffer ring;  // never pushed to; the drivers need one
    std::vector<std::unique_ptr<LineWriter>> serial;  // by setup, null for the buses
    orvix::RecordStage stage{"fuzz-source", "fuzz", kMostFrames};
    std::uint64_t parse_errors = 0;  // the reference's count for json mode

    Bench() {
        for (const Setup& setup : kSetups) {
            if (std::string_view(setup.protocol) != "serial") {
                serial.push_back(nullptr);
                continue;
            }
            json options{{"parser", setup.kind}};
            if (!setup.names.empty()) options["csv_fields"] = setup.names;
            serial.push_back(std::make_unique<LineWriter>(orvix::DriverConfig{"w", "serial", options}, &ring));
        }
    }
};

Bench* bench = nullptr;

std::string hex(std::string_view text) {
    std::string out;
    char b[4];
    for (const unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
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
    const std::string_view line(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string_view protocol = setup.protocol;

    // The line cutter never hands on an empty line.
    if (protocol == "serial" && line.empty()) return 0;

    // The reference's values, one per record expected (a null one: none).
    std::vector<json> expected_values;
    std::vector<std::uint8_t> reading_bytes = bytes;  // the device bytes after the calibration
    std::optional<orvix::Bmp280Calibration> calibration;
    std::optional<orvix::oracle::Bmp280Calibration> reference_calibration;
    const std::string_view kind = setup.kind;
    if (kind == "bmp280 compensated") {
        std::uint8_t block[orvix::Bmp280Calibration::kBytes] = {};
        const std::size_t given = std::min(bytes.size(), sizeof block);
        std::copy_n(bytes.begin(), given, block);
        calibration = orvix::Bmp280Calibration::from_bytes(block);
        reference_calibration = orvix::oracle::bmp280_calibration(block);
        reading_bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(given), bytes.end());
        reading_bytes.shrink_to_fit();  // a read past them is caught
    }
    const std::uint8_t* data = reading_bytes.data();
    const std::size_t len = reading_bytes.size();
    if (protocol == "serial") {
        const auto reading = orvix::oracle::serial_reading(setup.kind, setup.names, line);
        expected_values.push_back(reading.value);
        if (reading.parse_error) ++bench->parse_errors;
    } else if (calibration) {
        expected_values.push_back(orvix::oracle::decode_bmp280_compensated(*reference_calibration, data, len));
    } else if (kind == "mpu6050 fifo") {
        for (std::size_t f = 0; f < std::min(len / kFrameBytes, kMostFrames); ++f)
            expected_values.push_back(orvix::oracle::decode_i2c_reading("mpu6050", data + f * kFrameBytes, kFrameBytes));
    } else if (protocol == "i2c") {
        expected_values.push_back(orvix::oracle::decode_i2c_reading(setup.kind, data, len));
    } else {
        expected_values.push_back(orvix::oracle::decode_spi_reading(setup.kind, data, len));
    }

    // The records are written as the drivers write them: one per input, or
    // one per whole frame of a FIFO read.
    std::size_t staged = 0;
    bool pressure_dropped = false;
    for (std::size_t r = 0; r < expected_values.size(); ++r) {
        staged += bench->stage.add(1.5 + static_cast<double>(r), [&](orvix::JsonWriter& out) {
            if (protocol == "serial") {
                bench->serial[which]->write_line(line, out);
                return true;
            }
            if (calibration) return orvix::write_bmp280_compensated(*calibration, data, len, out, &pressure_dropped);
            if (kind == "mpu6050 fifo") return orvix::write_mpu(data + r * kFrameBytes, kFrameBytes, out);
            return protocol == "i2c" ? orvix::write_i2c_reading(setup.kind, data, len, out)
                                     : orvix::write_spi_reading(setup.kind, data, len, out);
        });
    }
    // A bus reading that is null is not sent; a serial line always is (the
    // json line "null" included).
    std::size_t expected_records = 0;
    for (const json& value : expected_values) expected_records += protocol == "serial" || !value.is_null();
    require(staged == expected_records, "a reading written where there was none, or none where there was one");
    if (protocol == "serial" && kind == "json") {
        require(bench->serial[which]->parse_errors() == bench->parse_errors, "parse errors counted differently", line);
    }
    if (calibration && !expected_values[0].is_null()) {
        const json& value = expected_values[0];
        require(pressure_dropped == (value.contains("temperature_c") && !value.contains("pressure_pa")),
                "a dropped pressure told otherwise", value.dump());
    }

    for (std::size_t r = 0; r < staged; ++r) {
        const orvix::SensorMessage& got = bench->stage.staged()[r];
        orvix::SensorMessage want;
        want.set_source_id("fuzz-source");
        want.set_protocol("fuzz");
        want.timestamp = 1.5 + static_cast<double>(r);
        const std::string expected = orvix::oracle::payload(expected_values[r]);
        want.set_payload(expected);
        // Every field; the padding after payload_size is no field (a record
        // built on the stack, as the value path built them, carries whatever
        // the stack held there).
        constexpr std::size_t kFields = offsetof(orvix::SensorMessage, payload_size) + sizeof want.payload_size;
        if (std::memcmp(&got, &want, kFields) != 0) {
            std::size_t at = 0;
            while (reinterpret_cast<const unsigned char*>(&got)[at] == reinterpret_cast<const unsigned char*>(&want)[at])
                ++at;
            const std::string detail = "input: " + hex(line) + "\nrecord " + std::to_string(r) +
                                       ", first differing byte: " + std::to_string(at) + "\nwant:  " + expected +
                                       "\ngot:   " + std::string(got.payload_view());
            orvix::fuzz::fail("the written record differs from the reference", detail);
        }
    }
    bench->stage.clear();
    return 0;
}
