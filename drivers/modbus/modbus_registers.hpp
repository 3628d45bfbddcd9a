#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "drivers/modbus/modbus_frame.hpp"

namespace orvix {

enum class ModbusType : std::uint8_t { uint16, int16, uint32, int32, uint64, int64, float32, float64, boolean };

// Word order and byte order, two independent rules: CDAB and DCBA put the
// words low first (the whole sequence reversed), BADC and DCBA swap the two
// bytes of every word.
enum class WordOrder : std::uint8_t { ABCD, CDAB, BADC, DCBA };

// Parses a name as written in the configuration; nothing when unknown.
std::optional<ModbusTable> parse_table(const std::string& name);
std::optional<ModbusType> parse_type(const std::string& name);
std::optional<WordOrder> parse_order(const std::string& name);

// Registers (or bits) a value of `type` takes.
std::size_t type_words(ModbusType type);

// One entry of "registers": a named value read from the device.
struct RegisterEntry {
    std::string name;
    ModbusTable table = ModbusTable::holding;
    std::uint16_t address = 0;
    ModbusType type = ModbusType::uint16;
    WordOrder order = WordOrder::ABCD;
    std::optional<double> scale;
    std::optional<double> offset;
    std::optional<int> decimals;  // "decimals": what the value is rounded to, for any type
    // Set from the above when the table is read: the scale as 10^-divisor_exponent
    // (0 when it is no such power), and the decimals the scale and offset
    // carry (-1, nothing rounded, past 15 and until the table is read).
    int divisor_exponent = 0;
    int scaled_decimals = -1;

    std::size_t words() const { return type_words(type); }
    // The last register (or bit) the entry covers.
    std::uint32_t last() const { return address + static_cast<std::uint32_t>(words()) - 1; }
};

// Checks the whole "registers" value and makes its entries; nothing is made
// when any of it is wrong, and the text says what, quoting the value.
struct RegisterTable {
    std::vector<RegisterEntry> entries;
    std::string error;  // empty when the table can be used
};
RegisterTable parse_registers(const nlohmann::json& registers);

// One request of a poll and the entries its answer carries.
struct PlannedRead {
    ModbusTable table = ModbusTable::holding;
    std::uint16_t address = 0;
    std::uint16_t count = 0;
    std::vector<std::size_t> entries;  // indices into the table's entries
};

// The most one read may ask for: 125 registers or 2000 bits.
std::uint16_t max_read(ModbusTable table);

// The requests of a poll: per table in address order, entries at most
// `merge_gap` unused registers apart share one request while it stays
// within max_read().
std::vector<PlannedRead> plan_reads(const std::vector<RegisterEntry>& entries, std::int32_t merge_gap);

// One request per entry of `read`, for a device that refuses the merged one.
std::vector<PlannedRead> split_read(const PlannedRead& read, const std::vector<RegisterEntry>& entries);

// A decoded value, ready to be written.
struct RegisterValue {
    enum class Kind : std::uint8_t { none, integer, natural, real, boolean } kind = Kind::none;
    std::int64_t integer = 0;
    std::uint64_t natural = 0;
    double real = 0;
    bool boolean = false;
};

// The raw unsigned value of `words` registers (big-endian on the wire, two
// bytes each, at `data`) in `order`.
std::uint64_t combine_words(const std::uint8_t* data, std::size_t words, WordOrder order);

// The value of `type` in `order` from its registers' bytes (2 per register,
// as the answer carries them). A bool takes one bit: `data[0]`'s lowest.
RegisterValue decode_value(const std::uint8_t* data, ModbusType type, WordOrder order);

// `entry`'s value from the answer `data` to `read` (which covers it), with
// its scale and offset applied. A whole number (the integer types, a bool)
// is divided by 10^d for a scale of 10^-d (else multiplied by the scale),
// the offset added, and rounded to the scale's and offset's decimals; a
// float is multiplied and added only. "decimals" rounds any type instead.
// Nothing is rounded where |value| × 10^d passes 2^53 (the double holds no
// more); a value rounded to zero is +0.
RegisterValue entry_value(const RegisterEntry& entry, const PlannedRead& read, std::span<const std::uint8_t> data);

// The value as JSON text (NaN and the infinities as null).
void write_value(const RegisterValue& value, JsonWriter& out);

}  // namespace orvix
