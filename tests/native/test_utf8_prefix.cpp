// The UTF-8 cut of message ids: at a character boundary, never inside one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/ring/sensor_message.hpp"
#include "core/json/utf8_prefix.hpp"

using orvix::utf8_prefix;

namespace {

// Builds texts of an exact byte length: n copies of a k-byte unit take n * k bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(Utf8Prefix, CutsAtTheLastWholeCharacterThatFits) {
    const std::string zhe = "\xD0\x96";                // Ж, 2 bytes
    const std::string han = "\xE6\xBC\xA2";            // 漢, 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";      // 😀, 4 bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // Each multi-byte case is fixed by its remainder at 63 bytes. 21 three-byte characters fill
    // the limit exactly; with "a" in front they need 64, so one is dropped and 61 bytes remain. A
    // four-byte character with a limit of 3 leaves nothing. Bytes 0x80 and 0xBF without a lead
    // byte form no character to protect, so those texts are cut at the limit itself.
    const Case cases[] = {
        {"fits whole", "sensor", 63, "sensor"},
        {"exactly the limit", std::string(63, 'a'), 63, std::string(63, 'a')},
        {"ascii cut by bytes", std::string(70, 'a'), 63, std::string(63, 'a')},
        {"2-byte split", repeat(zhe, 32), 63, repeat(zhe, 31)},
        {"2-byte boundary", "a" + repeat(zhe, 40), 63, "a" + repeat(zhe, 31)},
        {"3-byte, first byte fits", repeat(han, 21) + "x", 63, repeat(han, 21)},
        {"3-byte, one byte over", "a" + repeat(han, 21), 63, "a" + repeat(han, 20)},
        {"3-byte, two bytes over", "ab" + repeat(han, 21), 63, "ab" + repeat(han, 20)},
        {"4-byte split at each place", "abc" + repeat(emoji, 16), 63, "abc" + repeat(emoji, 15)},
        {"4-byte, one byte in", "ab" + repeat(emoji, 16), 63, "ab" + repeat(emoji, 15)},
        {"4-byte, three bytes in", repeat(emoji, 16) + "z", 63, repeat(emoji, 15)},
        {"nothing fits", emoji, 3, ""},
        {"zero bytes", "abc", 0, ""},
        // Not UTF-8 where the cut falls: cut as bytes, never more.
        {"stray continuation bytes", std::string(70, '\x80'), 63, std::string(63, '\x80')},
        {"ascii before stray continuation", "abc" + std::string(70, '\xBF'), 63,
         "abc" + std::string(60, '\xBF')},
        {"lead too short for the tail", std::string(61, 'a') + "\xC3\x80\x80\x80", 63,
         std::string(61, 'a') + "\xC3\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view got = utf8_prefix(c.text, c.max);
        EXPECT_EQ(got, c.expected);
        // Equal content would not prove this: comparing the addresses shows that no bytes were
        // copied, even when the result is empty.
        EXPECT_EQ(got.data(), c.text.data()) << "a prefix, not a copy";
    }
}

TEST(Utf8Prefix, FilledIdsAlwaysDecode) {
    // Every cut of every mix of 1- to 4-byte characters ends on a boundary.
    const std::string units[] = {"a", "\xD0\x96", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80"};
    for (const std::string& a : units) {
        for (const std::string& b : units) {
            const std::string text = repeat(a + b, 20);
            // Starts at 0 and includes the full length, so both the empty prefix and the uncut
            // text are covered.
            for (std::size_t max = 0; max <= text.size(); ++max) {
                const std::string_view cut = utf8_prefix(text, max);
                ASSERT_LE(cut.size(), max);
                // Together with the check above, this leaves a window of max - 3 to max bytes, so
                // a cut that is valid but needlessly short also fails.
                ASSERT_GT(cut.size() + 4, max) << "dropped more than one character";
                // When the whole text fits there is no dropped byte to examine. Otherwise the byte
                // just past the cut must begin a character. The cast keeps bytes of 0x80 and above
                // from being negative where char is signed.
                ASSERT_TRUE(cut.size() == text.size() ||
                            (static_cast<unsigned char>(text[cut.size()]) & 0xC0) != 0x80)
                    << "cut inside a character at " << max;
            }
        }
    }
}

}  // namespace
