// The payload writers against the payloads built as JSON values
// (tests/oracle), byte for byte: strings, numbers, every serial parser mode
// and every bus decoding, over tables of chosen cases and large random ones.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/exact_decimal.hpp"
#include "core/json/json_writer.hpp"
#include "core/ring/sensor_buffer.hpp"
#include "drivers/decoding/bmp280_compensation.hpp"
#include "drivers/decoding/sensor_decoding.hpp"
#include "drivers/record_stage.hpp"
#include "drivers/serial/json_line.hpp"
#include "drivers/serial/serial_driver.hpp"
#include "driver_stat.hpp"
#include "payload_cases.hpp"
#include "tests/oracle/json_value_payloads.hpp"

using nlohmann::json;
using orvix::JsonObjectWriter;
using orvix::JsonWriter;
using orvix::SensorMessage;
using orvix::testing::PayloadCases;

namespace {

// Escaped for a failure message: the cases are full of bytes a terminal
// would swallow.
std::string shown(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

template <class Write>
std::string written(Write write, std::size_t capacity = SensorMessage::kPayloadBytes) {
    std::string buffer(capacity, '\0');
    JsonWriter out(buffer.data(), buffer.size());
    write(out);
    buffer.resize(out.size());
    return buffer;
}

// The serial driver's own payload step, opened up; the driver never starts.
class LineWriter : public orvix::SerialDriver {
public:
    LineWriter(orvix::SensorBuffer* ring, json options)
        : SerialDriver(orvix::DriverConfig{"w", "serial", std::move(options)}, ring) {}

    std::string payload(std::string_view line) {
        return written([&](JsonWriter& out) { write_line(line, out); });
    }
};

struct ParserSetup {
    std::string parser;
    std::vector<std::string> names;
};

const std::vector<ParserSetup> kParsers = {
    {"json", {}},
    {"csv", {}},
    {"csv", {"t", "h"}},
    {"csv", {"x", "x", "field_3", "field_10", "a\"b\\c", "\x01", "\xC3\xA9t\xC3\xA9", "", "Z"}},
    {"raw", {}},
    {"CSV", {}},
};

json options_for(const ParserSetup& setup) {
    json options{{"parser", setup.parser}};
    if (!setup.names.empty()) options["csv_fields"] = setup.names;
    return options;
}

}  // namespace

// ---------------------------------------------------------------- the writer

TEST(JsonWriter, StringsAsTheLibraryEscapesAndReplaces) {
    std::vector<std::string> cases = {
        "", "plain", "\"quoted\"", "back\\slash", "\b\f\n\r\t", "\x7F", "\xC3\xA9t\xC3\xA9",
        "\xF0\x9F\x98\x80", "a\xFF" "b", "\xE2\x82", "\xE2\x82" "x", "\xE2\x82\xE2\x82\xAC", "\xE0\x80",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3\"", "\xF0\x9F\x98\n", std::string("nul\0nul", 7),
    };
    for (int c = 0; c < 0x20; ++c) cases.push_back(std::string(1, static_cast<char>(c)));
    for (int c = 0x80; c < 0x100; ++c) cases.push_back("<" + std::string(1, static_cast<char>(c)) + ">");
    PayloadCases random(1);
    for (int i = 0; i < 20000; ++i) cases.push_back(random.text(16));
    for (const std::string& s : cases) {
        ASSERT_EQ(written([&](JsonWriter& out) { out.string(s); }), orvix::oracle::payload(json(s))) << shown(s);
    }
}

TEST(JsonWriter, NumbersAsTheLibraryWritesThem) {
    PayloadCases random(2);
    for (int i = 0; i < 200000; ++i) {
        const double d = random.real();
        ASSERT_EQ(written([&](JsonWriter& out) { out.number(d); }), json(d).dump()) << d;
    }
    const std::vector<std::int64_t> signed_cases = {0, 1, -1, 9, 10, -10, 99, 100, 12345678,
                                                    std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t v : signed_cases) {
        EXPECT_EQ(written([&](JsonWriter& out) { out.number(v); }), json(v).dump());
        EXPECT_EQ(written([&](JsonWriter& out) { out.number(static_cast<std::uint64_t>(v)); }),
                  json(static_cast<std::uint64_t>(v)).dump());
    }
    EXPECT_EQ(written([&](JsonWriter& out) { out.number(std::uint8_t{255}); }), "255");
    EXPECT_EQ(written([&](JsonWriter& out) { out.number(std::int32_t{-7}); }), "-7");
}

TEST(JsonWriter, KeepsTheFirstBytesOfWhatDoesNotFit) {
    const std::string whole = R"({"raw":")" + std::string(20, 'x') + "\xE2\x82\xAC" + "\"}";
    for (std::size_t capacity = 0; capacity <= whole.size() + 1; ++capacity) {
        std::string buffer(capacity, '\0');
        JsonWriter out(buffer.data(), capacity);
        JsonObjectWriter object(out);
        object.field("raw", std::string(20, 'x') + "\xE2\x82\xAC");
        object.end();
        EXPECT_EQ(std::string(buffer.data(), out.size()), whole.substr(0, capacity)) << capacity;
        EXPECT_EQ(out.cut(), capacity < whole.size()) << capacity;
    }
}

