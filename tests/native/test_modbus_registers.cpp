// A register entry's value as its payload writes it: scale, offset and the
// decimals they carry, against the text a user reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "drivers/modbus/modbus_registers.hpp"

namespace orvix {
namespace {

// The entry (with "name" and "address" 0 added) read from `words` (bits:
// the first word's lowest bit) and written as its payload writes it.
std::string written(const char* entry, const std::vector<std::uint16_t>& words) {
    nlohmann::json item = nlohmann::json::parse(entry);
    item["name"] = "v";
    item["address"] = 0;
    const RegisterTable table = parse_registers(nlohmann::json::array({item}));
    if (!table.error.empty()) return "refused: " + table.error;
    const RegisterEntry& e = table.entries[0];
    std::vector<std::uint8_t> data;
    for (const std::uint16_t word : words) {
        data.push_back(static_cast<std::uint8_t>(word >> 8));
        data.push_back(static_cast<std::uint8_t>(word));
    }
    if (e.type == ModbusType::boolean) data = {static_cast<std::uint8_t>(words[0])};
    const PlannedRead read{e.table, 0, static_cast<std::uint16_t>(e.words()), {0}};
    char buffer[64];
    JsonWriter out(buffer, sizeof buffer);
    write_value(entry_value(e, read, data), out);
    return std::string(out.data(), out.size());
}

struct Case {
    const char* entry;
    std::vector<std::uint16_t> words;
    const char* text;
};

TEST(ModbusRegisterValue, ScaledIntegersCarryTheDecimalsOfTheirScaleAndOffset) {
    const Case cases[] = {
        // raw × 0.1 would be 20.400000000000002: a scale of 10^-d divides.
        {R"({"scale": 0.1})", {204}, "20.4"},
        {R"({"scale": 0.1})", {3}, "0.3"},
        // 293.1 - 273.15 is 19.950000000000045 in doubles: rounded to the
        // offset's two decimals.
        {R"({"scale": 0.1, "offset": -273.15})", {2931}, "19.95"},
        {R"({"scale": 0.1, "offset": 0.2})", {1}, "0.3"},
        {R"({"type": "int16", "scale": 0.01})", {0xFB2E}, "-12.34"},
        {R"({"type": "int16", "scale": 0.1, "offset": -40})", {0x0262}, "21.0"},
        {R"({"type": "uint32", "order": "CDAB", "scale": 0.001})", {0x86A0, 0x0001}, "100.0"},
        {R"({"scale": 0.001})", {65535}, "65.535"},
        // A scale that is no power of ten multiplies, then rounds to its own
        // decimals (7 × 0.07 is 0.49000000000000005).
        {R"({"scale": 0.07})", {7}, "0.49"},
        {R"({"scale": 2.5})", {3}, "7.5"},
        {R"({"scale": 1e-15})", {7}, "7e-15"},
        {R"({"offset": 0.5})", {2305}, "2305.5"},
        {R"({"scale": 10})", {7}, "70.0"},
        // -7 × 0.07 + 0.49 is -5.551115123125783e-17: rounded, and no negative zero.
        {R"({"type": "int16", "scale": 0.07, "offset": 0.49})", {0xFFF9}, "0.0"},
        // Past 2^53 once scaled up by 10^d, nothing is rounded: the double as computed.
        {R"({"type": "uint64", "scale": 0.1})", {0x1000, 0, 0, 0}, "1.152921504606847e+17"},
        // A bool is a whole number too.
        {R"({"table": "coil", "scale": 0.1, "offset": 0.2})", {1}, "0.3"},
        // Without scale or offset an integer stays one.
        {R"({})", {204}, "204"},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.entry, c.words), c.text) << c.entry;
}

TEST(ModbusRegisterValue, FloatsAreNotRoundedUnlessDecimalsAreGiven) {
    const Case cases[] = {
        {R"({"type": "float32"})", {0x3DCC, 0xCCCD}, "0.10000000149011612"},
        {R"({"type": "float32", "scale": 0.1})", {0x3DCC, 0xCCCD}, "0.010000000149011612"},
        {R"({"type": "float32", "decimals": 3})", {0x3DCC, 0xCCCD}, "0.1"},
        {R"({"type": "float32", "decimals": 0})", {0x4366, 0x8000}, "231.0"},
        {R"({"type": "float32", "decimals": 2})", {0xBDCC, 0xCCCD}, "-0.1"},
        {R"({"type": "float32", "decimals": 0})", {0xBDCC, 0xCCCD}, "0.0"},
        {R"({"type": "float32", "decimals": 2})", {0x7FC0, 0x0000}, "null"},
        {R"({"type": "float64", "decimals": 15})", {0x3FB9, 0x9999, 0x9999, 0x999A}, "0.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.entry, c.words), c.text) << c.entry;
}

TEST(ModbusRegisterValue, DecimalsOverrideTheScalesOwn) {
    const Case cases[] = {
        {R"({"scale": 0.1, "offset": -273.15, "decimals": 0})", {2931}, "20.0"},
        {R"({"scale": 0.001, "decimals": 1})", {65535}, "65.5"},
        {R"({"type": "int16", "scale": 0.001, "decimals": 2})", {0xFFFF}, "0.0"},
        {R"({"scale": 0.3333333333333333, "decimals": 4})", {10}, "3.3333"},
        // An integer without scale or offset has nothing to round.
        {R"({"decimals": 2})", {204}, "204"},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.entry, c.words), c.text) << c.entry;
}

TEST(ModbusRegisterValue, DecimalsOutsideZeroToFifteenAreRefused) {
    const Case cases[] = {
        {R"({"decimals": 16})", {0}, R"(refused: entry 0 ("v") has decimals outside 0-15: 16)"},
        {R"({"decimals": -1})", {0}, R"(refused: entry 0 ("v") has decimals outside 0-15: -1)"},
        {R"({"decimals": 2.5})", {0}, R"(refused: entry 0 ("v") has decimals outside 0-15: 2.5)"},
        {R"({"decimals": 2.0})", {0}, R"(refused: entry 0 ("v") has decimals outside 0-15: 2.0)"},
        {R"({"decimals": "2"})", {0}, R"(refused: decimals of entry 0 ("v") is not a number: "2")"},
        {R"({"decimals": true})", {0}, R"(refused: decimals of entry 0 ("v") is not a number: true)"},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.entry, c.words), c.text) << c.entry;
}

}  // namespace
}  // namespace orvix
