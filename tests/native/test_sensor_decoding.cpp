#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "core/ring/sensor_buffer.hpp"
#include "drivers/bus/i2c_driver.hpp"
#include "drivers/bus/spi_driver.hpp"
#include "drivers/decoding/sensor_decoding.hpp"

using orvix::JsonWriter;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
    std::string out;
    for (const auto b : bytes) {
        static constexpr char digits[] = "0123456789ABCDEF";
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// What a payload writer wrote, whole (no 512-byte cut), or "null" when it
// made no reading; then it must have written nothing.
template <class Write>
std::string written(Write write) {
    std::string buffer(4096, '\0');
    JsonWriter out(buffer.data(), buffer.size());
    if (!write(out)) {
        EXPECT_EQ(out.reach(), 0u) << "a writer with no reading wrote";
        return "null";
    }
    buffer.resize(out.size());
    return buffer;
}

std::string bytes_payload(const Bytes& bytes) {
    return written([&](JsonWriter& out) { return orvix::write_bytes(bytes.data(), bytes.size(), out); });
}

// One decoding case: the bytes read for a sensor type, and the payload.
struct Decoding {
    const char* sensor_type;
    Bytes bytes;
    const char* dumped;  // "null" for bytes that make no reading
};

// Names the case in test output (and keeps the discovered test names stable).
void PrintTo(const Decoding& c, std::ostream* os) {
    *os << c.sensor_type << " [" << hex(c.bytes) << "]";
}

// `write` is the bus's payload writer (write_i2c_reading, say).
using WriteFn = bool (*)(std::string_view, const std::uint8_t*, std::size_t, JsonWriter&);

void expect_decoding(WriteFn write, const Decoding& c) {
    EXPECT_EQ(written([&](JsonWriter& out) { return write(c.sensor_type, c.bytes.data(), c.bytes.size(), out); }),
              c.dumped);
}

// The driver's own member gives the same reading as a JSON value, for a
// driver of that sensor type (never started: it decodes without a bus).
orvix::SensorBuffer& unused_ring() {
    static orvix::SensorBuffer ring;
    return ring;
}

template <class Bus>
nlohmann::json member_reading(const char* sensor_type, const Bytes& bytes) {
    const Bus driver(orvix::DriverConfig{"d", "bus", {{"sensor_type", sensor_type}}}, &unused_ring());
    return driver.parse_sensor_data(bytes.data(), bytes.size());
}

template <class Bus>
void expect_member_reading(const Decoding& c) {
    const nlohmann::json value = member_reading<Bus>(c.sensor_type, c.bytes);
    EXPECT_EQ(value.dump(), c.dumped);
    EXPECT_EQ(value.is_null(), std::string_view(c.dumped) == "null");
}

}  // namespace

TEST(ByteDecoding, EachByteUnderItsIndex) {
    EXPECT_EQ(bytes_payload({0x01, 0xFF, 0x10}), R"({"byte_0":1,"byte_1":255,"byte_2":16})");
}

TEST(ByteDecoding, NoBytesIsNoReading) { EXPECT_EQ(bytes_payload({}), "null"); }

TEST(ByteDecoding, KeysAreOrderedAsText) {
    std::vector<std::uint8_t> bytes(21);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const std::string text = bytes_payload(bytes);
    std::string expected = "{";
    for (int i : {0, 1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2, 20, 3, 4, 5, 6, 7, 8, 9}) {
        if (expected.size() > 1) expected += ',';
        expected += "\"byte_" + std::to_string(i) + "\":" + std::to_string(i);
    }
    expected += '}';
    EXPECT_EQ(text, expected);
}

// The payload keeps 512 bytes of text. 37 bytes always fit (all 255: 509
// bytes), 44 never do (all 0: 519 bytes); in between it depends on the values
// (38 bytes of 255 are cut, 43 zeros fit).
TEST(ByteDecoding, TextLengthAroundThePayloadLimit) {
    const std::vector<std::uint8_t> high(37, 0xFF), high38(38, 0xFF);
    const std::vector<std::uint8_t> low43(43, 0x00), low44(44, 0x00);
    EXPECT_EQ(bytes_payload(high).size(), 509u);
    EXPECT_EQ(bytes_payload(high38).size(), 523u);
    EXPECT_EQ(bytes_payload(low43).size(), 507u);
    EXPECT_EQ(bytes_payload(low44).size(), 519u);
}

// ---- the I2C driver's decodings by sensor type ----

