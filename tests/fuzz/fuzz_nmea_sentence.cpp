// The nmea mode's sentence decoder on any line.
//
// Input: one byte whose low bit says whether a checksum is required, then
// the line. Every payload kept whole must be the JSON library's own compact
// text of what it holds (so keys in byte order, numbers and strings as the
// library writes them); a line refused is {"raw": line}; and a line read
// with a checksum required reads the same without.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "drivers/serial/nmea_sentence.hpp"
#include "message_checks.hpp"

namespace {

using nlohmann::json;
using orvix::fuzz::require;
using orvix::NmeaOutcome;

constexpr std::size_t kPayloadBytes = 512;

struct Written {
    NmeaOutcome outcome;
    std::string text;
    bool cut;
};

Written write(std::string_view line, bool require_checksum) {
    std::vector<char> buffer(kPayloadBytes);
    orvix::JsonWriter out(buffer.data(), buffer.size());
    const NmeaOutcome outcome = orvix::write_nmea_sentence(line, require_checksum, out);
    return {outcome, std::string(buffer.data(), out.size()), out.cut()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return 0;
    const bool require_checksum = (input[0] & 1) != 0;
    // The line lives in its own allocation, so a read past it is caught.
    const std::vector<char> bytes(input + 1, input + size);
    const std::string_view line(bytes.data(), bytes.size());

    const Written got = write(line, require_checksum);
    if (got.outcome == NmeaOutcome::checksum_error || got.outcome == NmeaOutcome::not_a_sentence) {
        const std::string raw = json{{"raw", std::string(line)}}.dump(-1, ' ', false, json::error_handler_t::replace);
        require(got.text == raw.substr(0, kPayloadBytes), "a refused line is its raw object");
    } else if (!got.cut) {
        const json value = json::parse(got.text, nullptr, false);
        require(value.is_object(), "a sentence's payload is one JSON object");
        require(value.dump() == got.text, "a payload is the library's compact text of its value");
        require(value.contains("talker") && value.contains("type"), "a sentence names its talker and type");
    }
    if (require_checksum && got.outcome != NmeaOutcome::checksum_error) {
        const Written lenient = write(line, false);
        require(lenient.outcome == got.outcome && lenient.text == got.text,
                "a checked sentence reads the same when the checksum is optional");
    }
    return 0;
}
