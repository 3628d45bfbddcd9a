#pragma once

#include <cstddef>
#include <string_view>

namespace orvix {

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 character, so a fixed-size text field filled from it
// always decodes. Text that already fits is returned whole. Bytes that are
// not valid UTF-8 where the cut falls are cut as plain bytes: nothing better
// can be done for them, and backing off further would only lose good text.
constexpr std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text;
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (!continuation(max_bytes)) return text.substr(0, max_bytes);
    // The cut is inside a character: find the lead byte (at most three
    // continuation bytes back) and cut before it when it starts a sequence
    // long enough to reach the cut.
    std::size_t lead = max_bytes;
    while (lead > 0 && max_bytes - lead < 3 && continuation(lead)) --lead;
    const unsigned char first = byte(lead);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (!continuation(lead) && lead + length > max_bytes) return text.substr(0, lead);
    return text.substr(0, max_bytes);
}

}  // namespace orvix
