/*
 * Turns the opening of a JSON Lines record into the MQTT topic the record is published on.
 * topic_of() cuts the raw source_id text out of the line and looks it up in a map; for a new id it
 * decodes the JSON escapes, replaces the characters a topic may not hold and has the library check
 * the UTF-8. The map is keyed by the text as the line writes it, so a known id needs no decoding.
 * Returned references point into that map and last until forget() clears it.
 */
#include "mqtt/record_topics.hpp"

#include <stdexcept>

#include <mosquitto.h>

namespace orvix {

namespace {

// Matched byte for byte: a space after the colon, or another first member, makes topic_of() throw.
constexpr std::string_view kOpening = "{\"source_id\":\"";

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `value` is of use only after true; "00e9" gives 14 * 16 + 9 = 233.
bool read_hex4(std::string_view text, std::size_t at, unsigned& value) noexcept {
    if (at + 4 > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hex_value(text[at + i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// 0xE9 takes the second branch: 0xC0 | 3 is C3, then 0x80 | 0x29 is A9. Surrogate pairs must be
// joined before the call, as nothing here refuses a lone half.
void put_utf8(unsigned code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Where the JSON string that starts at `from` (just after its opening quote)
// ends: the index of its closing quote, or npos.
std::size_t closing_quote(std::string_view text, std::size_t from) noexcept {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Whatever follows a backslash is skipped, so an escaped quote does not end the
            // string, while a quote after two backslashes does.
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// The prefix is copied as it is; only the id's characters are replaced. A / in the id stays and
// adds a topic level: prefix p and id a/b+c give p/a/b_c.
std::string topic_for(std::string_view prefix, std::string_view source_id) {
    std::string topic;
    topic.reserve(prefix.size() + 1 + source_id.size());
    topic.append(prefix);
    topic += '/';
    for (std::size_t i = 0; i < source_id.size(); ++i) {
        const auto c = static_cast<unsigned char>(source_id[i]);
        // U+0080 to U+009F, written C2 80 to C2 9F: control characters too.
        if (c == 0xC2 && i + 1 < source_id.size() && (static_cast<unsigned char>(source_id[i + 1]) & 0xE0) == 0x80) {
            topic += '_';
            // One _ stands for both bytes. Left in, the second would be a continuation byte
            // without its lead, which is invalid UTF-8.
            ++i;
        } else {
            topic += (c == '+' || c == '#' || c < 0x20 || c == 0x7F) ? '_' : source_id[i];
        }
    }
    return topic;
}

bool decode_json_string(std::string_view body, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == body.size()) return false;
        switch (body[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            unsigned code = 0;
            if (!read_hex4(body, i + 1, code)) return false;
            // `i` stood on the u and now stands on the last digit; the loop's own step moves past
            // it.
            i += 4;
            if (code >= 0xDC00 && code <= 0xDFFF) return false;
            if (code >= 0xD800 && code <= 0xDBFF) {
                unsigned low = 0;
                if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u' ||
                    !read_hex4(body, i + 3, low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                i += 6;
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            put_utf8(code, out);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

RecordTopics::RecordTopics(std::string prefix) : prefix_(std::move(prefix)) {}

const std::string& RecordTopics::topic_of(std::string_view line) {
    if (line.substr(0, kOpening.size()) != kOpening)
        throw std::invalid_argument("a record does not open with {\"source_id\":\"");
    const std::size_t end = closing_quote(line, kOpening.size());
    if (end == std::string_view::npos) throw std::invalid_argument("a record's source_id string does not end");
    const std::string_view key = line.substr(kOpening.size(), end - kOpening.size());
    // A run of records from one source skips the map and the temporary string its lookup needs.
    // The null test matters after forget(), which leaves last_key_ as it was.
    if (last_topic_ != nullptr && key == last_key_) return *last_topic_;
    auto found = topics_.find(std::string(key));
    if (found == topics_.end()) {
        // Nothing is stored until the id has decoded and its topic has passed the check, so a
        // refused id leaves no entry behind.
        if (!decode_json_string(key, scratch_)) throw std::invalid_argument("a record's source_id is not a JSON string");
        std::string topic = topic_for(prefix_, scratch_);
        if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
            throw std::invalid_argument("a record's topic is not valid UTF-8");
        found = topics_.emplace(std::string(key), std::move(topic)).first;
    }
    last_key_.assign(key);
    // An unordered_map does not move its elements when it rehashes, so this pointer stays good
    // while other ids are added.
    last_topic_ = &found->second;
    return found->second;
}

void RecordTopics::forget() noexcept {
    topics_.clear();
    last_topic_ = nullptr;
}

}  // namespace orvix