TEST(JsonWriter, ObjectsAsTheLibraryDumpsThem) {
    EXPECT_EQ(written([](JsonWriter& out) {
                  JsonObjectWriter o(out);
                  o.end();
              }),
              json::object().dump());
    EXPECT_EQ(written([](JsonWriter& out) {
                  JsonObjectWriter o(out);
                  o.field("T", 1).field("a", -0.0).field("b", true).field("c", "x\"y").field("d", 0.5);
                  o.end();
              }),
              (json{{"T", 1}, {"a", -0.0}, {"b", true}, {"c", "x\"y"}, {"d", 0.5}}.dump()));
}

// The fast path for short decimals must give strtod's double and read the
// prefix strtod reads, wherever it answers; random texts of every length and
// exponent, valid or cut short.
TEST(ExactDecimal, AgreesWithStrtodWhereverItAnswers) {
    PayloadCases random(5);
    int answered = 0;
    constexpr int kTexts = 300000;
    for (int i = 0; i < kTexts; ++i) {
        std::string text = random.chance(0.3) ? "-" : "";
        const std::size_t whole = random.below(random.chance(0.1) ? 25 : 8);
        for (std::size_t k = 0; k < whole; ++k) text += static_cast<char>('0' + random.below(10));
        if (random.chance(0.7)) {
            text += '.';
            const std::size_t fraction = random.below(random.chance(0.1) ? 25 : 8);
            for (std::size_t k = 0; k < fraction; ++k) text += static_cast<char>('0' + random.below(10));
        }
        if (random.chance(0.3)) {
            text += random.chance(0.5) ? "e" : "E";
            if (random.chance(0.5)) text += random.chance(0.5) ? "-" : "+";
            if (random.chance(0.9)) text += std::to_string(random.below(40));
        }
        if (random.chance(0.2)) text += random.pick(std::vector<std::string>{"x", ".5", "e", ",", " "});
        std::size_t used = 0;
        const std::optional<double> fast = orvix::exact_decimal(text, used);
        if (!fast) continue;
        ++answered;
        char* end = nullptr;
        const double slow = std::strtod(text.c_str(), &end);
        ASSERT_EQ(std::memcmp(&*fast, &slow, sizeof slow), 0) << text;  // -0.0 and 0.0 told apart
        ASSERT_EQ(used, static_cast<std::size_t>(end - text.c_str())) << text;
    }
    EXPECT_GT(answered, kTexts / 3);  // the fast path is worth its place
}

// ---------------------------------------------------------------- serial lines

