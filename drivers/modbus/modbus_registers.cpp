/*
 * Turns a JSON register list into checked entries, groups them into as few requests as the sorted
 * order and the limits let it, and converts the received bytes into values. parse_registers works
 * out ahead how each entry's scaling is to be rounded, and entry_value uses that on every reading.
 * plan_reads refers to entries by index, so the entry vector must keep its order while a plan is
 * in use. A value then passes through combine_words and decode_value, is scaled and rounded, and
 * goes to write_value.
 */
#include "drivers/modbus/modbus_registers.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace orvix {

namespace {

constexpr std::uint32_t kLastAddress = 65535;

// Invalid UTF-8 is replaced instead of making dump throw, so an error text can quote any
// configured value.
std::string quoted(const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A string member of `entry`, or the default; an error text when it is there
// but not a string.
bool string_member(const nlohmann::json& entry, const char* key, std::string& out, const std::string& where,
                   std::string& error) {
    const auto found = entry.find(key);
    if (found == entry.end()) return true;
    if (!found->is_string()) {
        error = std::string(key) + " of " + where + " is not a string: " + quoted(*found);
        return false;
    }
    out = found->get<std::string>();
    return true;
}

// A missing member is no error and leaves `out` unset, which is how entry_value later tells an
// absent scale or offset from a given one.
bool number_member(const nlohmann::json& entry, const char* key, std::optional<double>& out,
                   const std::string& where, std::string& error) {
    const auto found = entry.find(key);
    if (found == entry.end()) return true;
    if (!found->is_number()) {
        error = std::string(key) + " of " + where + " is not a number: " + quoted(*found);
        return false;
    }
    out = found->get<double>();
    return true;
}

// 10^0 .. 10^22: every one exact in a double.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Highest precision taken for rounding. It stays below the length of kPowersOfTen, so `rounded`
// can index the table with it.
constexpr int kMostDecimals = 15;

// A number as its shortest decimal form gives it: the digits after the
// point, and whether it is 10^-d (d > 0) itself.
struct DecimalForm {
    int decimals = 0;
    int negative_power_of_ten = 0;  // d of a number that is 10^-d, else 0
};

// Works from the shortest scientific text that reads back as the same double. 0.1 gives "1e-01",
// so one decimal and a negative power of 1; 0.25 gives "2.5e-01", one digit plus an exponent of
// -1, so two decimals; 1500 gives "1.5e+03", where 1 - 3 is raised to 0.
DecimalForm decimal_form(double value) {
    DecimalForm form;
    char text[40];
    // One byte is held back for the terminator, which atoi needs further down.
    const auto written = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::scientific);
    // Infinities and NaN have no 'e' in their text, so they leave here with the zero defaults
    // before the search for it.
    if (written.ec != std::errc() || !std::isfinite(value)) return form;
    *written.ptr = '\0';
    // "d.ddde-XX": digits after the point, then the exponent.
    const std::string_view shown(text, static_cast<std::size_t>(written.ptr - text));
    const std::size_t e = shown.find('e');
    const std::size_t point = shown.find('.');
    const int fraction = point == std::string_view::npos ? 0 : static_cast<int>(e - point - 1);
    const int exponent = std::atoi(text + e + 1);
    form.decimals = std::max(0, fraction - exponent);
    // The exponent must also have an entry in kPowersOfTen, since entry_value divides by that
    // entry; 1e-22 qualifies and 1e-23 does not.
    if (shown.substr(0, e) == "1" && exponent < 0 && -exponent < static_cast<int>(std::size(kPowersOfTen))) {
        form.negative_power_of_ten = -exponent;
    }
    return form;
}

// `value` rounded to `decimals`; as it is where that cannot be exact.
double rounded(double value, int decimals) {
    const double power = kPowersOfTen[decimals];
    // Above 2^53 a double has no fraction left to round. With 15 decimals this already returns 10
    // unchanged, as 10 times 1e15 exceeds the limit.
    if (!(std::fabs(value) * power <= 0x1p53)) return value;  // NaN and the infinities too
    const double result = std::round(value * power) / power;
    // Turns negative zero into plain zero: -0.04 at one decimal would otherwise come out as -0.0.
    return result == 0 ? 0.0 : result;
}

}  // namespace

