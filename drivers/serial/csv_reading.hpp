#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
// With CsvOptions, the line is cut at the options' delimiter, each field is
// read as its type says (the type given for its key, else for
// "field_<i>", else the default), and with a header the names come from
// the header line (see data_line()). Without them each field is a number
// where it reads as one (read_csv_field()), else its text.
class CsvWriter {
public:
    explicit CsvWriter(std::vector<std::string> names, CsvOptions options = {});

    // Writes one line's reading; returns how many fields were refused (a
    // "number" or "integer" field that is not one, written as null).
    std::size_t write(std::string_view line, JsonWriter& out);

    // With "csv_header": whether `line` is a reading. After start_over()
    // the header is read: it names the fields (in place of the names given)
    // and is not a reading; a later line equal to it (a device that
    // restarted) is not one either. Always true without the option.
    //
    // The first line after an open may be the tail of one the device was
    // sending, or (a board that resets when its port is opened) its header,
    // whole. It is held until the next line: it is the header when it is
    // one by its shape (see header_shaped()); otherwise it is dropped and
    // that next line is the header.
    bool data_line(std::string_view line) { return !options_.header || header_line(line); }
    // The next line is a header again (called at every open).
    void start_over() { header_state_ = options_.header ? HeaderState::first_line : HeaderState::known; }

private:
    // Field counts up to this keep their key order; wider lines sort each time.
    static constexpr std::size_t kKeptOrders = 64;

    // Makes keys_ and escaped_keys_ cover `count` fields.
    void name_fields(std::size_t count);
    // The fields' indices in key order, one per distinct key (its last field).
    const std::vector<std::uint32_t>& order_for(std::size_t count);
    void sort_fields(std::size_t count, std::vector<std::uint32_t>& order) const;
    void use_header(std::string_view line);
    bool header_line(std::string_view line);
    // Whether `first` reads as a header above `next`: as many fields, none
    // of `first`'s empty or made only of what a number is made of (so no
    // tail of a number), and one of `next`'s a whole number (so `next` is a
    // reading, not a second line of text).
    bool header_shaped(std::string_view first, std::string_view next) const;

    std::vector<std::string> names_;
    CsvOptions options_;
    enum class HeaderState { first_line, second_line, known };
    HeaderState header_state_ = HeaderState::known;
    std::string first_line_;                 // the first line after an open, until the next
    std::string header_;                     // the header line last read
    std::vector<CsvType> types_;             // field i's type
    std::vector<std::string> keys_;          // field i's key
    std::vector<std::string> escaped_keys_;  // field i's `"key":` as JSON text
    std::vector<std::vector<std::uint32_t>> orders_;  // by field count, made when first needed
    std::vector<std::uint32_t> wide_order_;           // for lines wider than kKeptOrders
    std::vector<std::string_view> fields_;            // the current line's fields
};

}  // namespace orvix