// The worked rows of the payload documentation and the cases that decide
// between the simple json form and the general path.
TEST(SerialPayloads, ChosenLinesMatchTheValuePath) {
    const std::vector<std::string> json_lines = {
        R"({"t": 21.5, "h": 40, "ok": true})", R"([1, 2.50, -3e2])", R"("plain string")", R"({"t": 21.5,)",
        R"({"big": 1e999})", R"({"t":"\xff"})", "{\"t\":\"\xFF\"}", R"({"a":1,"b":2})", R"({"b":1,"a":2})",
        R"({"a":1,"a":2})", R"({})", R"( { } )", R"({"":0})", R"({"a":-0})", R"({"a":-0.0})",
        R"({"a":2.50,"b":-3e2,"c":1E5,"d":0e0})", R"({"a":18446744073709551615,"b":18446744073709551616})",
        R"({"a":-9223372036854775808,"b":-9223372036854775809})", R"({"a":1e-400,"b":-1e-400,"c":5e-324})",
        R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":+1})", R"({"a":tru})", R"({"a":null,"b":false})",
        R"({"a":"\u0041"})", R"({"a":"é€😀"})", "{\"a\":\"\x7F\"}", "{\"a\":\"\x01\"}", "{\"a\":\"\xED\xA0\x80\"}",
        R"({"a":[1]})", R"({"a":{"b":1}})", R"({"a":1} )", R"({"a":1} x)", R"({"a":1}{})", "\xEF\xBB\xBF{\"a\":1}",
        "\t{\"a\":\r1\n}", R"({"a" :1 , "b":2})", R"({"a":1,})", R"({,"a":1})", R"({"a"})", R"({"a":})", "{",
        "}", R"(nul)", R"(null)", R"(123)", R"(-)", R"({"z":1,"é":2})", R"({"é":1,"z":2})",
        "{\"a\":\"" + std::string(600, 'y') + "\"}",
        R"({"t":21.5,"h":40,"T":1})", R"({"d":4,"c":3,"b":2,"a":1})", R"({"a":1,"b":2,"a":3})",
        R"({"b":1,"a":2,"b":3,"a":4})",
        R"({"é":1,"e":2,"z":3})", R"({"ab":1,"ab":2})", R"({"ab":1,"ab":2})", R"({"b":1,"
":2})",
        "{\"b\":\"" + std::string(600, 'y') + "\",\"a\":1}", "{\"b\":1,\"a\":\"" + std::string(600, 'y') + "\"}",
        // The library's parse ends the text at a NUL byte.
        std::string("null\0", 5), std::string("{\"a\":1}\0{\"b\":2}", 15), std::string("{\"a\":\0}", 7),
    };
    orvix::SensorBuffer ring;
    for (const ParserSetup& setup : kParsers) {
        LineWriter writer(&ring, options_for(setup));
        std::vector<std::string> lines = json_lines;
        for (const char* line : {"21.5,40", "21.5,40,ok", "12abc,1.5e3,0x1F,,3000000000, 7", "$GPGGA,123519,4807.038,N",
                                 "1,2", ",,,", "a,b,c,d,e,f,g,h,i,j,k,l", "1e-310.,2.2250738585072011e-308.,0.000"})
            lines.emplace_back(line);
        for (const std::string& line : lines) {
            const auto expected = orvix::oracle::serial_reading(setup.parser, setup.names, line);
            ASSERT_EQ(writer.payload(line), orvix::oracle::payload(expected.value))
                << setup.parser << ": " << shown(line);
        }
    }
}

// Flat objects in any key order, repeated keys included, take the one-pass
// form, and give what the library's parse and dump give.
TEST(SerialPayloads, FlatObjectsInAnyKeyOrderTakeTheOnePassForm) {
    for (const std::string line : {R"({"temp":21.5,"hum":40})", R"({"z":1,"y":"é","x":null,"w":true})",
                                   R"({"a":1,"a":2})", R"({"b":1,"a":2,"b":-0,"a":1e2})", R"( {"b" : 1 , "a" : 2} )",
                                   R"({"h":40,"T":21.5,"byte_2":1,"byte_10":2})"}) {
        char buffer[SensorMessage::kPayloadBytes];
        JsonWriter out(buffer, sizeof buffer);
        ASSERT_TRUE(orvix::write_flat_json_object(line, out)) << line;
        EXPECT_EQ(std::string(buffer, out.size()), json::parse(line).dump()) << line;
    }
}