std::optional<ModbusTable> parse_table(const std::string& name) {
    if (name == "holding") return ModbusTable::holding;
    if (name == "input") return ModbusTable::input;
    if (name == "coil") return ModbusTable::coil;
    if (name == "discrete") return ModbusTable::discrete;
    return std::nullopt;
}

// The match is exact and case-sensitive, as in parse_table and parse_order; callers turn an empty
// result into their own error.
std::optional<ModbusType> parse_type(const std::string& name) {
    static constexpr std::pair<const char*, ModbusType> kTypes[] = {
        {"uint16", ModbusType::uint16},   {"int16", ModbusType::int16},     {"uint32", ModbusType::uint32},
        {"int32", ModbusType::int32},     {"uint64", ModbusType::uint64},   {"int64", ModbusType::int64},
        {"float32", ModbusType::float32}, {"float64", ModbusType::float64}, {"bool", ModbusType::boolean}};
    for (const auto& [text, type] : kTypes) {
        if (name == text) return type;
    }
    return std::nullopt;
}

std::optional<WordOrder> parse_order(const std::string& name) {
    if (name == "ABCD") return WordOrder::ABCD;
    if (name == "CDAB") return WordOrder::CDAB;
    if (name == "BADC") return WordOrder::BADC;
    if (name == "DCBA") return WordOrder::DCBA;
    return std::nullopt;
}

std::size_t type_words(ModbusType type) {
    switch (type) {
        case ModbusType::uint32:
        case ModbusType::int32:
        case ModbusType::float32: return 2;
        case ModbusType::uint64:
        case ModbusType::int64:
        case ModbusType::float64: return 4;
        // The 16-bit types, and boolean, which parse_registers pairs with the bit tables, where
        // the one word counts as one bit.
        default: return 1;
    }
}

