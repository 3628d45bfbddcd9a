#include "drivers/worker/int32_option.hpp"

#include <cmath>

namespace orvix {

namespace {

std::int32_t low_32_bits(double number) {
    if (!std::isfinite(number)) return 0;
    // fmod is exact, and its result lies strictly between -2^32 and 2^32, so
    // every step below is a defined conversion.
    const double low = std::fmod(std::trunc(number), 4294967296.0);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(low)));
}

}  // namespace

std::int32_t int32_option(const nlohmann::json& options, const char* key, std::int32_t fallback) {
    if (options.is_object()) {
        const auto it = options.find(key);
        if (it != options.end() && it->is_number_float()) return low_32_bits(it->get<double>());
    }
    return options.value(key, fallback);
}

}  // namespace orvix
