#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvix {

// The double nearest to a short decimal number, where one IEEE operation
// gives it exactly (Clinger's fast path): a text of the form
// -?[0-9]*(\.[0-9]*)?([eE][+-]?[0-9]+)? with at least one digit before the
// exponent, whose digits, leading zeros left out, number at most 19 and
// make an integer m <= 2^53, and whose power of ten p (the exponent less the
// digits after the point) lies in -22..22. Then m and 10^|p| are exact
// doubles, and m * 10^p or m / 10^-p, rounded once as IEEE arithmetic
// rounds, is the nearest double: what strtod and std::from_chars give.
// Readings from sensors ("21.53", "-0.25", "1013.25") nearly always are
// such numbers, and this reads them several times faster.
//
// Reads the longest prefix of that form, as strtod does (an "e" without
// digits after it is not part of it), and sets `used` to its length.
// Returns nothing when there is no such prefix or it falls outside the
// fast path; the caller then reads the text the general way.
inline std::optional<double> exact_decimal(std::string_view text, std::size_t& used) noexcept {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::size_t n = text.size();
    std::size_t i = 0;
    const bool negative = i < n && text[i] == '-';
    if (negative) ++i;
    std::uint64_t mantissa = 0;
    int digits = 0;          // significant digits taken into the mantissa
    int fraction = 0;        // of them, or of the zeros before them, after the point
    bool any_digit = false;
    const auto is_digit = [&](std::size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
    for (; is_digit(i); ++i) {
        any_digit = true;
        if (mantissa == 0 && text[i] == '0') continue;  // a leading zero
        if (++digits > 19) return std::nullopt;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (i < n && text[i] == '.') {
        ++i;
        for (; is_digit(i); ++i) {
            any_digit = true;
            ++fraction;
            if (mantissa == 0 && text[i] == '0') continue;
            if (++digits > 19) return std::nullopt;
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
    }
    if (!any_digit) return std::nullopt;
    int exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t k = i + 1;
        const bool exponent_negative = k < n && text[k] == '-';
        if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
        if (is_digit(k)) {
            for (; is_digit(k); ++k) {
                if (exponent < 100000) exponent = exponent * 10 + (text[k] - '0');
            }
            if (exponent_negative) exponent = -exponent;
            i = k;
        }
    }
    used = i;
    if (mantissa == 0) return negative ? -0.0 : 0.0;
    const int power = exponent - fraction;
    if (mantissa > (std::uint64_t{1} << 53) || power < -22 || power > 22) return std::nullopt;
    const auto m = static_cast<double>(mantissa);
    const double value = power < 0 ? m / kPowers[-power] : m * kPowers[power];
    return negative ? -value : value;
}

}  // namespace orvix
