/*
 * Pins down the record's byte-level rules: text fields are cut to leave a closing zero, and the
 * payload is cut at 512 bytes and read back by payload_size. Each test builds its own records, so
 * no state or order links them. Raw arrays are checked where the text accessors would hide
 * leftover bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ring/sensor_message.hpp"

using orvix::SensorMessage;

TEST(SensorMessage, NewRecordIsAllZero) {
    const SensorMessage msg;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&msg);
    // 620 is the sum of the fields, 64 + 32 + 8 + 512 + 4; alignment padding after payload_size is
    // not checked.
    for (std::size_t i = 0; i < 620; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(msg.source_id_text(), "");
    EXPECT_EQ(msg.protocol_text(), "");
    EXPECT_EQ(msg.payload_view(), "");
}

TEST(SensorMessage, TextFieldsAreCutByBytes) {
    struct Case {
        std::string written;
        std::string source_id_back;
        std::string protocol_back;
    };
    // Each input goes into both fields, so 64 bytes come back as 63 and 31; the explicit length 5
    // keeps the zero inside "ab\0de".
    const Case cases[] = {
        {std::string(100, 'a'), std::string(63, 'a'), std::string(31, 'a')},
        {std::string(63, 'b'), std::string(63, 'b'), std::string(31, 'b')},
        {std::string(64, 'c'), std::string(63, 'c'), std::string(31, 'c')},
        {std::string(31, 'd'), std::string(31, 'd'), std::string(31, 'd')},
        {std::string("ab\0de", 5), "ab", "ab"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SensorMessage msg;
        msg.set_source_id(c.written);
        msg.set_protocol(c.written);
        EXPECT_EQ(msg.source_id_text(), c.source_id_back) << c.written;
        EXPECT_EQ(msg.protocol_text(), c.protocol_back) << c.written;
        EXPECT_EQ(msg.source_id[63], 0);
        EXPECT_EQ(msg.protocol[31], 0);
    }
}

TEST(SensorMessage, ShorterTextClearsTheOldOne) {
    SensorMessage msg;
    msg.set_source_id(std::string(63, 'x'));
    msg.set_source_id("yz");
    // Bytes 2 to 62 held 'x'; the text accessor alone would pass with just byte 2 zeroed.
    for (std::size_t i = 2; i < 64; ++i) ASSERT_EQ(msg.source_id[i], 0);
    EXPECT_EQ(msg.source_id_text(), "yz");
}

TEST(SensorMessage, CutCanEndInsideAMultiByteCharacter) {
    std::string text(62, 'a');
    // 62 + 2 bytes is one too many: the cut keeps 0xC3 and drops 0xA9, leaving invalid UTF-8.
    text += "\xC3\xA9";
    SensorMessage msg;
    msg.set_source_id(text);
    ASSERT_EQ(msg.source_id_text().size(), 63u);
    EXPECT_EQ(static_cast<unsigned char>(msg.source_id_text().back()), 0xC3);
}

TEST(SensorMessage, PayloadIsCutAt512AndKeepsStaleBytes) {
    SensorMessage msg;
    msg.set_payload(std::string(600, 'p'));
    EXPECT_EQ(msg.payload_size, 512u);
    EXPECT_EQ(msg.payload_view(), std::string(512, 'p'));

    msg.set_payload(std::string(10, '\xFF'));
    msg.set_payload("\x01\x02\x03");
    EXPECT_EQ(msg.payload_size, 3u);
    EXPECT_EQ(msg.payload_view(), "\x01\x02\x03");
    // Raising the size by hand exposes bytes 3 to 9, which the shorter write left at 0xFF.
    msg.payload_size = 10;
    EXPECT_EQ(msg.payload_view(), std::string("\x01\x02\x03") + std::string(7, '\xFF'));

    msg.set_payload("");
    EXPECT_EQ(msg.payload_size, 0u);
    EXPECT_EQ(msg.payload_view(), "");
}

TEST(SensorMessage, OversizedPayloadSizeIsClampedOnRead) {
    SensorMessage msg;
    msg.payload_size = 4294967295u;
    EXPECT_EQ(msg.payload_view().size(), 512u);
    // The view points into the record itself, so it must not outlive it.
    EXPECT_EQ(msg.payload_view().data(), reinterpret_cast<const char*>(msg.payload));
}