// Stops at the first fault and describes it in `error`. Entries gather in a local vector that is
// moved into the result at the very end, so a table with an error carries no entries.
RegisterTable parse_registers(const nlohmann::json& registers) {
    RegisterTable table;
    std::string& error = table.error;
    if (!registers.is_array()) {
        error = "not an array: " + quoted(registers);
        return table;
    }
    if (registers.empty()) {
        error = "the array is empty";
        return table;
    }
    std::set<std::string> names;
    std::vector<RegisterEntry> entries;
    for (std::size_t i = 0; i < registers.size(); ++i) {
        const nlohmann::json& item = registers[i];
        const std::string where = "entry " + std::to_string(i);
        if (!item.is_object()) {
            error = where + " is not an object: " + quoted(item);
            return table;
        }
        RegisterEntry entry;
        const auto name = item.find("name");
        if (name == item.end() || !name->is_string() || name->get<std::string>().empty()) {
            error = where + " has no name" + (name == item.end() ? std::string() : ": " + quoted(*name));
            return table;
        }
        entry.name = name->get<std::string>();
        const std::string named = where + " (\"" + entry.name + "\")";
        // insert reports false in `second` when the name is already in the set.
        if (!names.insert(entry.name).second) {
            error = named + " repeats the name " + quoted(*name);
            return table;
        }
        std::string table_text = "holding";
        std::string type_text;
        std::string order_text = "ABCD";
        // Members that are absent leave the defaults above untouched. The chain stops at the first
        // failure, so the error text is that of the first bad member.
        if (!string_member(item, "table", table_text, named, error) ||
            !string_member(item, "type", type_text, named, error) ||
            !string_member(item, "order", order_text, named, error) ||
            !number_member(item, "scale", entry.scale, named, error) ||
            !number_member(item, "offset", entry.offset, named, error)) {
            return table;
        }
        const auto parsed_table = parse_table(table_text);
        if (!parsed_table) {
            error = named + " has an unknown table: \"" + table_text + "\" (holding, input, coil or discrete)";
            return table;
        }
        entry.table = *parsed_table;
        const bool bits = entry.table == ModbusTable::coil || entry.table == ModbusTable::discrete;
        // An explicit empty string is an error, while a missing type gets the table's default
        // below; both leave type_text empty, so the member itself has to be looked up.
        if (type_text.empty() && item.contains("type")) {
            error = named + " has an unknown type: \"\"";
            return table;
        }
        if (type_text.empty()) type_text = bits ? "bool" : "uint16";
        const auto parsed_type = parse_type(type_text);
        if (!parsed_type) {
            error = named + " has an unknown type: \"" + type_text + "\"";
            return table;
        }
        // Catches the mismatch both ways: a number type on a bit table and bool on a register
        // table.
        if (bits != (*parsed_type == ModbusType::boolean)) {
            error = named + ": table " + table_text + " does not take type \"" + type_text + "\"" +
                    (bits ? " (bool only)" : " (bool is for coil and discrete)");
            return table;
        }
        entry.type = *parsed_type;
        const auto parsed_order = parse_order(order_text);
        if (!parsed_order) {
            error = named + " has an unknown order: \"" + order_text + "\" (ABCD, CDAB, BADC or DCBA)";
            return table;
        }
        entry.order = *parsed_order;
        const auto address = item.find("address");
        if (address == item.end()) {
            error = named + " has no address";
            return table;
        }
        // An integer check comes first, so 5.0 is refused. Unsigned values from 2^63 up turn
        // negative in the conversion and fail the lower bound.
        if (!address->is_number_integer() || address->get<std::int64_t>() < 0 ||
            address->get<std::int64_t>() > kLastAddress) {
            error = named + " has an address outside 0-65535: " + quoted(*address);
            return table;
        }
        entry.address = static_cast<std::uint16_t>(address->get<std::int64_t>());
        // The start may be in range while the end is not: a float32 at 65535 would need register
        // 65536.
        if (entry.last() > kLastAddress) {
            error = named + ": " + type_text + " at " + std::to_string(entry.address) + " runs past 65535";
            return table;
        }
        if (const auto decimals = item.find("decimals"); decimals != item.end()) {
            if (!decimals->is_number()) {
                error = "decimals of " + named + " is not a number: " + quoted(*decimals);
                return table;
            }
            // 2.0 is a number but not an integer in JSON terms, so it gets this message and not
            // the one above.
            if (!decimals->is_number_integer() || decimals->get<std::int64_t>() < 0 ||
                decimals->get<std::int64_t>() > kMostDecimals) {
                error = named + " has decimals outside 0-15: " + quoted(*decimals);
                return table;
            }
            entry.decimals = static_cast<int>(decimals->get<std::int64_t>());
        }
        // A whole raw value times the scale, plus the offset, needs no more decimals than the
        // longer of the two. A scale of 0.1 with an offset of 0.25 gives 2 decimals and a divisor
        // exponent of 1. Missing members count as 1 and 0.
        const DecimalForm scale = decimal_form(entry.scale.value_or(1.0));
        const int carried = std::max(scale.decimals, decimal_form(entry.offset.value_or(0.0)).decimals);
        entry.divisor_exponent = scale.negative_power_of_ten;
        // -1 switches off the automatic rounding in entry_value when more than 15 decimals would
        // be needed.
        entry.scaled_decimals = carried > kMostDecimals ? -1 : carried;
        entries.push_back(std::move(entry));
    }
    table.entries = std::move(entries);
    return table;
}

// Both limits come to 250 data bytes, 2000 / 8 and 125 * 2, so the count still fits the one-byte
// field of an answer.
std::uint16_t max_read(ModbusTable table) {
    return table == ModbusTable::coil || table == ModbusTable::discrete ? 2000 : 125;
}

