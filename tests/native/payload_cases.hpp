#pragma once

// Random inputs for comparing the payload writers with the payloads built
// as JSON values (tests/oracle): strings of every kind of byte, doubles of
// every magnitude, csv lines, json lines near and far from the simple flat
// object. Seeded, so a failure names a case that can be made again.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orvix::testing {

class PayloadCases {
public:
    explicit PayloadCases(std::uint32_t seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    template <class T>
    const T& pick(const std::vector<T>& from) { return from[below(from.size())]; }

    // Text of up to `max` pieces: plain ASCII, the characters JSON escapes,
    // control characters, whole UTF-8 characters of 2 to 4 bytes, and what
    // is not UTF-8 (stray continuation bytes, bytes that never start a
    // character, sequences cut short, overlong forms, surrogates, code
    // points past U+10FFFF).
    std::string text(std::size_t max = 12) {
        static const std::vector<std::string> pieces = {
            "a", "Z", "0", " ", "~", "\x7F", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t",
            std::string(1, '\0'), "\x01", "\x1F", "\x1B",
            "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF",
            "\x80", "\xBF", "\xC0", "\xC1", "\xF5", "\xFF", "\xFE",
            "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xE2", "\xF0",
            "\xC0\x80", "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xED\xA0\x80", "\xED\xBF\xBF",
            "\xF4\x90\x80\x80", "\xE0\xA0", "\xC3\xC3\xA9", "\xE2\x28\xA1", "\xF0\x28\x8C\xBC",
        };
        std::string out;
        const std::size_t n = below(max + 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (chance(0.3)) {
                out += static_cast<char>(below(256));
            } else {
                out += pick(pieces);
            }
        }
        return out;
    }

    // Doubles from every corner: random bit patterns, decimals of a few
    // digits, whole numbers, powers of ten around the switch to exponent
    // form, subnormals, zeros, the extremes.
    double real() {
        switch (below(6)) {
            case 0: {
                std::uint64_t bits = std::uniform_int_distribution<std::uint64_t>()(random_);
                double d;
                std::memcpy(&d, &bits, sizeof d);
                return d;  // NaN and the infinities included
            }
            case 1: return static_cast<double>(static_cast<std::int64_t>(below(2000001)) - 1000000) / 100.0;
            case 2: return static_cast<double>(static_cast<std::int64_t>(below(1u << 30)) - (1 << 29));
            case 3: return std::pow(10.0, static_cast<double>(static_cast<int>(below(50)) - 25)) * (chance(0.5) ? 1 : -1);
            case 4: return std::numeric_limits<double>::denorm_min() * static_cast<double>(below(1u << 20) + 1);
            default: {
                static const std::vector<double> corners = {
                    0.0, -0.0, 1.0, -1.0, 0.1, 1e15, 1e16, 1e17, 123456789012345678.0, 1e-5, 1e-4,
                    std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                    std::numeric_limits<double>::min(), std::numeric_limits<double>::epsilon(),
                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::quiet_NaN(), 5e-324, 9007199254740993.0};
                return pick(corners);
            }
        }
    }

    // The text of a number as a device might send it, valid or not.
    std::string number_text() {
        static const std::vector<std::string> fixed = {
            "0", "-0", "0.0", "-0.0", "1", "-1", "2.50", "-3e2", "1E5", "1e+5", "1e-5", "1.5E-3",
            "18446744073709551615", "18446744073709551616", "-9223372036854775808",
            "-9223372036854775809", "9223372036854775807", "99999999999999999999999",
            "1e308", "1e309", "1e999", "-1e999", "1e-307", "1e-320", "1e-400", "2.4703282292062328e-324",
            "2.2250738585072011e-308", "4.9406564584124654e-324", "0.1e1", "123456789012345678901234567890",
            "3.141592653589793238462643383279", "01", "-", "1.", ".5", "1e", "1e+", "+1", "--1", "0x1F",
            "1.2.3", "00", "-01", "1_000", "١", "NaN", "Infinity", "-Infinity", "nan", "inf",
        };
        if (chance(0.5)) return pick(fixed);
        std::string out = chance(0.3) ? "-" : "";
        out += std::to_string(below(100000));
        if (chance(0.5)) out += "." + std::to_string(below(100000));
        if (chance(0.3)) out += (chance(0.5) ? "e" : "E") + std::string(chance(0.5) ? "-" : "") +
                                std::to_string(below(400));
        return out;
    }

    // A csv field: numbers of every form csv reads, text, and noise.
    std::string csv_field() {
        static const std::vector<std::string> fixed = {
            "", " ", "21.5", "40", " 7", "+5", ".5", "3.", "1.2.3", "12abc", "0x1A", "0x1.8", "-0x1.8p3",
            "1e3", "1e3.", "1e999.", "1e-400.", "1e-310.", "2.2250738585072011e-308.", "0.000", "-0.0",
            "0e99999.", "inf.", "nan.5", "Nancy.Smith", "INFO.log", "infra.local", "-inf.0", "2147483647",
            "-2147483648", "2147483648", "99999999999999999999", "\t\n 4", " .5", "+.5", "-.5", "+-5", ".",
            "-", "1e+", "007.5", "1,5", "\xFF.5", "\xC3\xA9t\xC3\xA9", "a\"b", "back\\slash", "\x01.2",
        };
        switch (below(3)) {
            case 0: return pick(fixed);
            case 1: return number_text() + (chance(0.3) ? "." : "");
            default: return text(6);
        }
    }

    std::string csv_line(std::size_t max_fields = 12) {
        std::string line;
        const std::size_t n = 1 + below(max_fields);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) line += ',';
            line += csv_field();
        }
        return line;
    }

    // A JSON value for a member of a flat object: mostly what the simple
    // form allows, sometimes what sends a line down the general path.
    std::string json_value() {
        switch (below(10)) {
            case 0: case 1: case 2: return number_text();
            case 3: return "\"" + plain_text() + "\"";
            case 4: return pick(std::vector<std::string>{"true", "false", "null", "tru", "nul", "falsey", "True"});
            case 5: return "\"" + text(6) + "\"";  // escapes, control characters, bad UTF-8
            case 6: return pick(std::vector<std::string>{"[]", "{}", "[1,2]", "{\"a\":1}", "[\"x\",[null]]"});
            case 7: return "\"" + plain_text() + "\\n\"";
            default: return number_text();
        }
    }

    // Text a simple-form string may hold: no backslash, no quote, no
    // control character, valid UTF-8.
    std::string plain_text() {
        static const std::vector<std::string> pieces = {"a", "t", "h", "_", " ", "1", "~", "\x7F", "\xC3\xA9",
                                                        "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "/", "'"};
        std::string out;
        const std::size_t n = below(8);
        for (std::size_t i = 0; i < n; ++i) out += pick(pieces);
        return out;
    }

    // A key written with escapes, some the same text as a plain key.
    std::string escaped_key() {
        static const std::vector<std::string> keys = {"a\\u0062", "\\u0061", "\\n", "b\\/c", "\\u00e9",
                                                      "\\\"q", "t\\t", "\\ud83d\\ude00", "\\\\"};
        return pick(keys);
    }

    std::string space() {
        static const std::vector<std::string> pieces = {"", "", "", " ", "  ", "\t", "\r", "\n", " \t "};
        return pick(pieces);
    }

    // A number as the JSON grammar has it, of any size.
    std::string json_number() {
        std::string out = chance(0.3) ? "-" : "";
        out += chance(0.2) ? "0" : std::to_string(1 + below(chance(0.2) ? 1000000000 : 1000));
        if (chance(0.1)) out += "0000000000000000000000";  // past 64 bits
        if (chance(0.5)) out += "." + std::to_string(below(100000));
        if (chance(0.3)) out += (chance(0.5) ? "e" : "E") + std::string(chance(0.3) ? "-" : chance(0.3) ? "+" : "") +
                                std::to_string(below(330));
        return out;
    }

    // A flat object the one-pass form takes: plain keys, plain strings,
    // numbers and literals. Keys in byte order, or (not `ordered`) in any
    // order with some given twice or more.
    std::string simple_json_line(bool ordered = true) {
        std::vector<std::string> keys;
        const std::size_t n = below(9);
        for (std::size_t i = 0; i < n; ++i) keys.push_back(plain_text());
        std::sort(keys.begin(), keys.end());
        if (ordered) {
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        } else {
            for (std::size_t i = 0, copies = below(3); i < copies && !keys.empty(); ++i) keys.push_back(pick(keys));
            if (chance(0.2)) {
                std::reverse(keys.begin(), keys.end());
            } else {
                std::shuffle(keys.begin(), keys.end(), random_);
            }
        }
        std::string line = space() + "{" + space();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i) line += space() + "," + space();
            line += "\"" + keys[i] + "\"" + space() + ":" + space();
            switch (below(4)) {
                case 0: line += "\"" + plain_text() + "\""; break;
                case 1: line += pick(std::vector<std::string>{"true", "false", "null"}); break;
                default: line += json_number(); break;
            }
        }
        return line + space() + "}" + space();
    }

    // A json-mode line: half are flat objects of the simple form (keys in
    // order or not), most of the rest flat objects with something that
    // sends them down the general path (escapes, in keys too, nesting, bad
    // numbers), the
    // rest any JSON value or something close to one; some are then damaged
    // by one byte.
    std::string json_line() {
        std::string line;
        if (chance(0.5)) {
            line = simple_json_line(chance(0.5));
        } else if (chance(0.8)) {
            std::vector<std::string> keys;
            const std::size_t n = below(9);
            for (std::size_t i = 0; i < n; ++i) {
                keys.push_back(chance(0.8) ? plain_text() : chance(0.5) ? escaped_key() : text(4));
            }
            if (chance(0.7)) std::sort(keys.begin(), keys.end());
            line = space() + "{" + space();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i) line += space() + "," + space();
                line += "\"" + keys[i] + "\"" + space() + ":" + space() + json_value();
            }
            line += space() + "}" + space();
        } else {
            switch (below(5)) {
                case 0: line = "[" + json_value() + "," + json_value() + "]"; break;
                case 1: line = json_value(); break;
                case 2: line = "\xEF\xBB\xBF{\"a\":1}"; break;
                case 3: line = "{\"a\":{\"b\":" + json_value() + "}}"; break;
                default: line = "{\"a\":1}" + pick(std::vector<std::string>{"x", ",", "}", " 1", "{}"}); break;
            }
        }
        if (chance(0.1) && !line.empty()) {
            const std::size_t at = below(line.size());
            switch (below(3)) {
                case 0: line.erase(at, 1); break;
                case 1: line.insert(at, 1, static_cast<char>(below(256))); break;
                default: line[at] = static_cast<char>(below(256)); break;
            }
        }
        return line;
    }

    std::vector<std::uint8_t> bytes(std::size_t max) {
        std::vector<std::uint8_t> out(below(max + 1));
        for (auto& b : out) b = static_cast<std::uint8_t>(chance(0.2) ? pick(std::vector<int>{0, 0x7F, 0x80, 0xFF}) : below(256));
        return out;
    }

private:
    std::mt19937 random_;
};

}  // namespace orvix::testing
