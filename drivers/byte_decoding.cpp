#include "drivers/byte_decoding.hpp"

#include <string>

namespace orvix {

nlohmann::json decode_bytes(const std::uint8_t* data, std::size_t len) {
    nlohmann::json reading;  // stays null when there is nothing to name
    for (std::size_t i = 0; i < len; ++i) {
        reading["byte_" + std::to_string(i)] = data[i];
    }
    return reading;
}

}  // namespace orvix