// Sorts indices and not the entries, so that PlannedRead::entries points back into the caller's
// vector. One pass then either extends the last read or starts a new one.
std::vector<PlannedRead> plan_reads(const std::vector<RegisterEntry>& entries, std::int32_t merge_gap) {
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so entries at the same address of one table keep their configured order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].table != entries[b].table) return entries[a].table < entries[b].table;
        return entries[a].address < entries[b].address;
    });
    std::vector<PlannedRead> reads;
    std::uint32_t end = 0;  // one past the current read's last register
    for (const std::size_t i : order) {
        const RegisterEntry& entry = entries[i];
        if (!reads.empty()) {
            PlannedRead& read = reads.back();
            // The maximum matters when an entry lies inside an earlier one: after a uint64 at 100
            // the end is 104, and a uint16 at 101 must not pull it back to 102.
            const std::uint32_t new_end = std::max<std::uint32_t>(end, entry.last() + 1);
            // With a gap of 2, a uint32 at 100 ends at 102 and a uint16 at 104 still joins, making
            // one read of 5 registers with 102 and 103 unused; one at 105 starts a new read. The
            // length test keeps the merged read within what one request may ask for.
            if (read.table == entry.table && entry.address <= static_cast<std::int64_t>(end) + merge_gap &&
                new_end - read.address <= max_read(entry.table)) {
                end = new_end;
                read.count = static_cast<std::uint16_t>(end - read.address);
                read.entries.push_back(i);
                continue;
            }
        }
        // A lone entry takes at most four registers or one bit, so a new read starts well within
        // the limit.
        end = entry.last() + 1;
        reads.push_back({entry.table, entry.address, static_cast<std::uint16_t>(entry.words()), {i}});
    }
    return reads;
}

// Gives every entry of a merged read a request of its own, with its original index. Gaps that
// merging had bridged are no longer read, and overlapping entries are read separately.
std::vector<PlannedRead> split_read(const PlannedRead& read, const std::vector<RegisterEntry>& entries) {
    std::vector<PlannedRead> pieces;
    for (const std::size_t i : read.entries) {
        pieces.push_back({entries[i].table, entries[i].address, static_cast<std::uint16_t>(entries[i].words()), {i}});
    }
    return pieces;
}

// For the bytes 11 22 33 44 the result is 0x11223344 for ABCD, 0x33441122 for CDAB, 0x22114433 for
// BADC and 0x44332211 for DCBA. With a single word the word order has no effect, so CDAB equals
// ABCD and DCBA equals BADC.
std::uint64_t combine_words(const std::uint8_t* data, std::size_t words, WordOrder order) {
    const bool swap_bytes = order == WordOrder::BADC || order == WordOrder::DCBA;
    const bool low_word_first = order == WordOrder::CDAB || order == WordOrder::DCBA;
    std::uint64_t raw = 0;
    for (std::size_t k = 0; k < words; ++k) {
        const std::size_t w = low_word_first ? words - 1 - k : k;
        const std::uint8_t hi = data[2 * w];
        const std::uint8_t lo = data[2 * w + 1];
        const std::uint16_t word = swap_bytes ? static_cast<std::uint16_t>(lo << 8 | hi)
                                              : static_cast<std::uint16_t>(hi << 8 | lo);
        // The word taken first ends up highest; four words fill the 64 bits exactly.
        raw = raw << 16 | word;
    }
    return raw;
}

