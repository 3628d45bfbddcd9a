#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "drivers/modbus/modbus_frame.hpp"
#include "drivers/modbus/modbus_turns.hpp"

namespace orvix {

class StopSignal;

// What one request on a line came to.
struct Exchange {
    enum class Status {
        answered,   // `answer` is data or an exception
        timeout,    // nothing (that could be used) arrived in time
        bad_frame,  // an answer arrived that cannot be used: `reason`
        lost,       // the connection or port is gone: `reason`; the line is closed
        stopped,    // the stop ended a wait
    } status = Status::timeout;
    ModbusAnswer answer;  // data points into `bytes`
    std::string reason;
    std::uint32_t discarded = 0;  // frames that answer no request in flight, read and dropped (TCP)
    std::chrono::microseconds round_trip{0};
    std::array<std::uint8_t, 256> bytes{};
};

// Why a line could not be opened.
struct LineOpen {
    enum class Failure {
        none,
        open,      // the port cannot be opened (or the host reached): `reason`
        settings,  // the port refuses the line settings: for good
        rs485,     // the port refuses RS-485 mode: for good
        stopped,   // the stop ended the wait
    } failure = Failure::none;
    std::string reason;
};

// One serial port or TCP connection, shared by every source that names it.
// Every call but turns() and name() belongs to the holder of a turn: a source
// takes a turn (Turn) for each request, or to open the line, so units on one
// line never talk over each other.
class ModbusLine {
public:
    virtual ~ModbusLine() = default;

    // "HOST:PORT", or the port's path as the first source named it.
    const std::string& name() const { return name_; }
    TurnQueue& turns() { return turns_; }

    virtual bool is_open() const = 0;
    // Opens the port or connects, waiting at most `timeout` (TCP) and never
    // past a stop.
    virtual LineOpen open(std::chrono::milliseconds timeout, const StopSignal& stop) = 0;
    virtual void close() = 0;
    // Sends `read` and waits for its answer for at most `timeout`. Only this
    // request's answer is taken: over TCP, frames the connection holds before
    // the request goes out are dropped (each one `discarded`), and one must
    // carry the request's transaction id, unit, function and byte count; over
    // RTU, the request goes out once the line has been silent for a frame gap
    // (every byte received starts it again; at most `timeout` is waited for
    // that), and the answer must carry its unit, function, byte count and CRC.
    virtual void transact(const ModbusRead& read, std::chrono::milliseconds timeout, const StopSignal& stop,
                          Exchange& out) = 0;

protected:
    explicit ModbusLine(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
    TurnQueue turns_;
};

// Line settings of a serial port; sources sharing a port must agree on them.
struct RtuSettings {
    std::int32_t baudrate = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    std::int32_t stop_bits = 1;
    bool rs485 = false;

    bool operator==(const RtuSettings&) const = default;
    // What differs, "baudrate 9600 against 19200, ..."; empty when nothing.
    std::string difference(const RtuSettings& theirs) const;
    // The silence that parts two frames: 3.5 characters, 1.75 ms above 19200 baud.
    std::chrono::microseconds frame_gap() const;
};

// The connection to HOST:PORT that every source naming it shares.
std::shared_ptr<ModbusLine> share_tcp_line(const std::string& host, std::int32_t port);

// The port at `path` that every source naming the same device shares (one
// device, one line: the device number, so a /dev/serial/by-id/ link and the
// node it names are one). With `error` set, the device cannot be found; with
// `disagreement` set, the port is shared with other settings, and no line is
// given.
struct RtuShare {
    std::shared_ptr<ModbusLine> line;
    std::string error;
    std::string disagreement;
};
RtuShare share_rtu_line(const std::string& path, const RtuSettings& settings);

// Claims the port at `path` for `settings` before any line is open there:
// sources are built in the order of the configuration, so the first one to
// name a port sets its line settings even when a later one's worker opens
// it first. Nothing when the port is not there or already claimed or open.
// The claim lasts while the returned token lives.
std::shared_ptr<const void> claim_rtu_port(const std::string& path, const RtuSettings& settings);

// A line used by one caller alone (the diagnostic read): not shared.
std::unique_ptr<ModbusLine> make_tcp_line(const std::string& host, std::int32_t port);
std::unique_ptr<ModbusLine> make_rtu_line(const std::string& path, const RtuSettings& settings);

}  // namespace orvix
