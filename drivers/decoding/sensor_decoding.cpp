#include "drivers/decoding/sensor_decoding.hpp"

#include <charconv>
#include <cstring>

namespace orvix {

namespace {

std::int16_t s16(const std::uint8_t* data, std::size_t high) {
    return static_cast<std::int16_t>((data[high] << 8) | data[high + 1]);
}

std::int64_t raw20(const std::uint8_t* data, std::size_t first) {
    return (std::int64_t{data[first]} << 12) | (std::int64_t{data[first + 1]} << 4) |
           (data[first + 2] >> 4);
}

// The key of byte i: "byte_<i>".
std::string_view byte_key(std::size_t i, char (&buffer)[32]) {
    std::memcpy(buffer, "byte_", 5);
    const char* end = std::to_chars(buffer + 5, buffer + sizeof buffer, i).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

// Calls visit(i) for i in 0..count-1 in the order of their decimal texts
// ("0", "1", "10", "100", "101", ..., "11", ..., "2", ...): a walk of the
// digit tree, depth first, with nothing to sort or allocate.
template <class Visit>
void in_text_order(std::size_t count, Visit visit) {
    if (count == 0) return;
    visit(std::size_t{0});  // no longer text starts with "0"
    std::size_t i = 1;
    for (std::size_t visited = 1; visited < count; ++visited) {
        visit(i);
        if (i * 10 < count) {
            i *= 10;  // down: the first text that starts with this one
            continue;
        }
        // Up, past the 9s and the end of the count, to the next sibling.
        while (i % 10 == 9 || i + 1 >= count) {
            i /= 10;
            if (i == 0) return;  // only ever after the last one
        }
        ++i;
    }
}

}  // namespace

bool write_bytes(const std::uint8_t* data, std::size_t len, JsonWriter& out) {
    if (len == 0) return false;
    JsonObjectWriter reading(out);
    char key[32];
    in_text_order(len, [&](std::size_t i) { reading.field(byte_key(i, key), data[i]); });
    reading.end();
    return true;
}

bool write_bmp280(const std::uint8_t* data, std::size_t len, JsonWriter& out) {
    if (len < 3) return false;
    JsonObjectWriter reading(out);
    reading.field("pressure_raw", raw20(data, 0));
    if (len >= 6) reading.field("temperature_raw", raw20(data, 3));
    reading.end();
    return true;
}

bool write_mpu(const std::uint8_t* data, std::size_t len, JsonWriter& out) {
    if (len < 6) return false;
    JsonObjectWriter reading(out);
    reading.field("accel_x", s16(data, 0) / 16384.0);
    reading.field("accel_y", s16(data, 2) / 16384.0);
    reading.field("accel_z", s16(data, 4) / 16384.0);
    if (len >= 12) {
        reading.field("gyro_x", s16(data, 6) / 131.0);
        reading.field("gyro_y", s16(data, 8) / 131.0);
        reading.field("gyro_z", s16(data, 10) / 131.0);
    }
    reading.end();
    return true;
}

bool write_max31855(const std::uint8_t* data, std::size_t len, JsonWriter& out) {
    if (len < 4) return write_bytes(data, len, out);
    const std::uint32_t w = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                            (std::uint32_t{data[2]} << 8) | data[3];
    JsonObjectWriter reading(out);
    // Bit 16 flags an open or shorted thermocouple (bits 2..0 say which);
    // bit 31 is only the sign of the temperature.
    if (w & 0x10000u) {
        reading.field("fault", true);
    } else {
        // Both fields are two's complement, left-aligned in their halves of
        // the word, so an arithmetic right shift extends their signs.
        const std::int32_t thermocouple = static_cast<std::int32_t>(w) >> 18;
        const std::int32_t internal = static_cast<std::int16_t>(w & 0xFFFFu) >> 4;
        reading.field("internal_temp_c", internal * 0.0625);
        reading.field("temperature_c", thermocouple * 0.25);
    }
    reading.end();
    return true;
}

bool write_i2c_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len, JsonWriter& out) {
    if (sensor_type == "bmp280") return write_bmp280(data, len, out);
    if (sensor_type == "mpu6050" || sensor_type == "mpu9250") return write_mpu(data, len, out);
    return write_bytes(data, len, out);
}

bool write_spi_reading(std::string_view sensor_type, const std::uint8_t* data, std::size_t len, JsonWriter& out) {
    if (sensor_type == "max31855") return write_max31855(data, len, out);
    return write_bytes(data, len, out);
}

}  // namespace orvix
