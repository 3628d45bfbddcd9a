/*
 * Checks one NMEA line and writes it as a JSON object in one of three shapes. A line that fails
 * the framing, checksum or address tests goes out whole as raw text; a sentence with no decoder,
 * or with a field its decoder can't read, goes out as a list of its fields; the rest become named
 * values. write_nmea_sentence() makes these choices in that order. Decoders fill a Reading and
 * leave the output alone, so falling back to the list needs nothing undone. The Reading holds
 * views into the line, which must outlive the call's writing.
 */
#include "drivers/serial/nmea_sentence.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <type_traits>

#include "core/json/exact_decimal.hpp"

namespace orvix {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Gives 0 to 15 for a digit of either case and -1 for anything else, which the checksum test must
// rule out before it combines two digits.
int hex_digit(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// An empty text is refused, so callers may take true to mean at least one digit.
bool all_digits(std::string_view s) {
    for (const char c : s) {
        if (!is_digit(c)) return false;
    }
    return !s.empty();
}

// A field read as a number or a piece of one. Each reader either gives a
// value, or says the field is not of its form; an empty field is neither
// and is told apart by the caller first.
std::optional<double> decimal(std::string_view s) {
    // -?digits(.digits*)? or -?.digits: what receivers send.
    std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    // Counts digits on both sides of the point, so "12." and ".5" pass while "-" and "." fail for
    // having none.
    std::size_t digits = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) ++digits;
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && is_digit(s[i]); ++i) ++digits;
    }
    if (digits == 0 || i != s.size()) return std::nullopt;
    // The exact reading is taken only if it used the whole text; otherwise from_chars() decides,
    // and a value out of a double's range makes the field unreadable.
    std::size_t used = 0;
    if (const std::optional<double> exact = exact_decimal(s, used); exact && used == s.size()) return exact;
    double value = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> integer(std::string_view s) {
    const std::size_t sign = !s.empty() && s[0] == '-' ? 1 : 0;
    // At most 10 characters, sign included, always fit 64 bits, so the conversion below cannot
    // fail and its result needs no check. A lone "-" leaves nothing after the sign and is refused.
    if (!all_digits(s.substr(sign)) || s.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value);
    return value;
}

// A small number of digits as they stand ("07" is 7).
int digits_value(std::string_view s) {
    // Does no checking: callers pass only text already found to be digits, and at most four of
    // them, so an int cannot overflow.
    int value = 0;
    for (const char c : s) value = value * 10 + (c - '0');
    return value;
}

// "hhmmss" with any fraction of seconds: the seconds since midnight, made
// from the decimal text so that the fraction is rounded once, as read.
std::optional<double> seconds_of_day(std::string_view t) {
    if (t.size() < 6 || !all_digits(t.substr(0, 6))) return std::nullopt;
    const std::string_view fraction = t.substr(6);
    // The fraction may be absent, a lone point, or a point with up to nine digits. The length
    // limit also keeps the text built below within its buffer.
    if (!fraction.empty() && (fraction[0] != '.' || (fraction.size() > 1 && !all_digits(fraction.substr(1))) ||
                              fraction.size() > 10)) {
        return std::nullopt;
    }
    const int h = digits_value(t.substr(0, 2)), m = digits_value(t.substr(2, 2)), s = digits_value(t.substr(4, 2));
    if (h > 23 || m > 59 || s > 60) return std::nullopt;  // 60: a leap second
    char text[32];
    // Whole seconds reach at most 86400 (23:59:60), five characters, and the fraction adds up to
    // ten, so 32 are enough. "123519.25" gives 43200 + 2100 + 19, hence the text "45319.25", which
    // is then read as one number.
    char* end = std::to_chars(text, text + 8, h * 3600 + m * 60 + s).ptr;
    for (const char c : fraction) *end++ = c;
    const std::string_view decimal_text(text, static_cast<std::size_t>(end - text));
    std::size_t used = 0;
    if (const std::optional<double> exact = exact_decimal(decimal_text, used); exact && used == decimal_text.size())
        return exact;
    double value = 0.0;
    std::from_chars(text, end, value);
    return value;
}