// Random lines of every mode, many of them (seeded): the writers must give
// the very bytes the value path gave, and json mode must count the same
// parse errors.
TEST(SerialPayloads, RandomLinesMatchTheValuePath) {
    orvix::SensorBuffer ring;
    PayloadCases random(3);
    for (const ParserSetup& setup : kParsers) {
        LineWriter writer(&ring, options_for(setup));
        std::uint64_t parse_errors = 0;
        int simple = 0;  // json lines the one-pass form took
        constexpr int kLines = 40000;
        for (int i = 0; i < kLines; ++i) {
            const std::string line = setup.parser == "json" ? random.json_line()
                                     : random.chance(0.05) ? random.csv_line(80)
                                                           : random.csv_line();
            const auto expected = orvix::oracle::serial_reading(setup.parser, setup.names, line);
            parse_errors += expected.parse_error;
            ASSERT_EQ(writer.payload(line), orvix::oracle::payload(expected.value))
                << setup.parser << " case " << i << ": " << shown(line);
            char scratch[SensorMessage::kPayloadBytes];
            JsonWriter out(scratch, sizeof scratch);
            simple += orvix::write_flat_json_object(line, out);
        }
        EXPECT_EQ(orvix::testing::stat(writer, "parse_errors"), parse_errors) << setup.parser;
        if (setup.parser == "json") {
            // The table is worth something only if both paths get a good share.
            EXPECT_GT(simple, kLines / 5);
            EXPECT_GT(kLines - simple, kLines / 5);
            EXPECT_GT(parse_errors, kLines / 20u);
        }
    }
}

// A line much wider than the 512 bytes kept: the fields are still ordered
// by key over the whole line, not only over what fits.
TEST(SerialPayloads, WideCsvLinesKeepTheirKeyOrder) {
    orvix::SensorBuffer ring;
    LineWriter writer(&ring, json{{"parser", "csv"}, {"csv_fields", {"b", "a"}}});
    for (const std::size_t fields : {1u, 63u, 64u, 65u, 200u, 5000u}) {
        std::string line;
        for (std::size_t i = 0; i < fields; ++i) line += (i ? "," : "") + std::to_string(fields - i);
        for (int round = 0; round < 2; ++round) {  // the order made, then the order kept
            ASSERT_EQ(writer.payload(line), orvix::oracle::payload(orvix::oracle::csv_reading(line, {"b", "a"})))
                << fields << " fields";
        }
    }
}

// ---------------------------------------------------------------- bus decodings

TEST(BusPayloads, RandomBytesMatchTheValuePath) {
    PayloadCases random(4);
    const std::vector<std::string> types = {"bmp280", "mpu6050", "mpu9250", "max31855", "generic", "BMP280", ""};
    for (int i = 0; i < 30000; ++i) {
        const std::vector<std::uint8_t> bytes = random.bytes(i % 10 == 0 ? 120 : 14);
        const std::string& type = random.pick(types);
        const std::uint8_t* data = bytes.data();
        const std::size_t len = bytes.size();
        for (const bool i2c : {true, false}) {
            const json value = i2c ? orvix::oracle::decode_i2c_reading(type, data, len)
                                   : orvix::oracle::decode_spi_reading(type, data, len);
            std::string text(SensorMessage::kPayloadBytes, '\0');
            JsonWriter out(text.data(), text.size());
            const bool wrote = i2c ? orvix::write_i2c_reading(type, data, len, out)
                                   : orvix::write_spi_reading(type, data, len, out);
            ASSERT_EQ(wrote, !value.is_null()) << type << " " << len;
            const std::string expected = wrote ? orvix::oracle::payload(value) : "";  // nothing for no reading
            ASSERT_EQ(text.substr(0, out.size()), expected) << type << " " << len;
        }
    }
}

