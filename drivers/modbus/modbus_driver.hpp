#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/driver.hpp"
#include "drivers/modbus/modbus_line.hpp"
#include "drivers/modbus/modbus_registers.hpp"
#include "drivers/modbus/modbus_turns.hpp"
#include "drivers/worker/failure_run.hpp"
#include "drivers/worker/reconnect_loop.hpp"

namespace orvix {

// Everything a Modbus request needs besides the registers: the options
// "transport", "host", "tcp_port", "port", "baudrate", "parity", "stop_bits",
// "rs485", "unit" and "timeout_ms", read in that order (a wrong JSON type
// throws the library's type_error). `error` names the first value outside
// its range; `transport_error` an unknown transport.
struct ModbusTarget {
    bool tcp = true;
    std::string host = "127.0.0.1";
    std::int32_t tcp_port = 502;
    std::string port;
    RtuSettings rtu;
    std::int32_t unit = 1;
    std::int32_t timeout_ms = 1000;
    std::string transport_error;  // the transport as given, when unknown
    std::string error;            // what is out of range, quoting the value

    static ModbusTarget read(const nlohmann::json& options);
    // "HOST:PORT" over TCP, the port's path over RTU.
    std::string connection() const;
};

// A source polling one Modbus unit over TCP or RTU. Each poll reads its
// register table with as few requests as merge_gap allows, one request per
// turn on the line (shared with every source naming the same connection or
// port, see ModbusLine), and sends one payload: the registers that were
// answered, by name in byte order. A request that fails leaves its
// registers out; a poll where every request failed sends nothing. What was
// answered is sent even when a later request of the poll loses the line.
//
// Options: those of ModbusTarget, then "poll_interval_us" (1000000),
// "merge_gap" (8), "reconnect" (false) and "registers" (checked by hand when
// the worker starts: a table that cannot be used is logged and ends it).
//
// The line is opened and served through ReconnectLoop; with "reconnect" a
// refused or lost connection (a port that hangs up) is tried again on its
// back-off, without it a lost line is logged once and the worker ends.
// Every wait (the turn, the silence before a request, the answer, the
// connect, the poll schedule) also waits on the stop wake-up.
//
// A merged request answered with exception 2 is split for good into one
// request per entry, logged once. A unit that does not answer (or answers
// bad frames) is logged once per run of such failures (FailureRun) and once
// when it answers again; an exception answer once per run of exceptions to
// that request.
//
// Statistics add "requests", "responses" (answers of any kind, exceptions
// included), "timeouts", "exceptions", "frame_errors" (bad answers, and
// frames that answer no request in flight: one each), "round_trip_us" (the
// last answer's), and
// "connected"/"reconnects" with "reconnect".
class ModbusDriver : public Driver {
public:
    ModbusDriver(const DriverConfig& config, SensorBuffer* buffer);
    ~ModbusDriver() override;

    nlohmann::json get_stats() const override;

protected:
    void poll_loop() override;

private:
    bool open_line(bool report_failure);
    std::optional<std::string> serve();
    // One request of the plan, its entries' values kept. False when the
    // serving must end: `lost` says why when the line is gone.
    bool request(std::size_t index, std::optional<std::string>& lost);
    void log_failure(const Exchange& exchange);

    ModbusTarget target_;
    std::int32_t poll_interval_us_;
    std::int32_t merge_gap_;
    nlohmann::json registers_;
    std::string options_error_;

    // The worker's alone.
    RegisterTable table_;
    // A request of the plan and its own run of exception answers: one
    // register the device refuses is logged once, however often the others
    // answer between its refusals.
    struct Request {
        PlannedRead read;
        FailureRun refusals;
    };
    std::vector<Request> plan_;
    std::vector<std::size_t> by_name_;     // entries in payload order
    std::vector<RegisterValue> values_;    // this poll's, kind none when not read
    std::shared_ptr<ModbusLine> line_;
    std::shared_ptr<const void> claim_;  // the port's line settings, taken in configuration order
    TurnQueue::Waiter waiter_;
    Exchange exchange_;
    FailureRun failures_;  // the unit's: timeouts and bad frames, ended by any answer
    bool gave_up_ = false;
    bool lost_reported_ = false;

    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> responses_{0};
    std::atomic<std::uint64_t> timeouts_{0};
    std::atomic<std::uint64_t> exceptions_{0};
    std::atomic<std::uint64_t> frame_errors_{0};
    std::atomic<std::int64_t> round_trip_us_{0};
    ReconnectLoop link_{{"Modbus connection", "Modbus connection"}};
};

}  // namespace orvix
