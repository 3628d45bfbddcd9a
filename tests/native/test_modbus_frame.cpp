// RTU and MBAP framing against bytes captured from pymodbus 3.15.0's RTU
// server (requests as it accepted them, answers as it sent them).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/modbus/modbus_frame.hpp"

namespace orvix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of digits into one byte, so "0103" gives 0x01 and 0x03, and an empty string
// gives no bytes. The i + 1 bound leaves out a last digit that has no partner, and std::stoul
// throws on a pair such as "zz".
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

struct Captured {
    const char* name;
    ModbusRead read;
    const char* request;
    const char* answer;
    ModbusAnswer::Kind kind;
    const char* data;         // the byte-count bytes of a data answer
    std::uint8_t exception;   // of an exception answer
};

// In the first answer 01 is the unit, 03 the function and 06 the byte count for three registers of
// two bytes; the data and two CRC bytes follow. Nine coils need two bytes, hence the count 02. An
// exception answer carries the function with its top bit set, 03 as 83.
// AnotherUnitsAnswerIsNoAnswer picks the unit 2 entry by its index, so new entries belong at the
// end.
const Captured kCaptured[] = {
    {"holding", {1, ModbusTable::holding, 0, 3}, "01030000000305cb", "01030642680002ffffefee", ModbusAnswer::Kind::data,
     "42680002ffff", 0},
    {"coils", {1, ModbusTable::coil, 0, 9}, "010100000009fc0c", "0101020d017cac", ModbusAnswer::Kind::data, "0d01", 0},
    {"other unit", {2, ModbusTable::holding, 0, 1}, "0203000000018439", "0203021234f133", ModbusAnswer::Kind::data,
     "1234", 0},
    {"illegal address", {1, ModbusTable::holding, 5, 1}, "010300050001940b", "018302c0f1",
     ModbusAnswer::Kind::exception, "", 2},
    {"discrete, illegal address", {1, ModbusTable::discrete, 0, 1}, "010200000001b9ca", "018202c161",
     ModbusAnswer::Kind::exception, "", 2},
};

// A failed ASSERT leaves this helper but not the test that called it, so a loop there goes on with
// its next case. It also keeps the fields below from being compared when no whole frame was found.
void expect_answer(const RtuScan& scan, const Captured& c) {
    ASSERT_EQ(scan.state, RtuScan::State::whole) << c.name << ": " << scan.answer.reason;
    EXPECT_EQ(scan.answer.kind, c.kind) << c.name;
    EXPECT_EQ(Bytes(scan.answer.data.begin(), scan.answer.data.end()), hex(c.data)) << c.name;
    EXPECT_EQ(scan.answer.exception, c.exception) << c.name;
}

TEST(ModbusRtuFrame, RequestsAreTheBytesThePeerAnswered) {
    for (const Captured& c : kCaptured) {
        std::uint8_t out[8];
        ASSERT_EQ(write_rtu_request(c.read, out), 8u);
        EXPECT_EQ(Bytes(out, out + 8), hex(c.request)) << c.name;
    }
}

TEST(ModbusRtuFrame, CapturedAnswersParseWhole) {
    // The bytes made by hex() live until this full expression ends, so they are still there while
    // the scan is checked.
    for (const Captured& c : kCaptured) expect_answer(scan_rtu_answer(hex(c.answer), c.read), c);
}

TEST(ModbusRtuFrame, AnAnswerSplitAcrossReadsIsWholeOnlyWithItsLastByte) {
    for (const Captured& c : kCaptured) {
        const Bytes answer = hex(c.answer);
        // Runs from no bytes at all up to one byte short. The state has to be more at each cut, or
        // a slow answer would be taken for a damaged one.
        for (std::size_t cut = 0; cut < answer.size(); ++cut) {
            const RtuScan part = scan_rtu_answer({answer.data(), cut}, c.read);
            EXPECT_EQ(part.state, RtuScan::State::more) << c.name << " cut at " << cut;
        }
        expect_answer(scan_rtu_answer(answer, c.read), c);
    }
}

TEST(ModbusRtuFrame, GarbageBeforeAFrameIsSkipped) {
    // Noise as a transmitter switches on, a byte that looks like the unit,
    // and a stale half frame of another unit.
    for (const char* garbage : {"00", "ff00", "01", "0103", "020302", "01030700"}) {
        // The hardest pair is "020302" before unit 2's answer: the garbage has the right unit,
        // function and byte count for one register, so 02 03 02 02 03 02 12 looks like a full
        // seven-byte frame. Its CRC gives it away, and the scan has to go on to the real start
        // three bytes in.
        for (const Captured& c : kCaptured) {
            Bytes bytes = hex(garbage);
            const Bytes answer = hex(c.answer);
            bytes.insert(bytes.end(), answer.begin(), answer.end());
            expect_answer(scan_rtu_answer(bytes, c.read), c);
        }
    }
}

