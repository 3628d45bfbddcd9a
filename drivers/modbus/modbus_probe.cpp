/*
 * Performs one diagnostic read on a private line and separately decodes register words into a
 * typed value. modbus_probe checks all its input before it opens the line, sends one request and
 * turns the outcome into values, an exception text or a thrown error. modbus_decode takes words
 * such as those it returns, lays them out as bytes again and passes them to decode_value. Neither
 * keeps state between calls.
 */
#include "drivers/modbus/modbus_probe.hpp"

#include <stdexcept>

#include "drivers/modbus/modbus_driver.hpp"
#include "drivers/modbus/modbus_line.hpp"
#include "drivers/worker/stop_signal.hpp"

namespace orvix {

ProbeResult modbus_probe(const nlohmann::json& options, const std::string& table, std::int64_t address,
                         std::int64_t count) {
    const ModbusTarget target = ModbusTarget::read(options);
    if (!target.transport_error.empty()) {
        throw std::invalid_argument("Invalid transport: " + target.transport_error + " (tcp or rtu)");
    }
    if (!target.error.empty()) throw std::invalid_argument("Invalid options: " + target.error);
    const auto parsed = parse_table(table);
    if (!parsed) throw std::invalid_argument("Unknown table: " + table + " (holding, input, coil or discrete)");
    if (address < 0 || address > 65535) {
        throw std::invalid_argument("Address " + std::to_string(address) + " is outside 0-65535");
    }
    // The count is bounded before it is added to the address, so the sum cannot overflow. From
    // address 65530 a count of 6 ends at 65535 and passes, while 7 is refused.
    if (count < 1 || count > max_read(*parsed) || address + count - 1 > 65535) {
        throw std::invalid_argument("Count " + std::to_string(count) + " from " + std::to_string(address) +
                                    " is outside 1-" + std::to_string(max_read(*parsed)) + " or runs past 65535");
    }
    // The narrowing casts of address and count lose nothing after the range checks above.
    const ModbusRead read{static_cast<std::uint8_t>(target.unit), *parsed, static_cast<std::uint16_t>(address),
                          static_cast<std::uint16_t>(count)};
    const std::string conn = target.connection();
    const std::string unit = "Modbus unit " + std::to_string(target.unit) + " on " + conn;
    const std::unique_ptr<ModbusLine> line =
        target.tcp ? make_tcp_line(target.host, target.tcp_port) : make_rtu_line(target.port, target.rtu);
    // Nothing raises this signal, so the waits below end through their timeouts or a result.
    const StopSignal never;
    const auto timeout = std::chrono::milliseconds(target.timeout_ms);
    const LineOpen opened = line->open(timeout, never);
    if (opened.failure != LineOpen::Failure::none) {
        throw std::runtime_error((target.tcp ? "Failed to connect to Modbus TCP " : "Failed to open Modbus port ") +
                                 conn + ": " + opened.reason);
    }
    // Must outlive `data` below, which points into this object's own byte array.
    Exchange exchange;
    line->transact(read, timeout, never, exchange);
    switch (exchange.status) {
        case Exchange::Status::timeout:
            throw std::runtime_error(unit + " did not answer within " + std::to_string(target.timeout_ms) + " ms");
        case Exchange::Status::bad_frame: throw std::runtime_error(unit + " sent a bad frame: " + exchange.reason);
        case Exchange::Status::lost:
        case Exchange::Status::stopped: throw std::runtime_error("Modbus connection " + conn + " lost: " + exchange.reason);
        case Exchange::Status::answered: break;
    }
    ProbeResult result;
    // An exception is returned instead of thrown: the unit did answer, and the caller gets its
    // refusal with no values.
    if (exchange.answer.kind == ModbusAnswer::Kind::exception) {
        result.exception = "exception " + std::to_string(exchange.answer.exception) + " (" +
                           exception_name(exchange.answer.exception) + ")";
        return result;
    }
    const auto data = exchange.answer.data;
    for (std::size_t i = 0; i < read.count; ++i) {
        // Bits are packed lowest first, so bit 10 is bit 2 of data[1]. Registers arrive high byte
        // first. The indexing relies on the answer holding the byte count that the request calls
        // for.
        result.values.push_back(read.bits() ? static_cast<std::uint16_t>((data[i / 8] >> (i % 8)) & 1u)
                                            : static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]));
    }
    return result;
}

RegisterValue modbus_decode(const std::vector<std::uint16_t>& words, const std::string& type,
                            const std::string& order) {
    const auto parsed_type = parse_type(type);
    const auto parsed_order = parse_order(order);
    // A bool comes from a packed bit and not from register words, so it is refused along with
    // unknown names.
    if (!parsed_type || *parsed_type == ModbusType::boolean) throw std::invalid_argument("Unknown type: " + type);
    if (!parsed_order) throw std::invalid_argument("Unknown order: " + order);
    const std::size_t n = type_words(*parsed_type);
    // Surplus words are accepted and ignored; only the leading `n` are used.
    if (words.size() < n) {
        throw std::invalid_argument(type + " takes " + std::to_string(n) + " registers, not " +
                                    std::to_string(words.size()));
    }
    // Room for the widest type, four registers. The loop restores the wire layout, high byte
    // first, so 0x1234 becomes 0x12, 0x34, and decode_value can apply the order as it does to
    // received data.
    std::uint8_t bytes[8];
    for (std::size_t i = 0; i < n; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
    }
    return decode_value(bytes, *parsed_type, *parsed_order);
}

}  // namespace orvix
