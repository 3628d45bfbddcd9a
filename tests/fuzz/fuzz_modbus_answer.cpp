// Any bytes as the answer to any Modbus read: the RTU scan (every prefix, as
// the bytes come in), the answer's protocol data unit and an MBAP header are
// read without leaving the input, and a data answer decodes into every type
// and order as valid JSON.
//
// Input: six bytes making the request (unit, table, address high and low,
// count high and low; the count is cut to what a read may ask for), then the
// bytes received. A request that would run past address 65535 is cut there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "drivers/modbus/modbus_frame.hpp"
#include "drivers/modbus/modbus_registers.hpp"
#include "message_checks.hpp"

namespace {

using orvix::fuzz::require;

bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_data(const orvix::ModbusAnswer& answer, const orvix::ModbusRead& read,
                std::span<const std::uint8_t> input) {
    if (answer.kind != orvix::ModbusAnswer::Kind::data) return;
    require(within(answer.data, input), "answer data outside the input");
    require(answer.data.size() == read.data_bytes(), "answer data of another size than the read asks for");
    // Every entry the read covers, in every type and order that fits.
    orvix::PlannedRead planned{read.table, read.address, read.count, {}};
    char text[64];
    for (std::uint16_t at = 0; at < read.count; ++at) {
        for (int type = 0; type <= static_cast<int>(orvix::ModbusType::boolean); ++type) {
            orvix::RegisterEntry entry;
            entry.table = read.table;
            entry.address = static_cast<std::uint16_t>(read.address + at);
            entry.type = static_cast<orvix::ModbusType>(type);
            if (read.bits() != (entry.type == orvix::ModbusType::boolean)) continue;
            if (at + entry.words() > read.count) continue;
            for (int order = 0; order < 4; ++order) {
                entry.order = static_cast<orvix::WordOrder>(order);
                // Scaled and rounded as a table with "scale": 0.1 reads it, and
                // rounded to "decimals" 15.
                entry.scale = (order == 3) ? std::optional<double>(0.1) : std::nullopt;
                entry.divisor_exponent = entry.scaled_decimals = (order == 3) ? 1 : 0;
                entry.decimals = (order == 2) ? std::optional<int>(15) : std::nullopt;
                orvix::JsonWriter out(text, sizeof text);
                orvix::write_value(orvix::entry_value(entry, planned, answer.data), out);
                require(!out.cut(), "a value longer than 64 bytes");
                require(nlohmann::json::accept(std::string(text, out.size())), "a value that is not JSON");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    orvix::ModbusRead read;
    read.unit = data[0];
    read.table = static_cast<orvix::ModbusTable>(1 + data[1] % 4);
    read.address = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    // A read never runs past the last address (the driver's tables are
    // checked for that).
    const int most = std::min<int>(orvix::max_read(read.table), 65536 - read.address);
    read.count = static_cast<std::uint16_t>(1 + (data[4] << 8 | data[5]) % most);
    const std::vector<std::uint8_t> copy(data + 6, data + size);  // exact bounds for the sanitizer
    const std::span<const std::uint8_t> input(copy);

    for (std::size_t n = 0; n <= input.size(); ++n) {
        const orvix::RtuScan scan = orvix::scan_rtu_answer(input.first(n), read);
        if (scan.state == orvix::RtuScan::State::whole) {
            check_data(scan.answer, read, input.first(n));
        } else {
            require(scan.answer.kind == orvix::ModbusAnswer::Kind::bad && !scan.answer.reason.empty(),
                    "no whole frame without a reason");
        }
    }
    check_data(orvix::parse_answer_pdu(input, read), read, input);
    if (input.size() >= orvix::kMbapBytes) {
        const orvix::MbapHeader header = orvix::read_mbap(input.data());
        if (header.sane() && input.size() >= orvix::kMbapBytes - 1 + header.length) {
            check_data(orvix::parse_answer_pdu(input.subspan(orvix::kMbapBytes, header.pdu_bytes()), read), read,
                       input);
        }
    }
    return 0;
}
