#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvix {

// The four tables a read reaches, with the function code that reads each.
enum class ModbusTable : std::uint8_t { coil = 1, discrete = 2, holding = 3, input = 4 };

// "holding", "input", "coil", "discrete".
const char* table_name(ModbusTable table);

// One read request: `count` registers (or bits) of `table` from `address`.
struct ModbusRead {
    std::uint8_t unit = 1;
    ModbusTable table = ModbusTable::holding;
    std::uint16_t address = 0;
    std::uint16_t count = 1;

    std::uint8_t function() const { return static_cast<std::uint8_t>(table); }
    bool bits() const { return table == ModbusTable::coil || table == ModbusTable::discrete; }
    // The byte count a normal answer must carry.
    std::size_t data_bytes() const { return bits() ? (count + 7u) / 8u : 2u * count; }
};

// CRC-16/MODBUS (reflected 0x8005, initial 0xFFFF) of `bytes`; on the wire
// low byte first.
std::uint16_t modbus_crc(std::span<const std::uint8_t> bytes);

// The name of an exception code: "illegal data address" for 2, "exception"
// for a code without one.
const char* exception_name(std::uint8_t code);

// What an answer came to, once it is whole.
struct ModbusAnswer {
    enum class Kind { data, exception, bad } kind = Kind::bad;
    std::uint8_t exception = 0;          // Kind::exception: the code
    std::span<const std::uint8_t> data;  // Kind::data: the byte-count bytes, into the caller's buffer
    std::string reason;                  // Kind::bad: why ("CRC mismatch", ...)
};

// A request's protocol data unit (function, address, count): 5 bytes.
std::size_t write_read_pdu(const ModbusRead& read, std::uint8_t* out);

// An answer's protocol data unit (function onwards, without unit or check)
// read against its request: the data, an exception, or bad with the reason.
// Never reads outside `pdu`.
ModbusAnswer parse_answer_pdu(std::span<const std::uint8_t> pdu, const ModbusRead& read);

// ---- RTU: [unit][pdu][crc lo][crc hi], framed by silence on the line.

// The request frame: 8 bytes into `out`.
std::size_t write_rtu_request(const ModbusRead& read, std::uint8_t* out);

// Where the answer to `read` stands in the bytes received since the request
// was sent. The length of an answer is known from its function code and byte
// count, so a frame is whole the moment its bytes are in. Bytes before the
// frame (noise while the driver enables its transmitter) are skipped: the
// first offset where a whole frame of the right unit and function with a good
// check begins wins.
struct RtuScan {
    enum class State {
        whole,    // a frame: `answer` (its data points into the bytes scanned)
        more,     // no whole frame yet; more bytes could still make one
        suspect,  // a frame of the right length is in but its check fails:
                  // bad unless more bytes follow within the line's silence
    } state = State::more;
    // whole: the answer; otherwise `answer.kind` is bad and `answer.reason`
    // says what the bytes so far come to if no more follow ("CRC mismatch",
    // "short answer (3 bytes)", "garbled answer (2 bytes)", "no answer").
    ModbusAnswer answer;
};
RtuScan scan_rtu_answer(std::span<const std::uint8_t> received, const ModbusRead& read);

// ---- TCP: MBAP header [transaction 2][protocol 0: 2][length 2][unit] then pdu.

constexpr std::size_t kMbapBytes = 7;

// The request frame: 12 bytes into `out`.
std::size_t write_tcp_request(const ModbusRead& read, std::uint16_t transaction, std::uint8_t* out);

// An MBAP header as received.
struct MbapHeader {
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint16_t length = 0;  // unit byte + pdu
    std::uint8_t unit = 0;
    // The header can belong to a Modbus stream at all: protocol 0 and a
    // length of 2 to 254 (unit, function and at most 252 bytes).
    bool sane() const { return protocol == 0 && length >= 2 && length <= 254; }
    std::size_t pdu_bytes() const { return length - 1u; }
};
MbapHeader read_mbap(const std::uint8_t* header);

}  // namespace orvix
