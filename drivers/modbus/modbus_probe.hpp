#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/modbus/modbus_registers.hpp"

namespace orvix {

// What one diagnostic read came to: the words (or bits, 0 or 1) read, or the
// exception the unit answered ("exception 2 (illegal data address)") with
// no words.
struct ProbeResult {
    std::vector<std::uint16_t> values;
    std::string exception;
};

// One read request of `count` registers or bits of `table` from `address`,
// on a line of its own (not shared with any running source) described by a
// source's options (ModbusTarget: "transport", "host", "tcp_port", "port",
// "baudrate", "parity", "stop_bits", "unit", "timeout_ms"), through the
// drivers' own framing. Runs on the calling thread and waits at most the
// connect and the answer's timeout.
//
// Throws std::invalid_argument for options, table or count that cannot be
// used (count 1 to 125 registers or 2000 bits), and std::runtime_error with
// the reason, as the driver's log lines give it ("Modbus unit 3 on
// 127.0.0.1:5020 did not answer within 100 ms"), when the line cannot be
// opened or no usable answer came.
ProbeResult modbus_probe(const nlohmann::json& options, const std::string& table, std::int64_t address,
                         std::int64_t count);

// The value of `type` in `order` ("float32", "CDAB") from the leading
// registers of `words` (as many as the type takes). Throws
// std::invalid_argument for an unknown type or order, a bool, or too few
// words.
RegisterValue modbus_decode(const std::vector<std::uint16_t>& words, const std::string& type,
                            const std::string& order);

}  // namespace orvix