// A BMP280 with "compensate": the payload written beside the raw values must
// be the value path's, byte for byte, for calibrations from the datasheet's
// to the words' extremes, dig_P1 = 0 and a zero divisor with dig_P1 set,
// random blocks and raw values of every length (0x00000 and 0xFFFFF
// included). Whether pressure was left out must be told as the value shows.
TEST(BusPayloads, CompensatedBmp280MatchesTheValuePath) {
    using Block = std::vector<std::uint8_t>;
    const auto words = [](std::initializer_list<int> w) {
        Block b;
        for (const int v : w) {
            b.push_back(static_cast<std::uint8_t>(v & 0xFF));
            b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
        return b;
    };
    std::vector<Block> blocks = {
        words({27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000}),  // datasheet
        words({27504, 26435, -1000, 0, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000}),      // dig_P1 = 0
        words({0, 32767, 0, 1, -32768, 0, 0, 0, 0, 0, 0, 0}),  // divisor 0 at temperature_raw 588306
        Block(24, 0x00), Block(24, 0xFF), Block(24, 0x80), Block(24, 0x7F),
        words({65535, 32767, 32767, 65535, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767}),
        words({0, -32768, -32768, 1, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768}),
    };
    PayloadCases random(6);
    for (int i = 0; i < 200; ++i) {
        Block b(24);
        for (auto& byte : b) byte = static_cast<std::uint8_t>(random.below(256));
        blocks.push_back(b);
    }
    std::vector<Block> raws = {
        {}, {0x65}, {0x65, 0x5A}, {0x65, 0x5A, 0xC0}, {0x65, 0x5A, 0xC0, 0x7E, 0xED},
        {0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00}, {0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00, 0xAA, 0x55},
        {0x8F, 0xA1, 0x20, 0x8F, 0xA1, 0x20}, Block(6, 0x00), Block(6, 0xFF), {0x00, 0x00, 0x0F, 0xFF, 0xFF, 0xFF},
        {0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x00},
    };
    for (int i = 0; i < 300; ++i) raws.push_back(random.bytes(8));
    int with_pressure = 0, dropped = 0;
    for (const Block& block : blocks) {
        const auto cal = orvix::Bmp280Calibration::from_bytes(block.data());
        const auto reference = orvix::oracle::bmp280_calibration(block.data());
        for (const Block& raw : raws) {
            const json value = orvix::oracle::decode_bmp280_compensated(reference, raw.data(), raw.size());
            bool pressure_dropped = true;
            std::string text(SensorMessage::kPayloadBytes, '\0');
            JsonWriter out(text.data(), text.size());
            const bool wrote = orvix::write_bmp280_compensated(cal, raw.data(), raw.size(), out, &pressure_dropped);
            ASSERT_EQ(wrote, !value.is_null()) << value;
            ASSERT_EQ(text.substr(0, out.size()), wrote ? orvix::oracle::payload(value) : "") << value;
            ASSERT_EQ(pressure_dropped, value.contains("temperature_c") && !value.contains("pressure_pa")) << value;
            with_pressure += value.contains("pressure_pa");
            dropped += pressure_dropped;
        }
    }
    // Both ways out of the pressure formula were taken.
    EXPECT_GT(with_pressure, 0);
    EXPECT_GT(dropped, 0);
}

// An MPU FIFO frame (12 bytes) is pushed as the mpu decoding of those bytes:
// accelerometer and gyroscope, each word's extremes included.
TEST(BusPayloads, FifoFramesMatchTheValuePath) {
    std::vector<std::vector<std::uint8_t>> frames = {
        std::vector<std::uint8_t>(12, 0x00), std::vector<std::uint8_t>(12, 0xFF),
        {0x7F, 0xFF, 0x80, 0x00, 0x40, 0x00, 0x7F, 0xFF, 0x80, 0x00, 0x00, 0x83},
        {0x80, 0x00, 0x7F, 0xFF, 0xC0, 0x00, 0x80, 0x00, 0x7F, 0xFF, 0xFF, 0x7D},
    };
    PayloadCases random(7);
    for (int i = 0; i < 5000; ++i) {
        std::vector<std::uint8_t> frame(12);
        for (auto& byte : frame) byte = static_cast<std::uint8_t>(random.below(256));
        frames.push_back(frame);
    }
    for (const auto& frame : frames) {
        for (const char* type : {"mpu6050", "mpu9250"}) {
            const json value = orvix::oracle::decode_i2c_reading(type, frame.data(), frame.size());
            ASSERT_EQ(value.size(), 6u);
            EXPECT_EQ(written([&](JsonWriter& out) { orvix::write_mpu(frame.data(), frame.size(), out); }),
                      orvix::oracle::payload(value));
        }
    }
}

// Generic decodings of every length up to well past the cut, where the key
// order decides which bytes survive.
TEST(BusPayloads, GenericKeysInTextOrderAtEveryLength) {
    std::vector<std::uint8_t> bytes(1200);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t len = 0; len <= bytes.size(); ++len) {
        const json value = orvix::oracle::decode_bytes(bytes.data(), len);
        const std::string text = written([&](JsonWriter& out) { orvix::write_bytes(bytes.data(), len, out); },
                                         1 << 16);  // the whole text, not only what a record keeps
        std::string whole;
        if (!value.is_null()) whole = value.dump();
        ASSERT_EQ(text, whole) << len;
    }
}

