#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/json_writer.hpp"

namespace orvix {

// How the bus drivers turn the bytes a device returned into a payload: pure
// functions of the bytes (and the configured sensor type), so they can be
// tested and fuzzed without a driver or a bus. Each reads only the bytes it
// names and ignores the rest. Each write_X writes the reading as compact
// JSON text into `out` (cut where `out` ends) and returns true, or returns
// false, having written nothing, where the bytes make no reading; a reading
// is pushed only when its writer returned true. Any thread; no state.
//
// The text is byte for byte what nlohmann::json::dump() gives for the same
// reading built as a JSON value: the object's keys in byte order ("Z" < "a",
// "byte_10" < "byte_2"), doubles in the library's shortest form. The tests
// and the fuzz targets compare every writer with those values, kept as the
// reference in tests/oracle/json_value_payloads.hpp, over tables of cases
// and random bytes of every length.
//
// Below, bN is byte N and s16(N) the signed 16-bit value of bN (high) and
// bN+1 (low).

// Generic: one key "byte_<i>" (i in decimal, no leading zeros) per input
// byte, each an unsigned JSON integer 0..255; no bytes, no reading. The keys
// come in text order, so a consumer must take the index from the key:
// byte_0, byte_1, byte_10, ..., byte_19, byte_2, byte_20, ...
bool write_bytes(const std::uint8_t* data, std::size_t len, JsonWriter& out);

// BMP280 raw readings, no calibration applied: "pressure_raw" from b0..b2
// (3+ bytes) and "temperature_raw" from b3..b5 (6+ bytes), each
// b0 * 4096 + b1 * 16 + (b2 >> 4), a 20-bit integer. No reading below 3.
bool write_bmp280(const std::uint8_t* data, std::size_t len, JsonWriter& out);

// MPU-6050/9250: "accel_x/y/z" = s16(0/2/4) / 16384 in g for +-2 g (6+
// bytes), "gyro_x/y/z" = s16(6/8/10) / 131 in deg/s for +-250 deg/s (12+
// bytes), doubles. No reading below 6.
bool write_mpu(const std::uint8_t* data, std::size_t len, JsonWriter& out);

// MAX31855 frame, W the first four bytes big-endian (4+ bytes): bit 16 set
// (thermocouple open or shorted) gives {"fault": true} alone; otherwise
// "temperature_c" (bits 31..18, signed 14-bit, x 0.25) and "internal_temp_c"
// (bits 15..4, signed 12-bit, x 0.0625). Fewer bytes are written generically.
bool write_max31855(const std::uint8_t* data, std::size_t len, JsonWriter& out);

// The I2C driver's payload by sensor type (exact, case-sensitive): "bmp280",
// "mpu6050" and "mpu9250" as above, anything else generic.
bool write_i2c_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len, JsonWriter& out);

// The SPI driver's: "max31855" as above, anything else generic.
bool write_spi_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len, JsonWriter& out);

// A writer for a new decoding, or new keys in one, follows one pattern:
//
//     bool write_thing(const std::uint8_t* data, std::size_t len, JsonWriter& out) {
//         if (len < 2) return false;            // no reading here
//         JsonObjectWriter reading(out);
//         reading.field("a_key", s16(data, 0) / 100.0);  // doubles, ints, bools, text
//         reading.field("b_key", data[1] & 1 ? true : false);
//         reading.end();
//         return true;
//     }
//
// with the keys in byte order, each once (JsonObjectWriter asserts it), and
// the same reading as a JSON value added to the reference beside the others,
// each value computed there as here (the same expression in the same type,
// so a double comes out with the same digits).

}  // namespace orvix
