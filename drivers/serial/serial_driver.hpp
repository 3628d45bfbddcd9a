#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "drivers/driver.hpp"
#include "drivers/record_stage.hpp"
#include "drivers/serial/csv_header.hpp"
#include "drivers/serial/csv_reading.hpp"
#include "drivers/serial/line_cutter.hpp"
#include "drivers/serial/line_framing.hpp"
#include "drivers/serial/nmea_sentence.hpp"
#include "drivers/serial/serial_port.hpp"
#include "drivers/worker/reconnect_loop.hpp"

namespace orvix {

// Driver for a text-line device on a serial port. The port is opened when the
// worker starts, set to raw 8N1 without flow control (SerialPort), and put
// back as it was found and closed when the worker ends, however it ends (a
// stop, a crash). Every non-empty line (line feed ends it,
// carriage returns are ignored; see LineCutter) becomes one message, decoded
// by the "parser" option:
//   "json" (default)  the line as one JSON value; anything unparsable (or
//                     nested deeper than kMaxJsonDepth) is sent as
//                     {"raw": line} and counted in "parse_errors"
//   "csv"             an object of comma-separated fields, named by
//                     "csv_fields" or "field_<i>", numbers where they parse
//                     (see CsvWriter)
//   "nmea"            an NMEA 0183 sentence, its checksum checked, decoded
//                     (see write_nmea_sentence()); a line that is no
//                     sentence or fails its checksum is sent as
//                     {"raw": line} and counted in "parse_errors", the
//                     checksum's failures also in "checksum_errors"
//   anything else     {"raw": line}
//
// Options (a JSON object): "port" (string, default ""), "baudrate" (number,
// default 115200; every standard rate from 50 to 4000000 with a termios
// constant on this platform is used as given, any other value runs the line
// at 115200 after a warning), "parser" (string), "csv_fields" (array of
// strings), "reconnect" (boolean, default false), "nmea_require_checksum"
// (boolean, default true: false reads a sentence without "*hh" too), the
// csv options of read_csv_options(), and the line's framing: "data_bits"
// (number, 5 to 8, default 8), "parity" (string, "none", "even", "odd",
// "mark" or "space", default "none") and "stop_bits" (number, 1 or 2,
// default 1). A wrong type throws the JSON library's type_error from the
// constructor; a framing value out of range logs "Invalid options for <id>:
// <what>" when the worker starts, which then ends (a configuration refused).
//
// Without any of the framing options the line stays at SerialPort's raw 8N1,
// its other framing bits as found. With any of them, the framing is set at
// every open after the raw mode (set_framing(), the input's parity check
// with it: with parity on, the port drops a byte that fails it, uncounted)
// and read back; a port that refuses it or reads back another logs "Serial
// port <port> refuses its line settings: <framing>: <what>", is closed, and
// the worker ends, with "reconnect" too (a configuration refused).
//
// The worker sleeps in poll() on the port and the stop wake-up together, and
// takes whatever has arrived in one read: an idle port costs no wake-ups, and
// a stop is seen at once. Each line's payload is written straight into a
// record (CsvWriter, write_flat_json_object(), a raw object; a json line of
// any other form is parsed into a JSON value and written out by the
// library), stamped with its own time, and the records of one read go to the
// ring in runs of up to kStagedRecords, one lock each.
//
// An open port is held with an exclusive flock (SerialPort), so a second
// program of ours cannot read it too: its open fails with the reason "in
// use by another process (pid <pid>)" (see port_lock.hpp).
//
// Without "reconnect", a port that cannot be opened ends the worker, and one
// that hangs up or fails is read again every kDeadLinePause for as long as
// the worker runs, so a dead line costs next to nothing but never recovers.
// The first dead read of an outage (the line was read fine in between, or
// never) logs one warning: "Serial port {} hung up; it is not reopened (set
// \"reconnect\": true ...)" for a hang-up or end of file, "Serial port {}
// failed: {}" with the system's reason for a failed read.
//
// With "reconnect" on, the device is opened again whenever it is gone, as
// ReconnectLoop does for every driver: at the start (a program may start
// before its device is plugged in) and when the line is lost, which is when
// a wait or read reports a hang-up, a read finds the end of file, or a read
// fails with EIO, ENXIO or ENODEV (what an unplugged adapter gives). A lost
// line is one warning "Serial port <port> lost: <reason>" (the system's
// error text, or "hang-up" or "end of file"), its unfinished line is dropped
// and the port closed; the same path is then tried after the back-off of
// ReconnectPolicy. The first failed try of an outage logs what a failed
// first open logs, later ones nothing; a reopen logs the lines of a first
// open and then "Reopened serial port <port> after <seconds> s", and
// configures the line exactly as a first open does. Other read errors are
// treated as without the option.
//
// With "csv_header" (csv mode), the header is found among the lines by
// CsvHeader: lines before it are named by "csv_fields" or "field_<i>",
// counted in "header_missing" and said once per open ("Serial port <port>:
// no header seen yet; fields named field_<i>").
// The header last seen is kept for the source and port for the life of the
// process (remembered_csv_header()).
//
// Statistics add "bytes_read" (every byte received, line ends and dropped
// bytes included), "parse_errors", "port" and "baudrate" (the configured
// value) to the base's keys; in nmea mode also "checksum_errors"; with
// "csv_header" also "header_missing"; with "reconnect" on also "connected" (the port
// is open and configured) and "reconnects" (reopens after a lost line; see
// ReconnectPolicy). Counters carry across reopens. Without "reconnect", a
// port that hung up or failed adds "hung_up": true while the outage lasts
// (the line is dead for good, but the worker still runs, so "running" alone
// cannot tell a caller that nothing will come).
class SerialDriver : public Driver {
public:
    // A line longer than this keeps its first kMaxLineBytes bytes; the rest of
    // it up to the line feed is read and counted but dropped, so a device that
    // never sends a line feed cannot grow the line without bound.
    static constexpr std::size_t kMaxLineBytes = LineCutter::kMaxLineBytes;