namespace {

class I2CDecoding : public ::testing::TestWithParam<Decoding> {};

TEST_P(I2CDecoding, Decodes) {
    expect_decoding(orvix::write_i2c_reading, GetParam());
    expect_member_reading<orvix::I2CDriver>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Bmp280, I2CDecoding,
    ::testing::Values(
        Decoding{"bmp280", {0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00},
                 R"({"pressure_raw":415148,"temperature_raw":519888})"},
        Decoding{"bmp280", {0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00, 0x12, 0x34},
                 R"({"pressure_raw":415148,"temperature_raw":519888})"},
        Decoding{"bmp280", {0x65, 0x5A, 0xC0, 0x7E}, R"({"pressure_raw":415148})"},
        Decoding{"bmp280", {0x65, 0x5A, 0xC0, 0x7E, 0xED}, R"({"pressure_raw":415148})"},
        Decoding{"bmp280", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                 R"({"pressure_raw":1048575,"temperature_raw":1048575})"},
        Decoding{"bmp280", {0x00, 0x00, 0x0F}, R"({"pressure_raw":0})"},  // low nibble is not data
        Decoding{"bmp280", {0x65, 0x5A}, "null"}, Decoding{"bmp280", {}, "null"}));

INSTANTIATE_TEST_SUITE_P(
    Mpu, I2CDecoding,
    ::testing::Values(
        Decoding{"mpu6050", {0x40, 0x00, 0xC0, 0x00, 0x00, 0x00},
                 R"({"accel_x":1.0,"accel_y":-1.0,"accel_z":0.0})"},
        Decoding{"mpu6050", {0x40, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x83, 0xFF, 0x7D, 0x00, 0x00},
                 R"({"accel_x":1.0,"accel_y":-1.0,"accel_z":0.0,"gyro_x":1.0,"gyro_y":-1.0,"gyro_z":0.0})"},
        Decoding{"mpu9250", {0x40, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x83, 0xFF, 0x7D, 0x00, 0x00, 0xAB},
                 R"({"accel_x":1.0,"accel_y":-1.0,"accel_z":0.0,"gyro_x":1.0,"gyro_y":-1.0,"gyro_z":0.0})"},
        // The extremes of the +-2 g and +-250 deg/s ranges.
        Decoding{"mpu6050", {0x80, 0x00, 0x7F, 0xFF, 0x20, 0x00, 0x80, 0x00, 0x7F, 0xFF, 0x00, 0x01},
                 R"({"accel_x":-2.0,"accel_y":1.99993896484375,"accel_z":0.5,)"
                 R"("gyro_x":-250.13740458015266,"gyro_y":250.12977099236642,"gyro_z":0.007633587786259542})"},
        Decoding{"mpu9250", {0x40, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x83, 0xFF, 0x7D, 0x00},
                 R"({"accel_x":1.0,"accel_y":-1.0,"accel_z":0.0})"},
        Decoding{"mpu6050", {0x40, 0x00, 0xC0, 0x00, 0x00}, "null"}));

INSTANTIATE_TEST_SUITE_P(
    Generic, I2CDecoding,
    ::testing::Values(Decoding{"generic", {0x01, 0xFF, 0x10}, R"({"byte_0":1,"byte_1":255,"byte_2":16})"},
                      Decoding{"generic", {}, "null"},
                      // Type names match exactly; anything unknown is read byte by byte.
                      Decoding{"MPU6050", {0x40, 0x00}, R"({"byte_0":64,"byte_1":0})"},
                      Decoding{"bmp280 ", {0x65}, R"({"byte_0":101})"},
                      Decoding{"", {0x07}, R"({"byte_0":7})"}));

}  // namespace

// ---- the SPI driver's decodings by sensor type ----

