/*
 * Offers two Modbus diagnosis calls to Python: one reads registers or bits from a unit, the other
 * turns register words into a number. The words returned by modbus_read() can be passed straight
 * to modbus_value(). Bad arguments are thrown as std::invalid_argument, which nanobind turns into
 * ValueError.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <nlohmann/json.hpp>

#include "drivers/modbus/modbus_probe.hpp"
#include "python/bindings.hpp"
#include "python/released_call.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvix::python {

void bind_modbus(nb::module_& m) {
    m.def(
        "modbus_read",
        [](const std::string& options, const std::string& table, std::int64_t address, std::int64_t count) {
            nlohmann::json parsed;
            // Parsed here with the interpreter lock held. The library's own exception is
            // translated because nanobind would otherwise turn it into RuntimeError, not
            // ValueError.
            try {
                parsed = nlohmann::json::parse(options);
            } catch (const nlohmann::json::exception& e) {
                throw std::invalid_argument(std::string("options are no JSON object: ") + e.what());
            }
            // Text such as "[1]" or "5" is valid JSON and gets this far, but holds no named
            // options.
            if (!parsed.is_object()) throw std::invalid_argument("options are no JSON object");
            // Declared outside the block so that it outlives the released section and is converted
            // to Python objects with the lock held again.
            ProbeResult result;
            {
                // The arguments are C++ values by now, so the probe touches no Python object while
                // other Python threads run.
                ReleasedCall released;
                try {
                    result = modbus_probe(parsed, table, address, count);
                } catch (const nlohmann::json::exception& e) {
                    // Reading an option of the wrong type fails inside the probe with a JSON
                    // exception. Unwinding takes the interpreter lock back before nanobind raises
                    // the ValueError.
                    throw std::invalid_argument(std::string("Invalid options: ") + e.what());
                }
            }
            // Each value is widened to int, which gives a plain list of Python ints; the pair
            // becomes the tuple.
            return std::make_pair(std::vector<int>(result.values.begin(), result.values.end()), result.exception);
        },
        "options"_a, "table"_a, "address"_a, "count"_a,
        nb::sig("def modbus_read(options: str, table: str, address: int, count: int) -> tuple[list[int], str]"),
        "Read `count` registers (or bits) of `table` (\"holding\", \"input\", \"coil\", \"discrete\") from\n"
        "`address` once, on a connection of its own, as a Modbus source with the options `options`\n"
        "(a JSON object: transport, host, tcp_port, port, baudrate, parity, stop_bits, unit,\n"
        "timeout_ms) would read them. Returns the words (bits as 0 or 1) and an empty string, or\n"
        "no words and the exception the unit answered, as \"exception 2 (illegal data address)\".\n"
        "Raises ValueError for options, a table or a count that cannot be used, and RuntimeError\n"
        "with the reason when the line cannot be opened or no usable answer came in time.\n"
        "Diagnosis only: the interpreter lock is released while it waits.");

    m.def(
        "modbus_value",
        [](const std::vector<int>& words, const std::string& type, const std::string& order) -> nb::object {
            std::vector<std::uint16_t> registers;
            for (const int word : words) {
                // Checked before the cast, which would wrap silently: 65536 would become 0 and -1
                // would become 65535.
                if (word < 0 || word > 0xFFFF) throw std::invalid_argument("a register is 0 to 65535, not " + std::to_string(word));
                registers.push_back(static_cast<std::uint16_t>(word));
            }
            const RegisterValue value = modbus_decode(registers, type, order);
            // The kind tells which member holds the value. The result type is nb::object because
            // the branches build different Python types.
            switch (value.kind) {
                case RegisterValue::Kind::integer: return nb::int_(value.integer);
                // Built from the unsigned value, since one above 2^63 - 1 would turn negative on
                // its way through a signed 64-bit integer.
                case RegisterValue::Kind::natural: return nb::steal(PyLong_FromUnsignedLongLong(value.natural));
                case RegisterValue::Kind::real: return nb::float_(value.real);
                default: return nb::none();
            }
        },
        "words"_a, "type"_a, "order"_a,
        nb::sig("def modbus_value(words: list[int], type: str, order: str) -> int | float"),
        "The value of `type` (\"uint16\" ... \"float64\") in `order` (\"ABCD\", \"CDAB\", \"BADC\",\n"
        "\"DCBA\") from the first registers of `words`, exactly as a Modbus source decodes it.\n"
        "Raises ValueError for an unknown type or order, or too few words.");
}

}  // namespace orvix::python
