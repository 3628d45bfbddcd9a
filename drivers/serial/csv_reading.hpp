#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvix {

// The reading for one csv line: the line is cut at every comma (no quoting,
// no trimming; empty fields count), field i is named names[i], or
// "field_<i>" beyond the names given, and a later field of the same name
// replaces an earlier one.
nlohmann::json csv_reading(std::string_view line, const std::vector<std::string>& names);

// The value of one csv field. A field holding a full stop anywhere is read
// as a double, any other as a 32-bit int (base 10), each from its longest
// numeric prefix after leading white space: "12abc" is 12, " 7" is 7, "+5" is
// 5, "1e3" is 1, ".5" is 0.5, "3." is 3.0, "1.2.3" is 1.2, "0x1A" is 0 and
// "0x1.8" (a hexadecimal double) is 1.5. A field with no number in front, a
// value out of range for its type, and a prefix that reads only as infinity
// or NaN ("INFO.log", "nan.5") keep the field's text as a JSON string.
//
// Numbers are read in the "C" locale whatever locale the process has set: a
// host whose locale writes decimal commas still reads "21.5" as 21.5.
nlohmann::json csv_value(std::string_view field);

}  // namespace orvix
