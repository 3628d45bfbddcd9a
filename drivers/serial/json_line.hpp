#pragma once

#include <string_view>

#include "core/json/json_writer.hpp"

namespace orvix {

// The common json-mode line, written out in one pass while it is checked:
// one object whose members are all strings, numbers, true, false or null,
// with keys in any order, and whose strings hold no backslash and no
// control character and are valid UTF-8. For such a line the text written
// is byte for byte what nlohmann::json::parse(line) dumped compactly gives:
// the members sorted by key in byte order, of a key given twice only the
// last (the parser's later assignment replaces the earlier), strings and
// literals as they stand, and every number read and written again as the
// library reads and writes it (an integer that fits 64 bits stays one, "-0"
// is 0; anything else becomes the nearest double, written by the library's
// own formatting: "2.50" is 2.5, "-3e2" is -300.0).
//
// Keys already in order cost nothing more; otherwise the members written
// are put in order from a copy of them, within the payload's bytes.
//
// Returns false for any other line (nesting, escapes, bad syntax, a number
// beyond a double, keys out of order in an object too wide for the
// payload): `out` then holds some of the line and the caller starts it
// again on the general path, parsing the line into a JSON value.
bool write_flat_json_object(std::string_view line, JsonWriter& out);

}  // namespace orvix
