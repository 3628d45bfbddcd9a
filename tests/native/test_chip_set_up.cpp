// The pure parts of the chip set-up: the "init_writes" option, the BMP280's
// compensation and the MPU FIFO's set-up figures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/bus/mpu_fifo.hpp"
#include "drivers/bus/register_write.hpp"
#include "drivers/decoding/bmp280_compensation.hpp"

using nlohmann::json;
using orvix::Bmp280Calibration;
using orvix::InitWrites;
using orvix::RegisterWrite;

namespace {

// The compensated reading's payload, or "null" where the bytes make none.
std::string compensated(const Bmp280Calibration& cal, const std::vector<std::uint8_t>& bytes, std::size_t len) {
    // The writer fills the string's own storage, so the text is cut to the size written
    // afterwards. len may be shorter than bytes, which is how the tests play a short read.
    std::string text(512, '\0');
    orvix::JsonWriter out(text.data(), text.size());
    if (!orvix::write_bmp280_compensated(cal, bytes.data(), len, out)) return "null";
    text.resize(out.size());
    return text;
}

// ---- "init_writes" ----

TEST(InitWrites, PairsInOrder) {
    // 0 and 255 are the ends of the allowed range, and the repeated pair must come back twice.
    const auto read = InitWrites::read(json{{"init_writes", {{0xF4, 0x27}, {0xF5, 0}, {255, 255}, {0xF4, 0x27}}}});
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.writes, (std::vector<RegisterWrite>{{0xF4, 0x27}, {0xF5, 0}, {255, 255}, {0xF4, 0x27}}));
    for (const json& options : {json::object(), json{{"init_writes", json::array()}}}) {
        const auto none = InitWrites::read(options);
        EXPECT_EQ(none.error, "") << options;
        EXPECT_TRUE(none.writes.empty()) << options;
    }
}

// Whatever is wrong is named, with the offending value, and nothing is kept.
TEST(InitWrites, AnythingElseIsRefused) {
    const std::string pair = "is not [register, value] with both integers 0 to 255: ";
    // json::array is spelled out because nlohmann's braces turn a list of pairs that start with
    // strings into an object. 39.0 and true are refused for their type, and 18446744073709551615
    // would become 255 if cut to a byte. The last case shows a long value shortened: the opening
    // quote and 59 characters make 60, then "...".
    const std::vector<std::pair<json, std::string>> cases{
        {nullptr, "expected a list of [register, value] pairs, got null"},
        {"F4=27", R"(expected a list of [register, value] pairs, got "F4=27")"},
        {244, "expected a list of [register, value] pairs, got 244"},
        {json{{"244", 39}}, R"(expected a list of [register, value] pairs, got {"244":39})"},
        {json::array({json::array({1})}), "entry 0 " + pair + "[1]"},  // the library: out_of_range 401
        {json::array({json::array({1, 2, 3})}), "entry 0 " + pair + "[1,2,3]"},
        {json::array({json::array({244, 39}), json::array({256, 0})}), "entry 1 " + pair + "[256,0]"},
        {json::array({json::array({-1, 0})}), "entry 0 " + pair + "[-1,0]"},
        {json::array({json::array({244, 39.0})}), "entry 0 " + pair + "[244,39.0]"},
        {json::array({json::array({true, 1})}), "entry 0 " + pair + "[true,1]"},
        {json::array({json::array({"0xF4", 39})}), "entry 0 " + pair + R"(["0xF4",39])"},
        {json::array({244, 39}), "entry 0 " + pair + "244"},
        {json::array({json{{"reg", 244}, {"value", 39}}}), "entry 0 " + pair + R"({"reg":244,"value":39})"},
        {json::array({json::array({18446744073709551615u, 0})}), "entry 0 " + pair + "[18446744073709551615,0]"},
        {json::array({std::string(100, 'x')}), "entry 0 " + pair + '"' + std::string(59, 'x') + "..."},
    };
    for (const auto& [value, error] : cases) {
        const auto read = InitWrites::read(json{{"init_writes", value}});
        EXPECT_EQ(read.error, error) << value;
        // A good entry before a bad one is dropped too: [244,39] followed by [256,0] leaves no
        // writes.
        EXPECT_TRUE(read.writes.empty()) << value;
    }
}

