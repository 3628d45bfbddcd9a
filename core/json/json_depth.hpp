#pragma once

#include <cstddef>
#include <string_view>

namespace orvix {

// How deeply arrays and objects nest in a JSON text, brackets inside strings
// not counted. One pass, no recursion and no allocation, so it can vet a
// text before anything recursive (copying or comparing the parsed value)
// meets it. Exact for valid JSON; for anything else the parse that follows
// fails whatever this says.
constexpr std::size_t nesting_depth(std::string_view text) noexcept {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace orvix
