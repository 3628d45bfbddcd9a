#pragma once

// Every reading as an nlohmann::json value, written out by the library's
// serializer (invalid UTF-8 replaced) and cut at 512 bytes: the one other
// form of each payload beside the payload writers that ship, kept as their
// reference. The writers are compared with it byte for byte (tests/native,
// the fuzz targets) and timed against it (bench/payload_writers.cpp). A
// reading changes here and in its writer together; nothing in the product
// includes this header.

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ring/sensor_message.hpp"
#include "core/json/json_depth.hpp"
#include "core/json/utf8_prefix.hpp"

namespace orvix::oracle {

inline locale_t c_locale() {
    static const locale_t locale = [] {
        const locale_t made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (made == static_cast<locale_t>(0)) throw std::bad_alloc();
        return made;
    }();
    return locale;
}

// ---------------------------------------------------------------- serial

inline nlohmann::json csv_value(std::string_view field) {
    char small[64];
    std::string large;
    const char* begin = small;
    if (field.size() < sizeof small) {
        std::memcpy(small, field.data(), field.size());
        small[field.size()] = '\0';
    } else {
        large.assign(field);
        begin = large.c_str();
    }
    char* end = nullptr;
    const int saved_errno = errno;
    errno = 0;
    nlohmann::json value;
    if (field.find('.') != std::string_view::npos) {
        const double number = ::strtod_l(begin, &end, c_locale());
        if (end != begin && errno != ERANGE && std::isfinite(number)) value = number;
    } else {
        const long number = ::strtol_l(begin, &end, 10, c_locale());
        if (end != begin && errno != ERANGE && number >= INT_MIN && number <= INT_MAX)
            value = static_cast<int>(number);
    }
    errno = saved_errno;
    if (value.is_null()) value = field;
    return value;
}

inline nlohmann::json csv_reading(std::string_view line, const std::vector<std::string>& names) {
    nlohmann::json reading;
    for (std::size_t i = 0;; ++i) {
        const std::size_t comma = line.find(',');
        const std::string_view field = line.substr(0, comma);
        if (i < names.size()) {
            reading[names[i]] = csv_value(field);
        } else {
            reading["field_" + std::to_string(i)] = csv_value(field);
        }
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return reading;
}

inline nlohmann::json raw_object(std::string_view line) { return nlohmann::json{{"raw", std::string(line)}}; }

// One serial line in a parser mode ("json", "csv", anything else raw), and
// whether it counted a parse error.
struct SerialReading {
    nlohmann::json value;
    bool parse_error = false;
};

inline SerialReading serial_reading(std::string_view parser, const std::vector<std::string>& csv_fields,
                                    std::string_view line) {
    if (parser == "csv") return {csv_reading(line, csv_fields)};
    if (parser != "json") return {raw_object(line)};
    try {
        if (nesting_depth(line) <= 256) return {nlohmann::json::parse(line)};
    } catch (const nlohmann::json::parse_error&) {
    } catch (const nlohmann::json::out_of_range&) {
    }
    return {raw_object(line), true};
}

// ---------------------------------------------------------------- buses

inline std::int16_t s16(const std::uint8_t* data, std::size_t high) {
    return static_cast<std::int16_t>((data[high] << 8) | data[high + 1]);
}

inline std::int64_t raw20(const std::uint8_t* data, std::size_t first) {
    return (std::int64_t{data[first]} << 12) | (std::int64_t{data[first + 1]} << 4) | (data[first + 2] >> 4);
}

inline nlohmann::json decode_bytes(const std::uint8_t* data, std::size_t len) {
    nlohmann::json reading;
    for (std::size_t i = 0; i < len; ++i) reading["byte_" + std::to_string(i)] = data[i];
    return reading;
}

inline nlohmann::json decode_bmp280(const std::uint8_t* data, std::size_t len) {
    nlohmann::json reading;
    if (len >= 3) reading["pressure_raw"] = raw20(data, 0);
    if (len >= 6) reading["temperature_raw"] = raw20(data, 3);
    return reading;
}

inline nlohmann::json decode_mpu(const std::uint8_t* data, std::size_t len) {
    nlohmann::json reading;
    if (len >= 6) {
        reading["accel_x"] = s16(data, 0) / 16384.0;
        reading["accel_y"] = s16(data, 2) / 16384.0;
        reading["accel_z"] = s16(data, 4) / 16384.0;
    }
    if (len >= 12) {
        reading["gyro_x"] = s16(data, 6) / 131.0;
        reading["gyro_y"] = s16(data, 8) / 131.0;
        reading["gyro_z"] = s16(data, 10) / 131.0;
    }
    return reading;
}

inline nlohmann::json decode_max31855(const std::uint8_t* data, std::size_t len) {
    if (len < 4) return decode_bytes(data, len);
    const std::uint32_t w = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                            (std::uint32_t{data[2]} << 8) | data[3];
    if (w & 0x10000u) return nlohmann::json{{"fault", true}};
    const std::int32_t thermocouple = static_cast<std::int32_t>(w) >> 18;
    const std::int32_t internal = static_cast<std::int16_t>(w & 0xFFFFu) >> 4;
    return nlohmann::json{{"temperature_c", thermocouple * 0.25}, {"internal_temp_c", internal * 0.0625}};
}

inline nlohmann::json decode_i2c_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len) {
    if (sensor_type == "bmp280") return decode_bmp280(data, len);
    if (sensor_type == "mpu6050" || sensor_type == "mpu9250") return decode_mpu(data, len);
    return decode_bytes(data, len);
}

inline nlohmann::json decode_spi_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len) {
    if (sensor_type == "max31855") return decode_max31855(data, len);
    return decode_bytes(data, len);
}

