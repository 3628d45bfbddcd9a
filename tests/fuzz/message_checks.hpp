#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ring/sensor_message.hpp"

namespace orvix::fuzz {

// A broken invariant ends the run the way a sanitizer report does, so
// libFuzzer keeps the input that caused it.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "\ninvariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

inline void require(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) fail(what, detail);
}

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (c < 0x80) continue;
        int more = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end - p < more || *p < low || *p > high) return false;
        ++p;
        for (int i = 1; i < more; ++i, ++p) {
            if (*p < 0x80 || *p > 0xBF) return false;
        }
    }
    return true;
}

// What holds for every payload a driver pushes, whatever it read: at most
// 512 bytes and, when shorter than that (so it was not cut), valid UTF-8
// holding one JSON value that dumps back to the very same text. Returns that
// value; nothing when the payload fills the field and may have been cut.
inline std::optional<nlohmann::json> check_payload(const SensorMessage& msg) {
    require(msg.payload_size <= SensorMessage::kPayloadBytes, "payload_size above 512");
    require(msg.timestamp > 0, "no timestamp");
    const std::string_view text = msg.payload_view();
    if (text.size() == SensorMessage::kPayloadBytes) return std::nullopt;
    require(valid_utf8(text), "payload is not valid UTF-8", text);
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        fail("payload is not JSON", text);
    }
    require(value.dump() == text, "payload is not its value's compact dump", text);
    return value;
}

// The payload's checks, and the names of the source that pushed it.
inline std::optional<nlohmann::json> check_message(const SensorMessage& msg,
                                                   std::string_view source_id,
                                                   std::string_view protocol) {
    require(msg.source_id_text() == source_id, "wrong source_id", msg.source_id_text());
    require(msg.protocol_text() == protocol, "wrong protocol", msg.protocol_text());
    return check_payload(msg);
}

}  // namespace orvix::fuzz