// ddmm.mmmm (or dddmm.mmmm) and its hemisphere: signed decimal degrees.
std::optional<double> degrees(std::string_view at, std::string_view hemisphere, char positive, char negative,
                              double limit) {
    const std::size_t point = at.find('.');
    const std::size_t whole = point == std::string_view::npos ? at.size() : point;
    // The last two digits before the point are minutes, so one to three remain for the degrees. At
    // least three digits in all also keeps whole - 2 from wrapping below zero.
    if (whole < 3 || !all_digits(at.substr(0, whole)) || whole > 5) return std::nullopt;
    const std::optional<double> minutes = decimal(at.substr(whole - 2));
    if (!minutes || *minutes >= 60.0) return std::nullopt;
    // "4807.038" splits into 48 and "07.038", giving 48 + 7.038 / 60 = 48.1173.
    const double value = digits_value(at.substr(0, whole - 2)) + *minutes / 60.0;
    if (value > limit || hemisphere.size() != 1) return std::nullopt;
    if (hemisphere[0] == positive) return value;
    // Zero is returned as plain 0.0, since negating it would give a negative zero.
    if (hemisphere[0] == negative) return value == 0.0 ? 0.0 : -value;
    return std::nullopt;
}

// Everything a decoded sentence may carry, written in the keys' byte order.
struct Reading {
    // Talker and type are set before decoding and are written every time; the members after them
    // appear only when a decoder gave them a value.
    std::string_view talker, type;
    std::optional<double> altitude_m, course_deg;
    // Exactly the ten characters of "YYYY-MM-DD" with no terminator, so it is written by its size,
    // and has_date tells whether it was filled.
    std::array<char, 10> date{};
    bool has_date = false;
    std::optional<std::int64_t> fix_quality, fix_type;
    std::optional<double> geoid_separation_m, hdop, lat, lon;
    std::string_view mode;
    std::optional<double> pdop;
    std::array<std::int64_t, 12> satellite_ids{};
    std::size_t satellite_count = 0;
    std::optional<std::int64_t> satellites;
    std::optional<double> speed_kmh, speed_kn;
    std::string_view time;
    std::optional<double> time_s;
    std::optional<std::int64_t> tz_offset_min;
    std::optional<bool> valid;
    std::optional<double> vdop;

    // Keys are written as the constant text they are, in byte order; the
    // texts checked to be plain (talker, type, time, date) go out as they
    // stand, and only the mode letter, which may be anything, is escaped.
    void write(JsonWriter& out) const {
        // The first key brings the opening brace and each later one a comma. As talker and type
        // are always written, the closing brace always has its partner.
        bool first = true;
        const auto key = [&](std::string_view quoted) {
            out.character(first ? '{' : ',');
            first = false;
            out.text(quoted);
        };
        const auto plain = [&](std::string_view quoted, std::string_view text) {
            key(quoted);
            out.character('"');
            out.text(text);
            out.character('"');
        };
        const auto put = [&](std::string_view quoted, const auto& value) {
            if (!value) return;
            key(quoted);
            // A bool has to be told apart here, so that valid comes out as true or false and not
            // through the number path.
            if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>) {
                out.boolean(*value);
            } else {
                out.number(*value);
            }
        };
        put(R"("altitude_m":)", altitude_m);
        put(R"("course_deg":)", course_deg);
        if (has_date) plain(R"("date":)", std::string_view(date.data(), date.size()));
        put(R"("fix_quality":)", fix_quality);
        put(R"("fix_type":)", fix_type);
        put(R"("geoid_separation_m":)", geoid_separation_m);
        put(R"("hdop":)", hdop);
        put(R"("lat":)", lat);
        put(R"("lon":)", lon);
        if (!mode.empty()) {
            key(R"("mode":)");
            out.string(mode);
        }
        put(R"("pdop":)", pdop);
        if (satellite_count != 0) {
            key(R"("satellite_ids":)");
            out.character('[');
            for (std::size_t i = 0; i < satellite_count; ++i) {
                if (i != 0) out.character(',');
                out.number(satellite_ids[i]);
            }
            out.character(']');
        }
        put(R"("satellites":)", satellites);
        put(R"("speed_kmh":)", speed_kmh);
        put(R"("speed_kn":)", speed_kn);
        plain(R"("talker":)", talker);
        if (!time.empty()) plain(R"("time":)", time);
        put(R"("time_s":)", time_s);
        plain(R"("type":)", type);
        put(R"("tz_offset_min":)", tz_offset_min);
        put(R"("valid":)", valid);
        put(R"("vdop":)", vdop);
        out.character('}');
    }
};

