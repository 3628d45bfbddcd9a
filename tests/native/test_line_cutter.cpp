#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/serial/line_cutter.hpp"

using orvix::LineCutter;

namespace {

using Lines = std::vector<std::string>;

struct Cut {
    Lines lines;
    std::size_t partial = 0;  // bytes of the unfinished line held at the end
};

Cut cut(std::string_view stream, const std::vector<std::size_t>& chunks) {
    LineCutter cutter;
    Cut out;
    std::size_t at = 0;
    for (const std::size_t n : chunks) {
        cutter.feed(stream.substr(at, n), [&](std::string_view line) { out.lines.emplace_back(line); });
        at += n;
    }
    EXPECT_EQ(at, stream.size()) << "the cutting does not cover the stream";
    out.partial = cutter.partial_size();
    return out;
}

// The ways a stream may arrive: whole, one byte per read, and pieces of
// seeded random sizes.
std::vector<std::vector<std::size_t>> cuttings(std::size_t size) {
    std::vector<std::vector<std::size_t>> all{{size}, std::vector<std::size_t>(size, 1)};
    std::mt19937 random(7);
    for (const std::size_t largest : {3, 64, 5000}) {
        std::vector<std::size_t> chunks;
        for (std::size_t left = size; left > 0;) {
            const std::size_t n = std::min(left, std::uniform_int_distribution<std::size_t>(1, largest)(random));
            chunks.push_back(n);
            left -= n;
        }
        all.push_back(chunks);
    }
    return all;
}

struct Case {
    const char* name;
    std::string stream;
    Lines lines;
    std::size_t partial;
};

std::vector<Case> cases() {
    const std::size_t cap = LineCutter::kMaxLineBytes;
    std::string crs_in_long;  // a long line with a carriage return every 100 bytes
    for (std::size_t i = 0; crs_in_long.size() < cap + cap / 99 + 10; ++i) crs_in_long += i % 100 == 99 ? '\r' : 'c';
    std::string long_kept;
    for (const char c : crs_in_long)
        if (c != '\r' && long_kept.size() < cap) long_kept += c;
    return {
        {"line feeds end lines", "a\nbc\n", {"a", "bc"}, 0},
        {"carriage returns vanish", "\ra\rb\r\n\r\r\nc\r", {"ab"}, 1},
        {"empty lines give nothing", "\n\n\r\n\n", {}, 0},
        {"every other byte kept", std::string("\0\x7F\xFF\t ,\n", 7), {std::string("\0\x7F\xFF\t ,", 6)}, 0},
        {"tail waits", "x\ny", {"x"}, 1},
        {"line at the cap", std::string(cap, 'k') + "\n", {std::string(cap, 'k')}, 0},
        {"line over the cap", std::string(cap, 'k') + "dropped\r\nnext\n", {std::string(cap, 'k'), "next"}, 0},
        {"carriage returns do not count", crs_in_long + "\nz\n", {long_kept, "z"}, 0},
        {"endless tail", std::string(cap + 100, 't'), {}, cap},
    };
}

TEST(LineCutter, LinesDoNotDependOnHowTheStreamIsCut) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const auto& chunks : cuttings(c.stream.size())) {
            SCOPED_TRACE(std::to_string(chunks.size()) + " pieces");
            const Cut got = cut(c.stream, chunks);
            EXPECT_EQ(got.lines, c.lines);
            EXPECT_EQ(got.partial, c.partial);
        }
    }
}

// Every place one read boundary can fall in a short stream, including
// between a carriage return and its line feed.
TEST(LineCutter, EverySingleSplitGivesTheSameLines) {
    const std::string stream = "ab\r\n\r\ncd\re\n\nf\r";
    for (std::size_t at = 0; at <= stream.size(); ++at) {
        const Cut got = cut(stream, {at, stream.size() - at});
        EXPECT_EQ(got.lines, (Lines{"ab", "cde"})) << "split at " << at;
        EXPECT_EQ(got.partial, 1u) << "split at " << at;
    }
}

// Lines whole inside one read, LF- or CRLF-ended, are handed on where they
// lie; only a line with a carriage return elsewhere is gathered (and still
// comes out right).
TEST(LineCutter, WholeLinesAreHandedOnInPlace) {
    const std::string stream = "a,b\r\nc\nd\re\r\n\r\nf\r\n";
    LineCutter cutter;
    Lines lines;
    std::vector<bool> in_place;
    cutter.feed(stream, [&](std::string_view line) {
        lines.emplace_back(line);
        in_place.push_back(line.data() >= stream.data() && line.data() < stream.data() + stream.size());
    });
    EXPECT_EQ(lines, (Lines{"a,b", "c", "de", "f"}));
    EXPECT_EQ(in_place, (std::vector<bool>{true, true, false, true}));
}

TEST(LineCutter, DroppedPartialLineDoesNotReachTheNextLine) {
    LineCutter cutter;
    Lines lines;
    const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    cutter.feed("lost par", keep);
    cutter.drop_partial();
    EXPECT_EQ(cutter.partial_size(), 0u);
    cutter.feed("tial\nkept\n", keep);
    EXPECT_EQ(lines, (Lines{"tial", "kept"}));
}

}  // namespace