// A BMP280's calibration words (registers 0x88..0x9F, little-endian) and
// its compensated reading, as the I2C driver's "compensate" built it: the
// datasheet's double-precision formulas, t_fine a truncated 32-bit integer.
// (Include this header only in sources compiled with -ffp-contract=off, as
// the driver's compensation is: a fused multiply-add rounds differently.)
struct Bmp280Calibration {
    std::uint16_t T1;
    std::int16_t T2, T3;
    std::uint16_t P1;
    std::int16_t P2, P3, P4, P5, P6, P7, P8, P9;
};

inline Bmp280Calibration bmp280_calibration(const std::uint8_t* b) {
    const auto u = [b](int i) { return static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8)); };
    const auto s = [&u](int i) { return static_cast<std::int16_t>(u(i)); };
    return {u(0), s(2), s(4), u(6), s(8), s(10), s(12), s(14), s(16), s(18), s(20), s(22)};
}

inline nlohmann::json decode_bmp280_compensated(const Bmp280Calibration& c, const std::uint8_t* data,
                                                std::size_t len) {
    nlohmann::json reading = decode_bmp280(data, len);
    if (len < 6) return reading;
    const auto adc_P = reading["pressure_raw"].get<std::int32_t>();
    const auto adc_T = reading["temperature_raw"].get<std::int32_t>();
    double var1 = (adc_T / 16384.0 - c.T1 / 1024.0) * c.T2;
    double var2 = ((adc_T / 131072.0 - c.T1 / 8192.0) * (adc_T / 131072.0 - c.T1 / 8192.0)) * c.T3;
    const auto t_fine = static_cast<std::int32_t>(var1 + var2);
    reading["temperature_c"] = (var1 + var2) / 5120.0;
    var1 = t_fine / 2.0 - 64000.0;
    var2 = var1 * var1 * c.P6 / 32768.0;
    var2 = var2 + var1 * c.P5 * 2.0;
    var2 = var2 / 4.0 + c.P4 * 65536.0;
    var1 = (c.P3 * var1 * var1 / 524288.0 + c.P2 * var1) / 524288.0;
    var1 = (1.0 + var1 / 32768.0) * c.P1;
    if (var1 == 0.0) return reading;
    double p = 1048576.0 - adc_P;
    p = (p - var2 / 4096.0) * 6250.0 / var1;
    var1 = c.P9 * p * p / 2147483648.0;
    var2 = p * c.P8 / 32768.0;
    reading["pressure_pa"] = p + (var1 + var2 + c.P7) / 16.0;
    return reading;
}

// ---------------------------------------------------------------- text

// A reading's compact dump with invalid UTF-8 replaced, whole, into `text`
// (whose room is kept for the next reading).
inline void dump(const nlohmann::json& reading, std::string& text) {
    text.clear();
    nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char, std::string>(text),
                                                        ' ', nlohmann::json::error_handler_t::replace);
    writer.dump(reading, false, false, 0);
}

// The payload a reading becomes: its dump cut at 512 bytes.
inline std::string payload(const nlohmann::json& reading) {
    std::string text;
    dump(reading, text);
    if (text.size() > 512) text.resize(512);
    return text;
}

// The record a reading becomes, as a fresh zeroed record: the source id cut
// to 63 bytes at a UTF-8 character boundary, the protocol, `timestamp`, the
// payload. `text` is scratch space kept between calls.
inline SensorMessage record(std::string_view source_id, std::string_view protocol, double timestamp,
                            const nlohmann::json& reading, std::string& text) {
    SensorMessage msg;
    msg.set_source_id(utf8_prefix(source_id, SensorMessage::kSourceIdBytes - 1));
    msg.set_protocol(protocol);
    msg.timestamp = timestamp;
    dump(reading, text);
    msg.set_payload(text);
    return msg;
}

}  // namespace orvix::oracle