namespace {

class SPIDecoding : public ::testing::TestWithParam<Decoding> {};

TEST_P(SPIDecoding, Decodes) {
    expect_decoding(orvix::write_spi_reading, GetParam());
    expect_member_reading<orvix::SPIDriver>(GetParam());
}

Decoding max31855(Bytes bytes, const char* dumped) { return {"max31855", std::move(bytes), dumped}; }

// The thermocouple temperature is D31..D18 (signed, 0.25 degC), bit 16 the
// fault flag, the internal temperature D15..D4 (signed, 0.0625 degC). The
// frames put the device's temperature table into place.
INSTANTIATE_TEST_SUITE_P(
    Max31855, SPIDecoding,
    ::testing::Values(
        max31855({0x01, 0x90, 0x1A, 0x00}, R"({"internal_temp_c":26.0,"temperature_c":25.0})"),
        max31855({0xFF, 0xF0, 0x00, 0x00}, R"({"internal_temp_c":0.0,"temperature_c":-1.0})"),
        max31855({0xF0, 0x60, 0xFF, 0xF0}, R"({"internal_temp_c":-0.0625,"temperature_c":-250.0})"),
        // thermocouple rows
        max31855({0x64, 0x00, 0x00, 0x00}, R"({"internal_temp_c":0.0,"temperature_c":1600.0})"),
        max31855({0x3E, 0x80, 0x00, 0x00}, R"({"internal_temp_c":0.0,"temperature_c":1000.0})"),
        max31855({0x06, 0x4C, 0x00, 0x00}, R"({"internal_temp_c":0.0,"temperature_c":100.75})"),
        max31855({0x00, 0x00, 0x00, 0x00}, R"({"internal_temp_c":0.0,"temperature_c":0.0})"),
        max31855({0xFF, 0xFC, 0x00, 0x00}, R"({"internal_temp_c":0.0,"temperature_c":-0.25})"),
        max31855({0xF3, 0x80, 0x00, 0x00}, R"({"internal_temp_c":0.0,"temperature_c":-200.0})"),
        max31855({0x7F, 0xFC, 0x7F, 0xF0}, R"({"internal_temp_c":127.9375,"temperature_c":2047.75})"),
        max31855({0x80, 0x00, 0x80, 0x00}, R"({"internal_temp_c":-128.0,"temperature_c":-2048.0})"),
        // internal temperature rows
        max31855({0x00, 0x00, 0x7F, 0x00}, R"({"internal_temp_c":127.0,"temperature_c":0.0})"),
        max31855({0x00, 0x00, 0x64, 0x90}, R"({"internal_temp_c":100.5625,"temperature_c":0.0})"),
        max31855({0x00, 0x00, 0x19, 0x00}, R"({"internal_temp_c":25.0,"temperature_c":0.0})"),
        max31855({0x00, 0x00, 0xFF, 0xF0}, R"({"internal_temp_c":-0.0625,"temperature_c":0.0})"),
        max31855({0x00, 0x00, 0xFF, 0x00}, R"({"internal_temp_c":-1.0,"temperature_c":0.0})"),
        max31855({0x00, 0x00, 0xEC, 0x00}, R"({"internal_temp_c":-20.0,"temperature_c":0.0})"),
        max31855({0x00, 0x00, 0xC9, 0x00}, R"({"internal_temp_c":-55.0,"temperature_c":0.0})"),
        max31855({0x01, 0x90, 0xFF, 0x00}, R"({"internal_temp_c":-1.0,"temperature_c":25.0})"),
        // Bit 17 and bit 3 are reserved; the fault detail bits 2..0 only
        // count together with bit 16.
        max31855({0x01, 0x92, 0x1A, 0x08}, R"({"internal_temp_c":26.0,"temperature_c":25.0})"),
        max31855({0x01, 0x90, 0x1A, 0x07}, R"({"internal_temp_c":26.0,"temperature_c":25.0})"),
        // faults: open circuit, short to GND, short to VCC, and an all-ones line
        max31855({0x00, 0x01, 0x00, 0x01}, R"({"fault":true})"),
        max31855({0x01, 0x91, 0x1A, 0x07}, R"({"fault":true})"),
        max31855({0x7F, 0xFF, 0x19, 0x02}, R"({"fault":true})"),
        max31855({0x80, 0x01, 0x19, 0x04}, R"({"fault":true})"),
        max31855({0xFF, 0xFF, 0xFF, 0xFF}, R"({"fault":true})"),
        // the fifth byte is ignored; too short a frame is read byte by byte
        max31855({0x01, 0x90, 0x1A, 0x00, 0xFF}, R"({"internal_temp_c":26.0,"temperature_c":25.0})"),
        max31855({0x01, 0x90, 0x1A}, R"({"byte_0":1,"byte_1":144,"byte_2":26})"),
        max31855({}, "null")));

INSTANTIATE_TEST_SUITE_P(
    Generic, SPIDecoding,
    ::testing::Values(Decoding{"generic", {0x01, 0x90, 0x1A, 0x00},
                               R"({"byte_0":1,"byte_1":144,"byte_2":26,"byte_3":0})"},
                      Decoding{"MAX31855", {0x01, 0x90, 0x1A, 0x00},
                               R"({"byte_0":1,"byte_1":144,"byte_2":26,"byte_3":0})"},
                      Decoding{"generic", {}, "null"}));

}  // namespace

// A reading as a value is whole: a generic read past what a payload keeps
// (44 bytes and more are cut at 512) has every byte.
TEST(MemberReading, IsWholeWhereThePayloadIsCut) {
    Bytes bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    for (const nlohmann::json& value :
         {member_reading<orvix::I2CDriver>("generic", bytes), member_reading<orvix::SPIDriver>("generic", bytes)}) {
        ASSERT_EQ(value.size(), bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(value["byte_" + std::to_string(i)], bytes[i]);
    }
}