// ---- BMP280 compensation ----

// The datasheet's sample calibration, as the chip lays it out at 0x88.
std::vector<std::uint8_t> datasheet_calibration() {
    // Three temperature words, then nine pressure words. They are ints because the list mixes
    // negative values with 36477, which is beyond a signed 16-bit word.
    const std::vector<int> words{27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000};
    std::vector<std::uint8_t> bytes;
    for (const int w : words) {
        // The conversion wraps modulo 65536: -1000 becomes 64536, or 0xFC18, stored as 0x18 and
        // then 0xFC.
        const auto u = static_cast<std::uint16_t>(w);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

TEST(Bmp280Compensation, CalibrationWordsAreLittleEndian) {
    const auto cal = Bmp280Calibration::from_bytes(datasheet_calibration().data());
    EXPECT_EQ(cal.dig_T1, 27504);
    EXPECT_EQ(cal.dig_T2, 26435);
    EXPECT_EQ(cal.dig_T3, -1000);
    // Needs an unsigned word: read as signed, the same two bytes would give -29059.
    EXPECT_EQ(cal.dig_P1, 36477);
    EXPECT_EQ(cal.dig_P2, -10685);
    EXPECT_EQ(cal.dig_P3, 3024);
    EXPECT_EQ(cal.dig_P4, 2855);
    EXPECT_EQ(cal.dig_P5, 140);
    EXPECT_EQ(cal.dig_P6, -7);
    EXPECT_EQ(cal.dig_P7, 15500);
    EXPECT_EQ(cal.dig_P8, -14600);
    EXPECT_EQ(cal.dig_P9, 6000);
}

// The datasheet's worked example: adc_T 519888, adc_P 415148. Its table
// gives 100653.27 Pa, computed from t_fine before truncation; the datasheet's
// code, which keeps t_fine as an integer, gives 100653.26.
TEST(Bmp280Compensation, DatasheetWorkedExample) {
    const auto cal = Bmp280Calibration::from_bytes(datasheet_calibration().data());
    // Temperature comes first because the pressure is computed from its t_fine.
    const auto t = orvix::compensate_temperature(cal, 519888);
    EXPECT_EQ(t.t_fine, 128422);
    EXPECT_EQ(std::round(t.celsius * 1e4) / 1e4, 25.0825);
    const auto pa = orvix::compensate_pressure(cal, t.t_fine, 415148);
    ASSERT_TRUE(pa.has_value());
    EXPECT_EQ(std::round(*pa * 100) / 100, 100653.26);

    // Pressure comes first, then temperature, each a 20-bit number whose last four bits are the
    // top half of its third byte: 0x65 0x5A 0xC0 gives 0x655AC, or 415148, and 0x7E 0xED 0x00
    // gives 0x7EED0, or 519888.
    const std::vector<std::uint8_t> bytes{0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00};
    EXPECT_EQ(compensated(cal, bytes, bytes.size()),
              R"({"pressure_pa":100653.25814481472,"pressure_raw":415148,)"
              R"("temperature_c":25.08247793081682,"temperature_raw":519888})");
}

TEST(Bmp280Compensation, WhatIsLeftOut) {
    auto bytes = datasheet_calibration();
    const std::vector<std::uint8_t> sample{0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00};
    const auto cal = Bmp280Calibration::from_bytes(bytes.data());
    // Pressure bytes alone: no t_fine for them, so neither value.
    EXPECT_EQ(compensated(cal, sample, 5), R"({"pressure_raw":415148})");
    EXPECT_EQ(compensated(cal, sample, 2), "null");
    // dig_P1 = 0 multiplies the divisor away: the temperature stays.
    bytes[6] = bytes[7] = 0;
    // Bytes 6 and 7 are the fourth word, dig_P1. The temperature words before it are untouched, so
    // that value matches the worked example.
    const auto no_p1 = Bmp280Calibration::from_bytes(bytes.data());
    EXPECT_EQ(compensated(no_p1, sample, sample.size()),
              R"({"pressure_raw":415148,"temperature_c":25.08247793081682,"temperature_raw":519888})");
    // A divisor that is zero with dig_P1 set: at t_fine 2225152 (var1 =
    // 2^20), dig_P3 = -8192 and dig_P2 = 0 make 1 + var1 / 32768 zero.
    Bmp280Calibration zero = cal;
    // With the dig_P2 term gone, dig_P3 leaves -8192 * 2^40 / 2^19 / 2^19 = -32768, and 1 - 32768
    // / 32768 is exactly 0. dig_P1 keeps its value, so the zero comes from this factor alone.
    zero.dig_P2 = 0;
    zero.dig_P3 = -8192;
    EXPECT_FALSE(orvix::compensate_pressure(zero, 2225152, 415148).has_value());
    // Two more make var1 2^20 + 1 and the factor about -0.0000019: tiny, but not zero, so there is
    // a result.
    EXPECT_TRUE(orvix::compensate_pressure(zero, 2225154, 415148).has_value());
}

// ---- MPU FIFO set-up figures ----

TEST(MpuFifo, SampleRateDivider) {
    struct Case {
        double rate;
        unsigned divider;
        double used;
    };
    // The rate in use is 1000 / (1 + divider), so 333 and 300 both land on 1000 / 3. The divider
    // stays within 0 to 255: 1 Hz would need 999 and gets 255. A rate of 0 also gets 255, the
    // slowest, while a negative or huge one gets 0, the fastest.
    for (const Case& c : {Case{100, 9, 100}, Case{1000, 0, 1000}, Case{8000, 0, 1000}, Case{333, 2, 1000.0 / 3},
                          Case{300, 2, 1000.0 / 3}, Case{10, 99, 10}, Case{4, 249, 4}, Case{3.9, 255, 3.90625},
                          Case{1, 255, 3.90625}, Case{0, 255, 3.90625}, Case{-50, 0, 1000}, Case{1e308, 0, 1000}}) {
        const auto divider = orvix::mpu_fifo::sample_rate_divider(c.rate);
        EXPECT_EQ(divider, c.divider) << c.rate;
        EXPECT_EQ(orvix::mpu_fifo::sample_rate_hz(divider), c.used) << c.rate;
    }
}

TEST(MpuFifo, LowPassBelowHalfTheSampleRate) {
    struct Case {
        unsigned divider;  // sample rate 1000 / (1 + divider)
        unsigned setting;
    };
    // Slower sampling takes a higher setting, and neighbouring cases mark the steps: divider 4
    // (200 Hz) still gives 2, while 5 (about 167 Hz) gives 3. Dividers 99 and 255 both give 6.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{4, 2}, Case{5, 3}, Case{9, 3}, Case{19, 4},
                          Case{24, 4}, Case{49, 5}, Case{99, 6}, Case{255, 6}}) {
        EXPECT_EQ(orvix::mpu_fifo::low_pass_setting(static_cast<std::uint8_t>(c.divider)), c.setting) << c.divider;
    }
}

