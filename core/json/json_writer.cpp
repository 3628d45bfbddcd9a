#include "core/json/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace orvix {

namespace {

// Bjoern Hoehrmann's UTF-8 decoder (MIT licence, 2008-2009), the automaton
// nlohmann's serializer runs: using the very same states is what makes the
// replacement characters fall where the library's fall. The first 256
// entries give each byte's class, the rest the next state per state and
// class.
constexpr std::uint8_t kAccept = 0;
constexpr std::uint8_t kReject = 1;
constexpr std::array<std::uint8_t, 400> kUtf8 = {{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 00..1F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 20..3F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 40..5F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 60..7F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  // 80..9F
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  // A0..BF
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // C0..DF
    0xA, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x4, 0x3, 0x3,                  // E0..EF
    0xB, 0x6, 0x6, 0x6, 0x5, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8,                  // F0..FF
    0x0, 0x1, 0x2, 0x3, 0x5, 0x8, 0x7, 0x1, 0x1, 0x1, 0x4, 0x6, 0x1, 0x1, 0x1, 0x1,                  // s0..s0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1,  // s1..s2
    1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1,  // s3..s4
    1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // s5..s6
    1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // s7..s8
}};

std::uint8_t next_state(std::uint8_t state, unsigned char byte) noexcept {
    return kUtf8[256u + state * 16u + kUtf8[byte]];
}

// Bytes a string can hold as they are: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void JsonWriter::string(std::string_view s) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    character('"');
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = i;
        while (i < n && kPlain[bytes[i]]) ++i;
        put(s.data() + run, i - run);
        if (i == n) break;
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            static constexpr char kHex[] = "0123456789abcdef";
            char escape[6] = {'\\', 0, 0, 0, 0, 0};
            std::size_t length = 2;
            switch (c) {
                case '\b': escape[1] = 'b'; break;
                case '\t': escape[1] = 't'; break;
                case '\n': escape[1] = 'n'; break;
                case '\f': escape[1] = 'f'; break;
                case '\r': escape[1] = 'r'; break;
                case '"': escape[1] = '"'; break;
                case '\\': escape[1] = '\\'; break;
                default:  // the other control characters
                    escape[1] = 'u';
                    escape[2] = '0';
                    escape[3] = '0';
                    escape[4] = kHex[c >> 4];
                    escape[5] = kHex[c & 0xF];
                    length = 6;
            }
            put(escape, length);
            ++i;
            continue;
        }
        // A multi-byte sequence, or bytes that are not one.
        std::uint8_t state = kAccept;
        std::size_t j = i;
        for (;;) {
            state = next_state(state, bytes[j]);
            if (state == kAccept) {  // a whole character
                put(s.data() + i, j + 1 - i);
                i = j + 1;
                break;
            }
            if (state == kReject) {
                text(kReplacement);
                // The byte that broke a started sequence may begin the next.
                i = j > i ? j : j + 1;
                break;
            }
            if (++j == n) {  // cut short by the end of the string
                text(kReplacement);
                i = n;
                break;
            }
        }
    }
    character('"');
}

void JsonWriter::integer(std::int64_t value) noexcept {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(digits, static_cast<std::size_t>(end - digits));
}

void JsonWriter::integer(std::uint64_t value) noexcept {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(digits, static_cast<std::size_t>(end - digits));
}

void JsonWriter::number(double value) noexcept {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    // The library's own formatting, the one dump() calls: its digits are
    // not always the shortest that read back (those std::to_chars gives).
    char digits[64];
    const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    put(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace orvix
