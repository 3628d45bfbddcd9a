#include "drivers/serial/json_line.hpp"

#include "core/json/exact_decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace orvix {

namespace {

// A cursor over the line; every step either moves on or reports that the
// line is not of the simple form.
class FlatObject {
public:
    FlatObject(std::string_view line, JsonWriter& out) : s_(line), out_(out) {}

    bool write() {
        skip_space();
        if (!take('{')) return false;
        const std::size_t open = out_.size();
        out_.character('{');
        skip_space();
        if (take('}')) {
            out_.character('}');
            return rest_is_space();
        }
        bool in_order = true;
        std::string_view previous;
        for (bool first = true;; first = false) {
            Member member{{}, out_.size() + (first ? 0 : 1), 0};
            if (!first) out_.character(',');
            if (!string(member.key)) return false;
            if (!first && !(previous < member.key)) in_order = false;
            previous = member.key;
            skip_space();
            if (!take(':')) return false;
            out_.character(':');
            skip_space();
            if (!value()) return false;
            member.end = out_.size();
            if (count_ < kMaxMembers) members_[count_] = member;  // more only in a payload cut short
            ++count_;
            skip_space();
            if (take(',')) {
                skip_space();
                continue;
            }
            if (!take('}')) return false;
            out_.character('}');
            if (!rest_is_space()) return false;
            return in_order || reorder(open);
        }
    }

private:
    // A member as written: `"key":value` at [begin, end) of the output.
    struct Member {
        std::string_view key;  // between the quotes, as in the line
        std::size_t begin;
        std::size_t end;
    };
    // Every member of a whole payload fits: each takes 5 bytes or more.
    static constexpr std::size_t kMaxMembers = 128;

    // Writes the members again in the library's order: sorted by key in
    // byte order, and of members with the same key only the last, as the
    // parser's later assignment replaces the earlier one. The members
    // were written whole only if nothing was cut; a cut object goes the
    // general way.
    bool reorder(std::size_t open) {
        if (out_.cut() || count_ > kMaxMembers) return false;
        std::array<char, 1024> copy;  // more than any payload
        const std::size_t written = out_.size() - open;
        if (written > copy.size()) return false;
        std::memcpy(copy.data(), out_.data() + open, written);
        std::array<std::uint8_t, kMaxMembers> order;
        for (std::size_t i = 0; i < count_; ++i) order[i] = static_cast<std::uint8_t>(i);
        // Stable, so of equal keys the last given stays last.
        std::stable_sort(order.begin(), order.begin() + count_,
                         [&](std::uint8_t a, std::uint8_t b) { return members_[a].key < members_[b].key; });
        out_.rewind(open);
        out_.character('{');
        bool first = true;
        for (std::size_t k = 0; k < count_; ++k) {
            const Member& m = members_[order[k]];
            if (k + 1 < count_ && members_[order[k + 1]].key == m.key) continue;  // replaced later
            if (!first) out_.character(',');
            first = false;
            out_.text(std::string_view(copy.data() + (m.begin - open), m.end - m.begin));
        }
        out_.character('}');
        return true;
    }

    bool at_end() const { return i_ == s_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

    bool take(char c) {
        if (at_end() || s_[i_] != c) return false;
        ++i_;
        return true;
    }

    // White space as the library's lexer skips it.
    void skip_space() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool rest_is_space() {
        skip_space();
        return at_end();
    }

    // A string with nothing to unescape or replace, written as it stands;
    // `content` is what lies between the quotes.
    bool string(std::string_view& content) {
        const std::size_t open = i_;
        if (!take('"')) return false;
        for (;;) {
            if (at_end()) return false;
            const unsigned char c = peek();
            if (c == '"') break;
            if (c < 0x20 || c == '\\') return false;
            if (c < 0x80) {
                ++i_;
            } else if (!utf8_character()) {
                return false;
            }
        }
        content = s_.substr(open + 1, i_ - open - 1);
        ++i_;
        out_.text(s_.substr(open, i_ - open));
        return true;
    }

    // One well-formed UTF-8 character of two to four bytes (no overlong
    // forms, no surrogates, nothing past U+10FFFF), as the lexer accepts.
    bool utf8_character() {
        const unsigned char lead = peek();
        std::size_t more = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (s_.size() - i_ <= more) return false;
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
        if (byte(1) < low || byte(1) > high) return false;
        for (std::size_t k = 2; k <= more; ++k) {
            if (byte(k) < 0x80 || byte(k) > 0xBF) return false;
        }
        i_ += more + 1;
        return true;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        out_.text(word);
        return true;
    }

    bool value() {
        if (at_end()) return false;
        switch (s_[i_]) {
            case '"': {
                std::string_view ignored;
                return string(ignored);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    std::size_t digits() {
        const std::size_t from = i_;
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ - from;
    }

    // The lexer's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?,
    // an integer when it has neither fraction nor exponent and fits 64 bits
    // (unsigned, or signed when negative), a double otherwise.
    bool number() {
        const std::size_t start = i_;
        const bool negative = take('-');
        const std::size_t int_start = i_;
        const std::size_t int_digits = digits();
        if (int_digits == 0 || (int_digits > 1 && s_[int_start] == '0')) return false;
        bool integral = true;
        if (take('.')) {
            if (digits() == 0) return false;
            integral = false;
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (digits() == 0) return false;
            integral = false;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (integral) {
            std::uint64_t magnitude = 0;
            const auto [end, error] = std::from_chars(s_.data() + int_start, last, magnitude);
            if (error == std::errc() && end == last) {
                constexpr auto kMostNegative = std::uint64_t{1} << 63;  // magnitude of INT64_MIN
                if (!negative) {
                    out_.number(magnitude);
                    return true;
                }
                if (magnitude <= kMostNegative) {
                    out_.number(magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude));
                    return true;
                }
            }
            // Past 64 bits: read as a double, as the lexer falls back to.
        }
        std::size_t used = 0;
        if (const std::optional<double> exact = exact_decimal(std::string_view(first, last), used);
            exact && used == static_cast<std::size_t>(last - first)) {
            out_.number(*exact);
            return true;
        }
        double real = 0.0;
        const auto [end, error] = std::from_chars(first, last, real);
        // Past the doubles (the library refuses the line) or below them
        // (rare enough to leave to the library's own reading).
        if (error != std::errc() || end != last) return false;
        out_.number(real);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    JsonWriter& out_;
    std::array<Member, kMaxMembers> members_;
    std::size_t count_ = 0;
};

}  // namespace

bool write_flat_json_object(std::string_view line, JsonWriter& out) { return FlatObject(line, out).write(); }

}  // namespace orvix
