#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace orvix {

// How the bus drivers turn the bytes a device returned into a reading: pure
// functions of the bytes (and the configured sensor type), so they can be
// tested and fuzzed without a driver or a bus. Each reads only the bytes it
// names and ignores the rest; a reading is pushed only when it is not null.
// Below, bN is byte N and s16(N) the signed 16-bit value of bN (high) and
// bN+1 (low).

// Generic: one key "byte_<i>" (i in decimal, no leading zeros) per input
// byte, each an unsigned JSON integer 0..255; no bytes decode to null. The
// object orders its keys as text, so a consumer must take the index from the
// key: byte_0, byte_1, byte_10, ..., byte_19, byte_2, byte_20, ...
nlohmann::json decode_bytes(const std::uint8_t* data, std::size_t len);

// BMP280 raw readings, no calibration applied: "pressure_raw" from b0..b2
// (3+ bytes) and "temperature_raw" from b3..b5 (6+ bytes), each
// b0 * 4096 + b1 * 16 + (b2 >> 4), a 20-bit signed integer. Null below 3.
nlohmann::json decode_bmp280(const std::uint8_t* data, std::size_t len);

// MPU-6050/9250: "accel_x/y/z" = s16(0/2/4) / 16384 in g for +-2 g (6+
// bytes), "gyro_x/y/z" = s16(6/8/10) / 131 in deg/s for +-250 deg/s (12+
// bytes), doubles. Null below 6.
nlohmann::json decode_mpu(const std::uint8_t* data, std::size_t len);

// MAX31855 frame, W the first four bytes big-endian (4+ bytes): bit 16 set
// (thermocouple open or shorted) gives {"fault": true} alone; otherwise
// "temperature_c" (bits 31..18, signed 14-bit, x 0.25) and "internal_temp_c"
// (bits 15..4, signed 12-bit, x 0.0625). Fewer bytes decode generically.
nlohmann::json decode_max31855(const std::uint8_t* data, std::size_t len);

// The I2C driver's decoding by sensor type (exact, case-sensitive): "bmp280",
// "mpu6050" and "mpu9250" as above, anything else generic.
nlohmann::json decode_i2c_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len);

// The SPI driver's: "max31855" as above, anything else generic.
nlohmann::json decode_spi_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len);

// The same readings written straight as payload text, which is what the
// drivers push: each write_X writes exactly what decode_X(data, len).dump()
// gives, or returns false, having written nothing, where decode_X is null.
// The decode_X forms above are the readings' definition and the
// benchmark's reference path; the two are kept equal by the tests, which
// compare them byte for byte over random bytes of every length.
//
// A writer for a new decoding, or new keys in one, follows one pattern:
//
//     bool write_thing(const std::uint8_t* data, std::size_t len, JsonWriter& out) {
//         if (len < 2) return false;            // decode_thing is null here
//         JsonObjectWriter reading(out);
//         reading.field("a_key", s16(data, 0) / 100.0);  // doubles, ints, bools, text
//         reading.field("b_key", data[1] & 1 ? true : false);
//         reading.end();
//         return true;
//     }
//
// with the keys in byte order, each once, as nlohmann::json orders an
// object's members ("Z" < "a", "byte_10" < "byte_2"; JsonObjectWriter
// asserts it), and every value computed as the decode_X form computes it
// (the same expression in the same type, so a double comes out with the
// same digits).
bool write_bytes(const std::uint8_t* data, std::size_t len, JsonWriter& out);
bool write_bmp280(const std::uint8_t* data, std::size_t len, JsonWriter& out);
bool write_mpu(const std::uint8_t* data, std::size_t len, JsonWriter& out);
bool write_max31855(const std::uint8_t* data, std::size_t len, JsonWriter& out);
bool write_i2c_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len, JsonWriter& out);
bool write_spi_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len, JsonWriter& out);

}  // namespace orvix
