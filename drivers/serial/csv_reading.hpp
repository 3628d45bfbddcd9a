#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/json_writer.hpp"
#include "drivers/serial/csv_options.hpp"

namespace orvix {

// What one csv field reads as. A field holding a full stop anywhere is read
// as a double, any other as a 32-bit int (base 10), each from its longest
// numeric prefix after leading white space: "12abc" is 12, " 7" is 7, "+5" is
// 5, "1e3" is 1, ".5" is 0.5, "3." is 3.0, "1.2.3" is 1.2, "0x1A" is 0 and
// "0x1.8" (a hexadecimal double) is 1.5. A field with no number in front, a
// value out of range for its type (a double too small for a normal number
// included, as strtod reports it), and a prefix that reads only as infinity
// or NaN ("INFO.log", "nan.5") are text.
//
// Numbers are read in the "C" locale whatever locale the process has set: a
// host whose locale writes decimal commas still reads "21.5" as 21.5.
struct CsvField {
    enum class Kind { text, integer, real };
    Kind kind = Kind::text;
    std::int32_t integer = 0;  // when kind is integer
    double real = 0.0;         // when kind is real
};
CsvField read_csv_field(std::string_view field);

// Calls each(field) for every field of `line` cut at `delimiter`, in order
// (a line without one is one field, empty fields count); returns how many
// there were. An `each` that returns a bool stops the cutting with false
// (the count then ends with that field).
template <class Each>
std::size_t for_each_csv_field(std::string_view line, char delimiter, Each&& each) {
    std::size_t count = 0;
    for (;;) {
        const std::size_t cut = line.find(delimiter);
        ++count;
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(each(line))>, bool>) {
            if (!each(line.substr(0, cut))) return count;
        } else {
            each(line.substr(0, cut));
        }
        if (cut == std::string_view::npos) return count;
        line.remove_prefix(cut + 1);
    }
}

// Whether the whole field, ASCII spaces trimmed, is a number as JSON writes
// one ("21.5", "-3e2", "40"), a leading '+' allowed.
bool is_whole_number(std::string_view field);

// Writes the reading of one csv line as payload text: the line is cut at
// every comma (no quoting, no trimming; empty fields count), field i is
// named names[i], or "field_<i>" beyond the names given, each value what
// read_csv_field() finds (a number, or the field's text as a JSON string),
// and a later field of the same name replaces an earlier one. The text is
// byte for byte what that object's nlohmann::json::dump() gives (keys in
// byte order), written without building the value. The key order for a
// given number of fields is worked out once and kept, so a steady stream of
// lines of one shape costs no sorting and, once the scratch space has grown
// to the widest line, no allocation. One thread at a time.
//
// With CsvOptions, the line is cut at the options' delimiter and each field
// is read as its type says (the type given for its key, else for
// "field_<i>", else the default). Without them each field is a number where
// it reads as one (read_csv_field()), else its text. A header line found by
// CsvHeader names the fields from then on (use_header()).
class CsvWriter {
public:
    explicit CsvWriter(std::vector<std::string> names, CsvOptions options = {});

    // Writes one line's reading; returns how many fields were refused (a
    // "number" or "integer" field that is not one, written as null).
    std::size_t write(std::string_view line, JsonWriter& out);

    // Names the fields of every later line by the fields of `header`, in
    // place of the names given; "field_<i>" beyond them.
    void use_header(std::string_view header);

private:
    // Field counts up to this keep their key order; wider lines sort each time.
    static constexpr std::size_t kKeptOrders = 64;

    // Makes keys_ and escaped_keys_ cover `count` fields.
    void name_fields(std::size_t count);
    // The fields' indices in key order, one per distinct key (its last field).
    const std::vector<std::uint32_t>& order_for(std::size_t count);
    void sort_fields(std::size_t count, std::vector<std::uint32_t>& order) const;
    std::vector<std::string> names_;
    CsvOptions options_;
    std::vector<CsvType> types_;             // field i's type
    std::vector<std::string> keys_;          // field i's key
    std::vector<std::string> escaped_keys_;  // field i's `"key":` as JSON text
    std::vector<std::vector<std::uint32_t>> orders_;  // by field count, made when first needed
    std::vector<std::uint32_t> wide_order_;           // for lines wider than kKeptOrders
    std::vector<std::string_view> fields_;            // the current line's fields
};

}  // namespace orvix