// The fields of one sentence, looked up by position; one past the last is
// as good as empty (an older receiver sends fewer).
class Fields {
public:
    // Cuts at every comma, so empty fields keep their positions. Fields past the 24th are dropped;
    // the decoders look no further than index 16.
    explicit Fields(std::string_view text) {
        for (;;) {
            const std::size_t comma = text.find(',');
            if (count_ < fields_.size()) fields_[count_++] = text.substr(0, comma);
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
    }
    std::string_view operator[](std::size_t i) const { return i < count_ ? fields_[i] : std::string_view(); }

private:
    std::array<std::string_view, 24> fields_{};
    std::size_t count_ = 0;
};

// Reads field `text` with `read` into `into` unless it is empty; false when
// it is there but not of the form.
template <class Read, class Value>
bool optional_field(std::string_view text, Read read, std::optional<Value>& into) {
    // Empty counts as success and leaves `into` as it was, so a value set beforehand serves as the
    // default. A refused field leaves it without a value, and the caller must not read it after
    // false.
    if (text.empty()) return true;
    into = read(text);
    return into.has_value();
}

bool time_field(std::string_view text, Reading& r) {
    if (text.empty()) return true;
    // Stored before it is checked, which does no harm: false makes the caller drop the whole
    // Reading. Once the check passes, the text holds only digits and a point and can be written
    // unescaped.
    r.time = text;
    r.time_s = seconds_of_day(text);
    return r.time_s.has_value();
}

bool position(const Fields& f, std::size_t at, Reading& r) {
    // Each coordinate takes two fields, the value and its hemisphere. An empty value is skipped
    // whatever its hemisphere says, while a value with an empty hemisphere is refused by
    // degrees().
    if (!f[at].empty() && !(r.lat = degrees(f[at], f[at + 1], 'N', 'S', 90.0))) return false;
    return f[at + 2].empty() || (r.lon = degrees(f[at + 2], f[at + 3], 'E', 'W', 180.0));
}

bool status(std::string_view text, Reading& r) {
    if (text.empty()) return true;
    if (text != "A" && text != "V") return false;
    r.valid = text == "A";
    return true;
}

void set_date(Reading& r, int year, int month, int day) {
    char* at = r.date.data();
    // Writes two digits with the leading zero kept, so values must lie in 0 to 99. Four such pairs
    // and two hyphens fill the array exactly: 2024, 6, 5 gives "2024-06-05".
    const auto two = [&](int v) {
        *at++ = static_cast<char>('0' + v / 10);
        *at++ = static_cast<char>('0' + v % 10);
    };
    two(year / 100);
    two(year % 100);
    *at++ = '-';
    two(month);
    *at++ = '-';
    two(day);
    r.has_date = true;
}

bool date_fields(std::string_view day, std::string_view month, std::string_view year, Reading& r) {
    // All three empty means no date; only some of them empty fails the digit checks below.
    if (day.empty() && month.empty() && year.empty()) return true;
    if (!all_digits(day) || !all_digits(month) || !all_digits(year) || day.size() > 2 || month.size() > 2 ||
        year.size() != 4) {
        return false;
    }
    const int d = digits_value(day), m = digits_value(month);
    if (d < 1 || d > 31 || m < 1 || m > 12) return false;
    set_date(r, digits_value(year), m, d);
    return true;
}

bool decode_gga(const Fields& f, Reading& r) {
    return time_field(f[0], r) && position(f, 1, r) && optional_field(f[5], integer, r.fix_quality) &&
           optional_field(f[6], integer, r.satellites) && optional_field(f[7], decimal, r.hdop) &&
           optional_field(f[8], decimal, r.altitude_m) && optional_field(f[10], decimal, r.geoid_separation_m);
}

bool decode_rmc(const Fields& f, Reading& r) {
    if (!time_field(f[0], r) || !status(f[1], r) || !position(f, 2, r) ||
        !optional_field(f[6], decimal, r.speed_kn) || !optional_field(f[7], decimal, r.course_deg)) {
        return false;
    }
    // A nautical mile is 1.852 km, so 10 knots give 18.52 km/h. RMC has no km/h field, whereas VTG
    // carries both speeds and they are read as sent.
    if (r.speed_kn) r.speed_kmh = *r.speed_kn * 1.852;
    if (const std::string_view d = f[8]; !d.empty()) {
        // ddmmyy, of this century
        if (d.size() != 6 || !all_digits(d)) return false;
        const int day = digits_value(d.substr(0, 2)), month = digits_value(d.substr(2, 2));
        if (day < 1 || day > 31 || month < 1 || month > 12) return false;
        // "150624" becomes 2024-06-15.
        set_date(r, 2000 + digits_value(d.substr(4, 2)), month, day);
    }
    r.mode = f[11];
    return true;
}

bool decode_gll(const Fields& f, Reading& r) {
    r.mode = f[6];
    return position(f, 0, r) && time_field(f[4], r) && status(f[5], r);
}

bool decode_vtg(const Fields& f, Reading& r) {
    r.mode = f[8];
    return optional_field(f[0], decimal, r.course_deg) && optional_field(f[4], decimal, r.speed_kn) &&
           optional_field(f[6], decimal, r.speed_kmh);
}

bool decode_gsa(const Fields& f, Reading& r) {
    r.mode = f[0];
    // Indices 2 to 13 are twelve slots, the size of satellite_ids, so the count cannot run past
    // it. Empty slots are skipped and the ids found stand together.
    for (std::size_t i = 2; i < 14; ++i) {
        if (f[i].empty()) continue;
        const std::optional<std::int64_t> id = integer(f[i]);
        if (!id) return false;
        r.satellite_ids[r.satellite_count++] = *id;
    }
    return optional_field(f[1], integer, r.fix_type) && optional_field(f[14], decimal, r.pdop) &&
           optional_field(f[15], decimal, r.hdop) && optional_field(f[16], decimal, r.vdop);
}

bool decode_zda(const Fields& f, Reading& r) {
    if (!time_field(f[0], r) || !date_fields(f[1], f[2], f[3], r)) return false;
    // Minutes without hours are refused; both empty means no offset is given.
    if (f[4].empty()) return f[5].empty();
    const std::optional<std::int64_t> hours = integer(f[4]);
    std::optional<std::int64_t> minutes = std::int64_t{0};
    // Minutes start at 0, so an empty field leaves a value to read. The order of the tests
    // matters: a refused field ends the chain before *minutes is used.
    if (!hours || *hours > 13 || *hours < -13 || !optional_field(f[5], integer, minutes) || *minutes < 0 ||
        *minutes > 59) {
        return false;
    }
    // "-00" with minutes is west of Greenwich: the sign is the text's.
    const std::int64_t magnitude = (*hours < 0 ? -*hours : *hours) * 60 + *minutes;
    // "-03" and "30" give a magnitude of 3 * 60 + 30 = 210 and so -210. The first character
    // exists, as an empty field has returned above.
    r.tz_offset_min = f[4][0] == '-' ? -magnitude : magnitude;
    return true;
}

// One of the sentences decoded by name, or null.
using Decoder = bool (*)(const Fields&, Reading&);
Decoder decoder_for(std::string_view type) {
    if (type == "GGA") return decode_gga;
    if (type == "RMC") return decode_rmc;
    if (type == "GLL") return decode_gll;
    if (type == "VTG") return decode_vtg;
    if (type == "GSA") return decode_gsa;
    if (type == "ZDA") return decode_zda;
    return nullptr;
}

void write_raw(std::string_view line, JsonWriter& out) {
    out.text(R"({"raw":)");
    out.string(line);
    out.character('}');
}

// The talker and type are letters and digits, written as they stand.
void write_fields(std::string_view talker, std::string_view type, std::string_view fields, bool any,
                  JsonWriter& out) {
    out.text(R"({"fields":[)");
    // `any` separates no comma at all, which writes an empty list, from a comma with nothing after
    // it, which writes one empty string.
    for (bool first = true; any; first = false) {
        const std::size_t comma = fields.find(',');
        if (!first) out.character(',');
        out.string(fields.substr(0, comma));
        // Once the output has been cut short, more fields would add nothing, so the loop ends
        // early.
        if (comma == std::string_view::npos || out.cut()) break;
        fields.remove_prefix(comma + 1);
    }
    out.text(R"(],"talker":")");
    out.text(talker);
    out.text(R"(","type":")");
    out.text(type);
    out.text(R"("})");
}

}  // namespace

