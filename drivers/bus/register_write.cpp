/*
 * Turns the "init_writes" option into register writes, all or nothing. InitWrites::read() checks
 * the list entry by entry with is_byte(), and the first bad one ends the reading with an error
 * quoting it through shown().
 */
#include "drivers/bus/register_write.hpp"

#include <string_view>

#include "core/json/utf8_prefix.hpp"

namespace orvix {

namespace {

// The offending value as JSON text, cut short enough for a log line.
std::string shown(const nlohmann::json& value) {
    // Counted in bytes of the dumped text; the "..." comes on top.
    constexpr std::size_t kLongest = 60;
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= kLongest) return text;
    return std::string(utf8_prefix(text, kLongest)) + "...";
}

// Checks the stored JSON type before the range, so 255 passes while 256, -1, true and 1.0 fail.
bool is_byte(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 255;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255;
    return false;
}

}  // namespace

InitWrites InitWrites::read(const nlohmann::json& options) {
    InitWrites out;
    const auto it = options.find("init_writes");
    if (it == options.end()) return out;
    const nlohmann::json& list = *it;
    if (!list.is_array()) {
        out.error = "expected a list of [register, value] pairs, got " + shown(list);
        return out;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const nlohmann::json& pair = list[i];
        // The size test must come before pair[0] and pair[1]: indexing a const array past its end
        // is undefined.
        if (!pair.is_array() || pair.size() != 2 || !is_byte(pair[0]) || !is_byte(pair[1])) {
            // Drops the pairs already accepted, so [[107, 0], [26]] yields no writes and an error
            // naming entry 1.
            out.writes.clear();
            out.error = "entry " + std::to_string(i) + " is not [register, value] with both integers 0 to 255: " +
                        shown(pair);
            return out;
        }
        out.writes.push_back({pair[0].get<std::uint8_t>(), pair[1].get<std::uint8_t>()});
    }
    return out;
}

}  // namespace orvix