// `data` must hold two bytes for each word of the type, or one byte for a boolean; nothing here
// checks the length.
RegisterValue decode_value(const std::uint8_t* data, ModbusType type, WordOrder order) {
    RegisterValue value;
    if (type == ModbusType::boolean) {
        value.kind = RegisterValue::Kind::boolean;
        // Tests bit 0 alone, so the caller shifts the wanted bit down first, as entry_value does.
        value.boolean = (data[0] & 1u) != 0;
        return value;
    }
    const std::uint64_t raw = combine_words(data, type_words(type), order);
    switch (type) {
        case ModbusType::uint16:
        case ModbusType::uint32:
        case ModbusType::uint64:
            value.kind = RegisterValue::Kind::natural;
            value.natural = raw;
            break;
        case ModbusType::int16:
            value.kind = RegisterValue::Kind::integer;
            // Narrowing to the type's own width before widening brings the sign along: 0xFFFE
            // becomes -2 and not 65534.
            value.integer = static_cast<std::int16_t>(raw);
            break;
        case ModbusType::int32:
            value.kind = RegisterValue::Kind::integer;
            value.integer = static_cast<std::int32_t>(raw);
            break;
        case ModbusType::int64:
            value.kind = RegisterValue::Kind::integer;
            value.integer = static_cast<std::int64_t>(raw);
            break;
        case ModbusType::float32:
            value.kind = RegisterValue::Kind::real;
            // Reinterprets the bit pattern instead of converting the number: 0x41200000 is 10.0.
            value.real = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
            break;
        case ModbusType::float64:
            value.kind = RegisterValue::Kind::real;
            value.real = std::bit_cast<double>(raw);
            break;
        case ModbusType::boolean: break;
    }
    return value;
}

// The entry must belong to `read` and `data` must be that read's answer, since the offset between
// their addresses is used without a bounds check.
RegisterValue entry_value(const RegisterEntry& entry, const PlannedRead& read, std::span<const std::uint8_t> data) {
    const std::size_t at = entry.address - read.address;
    RegisterValue value;
    if (entry.type == ModbusType::boolean) {
        // Coils are packed lowest bit first: a coil at 13 in a read from 0 is bit 5 of data[1].
        const std::uint8_t bit = static_cast<std::uint8_t>(data[at / 8] >> (at % 8));
        value = decode_value(&bit, entry.type, entry.order);
    } else {
        // Two bytes for each register, so an entry at 104 in a read from 100 starts at byte 8.
        value = decode_value(data.data() + 2 * at, entry.type, entry.order);
    }
    // Without scale and offset an integer keeps its kind and full 64 bits. With either one it goes
    // through a double, where values beyond 2^53 can lose their lowest digits.
    if (entry.scale || entry.offset) {
        double raw = 0;
        switch (value.kind) {
            case RegisterValue::Kind::integer: raw = static_cast<double>(value.integer); break;
            case RegisterValue::Kind::natural: raw = static_cast<double>(value.natural); break;
            case RegisterValue::Kind::real: raw = value.real; break;
            case RegisterValue::Kind::boolean: raw = value.boolean ? 1 : 0; break;
            case RegisterValue::Kind::none: break;
        }
        // raw × 0.1 is 20.400000000000002 for 204; raw ÷ 10 is the double
        // nearest 20.4. What the offset adds is rounded off again below.
        const bool whole = value.kind != RegisterValue::Kind::real;
        const double scaled = whole && entry.divisor_exponent > 0 ? raw / kPowersOfTen[entry.divisor_exponent]
                                                                  : raw * entry.scale.value_or(1.0);
        value.kind = RegisterValue::Kind::real;
        value.real = scaled + entry.offset.value_or(0.0);
        // Configured decimals take precedence and are applied below. Otherwise a raw 204 with
        // scale 0.1 and offset 0.3 is rounded to one decimal, 20.7, which removes any error left
        // by the addition.
        if (whole && !entry.decimals && entry.scaled_decimals >= 0) {
            value.real = rounded(value.real, entry.scaled_decimals);
        }
    }
    // Applies to unscaled floats as well, but not to unscaled integers or booleans, which have no
    // fraction to round.
    if (entry.decimals && value.kind == RegisterValue::Kind::real) value.real = rounded(value.real, *entry.decimals);
    return value;
}

// Writes the member that `kind` selects, so 64-bit integers go out without passing through a
// double. A value that was not set becomes null.
void write_value(const RegisterValue& value, JsonWriter& out) {
    switch (value.kind) {
        case RegisterValue::Kind::integer: out.number(value.integer); break;
        case RegisterValue::Kind::natural: out.number(value.natural); break;
        case RegisterValue::Kind::real: out.number(value.real); break;
        case RegisterValue::Kind::boolean: out.boolean(value.boolean); break;
        case RegisterValue::Kind::none: out.null(); break;
    }
}

}  // namespace orvix