// ---------------------------------------------------------------- staged records

// Records are written in place over earlier ones: whatever was written
// before (a longer payload, text a writer dropped when it started again, a
// reading that came to nothing) must not show past the new payload.
TEST(RecordStage, RecordsLeaveAsFreshRecordsWouldBe) {
    const std::string id = std::string(62, 'i') + "\xC3\xA9";  // the 63-byte cut falls inside é
    orvix::RecordStage stage(id, "serial", 2);
    const auto expect_fresh = [&](const SensorMessage& got, std::string_view payload, double timestamp) {
        SensorMessage want;
        std::memset(static_cast<void*>(&want), 0, sizeof want);
        want.set_source_id(std::string(62, 'i'));
        want.set_protocol("serial");
        want.timestamp = timestamp;
        want.set_payload(payload);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << payload;  // padding included
    };
    const std::string long_text = std::string(300, 'L');
    ASSERT_TRUE(stage.add(1.0, [&](JsonWriter& out) { out.string(long_text); return true; }));
    ASSERT_TRUE(stage.add(2.0, [&](JsonWriter& out) { out.string(std::string(600, 'x')); return true; }));
    ASSERT_TRUE(stage.full());
    expect_fresh(stage.staged()[0], "\"" + long_text + "\"", 1.0);
    expect_fresh(stage.staged()[1], "\"" + std::string(511, 'x'), 2.0);
    stage.clear();

    // Shorter, after a writer that wrote further and started again.
    ASSERT_TRUE(stage.add(3.0, [&](JsonWriter& out) {
        out.string(std::string(400, 'y'));
        out.reset();
        out.text("{}");
        return true;
    }));
    // Nothing to send, after writing part of it: not staged.
    EXPECT_FALSE(stage.add(4.0, [&](JsonWriter& out) { out.text("[1,2,3"); out.reset(); out.text("[1"); return false; }));
    ASSERT_TRUE(stage.add(5.0, [&](JsonWriter& out) { out.number(7); return true; }));
    ASSERT_EQ(stage.staged().size(), 2u);
    expect_fresh(stage.staged()[0], "{}", 3.0);
    expect_fresh(stage.staged()[1], "7", 5.0);
}