NmeaOutcome write_nmea_sentence(std::string_view line, bool require_checksum, JsonWriter& out) noexcept {
    if (line.empty() || (line[0] != '$' && line[0] != '!')) {
        write_raw(line, out);
        return NmeaOutcome::not_a_sentence;
    }
    const std::size_t star = line.find('*');
    // The body lies between the first character and the star, both left out, as the checksum
    // covers just that part.
    std::string_view body = line.substr(1, star == std::string_view::npos ? std::string_view::npos : star - 1);
    // With a star, exactly two characters must follow it and end the line, which makes the two
    // reads of hex digits below stay in range. Without one, the line passes only if no checksum is
    // required.
    if (star == std::string_view::npos ? require_checksum : star + 3 != line.size()) {
        write_raw(line, out);
        return NmeaOutcome::checksum_error;
    }
    if (star != std::string_view::npos) {
        unsigned sum = 0;
        // The checksum is the exclusive or of the body's bytes: "AB" gives 0x41 ^ 0x42 = 0x03, to
        // be matched by "*03".
        for (const char c : body) sum ^= static_cast<unsigned char>(c);
        const int high = hex_digit(line[star + 1]), low = hex_digit(line[star + 2]);
        if (high < 0 || low < 0 || static_cast<unsigned>(high * 16 + low) != sum) {
            write_raw(line, out);
            return NmeaOutcome::checksum_error;
        }
    }
    const std::size_t comma = body.find(',');
    const std::string_view address = body.substr(0, comma);
    // Talker and type are later written without escaping, so an address with any other character
    // is turned away here. An empty address passes the loop and is caught by the length test.
    for (const char c : address) {
        if (!is_alnum(c)) {
            write_raw(line, out);
            return NmeaOutcome::not_a_sentence;
        }
    }
    if (address.size() >= 4 && address[0] == 'P') {
        // A maker's own sentence: what follows the code is its business.
        write_fields("P", address.substr(1, 3), body.substr(4), true, out);
        return NmeaOutcome::sentence;
    }
    if (address.size() != 5) {
        write_raw(line, out);
        return NmeaOutcome::not_a_sentence;
    }
    const std::string_view talker = address.substr(0, 2), type = address.substr(2);
    const bool any_fields = comma != std::string_view::npos;
    const std::string_view fields = any_fields ? body.substr(comma + 1) : std::string_view();
    const Decoder decode = decoder_for(type);
    if (decode == nullptr) {
        write_fields(talker, type, fields, any_fields, out);
        return NmeaOutcome::sentence;
    }
    Reading reading;
    reading.talker = talker;
    reading.type = type;
    // On failure the values already decoded are discarded and all the fields are listed as text,
    // so one bad field loses nothing of the sentence; the outcome still reports it.
    if (!decode(Fields(fields), reading)) {
        write_fields(talker, type, fields, any_fields, out);
        return NmeaOutcome::unreadable_field;
    }
    reading.write(out);
    return NmeaOutcome::sentence;
}

}  // namespace orvix
