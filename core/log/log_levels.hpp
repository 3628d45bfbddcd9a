#pragma once

#include <optional>
#include <string_view>

#include <spdlog/common.h>

namespace orvix {

// The words a program names a log level with: "trace", "debug", "info",
// "warning" (or "warn"), "error", "critical" and "off", in any case.
// Anything else, the empty word included, is no level.
std::optional<spdlog::level::level_enum> log_level_from_word(std::string_view word) noexcept;

// The word for a level, as log_level_from_word() accepts it and as records
// carry it: "warning" for spdlog's warn.
std::string_view log_level_word(spdlog::level::level_enum level) noexcept;

// The accepted words, for messages that refuse another one.
inline constexpr std::string_view kLogLevelWords =
    "trace, debug, info, warning (or warn), error, critical, off";

}  // namespace orvix