    // The most one read() takes from the port.
    static constexpr std::size_t kReadBytes = 32 * 1024;

    // The most records pushed into the ring as one run. A read can hold
    // thousands of lines; a run of 64 takes the lock once per 40 KB of
    // records while a consumer waiting for the first of them waits little.
    static constexpr std::size_t kStagedRecords = 64;

    // How long the worker rests before it reads again from a port that hung
    // up or failed: such a port reports so again at once, forever.
    static constexpr std::chrono::milliseconds kDeadLinePause{50};

    // In json mode a value nested deeper than this is treated as unparsable:
    // it could never fit the 512-byte payload whole (each level costs an
    // opening and a closing byte), and writing it out recurses once per
    // level on the worker's stack, which a line of 32768 levels overflows.
    static constexpr std::size_t kMaxJsonDepth = 256;

    SerialDriver(const DriverConfig& config, SensorBuffer* buffer);
    ~SerialDriver() override;

    nlohmann::json get_stats() const override;

    // A line and its reading one at a time, for a caller that serves the
    // port itself (a subclass's loop between open_port() and close_port(),
    // a test). The worker does not call them: it reads in bulk and writes
    // each payload straight into its record. Both belong to the thread that
    // serves the port, and to no other while a worker runs.

    // Clears `line`, then reads the port until a line is complete, cut and
    // counted in "bytes_read" as the worker does (LineCutter: a line feed
    // ends it, carriage returns are dropped, empty lines skipped). True with
    // the non-empty line in `line`; false when a stop is requested (the
    // unfinished line is kept for the next call), the port is not open, or
    // it hung up or failed (after a rest of kDeadLinePause, so a loop that
    // calls again does not spin).
    bool read_line(std::string& line);

    // The reading of `line` in the configured parser mode, as a JSON value:
    // the parse of the payload text the worker writes for it (whole, not
    // cut at 512 bytes), so a json line that cannot be parsed is
    // {"raw": line}. Counts what the worker counts for the line
    // ("parse_errors", "checksum_errors"). Fields are named by the header
    // last seen with "csv_header", but the line itself is not looked at as
    // a header.
    nlohmann::json parse_line(const std::string& line);

protected:
    void poll_loop() override;

    // The steps of poll_loop(); worker thread only.

    // Opens and configures port_. False after a failure, with the port closed
    // again; the failure is logged unless `report_failure` is false. The
    // lines of a successful open are always logged.
    bool open_port(bool report_failure = true);

