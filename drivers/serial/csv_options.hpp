#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvix {

// How one csv field is read.
enum class CsvType {
    automatic,  // the longest numeric prefix (read_csv_field()), else text
    number,     // the whole field a JSON number (a '+' allowed), as a double; else null and an error
    integer,    // the whole field a JSON integer that fits 64 bits; else null and an error
    text,       // as sent
    strict,     // the whole field a JSON number (integer or double), else text
};

// The serial driver's csv options: "csv_types" (an object from a field's
// name, or "field_<i>", to "number", "integer", "text" or "auto"),
// "csv_strict" (bool: fields without a type are read as `strict`),
// "csv_delimiter" (one byte, default ",") and "csv_header" (bool: the header
// the device prints names the fields; see CsvHeader).
struct CsvOptions {
    std::map<std::string, CsvType, std::less<>> types;
    CsvType default_type = CsvType::automatic;
    char delimiter = ',';
    bool header = false;
};

// Reads the options above from a source's options, in the order listed. A
// wrong JSON type throws the library's type_error; a value of the right
// type that means nothing (an unknown type name, a delimiter that is not
// one byte or is a line end) is described in `error` for the driver to
// log, and the rest is read as if it were absent.
CsvOptions read_csv_options(const nlohmann::json& options, std::string& error);

}  // namespace orvix
