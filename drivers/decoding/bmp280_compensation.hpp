#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/json/json_writer.hpp"

namespace orvix {

// The BMP280's trimming words, factory-written into each chip: registers
// 0x88..0x9F, 24 bytes, each word little-endian (low byte first).
struct Bmp280Calibration {
    static constexpr std::uint8_t kFirstRegister = 0x88;
    static constexpr std::size_t kBytes = 24;

    std::uint16_t dig_T1;
    std::int16_t dig_T2, dig_T3;
    std::uint16_t dig_P1;
    std::int16_t dig_P2, dig_P3, dig_P4, dig_P5, dig_P6, dig_P7, dig_P8, dig_P9;

    // From the kBytes bytes read from kFirstRegister on.
    static Bmp280Calibration from_bytes(const std::uint8_t* bytes);
};

// The temperature compensation of the datasheet in double precision: °C,
// and t_fine, the fine temperature the pressure formula takes, kept as the
// datasheet's code keeps it (a 32-bit integer, truncated).
struct Bmp280Temperature {
    double celsius;
    std::int32_t t_fine;
};
Bmp280Temperature compensate_temperature(const Bmp280Calibration& cal, std::int32_t adc_T);

// The pressure compensation of the datasheet in double precision, in Pa;
// nothing where the formula would divide by zero (always with dig_P1 = 0).
std::optional<double> compensate_pressure(const Bmp280Calibration& cal, std::int32_t t_fine,
                                          std::int32_t adc_P);

// The payload of a compensated reading: write_bmp280()'s raw keys plus, for
// 6 bytes or more, "temperature_c" and, unless its divisor is zero,
// "pressure_pa" (doubles, from the raw values), keys in byte order; false,
// having written nothing, below 3 bytes. With `pressure_dropped`, it is set
// to whether "temperature_c" was written without "pressure_pa" (a zero
// divisor).
bool write_bmp280_compensated(const Bmp280Calibration& cal, const std::uint8_t* data, std::size_t len,
                              JsonWriter& out, bool* pressure_dropped = nullptr);

// A raw 20-bit BMP280 value from data[first..first+2]: first * 4096 +
// second * 16 + (third >> 4).
inline std::int32_t bmp280_raw20(const std::uint8_t* data, std::size_t first) {
    return (std::int32_t{data[first]} << 12) | (std::int32_t{data[first + 1]} << 4) | (data[first + 2] >> 4);
}

}  // namespace orvix
