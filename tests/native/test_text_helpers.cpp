// The pure helpers that keep text and descriptors safe at the edges: the
// UTF-8 cut of message ids, the JSON nesting scan and the move of
// descriptors off 0, 1 and 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/descriptor.hpp"
#include "core/json_depth.hpp"
#include "core/sensor_message.hpp"
#include "core/utf8_prefix.hpp"

using orvix::keep_off_stdio;
using orvix::nesting_depth;
using orvix::utf8_prefix;

namespace {

// Returns n copies of unit in a row, or an empty string for n = 0. The tests use it to place a
// multi-byte character at a chosen offset from the limit.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(Utf8Prefix, CutsAtTheLastWholeCharacterThatFits) {
    const std::string zhe = "\xD0\x96";                // Ж, 2 bytes
    const std::string han = "\xE6\xBC\xA2";            // 漢, 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";      // 😀, 4 bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit of 63 falls at a different place in each text. 32 two-byte characters take 64
    // bytes, so 31 (62 bytes) remain. One "a" in front makes 1 + 62 = 63 fit exactly. With
    // four-byte characters, "abc" + 15 * 4 = 63 is exact, "ab" stops at 62, and no prefix stops at
    // 60. In the last case the two-byte character is complete at 63, so the stray bytes after it
    // do not pull the cut back.
    const Case cases[] = {
        {"fits whole", "sensor", 63, "sensor"},
        {"exactly the limit", std::string(63, 'a'), 63, std::string(63, 'a')},
        {"ascii cut by bytes", std::string(70, 'a'), 63, std::string(63, 'a')},
        {"2-byte split", repeat(zhe, 32), 63, repeat(zhe, 31)},
        {"2-byte boundary", "a" + repeat(zhe, 40), 63, "a" + repeat(zhe, 31)},
        {"3-byte, first byte fits", repeat(han, 21) + "x", 63, repeat(han, 21)},
        {"3-byte, one byte over", "a" + repeat(han, 21), 63, "a" + repeat(han, 20)},
        {"3-byte, two bytes over", "ab" + repeat(han, 21), 63, "ab" + repeat(han, 20)},
        {"4-byte split at each place", "abc" + repeat(emoji, 16), 63, "abc" + repeat(emoji, 15)},
        {"4-byte, one byte in", "ab" + repeat(emoji, 16), 63, "ab" + repeat(emoji, 15)},
        {"4-byte, three bytes in", repeat(emoji, 16) + "z", 63, repeat(emoji, 15)},
        {"nothing fits", emoji, 3, ""},
        {"zero bytes", "abc", 0, ""},
        // Not UTF-8 where the cut falls: cut as bytes, never more.
        {"stray continuation bytes", std::string(70, '\x80'), 63, std::string(63, '\x80')},
        {"ascii before stray continuation", "abc" + std::string(70, '\xBF'), 63,
         "abc" + std::string(60, '\xBF')},
        {"lead too short for the tail", std::string(61, 'a') + "\xC3\x80\x80\x80", 63,
         std::string(61, 'a') + "\xC3\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view got = utf8_prefix(c.text, c.max);
        EXPECT_EQ(got, c.expected);
        // The result points into the caller's text, so that text must outlive it.
        EXPECT_EQ(got.data(), c.text.data()) << "a prefix, not a copy";
    }
}

TEST(Utf8Prefix, FilledIdsAlwaysDecode) {
    // Every cut of every mix of 1- to 4-byte characters ends on a boundary.
    const std::string units[] = {"a", "\xD0\x96", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80"};
    // All 16 ordered pairs are tried, including a unit paired with itself, so characters of equal
    // and of mixed width meet at the cut.
    for (const std::string& a : units) {
        for (const std::string& b : units) {
            const std::string text = repeat(a + b, 20);
            for (std::size_t max = 0; max <= text.size(); ++max) {
                const std::string_view cut = utf8_prefix(text, max);
                ASSERT_LE(cut.size(), max);
                // At most three bytes may go unused, since a longer gap would have held another
                // whole character. Adding 4 on the left avoids an unsigned underflow for limits
                // below 4.
                ASSERT_GT(cut.size() + 4, max) << "dropped more than one character";
                // Continuation bytes have the form 10xxxxxx, so the first dropped byte must not
                // match it: 0xD0 & 0xC0 is 0xC0, a boundary, while 0x96 & 0xC0 is 0x80, inside a
                // character.
                ASSERT_TRUE(cut.size() == text.size() ||
                            (static_cast<unsigned char>(text[cut.size()]) & 0xC0) != 0x80)
                    << "cut inside a character at " << max;
            }
        }
    }
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    // The depth is the deepest level reached, not the number of brackets: "[[][][]]" has four
    // openings but depth 2. An escaped quote does not end a string, while "\\" is a complete one,
    // so the [1] after it counts. Closing brackets with nothing open must not take the count below
    // zero, hence 1 for the last case.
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
        // Only the first 40 characters are printed, because one text is 300000 bytes long.
        EXPECT_EQ(nesting_depth(c.text), c.depth) << c.text.substr(0, 40);
    }
}

// Closes what it was given and restores any standard descriptor it took away.
class FreedStandardDescriptor {
public:
    // The duplicate is made before the close, so the open file survives and can be put back later.
    explicit FreedStandardDescriptor(int fd) : fd_(fd), saved_(::dup(fd)) { ::close(fd_); }
    // dup2 takes the number back even if something else holds it by then, closing that first.
    ~FreedStandardDescriptor() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    int fd_;
    int saved_;
};

// Needs an open descriptor, which both callers establish first: fcntl answers -1 for a closed one,
// and that would read as set.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(KeepOffStdio, MovesStandardNumbersAboveTwoCloseOnExec) {
    for (int freed : {0, 1, 2}) {
        SCOPED_TRACE(freed);
        struct stat file {};
        // Declared outside the inner block because the moved descriptor is checked after the
        // standard one has been restored.
        int fd = -1, moved = -1;
        {
            FreedStandardDescriptor hole(freed);
            fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: the move must add it
            ASSERT_EQ(fd, freed) << "the system hands out the lowest free number";
            ASSERT_EQ(::fstat(fd, &file), 0);
            moved = keep_off_stdio(fd);
            ASSERT_GT(moved, 2);
            // The old number must be closed, not merely duplicated. The errno check follows
            // directly, before another call can change it.
            EXPECT_EQ(::fcntl(freed, F_GETFD), -1) << "the standard number is free again";
            EXPECT_EQ(errno, EBADF);
        }
        // Runs after the standard descriptor is back, which shows that the moved one is
        // independent of it. The equal inode shows that it still refers to the same file.
        struct stat after {};
        ASSERT_EQ(::fstat(moved, &after), 0);
        EXPECT_EQ(after.st_ino, file.st_ino);
        EXPECT_TRUE(close_on_exec(moved));
        ::close(moved);
    }
}

TEST(KeepOffStdio, LeavesOtherNumbersAndFailuresAlone) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Holds only while 0, 1 and 2 are open in the test process; otherwise open would return one of
    // them.
    ASSERT_GT(fd, 2);
    EXPECT_EQ(keep_off_stdio(fd), fd);
    EXPECT_TRUE(close_on_exec(fd));
    ::close(fd);

    // A known value is planted first, so a helper that made a failing system call on -1 would be
    // caught by the changed errno.
    errno = ENOENT;
    EXPECT_EQ(keep_off_stdio(-1), -1);
    EXPECT_EQ(errno, ENOENT) << "the failed open's reason survives for the error line";
}

}  // namespace
