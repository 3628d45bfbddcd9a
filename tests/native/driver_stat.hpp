#pragma once

#include <cstdint>

#include "drivers/driver.hpp"

namespace orvix::testing {

// One counter of a driver's statistics; a key the driver does not report
// throws (nlohmann::json::out_of_range), which fails the test that asked.
inline std::uint64_t stat(const Driver& driver, const char* key) {
    return driver.get_stats().at(key).get<std::uint64_t>();
}

}  // namespace orvix::testing
