#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvix {

// One register write to an I2C device: a two-byte write message, register
// number then value.
struct RegisterWrite {
    std::uint8_t reg;
    std::uint8_t value;

    bool operator==(const RegisterWrite&) const = default;
};

// The I2C option "init_writes": a list of [register, value] pairs, each an
// integer from 0 to 255, written in order at every open. Read by hand rather
// than with the JSON library's conversions, which would accept a boolean or
// a fraction as a number and throw out_of_range on a short pair: anything
// else is refused with a text saying what is wrong.
struct InitWrites {
    std::vector<RegisterWrite> writes;  // empty when the option is absent
    std::string error;                  // empty when the option is usable

    // `options` is the source's options object.
    static InitWrites read(const nlohmann::json& options);
};

}  // namespace orvix
