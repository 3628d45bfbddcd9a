#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/driver.hpp"

namespace orvix {

// Driver for a text-line device on a serial port. The port is opened when the
// worker starts, set to raw 8N1 without flow control, and put back as it was
// found when the worker stops. Every non-empty line (line feed ends it,
// carriage returns are ignored) becomes one message, decoded by the "parser"
// option:
//   "json" (default)  the line as one JSON value; anything unparsable (or
//                     nested deeper than kMaxJsonDepth) is sent as
//                     {"raw": line} and counted in "parse_errors"
//   "csv"             an object of comma-separated fields, named by
//                     "csv_fields" or "field_<i>", numbers where they parse
//   anything else     {"raw": line}
//
// Options (a JSON object): "port" (string, default ""), "baudrate" (number,
// default 115200; 9600, 19200, 38400, 57600, 115200 and 230400 are used as
// given, any other value runs the line at 115200), "parser" (string),
// "csv_fields" (array of strings). A wrong type throws the JSON library's
// type_error from the constructor.
//
// Statistics add "bytes_read", "parse_errors", "port" and "baudrate" (the
// configured value) to the base's keys.
class SerialDriver : public Driver {
public:
    // A line longer than this keeps its first kMaxLineBytes bytes; the rest of
    // it up to the line feed is read and counted but dropped, so a device that
    // never sends a line feed cannot grow the line without bound.
    static constexpr std::size_t kMaxLineBytes = 65536;

    // In json mode a value nested deeper than this is treated as unparsable:
    // it could never fit the 512-byte payload whole (each level costs an
    // opening and a closing byte), and writing it out recurses once per
    // level on the worker's stack, which a line of 32768 levels overflows.
    static constexpr std::size_t kMaxJsonDepth = 256;

    SerialDriver(const DriverConfig& config, SensorBuffer* buffer);
    ~SerialDriver() override;

    nlohmann::json get_stats() const override;

protected:
    void poll_loop() override;

    // The steps of poll_loop(); worker thread only.

    // Opens and configures port_. False after a logged failure, with the port
    // closed again.
    bool open_port();

    // Gathers bytes up to the next line feed. True with a non-empty line;
    // false for an empty line, a failed read (after the idle pause) or a stop
    // request (a partial line is then lost).
    bool read_line(std::string& line);

    // The reading for one line in the configured parser mode.
    nlohmann::json parse_line(const std::string& line);

    // Writes back the settings found at open and closes the port; idempotent.
    void close_port();

private:
    std::string port_;
    std::int32_t baudrate_;  // as configured, also when not a supported rate
    std::string parser_;
    std::vector<std::string> csv_fields_;
    int fd_ = -1;
    termios saved_termios_{};
    std::atomic<std::uint64_t> bytes_read_{0};     // line ends and dropped bytes included
    std::atomic<std::uint64_t> parse_errors_{0};   // json mode only
};

}  // namespace orvix