TEST(MpuFifo, SetUpWrites) {
    using orvix::mpu_fifo::set_up_writes;
    // 0x19 carries the divider passed in, 9. 0x6A is written three times with different values, so
    // the order is part of what is compared.
    const std::vector<RegisterWrite> tail{{0x1B, 0}, {0x1C, 0}, {0x19, 9}, {0x23, 0x78},
                                          {0x6A, 0x00}, {0x6A, 0x04}, {0x6A, 0x40}};
    std::vector<RegisterWrite> mpu6050{{0x6B, 0x01}, {0x1A, 3}};
    mpu6050.insert(mpu6050.end(), tail.begin(), tail.end());
    EXPECT_EQ(set_up_writes("mpu6050", 9), mpu6050);
    // One write more than the other chip, 0x1D, with the same 3 as 0x1A: the low-pass setting that
    // divider 9 gives in the test above.
    std::vector<RegisterWrite> mpu9250{{0x6B, 0x01}, {0x1A, 3}, {0x1D, 3}};
    mpu9250.insert(mpu9250.end(), tail.begin(), tail.end());
    EXPECT_EQ(set_up_writes("mpu9250", 9), mpu9250);
    EXPECT_EQ(orvix::mpu_fifo::capacity("mpu6050"), 1024u);
    EXPECT_EQ(orvix::mpu_fifo::capacity("mpu9250"), 512u);
}

}  // namespace
