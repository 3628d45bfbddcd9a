#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/decoding/sensor_decoding.hpp"

using orvix::decode_bytes;

TEST(ByteDecoding, EachByteUnderItsIndex) {
    const std::vector<std::uint8_t> bytes{0x01, 0xFF, 0x10};
    const auto reading = decode_bytes(bytes.data(), bytes.size());
    EXPECT_EQ(reading.dump(), R"({"byte_0":1,"byte_1":255,"byte_2":16})");
    EXPECT_TRUE(reading["byte_1"].is_number_unsigned());
}

TEST(ByteDecoding, NoBytesIsNull) {
    const std::uint8_t none = 0;
    EXPECT_TRUE(decode_bytes(&none, 0).is_null());
}

TEST(ByteDecoding, KeysAreOrderedAsText) {
    std::vector<std::uint8_t> bytes(21);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const std::string text = decode_bytes(bytes.data(), bytes.size()).dump();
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
    EXPECT_EQ(decode_bytes(high.data(), high.size()).dump().size(), 509u);
    EXPECT_EQ(decode_bytes(high38.data(), high38.size()).dump().size(), 523u);
    EXPECT_EQ(decode_bytes(low43.data(), low43.size()).dump().size(), 507u);
    EXPECT_EQ(decode_bytes(low44.data(), low44.size()).dump().size(), 519u);
}