    // What one read_lines() came to.
    enum class Read {
        more,     // read, or rested on a dead line: go on reading
        stopped,  // the stop ended a wait
        lost,     // the line is lost (only with "reconnect" on)
    };

    // Waits for the port (or the stop), reads whatever is waiting, counts it
    // in "bytes_read" and sends each line it completes: staged in `stage`
    // and pushed in runs. On a hang-up, end of file or failed
    // read: with "reconnect" on and a lost line, `lost_reason` says why and
    // nothing else is done; otherwise rests kDeadLinePause (a failed read
    // also drops the unfinished line).
    Read read_lines(LineCutter& lines, char* chunk, std::size_t size, RecordStage& stage,
                    std::string& lost_reason);

    // Writes the payload for one line in the configured parser mode.
    void write_line(std::string_view line, JsonWriter& out) { count(write_payload(line, out)); }

    // Writes back the settings found at open and closes the port; idempotent.
    // ReconnectLoop calls it on every way out of the worker.
    void close_port();

private:
    enum class Parser { json, csv, raw, nmea };

    // What one line's payload found wrong, for the counters.
    struct LineFaults {
        std::size_t parse_errors = 0;
        bool checksum_error = false;
    };
    void count(const LineFaults& faults) {
        if (faults.parse_errors != 0) parse_errors_.fetch_add(faults.parse_errors);
        if (faults.checksum_error) checksum_errors_.fetch_add(1);
    }

    // write_line() without the counting.
    LineFaults write_payload(std::string_view line, JsonWriter& out);

    // An nmea line's payload.
    LineFaults write_nmea_line(std::string_view line, JsonWriter& out);

    // A json line as a value: parsed, or {"raw": line} and `failed` set.
    nlohmann::json parse_json_line(std::string_view line, bool& failed);

    // Stages the payload of one reading line, stamped `timestamp`; a full
    // stage is pushed.
    void stage_line(RecordStage& stage, std::string_view line, double timestamp);

    // Reads "data_bits", "parity" and "stop_bits" into framing_, or what is
    // wrong with them into framing_error_.
    void read_framing();

    // Sets framing_ on the open port and reads it back. False after a
    // refusal (logged, the configuration refused: refused_) or a failure
    // (logged if `report_failure`), with the port closed.
    bool set_framing_on_port(bool report_failure);

    // With "csv_header": one line through the header's watch (CsvHeader).
    void take_csv_line(RecordStage& stage, std::string_view line);

    std::string port_;
    std::int32_t baudrate_;  // as configured, also when not a supported rate
    std::string parser_;
    std::vector<std::string> csv_fields_;
    Parser mode_;     // parser_, resolved once
    CsvWriter csv_;   // the worker's alone
    std::string json_text_;  // a json line's text from the library; the worker's alone
    SerialPort tty_;  // the open port, closed between worker runs; the worker's alone
    bool outage_reported_ = false;  // worker only: this dead spell is logged
    // Set by the worker with outage_reported_ (only a dead line without
    // "reconnect" gets there), read by get_stats() on any thread; a lone
    // flag, so relaxed order is enough.
    std::atomic<bool> hung_up_{false};
    std::atomic<std::uint64_t> bytes_read_{0};     // line ends and dropped bytes included
    std::atomic<std::uint64_t> parse_errors_{0};   // json, nmea and typed csv fields
    std::atomic<std::uint64_t> checksum_errors_{0};  // nmea mode only
    bool nmea_require_checksum_ = true;
    std::string csv_options_error_;  // a bad csv option's value, said at start in csv mode
    bool csv_header_ = false;        // csv mode with "csv_header"
    CsvHeader header_;               // the worker's alone
    std::string header_key_;         // the source and port, for remember_csv_header()
    bool header_warned_ = false;     // worker only: this open's lines without a header are said
    std::atomic<std::uint64_t> header_missing_{0};  // readings recorded before a header was seen
    LineCutter line_reader_;         // read_line()'s unfinished line
    // With any of "data_bits", "parity", "stop_bits": set and read back at
    // every open; without, the line stays at SerialPort's raw 8N1.
    std::optional<LineFraming> framing_;
    std::string framing_error_;  // a framing option's value that means nothing, said at start
    bool refused_ = false;       // worker only: the port refuses framing_, for good
    ReconnectLoop link_{{"Serial port", "serial port"}};  // "reconnect" is read last
};

}  // namespace orvix
