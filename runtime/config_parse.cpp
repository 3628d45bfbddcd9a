/*
 * Turns configuration text into a JSON value, measuring the nesting before the parser runs and
 * rethrowing its syntax errors as ConfigParseError.
 */
#include "runtime/config_parse.hpp"

#include <spdlog/fmt/fmt.h>

#include "core/json/json_depth.hpp"

namespace orvix {

nlohmann::json parse_config(const std::string& text) {
    // A depth of exactly 512 passes; 513 throws.
    if (const std::size_t depth = nesting_depth(text); depth > kMaxConfigDepth) {
        throw ConfigParseError(fmt::format("configuration nested {} levels deep; at most {} levels are accepted",
                                           depth, kMaxConfigDepth));
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw ConfigParseError(e.what());
    }
}

}  // namespace orvix
