// The nesting scan that guards the JSON parsers against deep recursion:
// brackets outside strings only, any depth without recursing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json_depth.hpp"

using orvix::nesting_depth;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"", 0},
        {"42", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}]})", 4},
        {R"({"a":"[[[{{{"})", 1},
        {R"(["\"[[", "\\", [1]])", 2},
        {"[[][][]]", 2},
        {repeat("[", 150000) + repeat("]", 150000), 150000},
        {"]]]][", 1},  // not JSON: the parse that follows rejects it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nesting_depth(c.text), c.depth) << c.text.substr(0, 40);
    }
}

}  // namespace
