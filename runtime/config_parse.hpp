#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace orvix {

// A configuration nested deeper than this is refused, as a text that is not
// JSON is: deeper values are copied and compared recursively, and a deep
// enough one would overflow the stack. No real configuration comes near it.
inline constexpr std::size_t kMaxConfigDepth = 512;

// A configuration text the runtime cannot parse; what() is the reason, as
// the runtime logs it after "Failed to parse config: ".
class ConfigParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The runtime's one parse of its configuration text, used by the runtime
// itself and by the module's parse-only check, so both refuse exactly the
// same texts. Throws ConfigParseError for a text nested deeper than
// kMaxConfigDepth (checked first, without recursing) or not JSON (the
// library's parse_error text); a number too large for a double escapes as
// the library's out_of_range 406. Any thread; no state.
nlohmann::json parse_config(const std::string& text);

}  // namespace orvix
