/*
 * Builds Modbus read requests and judges the answers, for both serial (RTU) and TCP framing. Both
 * request writers wrap the same five bytes from write_read_pdu, one with a unit and CRC, the other
 * with an MBAP header. On the way back, scan_rtu_answer searches the received bytes for a frame
 * and hands its inner part to parse_answer_pdu, which settles on data, an exception or a bad
 * answer. No state is kept between calls. The writers do not check the room in `out`, and answer
 * data is a view into the received bytes, so that buffer must outlive the answer.
 */
#include "drivers/modbus/modbus_frame.hpp"

#include <string>

namespace orvix {

const char* table_name(ModbusTable table) {
    switch (table) {
        case ModbusTable::coil: return "coil";
        case ModbusTable::discrete: return "discrete";
        case ModbusTable::holding: return "holding";
        case ModbusTable::input: return "input";
    }
    // Reached when the value is none of the enumerators, as a cast from a plain number can
    // produce.
    return "holding";
}

std::uint16_t modbus_crc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        // The reflected form shifts right and tests the bit that falls out. For a first byte of
        // 0x01 the register is 0xFFFE: its low bit is 0, so it becomes 0x7FFF, and the next step
        // gives 0x3FFF ^ 0xA001 = 0x9FFE.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : crc >> 1;
    }
    return crc;
}

const char* exception_name(std::uint8_t code) {
    switch (code) {
        case 1: return "illegal function";
        case 2: return "illegal data address";
        case 3: return "illegal data value";
        case 4: return "server device failure";
        case 5: return "acknowledge";
        case 6: return "server device busy";
        case 8: return "memory parity error";
        case 10: return "gateway path unavailable";
        case 11: return "gateway target device failed to respond";
    }
    return "exception";
}

std::size_t write_read_pdu(const ModbusRead& read, std::uint8_t* out) {
    out[0] = read.function();
    out[1] = static_cast<std::uint8_t>(read.address >> 8);
    out[2] = static_cast<std::uint8_t>(read.address);
    out[3] = static_cast<std::uint8_t>(read.count >> 8);
    out[4] = static_cast<std::uint8_t>(read.count);
    return 5;
}

ModbusAnswer parse_answer_pdu(std::span<const std::uint8_t> pdu, const ModbusRead& read) {
    ModbusAnswer answer;
    if (pdu.empty()) {
        answer.reason = "empty answer";
        return answer;
    }
    const std::uint8_t function = read.function();
    // An exception echoes the function with its top bit set, 0x83 for function 3, and carries one
    // code byte, hence exactly two bytes.
    if (pdu[0] == (function | 0x80u)) {
        if (pdu.size() != 2) {
            answer.reason = "exception answer of " + std::to_string(pdu.size()) + " bytes";
            return answer;
        }
        answer.kind = ModbusAnswer::Kind::exception;
        answer.exception = pdu[1];
        return answer;
    }
    if (pdu[0] != function) {
        answer.reason = "function " + std::to_string(pdu[0]) + " in the answer to function " + std::to_string(function);
        return answer;
    }
    const std::size_t expected = read.data_bytes();
    // The size is tested first so that pdu[1] is not read from a one-byte answer. A read of 10
    // registers needs a count byte of 20 and 22 bytes in total, which also makes the subspan below
    // fit.
    if (pdu.size() < 2 || pdu[1] != expected || pdu.size() != 2 + expected) {
        answer.reason = "byte count " + std::to_string(pdu.size() < 2 ? 0 : pdu[1]) + " in " +
                        std::to_string(pdu.size()) + " bytes for a read of " + std::to_string(read.count) +
                        (read.bits() ? " bits" : " registers");
        return answer;
    }
    answer.kind = ModbusAnswer::Kind::data;
    answer.data = pdu.subspan(2, expected);
    return answer;
}

std::size_t write_rtu_request(const ModbusRead& read, std::uint8_t* out) {
    out[0] = read.unit;
    write_read_pdu(read, out + 1);
    // The CRC covers the unit and the five request bytes, so it has to be computed after both are
    // in place.
    const std::uint16_t crc = modbus_crc({out, 6});
    out[6] = static_cast<std::uint8_t>(crc);
    out[7] = static_cast<std::uint8_t>(crc >> 8);
    return 8;
}

RtuScan scan_rtu_answer(std::span<const std::uint8_t> received, const ModbusRead& read) {
    RtuScan scan;
    const std::size_t n = received.size();
    const std::uint8_t function = read.function();
    bool incomplete = false;
    bool check_failed = false;
    // Each offset is tried in turn, because noise or data can hold the unit's number by chance; a
    // candidate that fails just moves the search on by one byte.
    for (std::size_t i = 0; i < n; ++i) {
        if (received[i] != read.unit) continue;
        if (i + 1 >= n) {
            incomplete = true;
            continue;
        }
        std::size_t size = 0;
        if (received[i + 1] == (function | 0x80u)) {
            // Unit, function, exception code and two CRC bytes.
            size = 5;
        } else if (received[i + 1] == function) {
            if (i + 2 >= n) {
                incomplete = true;
                continue;
            }
            // A byte count the request does not call for starts no answer.
            if (received[i + 2] != read.data_bytes()) continue;
            // Unit, function, byte count and two CRC bytes around the data: 25 bytes for 10
            // registers.
            size = 5 + read.data_bytes();
        } else {
            continue;
        }
        if (n - i < size) {
            incomplete = true;
            continue;
        }
        const std::uint16_t crc = modbus_crc(received.subspan(i, size - 2));
        if (received[i + size - 2] != static_cast<std::uint8_t>(crc) ||
            received[i + size - 1] != static_cast<std::uint8_t>(crc >> 8)) {
            check_failed = true;
            continue;
        }
        scan.state = RtuScan::State::whole;
        // Drops the unit in front and the two CRC bytes behind, leaving what parse_answer_pdu
        // expects.
        scan.answer = parse_answer_pdu(received.subspan(i + 1, size - 3), read);
        return scan;
    }
    // An unfinished candidate outranks a failed check, since the failed one may have been noise
    // ahead of the real frame. The reason below ranks them the other way round, as it describes
    // the case where no more bytes follow.
    scan.state = incomplete ? RtuScan::State::more
                 : check_failed ? RtuScan::State::suspect
                                : RtuScan::State::more;
    const std::string bytes = " (" + std::to_string(n) + (n == 1 ? " byte)" : " bytes)");
    scan.answer.reason = n == 0 ? "no answer"
                         : check_failed ? "CRC mismatch"
                         : incomplete   ? "short answer" + bytes
                                        : "garbled answer" + bytes;
    return scan;
}

std::size_t write_tcp_request(const ModbusRead& read, std::uint16_t transaction, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(transaction >> 8);
    out[1] = static_cast<std::uint8_t>(transaction);
    out[2] = 0;
    out[3] = 0;
    out[4] = 0;
    // Low byte of the length field: the unit and the five request bytes that follow it.
    out[5] = 6;
    out[6] = read.unit;
    write_read_pdu(read, out + 7);
    return 12;
}

// Reads seven bytes without checking them, so the caller must have kMbapBytes in hand and ask
// sane() before relying on pdu_bytes().
MbapHeader read_mbap(const std::uint8_t* header) {
    MbapHeader h;
    h.transaction = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
    h.protocol = static_cast<std::uint16_t>(header[2] << 8 | header[3]);
    h.length = static_cast<std::uint16_t>(header[4] << 8 | header[5]);
    h.unit = header[6];
    return h;
}

}  // namespace orvix
