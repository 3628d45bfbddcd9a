// Serial device output through each parser mode into the ring.
//
// Input: one byte choosing the mode (its value mod 4: raw, csv, csv with
// field names, json), then what the device sends. The stream is cut into
// lines as the driver's reader does (a line feed ends a line, carriage
// returns are dropped, empty lines are skipped, a line keeps its first
// kMaxLineBytes bytes), and must come out the same however it arrives in
// pieces. Each line goes through the driver's own payload step
// (write_line() into a staged record) and push into a real ring; the
// message drained for it is checked against the mode's contract and, byte
// for byte, against the reference reading (tests/oracle). The port itself
// is left out: a pseudo-terminal per input would cost more than the
// writing under test.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/ring/sensor_buffer.hpp"
#include "drivers/serial/line_cutter.hpp"
#include "drivers/serial/serial_driver.hpp"
#include "message_checks.hpp"
#include "tests/oracle/json_value_payloads.hpp"

namespace {

using nlohmann::json;
using orvix::fuzz::check_message;
using orvix::fuzz::require;

// The driver's payload step, staged and pushed as its reader does; the
// driver never starts.
class LineParser : public orvix::SerialDriver {
public:
    using SerialDriver::SerialDriver;

    bool push_line(const std::string& line) {
        orvix::RecordStage stage = make_stage(1);
        stage.add(get_timestamp(), [&](orvix::JsonWriter& out) {
            write_line(line, out);
            return true;
        });
        return push_staged(stage) == 1;
    }
};

enum class Mode { raw, csv, csv_named, json };

struct Setup {
    Mode mode;
    const char* id;
    const char* parser;
    std::vector<std::string> names;  // csv_fields
};

// "t" and "h" name the first two fields; the third name collides with the
// name the fifth field would get by default.
const Setup kSetups[] = {
    {Mode::raw, "raw", "raw", {}},
    {Mode::csv, "csv", "csv", {}},
    {Mode::csv_named, "csv-named", "csv", {"t", "h", "field_4"}},
    {Mode::json, "json", "json", {}},
};

struct Bench {
    orvix::SensorBuffer ring;  // one ring for the whole run: making one zeroes ~10 MB
    std::vector<std::unique_ptr<LineParser>> parsers;

    Bench() {
        for (const Setup& setup : kSetups) {
            json options{{"parser", setup.parser}};
            if (!setup.names.empty()) options["csv_fields"] = setup.names;
            parsers.push_back(std::make_unique<LineParser>(orvix::DriverConfig{setup.id, "serial", options}, &ring));
        }
    }
};

Bench* bench = nullptr;

void check_reading(const Setup& setup, const std::string& line, const json& reading) {
    switch (setup.mode) {
        case Mode::raw:
            require(reading.is_object() && reading.size() == 1 && reading.contains("raw") &&
                        reading["raw"].is_string(),
                    "raw mode gave something other than {\"raw\": text}", reading.dump());
            // Valid text comes through unchanged; anything else is replaced.
            if (orvix::fuzz::valid_utf8(line)) {
                require(reading["raw"] == line, "raw mode changed a valid line", line);
            }
            break;
        case Mode::csv:
        case Mode::csv_named: {
            require(reading.is_object(), "csv mode gave no object", reading.dump());
            std::size_t fields = 1;
            for (char c : line) fields += c == ',';
            // Only a collision of names can merge two fields into one key.
            const bool exact = setup.mode == Mode::csv || fields < 5;
            require(exact ? reading.size() == fields : reading.size() <= fields,
                    "csv mode lost or invented fields", line);
            // A field whose prefix reads only as infinity or NaN ("inf.",
            // "nan.0") keeps its text, so no field is ever null.
            for (const auto& [name, value] : reading.items()) {
                require(value.is_number() || value.is_string(), "csv field is neither number nor text",
                        reading.dump());
            }
            break;
        }
        case Mode::json:
            break;  // any JSON value is a valid reading
    }
}

void push_and_check(const Setup& setup, LineParser& parser, const std::string& line) {
    require(parser.push_line(line), "a push into an empty ring failed");
    const std::vector<orvix::SensorMessage> drained = bench->ring.drain();
    require(drained.size() == 1, "one line did not give exactly one message");
    const json expected = orvix::oracle::serial_reading(setup.parser, setup.names, line).value;
    require(drained[0].payload_view() == orvix::oracle::payload(expected), "the payload is not the reference's",
            expected.dump(-1, ' ', false, json::error_handler_t::replace));
    if (const auto reading = check_message(drained[0], setup.id, "serial")) {
        check_reading(setup, line, *reading);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    bench = new Bench();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t which = data[0] % std::size(kSetups);
    const Setup& setup = kSetups[which];
    LineParser& parser = *bench->parsers[which];

    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> whole, in_pieces;
    orvix::LineCutter once, piecewise;
    once.feed(stream, [&](std::string_view line) { whole.emplace_back(line); });
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n =
            std::min<std::size_t>(stream.size() - at, 1 + static_cast<unsigned char>(stream[at]) % 23);
        piecewise.feed(stream.substr(at, n), [&](std::string_view line) { in_pieces.emplace_back(line); });
        at += n;
    }
    require(whole == in_pieces, "the lines depend on how the stream was cut");
    require(once.partial_size() == piecewise.partial_size(),
            "the unfinished line depends on how the stream was cut");
    // A last line without its line feed is still being read by the driver;
    // parsing it as well covers inputs the mutator never ends with one.
    once.feed("\n", [&](std::string_view line) { whole.emplace_back(line); });
    for (const std::string& line : whole) push_and_check(setup, parser, line);
    return 0;
}
