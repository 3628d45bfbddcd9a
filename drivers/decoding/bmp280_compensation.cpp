#include "drivers/decoding/bmp280_compensation.hpp"

#include "drivers/decoding/sensor_decoding.hpp"

// The formulas are the datasheet's, operation for operation. This file is
// compiled without floating-point contraction (see CMakeLists.txt): a fused
// multiply-add rounds differently, and the documented figures would change
// in their last digits on machines that have one.

namespace orvix {

namespace {

std::uint16_t u16le(const std::uint8_t* b, std::size_t i) {
    return static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8));
}

std::int16_t s16le(const std::uint8_t* b, std::size_t i) { return static_cast<std::int16_t>(u16le(b, i)); }

}  // namespace

Bmp280Calibration Bmp280Calibration::from_bytes(const std::uint8_t* b) {
    return {u16le(b, 0),  s16le(b, 2),  s16le(b, 4),  u16le(b, 6),  s16le(b, 8),  s16le(b, 10),
            s16le(b, 12), s16le(b, 14), s16le(b, 16), s16le(b, 18), s16le(b, 20), s16le(b, 22)};
}

Bmp280Temperature compensate_temperature(const Bmp280Calibration& cal, std::int32_t adc_T) {
    const double var1 = (adc_T / 16384.0 - cal.dig_T1 / 1024.0) * cal.dig_T2;
    const double var2 =
        ((adc_T / 131072.0 - cal.dig_T1 / 8192.0) * (adc_T / 131072.0 - cal.dig_T1 / 8192.0)) * cal.dig_T3;
    // With a 20-bit adc_T and 16-bit words, |var1| and |var2| stay below
    // 64 * 32768 each, so the sum fits a 32-bit integer and the conversion
    // is defined.
    return {(var1 + var2) / 5120.0, static_cast<std::int32_t>(var1 + var2)};
}

std::optional<double> compensate_pressure(const Bmp280Calibration& cal, std::int32_t t_fine, std::int32_t adc_P) {
    double var1 = t_fine / 2.0 - 64000.0;
    double var2 = var1 * var1 * cal.dig_P6 / 32768.0;
    var2 = var2 + var1 * cal.dig_P5 * 2.0;
    var2 = var2 / 4.0 + cal.dig_P4 * 65536.0;
    var1 = (cal.dig_P3 * var1 * var1 / 524288.0 + cal.dig_P2 * var1) / 524288.0;
    var1 = (1.0 + var1 / 32768.0) * cal.dig_P1;
    if (var1 == 0.0) return std::nullopt;
    double p = 1048576.0 - adc_P;
    p = (p - var2 / 4096.0) * 6250.0 / var1;
    var1 = cal.dig_P9 * p * p / 2147483648.0;
    var2 = p * cal.dig_P8 / 32768.0;
    return p + (var1 + var2 + cal.dig_P7) / 16.0;
}

bool write_bmp280_compensated(const Bmp280Calibration& cal, const std::uint8_t* data, std::size_t len,
                              JsonWriter& out, bool* pressure_dropped) {
    if (pressure_dropped) *pressure_dropped = false;
    if (len < 6) return write_bmp280(data, len, out);
    const std::int32_t adc_P = bmp280_raw20(data, 0);
    const std::int32_t adc_T = bmp280_raw20(data, 3);
    const Bmp280Temperature t = compensate_temperature(cal, adc_T);
    const std::optional<double> pa = compensate_pressure(cal, t.t_fine, adc_P);
    if (pressure_dropped) *pressure_dropped = !pa;
    // The keys in the byte order a JSON value keeps them in.
    JsonObjectWriter reading(out);
    if (pa) reading.field("pressure_pa", *pa);
    reading.field("pressure_raw", adc_P);
    reading.field("temperature_c", t.celsius);
    reading.field("temperature_raw", adc_T);
    reading.end();
    return true;
}

}  // namespace orvix
