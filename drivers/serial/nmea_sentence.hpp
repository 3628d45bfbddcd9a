#pragma once

#include <string_view>

#include "core/json/json_writer.hpp"

namespace orvix {

// What became of one line in the serial driver's "nmea" mode.
enum class NmeaOutcome {
    sentence,         // decoded, or written as talker, type and fields
    checksum_error,   // no "*hh" where one is required, or the wrong one: written as {"raw": line}
    not_a_sentence,   // no '$' or '!' in front, or no talker and type: written as {"raw": line}
    unreadable_field, // a field a known sentence needs is not of its form: written as talker,
                      // type and fields, so nothing is lost
};

// Checks one NMEA 0183 line ('$' or '!', the address, comma-separated
// fields, '*' and two hexadecimal digits, either case, the exclusive or of
// every byte between the '$' and the '*') and writes its payload as compact
// JSON, keys in byte order, straight into `out`:
//   - GGA, RMC, GLL, VTG, GSA and ZDA decoded into named values (talker,
//     type, time as sent and time_s, date, signed decimal degrees, ...;
//     an empty field leaves its key out);
//   - any other sentence as {"fields": [...], "talker": ..., "type": ...}
//     with the fields as text; a proprietary sentence ("$P" and a
//     three-letter maker code) has talker "P", the maker code as its type,
//     and whatever follows the code, cut at the commas, as its fields.
// Without `require_checksum` a line with no '*' at all is read too; a
// checksum that is there is always checked.
//
// A pure function of its input: any thread, no allocation, never throws.
NmeaOutcome write_nmea_sentence(std::string_view line, bool require_checksum, JsonWriter& out) noexcept;

}  // namespace orvix