TEST(ModbusRtuFrame, BadFramesSayWhy) {
    const ModbusRead read{1, ModbusTable::holding, 0, 3};
    struct Case {
        const char* bytes;
        RtuScan::State state;
        const char* reason;
    } cases[] = {
        {"", RtuScan::State::more, "no answer"},
        {"01030642680002ffffefef", RtuScan::State::suspect, "CRC mismatch"},   // last byte flipped
        {"01030642680102ffffefee", RtuScan::State::suspect, "CRC mismatch"},   // a data bit flipped
        {"018302c0f0", RtuScan::State::suspect, "CRC mismatch"},               // exception frame
        {"0103064268", RtuScan::State::more, "short answer (5 bytes)"},
        {"aabbcc", RtuScan::State::more, "garbled answer (3 bytes)"},
        {"010304426800023ba3", RtuScan::State::more, "garbled answer (9 bytes)"},  // byte count for 2 registers
    };
    // A frame of full length with a wrong CRC is suspect, while anything that holds no complete
    // candidate is more. The answer to this read takes 3 + 6 + 2 = 11 bytes, so five good ones are
    // short; a byte count of 4 cannot begin it at all, so those nine are garbled.
    for (const Case& c : cases) {
        const RtuScan scan = scan_rtu_answer(hex(c.bytes), read);
        EXPECT_EQ(scan.state, c.state) << c.bytes;
        // The kind is bad for an unfinished answer too, so the state has to be looked at first to
        // tell it from a damaged one.
        EXPECT_EQ(scan.answer.kind, ModbusAnswer::Kind::bad) << c.bytes;
        EXPECT_EQ(scan.answer.reason, c.reason) << c.bytes;
    }
}

TEST(ModbusRtuFrame, AnotherUnitsAnswerIsNoAnswer) {
    const Captured& c = kCaptured[2];  // unit 2's answer
    // A copy with just the unit changed, so that function, count and CRC all still fit and the
    // unit alone can rule the answer out.
    ModbusRead unit1 = c.read;
    unit1.unit = 1;
    EXPECT_NE(scan_rtu_answer(hex(c.answer), unit1).state, RtuScan::State::whole);
}

// Checks the CRC as a number, apart from the order in which a frame carries its two bytes.
TEST(ModbusRtuFrame, CrcOfTheStandardCheckString) {
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(modbus_crc(check), 0x4B37);
}

TEST(ModbusTcpFrame, RequestAndHeader) {
    const ModbusRead read{7, ModbusTable::input, 0x1234, 10};
    std::uint8_t out[12];
    // Twelve bytes are the seven of the header and five of function, address and count. The length
    // field holds 6 because it counts the unit byte as well.
    ASSERT_EQ(write_tcp_request(read, 0xBEEF, out), 12u);
    EXPECT_EQ(Bytes(out, out + 12), hex("beef0000000607041234000a"));
    const MbapHeader header = read_mbap(hex("beef00000017070414").data());
    EXPECT_EQ(header.transaction, 0xBEEF);
    EXPECT_EQ(header.unit, 7);
    EXPECT_TRUE(header.sane());
    // The length 0x17 is 23, and without the unit byte 22 are left for the PDU.
    EXPECT_EQ(header.pdu_bytes(), 22u);
    EXPECT_FALSE(read_mbap(hex("beef00010017070414").data()).sane());  // protocol id 1
    EXPECT_FALSE(read_mbap(hex("beef00000001070414").data()).sane());  // no function
    EXPECT_FALSE(read_mbap(hex("beef000000ff070414").data()).sane());  // longer than any answer
}

TEST(ModbusTcpFrame, AnswerPdusAgainstTheirRequest) {
    // A PDU starts at the function, without unit or CRC. Two registers make four data bytes, so a
    // good answer has six bytes in all. "0302abcd" agrees with itself but not with the request,
    // and "03040001" announces four bytes but brings two; both have to be refused.
    const ModbusRead read{1, ModbusTable::holding, 0, 2};
    struct Case {
        const char* pdu;
        ModbusAnswer::Kind kind;
        const char* reason;
    } cases[] = {
        {"030400010002", ModbusAnswer::Kind::data, ""},
        {"8302", ModbusAnswer::Kind::exception, ""},
        {"", ModbusAnswer::Kind::bad, "empty answer"},
        {"830201", ModbusAnswer::Kind::bad, "exception answer of 3 bytes"},
        {"0402abcd", ModbusAnswer::Kind::bad, "function 4 in the answer to function 3"},
        {"0302abcd", ModbusAnswer::Kind::bad, "byte count 2 in 4 bytes for a read of 2 registers"},
        {"03040001", ModbusAnswer::Kind::bad, "byte count 4 in 4 bytes for a read of 2 registers"},
    };
    for (const Case& c : cases) {
        const Bytes pdu = hex(c.pdu);
        const ModbusAnswer answer = parse_answer_pdu(pdu, read);
        EXPECT_EQ(answer.kind, c.kind) << c.pdu;
        EXPECT_EQ(answer.reason, c.reason) << c.pdu;
    }
}

}  // namespace
}  // namespace orvix
