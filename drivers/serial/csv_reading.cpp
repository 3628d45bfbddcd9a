#include "drivers/serial/csv_reading.hpp"

#include "core/json/exact_decimal.hpp"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

namespace orvix {

namespace {

// Made once and never freed: the conversions below must not follow the
// process's numeric locale, which the host program may change at any time.
locale_t c_locale() {
    static const locale_t locale = [] {
        const locale_t made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (made == static_cast<locale_t>(0)) throw std::bad_alloc();
        return made;
    }();
    return locale;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as strtol skips it in the "C" locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtol's reading, base 10, kept when it fits 32 bits: white space, a sign,
// the longest run of digits.
CsvField read_integer(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && is_space(field[i])) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    const std::size_t digits = i;
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t kBeyond = std::uint64_t{1} << 32;  // past every 32-bit value
    for (; i < field.size() && is_digit(field[i]); ++i) {
        magnitude = std::min(magnitude * 10 + static_cast<std::uint64_t>(field[i] - '0'), kBeyond);
    }
    CsvField value;
    if (i == digits) return value;  // no number in front
    const std::int64_t number = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
        return value;
    value.kind = CsvField::Kind::integer;
    value.integer = static_cast<std::int32_t>(number);
    return value;
}

// strtod_l in the "C" locale, as the C library reads a field: what the fast
// reading below leaves to it.
CsvField read_real_slowly(std::string_view field) {
    // The C conversion reads up to a NUL: a short field is copied to the
    // stack for it, a long one to the heap.
    char small[64];
    std::string large;
    const char* begin = small;
    if (field.size() < sizeof small) {
        std::memcpy(small, field.data(), field.size());
        small[field.size()] = '\0';
    } else {
        large.assign(field);
        begin = large.c_str();
    }
    char* end = nullptr;
    const int saved_errno = errno;
    errno = 0;
    const double number = ::strtod_l(begin, &end, c_locale());
    const bool in_range = errno != ERANGE;
    errno = saved_errno;
    CsvField value;
    if (end != begin && in_range && std::isfinite(number)) {
        value.kind = CsvField::Kind::real;
        value.real = number;
    }
    return value;
}

// The common field, a plain decimal number: read exactly in one operation
// where it is short enough (exact_decimal), else with std::from_chars; both
// round as strtod does (all give the nearest double), at a fraction of the
// cost. Left to strtod: leading white space, hexadecimal ("0x"), words
// ("inf", "nan"), and results near or past the ends of the range, where only
// strtod's own ERANGE says whether the field stays text.
CsvField read_real(std::string_view field) {
    std::size_t i = 0;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
    const bool starts_number =
        i < field.size() &&
        ((is_digit(field[i]) && !(field[i] == '0' && i + 1 < field.size() && (field[i + 1] | 0x20) == 'x')) ||
         (field[i] == '.' && i + 1 < field.size() && is_digit(field[i + 1])));
    if (!starts_number) return read_real_slowly(field);
    const std::size_t from = field[0] == '+' ? 1 : 0;  // neither below takes a plus
    CsvField value;
    value.kind = CsvField::Kind::real;
    std::size_t used = 0;
    if (const std::optional<double> exact = exact_decimal(field.substr(from), used)) {
        value.real = *exact;  // always a normal number or zero: strtod reports no range error
        return value;
    }
    double number = 0.0;
    const auto [end, error] = std::from_chars(field.data() + from, field.data() + field.size(), number);
    // A zero read without error is an exact zero ("0.00"); anything closer to
    // zero than the normal doubles is strtod's to judge.
    if (error != std::errc() || (number != 0.0 && std::fabs(number) < 4 * std::numeric_limits<double>::min()))
        return read_real_slowly(field);
    value.real = number;
    return value;
}

void write_value(std::string_view field, JsonWriter& out) {
    const CsvField value = read_csv_field(field);
    switch (value.kind) {
        case CsvField::Kind::integer: out.number(value.integer); break;
        case CsvField::Kind::real: out.number(value.real); break;
        case CsvField::Kind::text: out.string(field); break;
    }
}

// The whole field, ASCII spaces trimmed, when it is a number as JSON writes
// one, a leading '+' allowed; the '+' is left off what is returned.
std::optional<std::string_view> whole_number(std::string_view field, bool& integral) {
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    const std::size_t n = field.size();
    std::size_t i = 0;
    if (i < n && (field[i] == '+' || field[i] == '-')) ++i;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < n && is_digit(field[i])) ++i;
        return i - from;
    };
    if (i < n && field[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return std::nullopt;
    }
    integral = true;
    if (i < n && field[i] == '.') {
        ++i;
        if (digits() == 0) return std::nullopt;
        integral = false;
    }
    if (i < n && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        if (i < n && (field[i] == '+' || field[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
        integral = false;
    }
    if (i != n) return std::nullopt;
    return field[0] == '+' ? field.substr(1) : field;
}

std::optional<double> to_double(std::string_view number) {
    std::size_t used = 0;
    if (const std::optional<double> exact = exact_decimal(number, used); exact && used == number.size()) return exact;
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc()) return std::nullopt;  // past the doubles, either way
    return value;
}

std::optional<std::int64_t> to_int64(std::string_view number) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
}

// One field as its type says; 1 when it was refused, else 0.
std::size_t write_typed(std::string_view field, CsvType type, JsonWriter& out) {
    bool integral = false;
    std::optional<std::string_view> number;
    switch (type) {
        case CsvType::automatic: write_value(field, out); return 0;
        case CsvType::text: out.string(field); return 0;
        case CsvType::number:
            if ((number = whole_number(field, integral))) {
                if (const std::optional<double> value = to_double(*number)) {
                    out.number(*value);
                    return 0;
                }
            }
            break;
        case CsvType::integer:
            if ((number = whole_number(field, integral)) && integral) {
                if (const std::optional<std::int64_t> value = to_int64(*number)) {
                    out.number(*value);
                    return 0;
                }
            }
            break;
        case CsvType::strict:
            if ((number = whole_number(field, integral))) {
                if (const std::optional<std::int64_t> value = integral ? to_int64(*number) : std::nullopt) {
                    out.number(*value);
                    return 0;
                }
                if (const std::optional<double> value = to_double(*number)) {
                    out.number(*value);
                    return 0;
                }
            }
            out.string(field);
            return 0;
    }
    out.null();
    return 1;
}

}  // namespace

CsvField read_csv_field(std::string_view field) {
    return field.find('.') != std::string_view::npos ? read_real(field) : read_integer(field);
}

CsvWriter::CsvWriter(std::vector<std::string> names, CsvOptions options)
    : names_(std::move(names)), options_(std::move(options)) {}

bool is_whole_number(std::string_view field) {
    bool integral = false;
    return whole_number(field, integral).has_value();
}

void CsvWriter::use_header(std::string_view header) {
    names_.clear();
    for_each_csv_field(header, options_.delimiter, [&](std::string_view field) { names_.emplace_back(field); });
    keys_.clear();
    escaped_keys_.clear();
    types_.clear();
    orders_.clear();
}

void CsvWriter::name_fields(std::size_t count) {
    while (keys_.size() < count) {
        const std::size_t i = keys_.size();
        keys_.push_back(i < names_.size() ? names_[i] : "field_" + std::to_string(i));
        // Quotes, escapes and a colon: at most six bytes per key byte, plus three.
        std::string escaped(6 * keys_.back().size() + 3, '\0');
        JsonWriter text(escaped.data(), escaped.size());
        text.string(keys_.back());
        text.character(':');
        escaped.resize(text.size());
        escaped_keys_.push_back(std::move(escaped));
        auto type = options_.types.find(keys_.back());
        if (type == options_.types.end()) type = options_.types.find("field_" + std::to_string(i));
        types_.push_back(type == options_.types.end() ? options_.default_type : type->second);
    }
}

void CsvWriter::sort_fields(std::size_t count, std::vector<std::uint32_t>& order) const {
    order.resize(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    // By key, and among fields of one key by position, so the last of each
    // run of equal keys is the field that wins.
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        const int by_key = keys_[a].compare(keys_[b]);
        return by_key < 0 || (by_key == 0 && a < b);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count && keys_[order[i]] == keys_[order[i + 1]]) continue;
        order[kept++] = order[i];
    }
    order.resize(kept);
}

const std::vector<std::uint32_t>& CsvWriter::order_for(std::size_t count) {
    name_fields(count);
    if (count > kKeptOrders) {
        sort_fields(count, wide_order_);
        return wide_order_;
    }
    if (orders_.size() <= count) orders_.resize(count + 1);
    std::vector<std::uint32_t>& order = orders_[count];
    if (order.empty()) sort_fields(count, order);  // a count of at least 1 keeps at least one field
    return order;
}

std::size_t CsvWriter::write(std::string_view line, JsonWriter& out) {
    fields_.clear();
    for (;;) {
        const std::size_t comma = line.find(options_.delimiter);
        fields_.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    const std::vector<std::uint32_t>& order = order_for(fields_.size());
    std::size_t refused = 0;
    out.character('{');
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k != 0) out.character(',');
        out.text(escaped_keys_[order[k]]);
        const CsvType type = types_[order[k]];
        if (type == CsvType::automatic) {
            if (!out.cut()) write_value(fields_[order[k]], out);  // past the cut only refusals count
        } else {
            refused += write_typed(fields_[order[k]], type, out);
        }
    }
    out.character('}');
    return refused;
}

}  // namespace orvix
