/*
 * One table serves both directions: a word is matched against its rows ignoring ASCII case, and a
 * level is turned back into the first word listed for it.
 */
#include "core/log/log_levels.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace orvix {

namespace {

// Keep the size equal to the number of rows: a spare row would hold an empty word with level 0
// (trace), and an empty input would then match it.
constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 8> kWords{{
    {"trace", spdlog::level::trace},
    {"debug", spdlog::level::debug},
    {"info", spdlog::level::info},
    {"warning", spdlog::level::warn},
    {"warn", spdlog::level::warn},
    {"error", spdlog::level::err},
    {"critical", spdlog::level::critical},
    {"off", spdlog::level::off},
}};

// Only `given` is lowered, so `word` must already be lower case; "WARN" fails against "warning" on
// length, 4 to 7, then matches "warn".
bool same_word(std::string_view given, std::string_view word) noexcept {
    if (given.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = given[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<spdlog::level::level_enum> log_level_from_word(std::string_view word) noexcept {
    for (const auto& [name, level] : kWords) {
        if (same_word(word, name)) return level;
    }
    return std::nullopt;
}

std::string_view log_level_word(spdlog::level::level_enum level) noexcept {
    for (const auto& [name, known] : kWords) {
        if (known == level) return name;  // "warning" stands before "warn"
    }
    // Reached only by a value outside the named levels, such as n_levels, as the table covers the
    // rest.
    return "off";
}

}  // namespace orvix
