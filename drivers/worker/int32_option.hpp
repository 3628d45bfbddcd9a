#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace orvix {

// A numeric driver option read as a 32-bit signed integer: `fallback` when
// `options` has no `key`, otherwise the library's own value() conversion, its
// type errors included (306 for options that are not an object, 302 for a
// value that is neither number nor boolean). An integer keeps its low 32 bits
// and a boolean gives 0 or 1.
//
// A floating-point number is truncated toward zero and then keeps its low 32
// bits like the integer it equals (1e10 reads as 10000000000 does). The
// library would convert it with a plain cast, which is undefined for a value
// outside the int range; a number that is not finite (only a value built in
// C++ can hold one) reads as 0.
std::int32_t int32_option(const nlohmann::json& options, const char* key, std::int32_t fallback);

}  // namespace orvix
