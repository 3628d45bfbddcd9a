#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace orvix {

// The decoding of a reading whose layout the driver does not know: one key
// "byte_<i>" (i in decimal, no leading zeros) per input byte, each an unsigned
// JSON integer 0..255. No bytes decode to null.
//
// The object orders its keys as text, so a consumer must take the index from
// the key: byte_0, byte_1, byte_10, ..., byte_19, byte_2, byte_20, ...
nlohmann::json decode_bytes(const std::uint8_t* data, std::size_t len);

}  // namespace orvix
