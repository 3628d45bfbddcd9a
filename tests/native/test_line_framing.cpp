#include "drivers/serial/line_framing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "pseudo_terminal.hpp"

using orvix::framing_flags;
using orvix::framing_of;
using orvix::FramingSet;
using orvix::kFramingControlBits;
using orvix::kParityCheckBits;
using orvix::LineFraming;
using orvix::Parity;
using orvix::parity_named;
using orvix::ParityCheck;
using orvix::set_framing;
using orvix::testing::PseudoTerminal;

namespace {

constexpr tcflag_t kCheck = INPCK | IGNPAR;

std::string shown(const LineFraming& f) {
    return std::to_string(f.data_bits) + "/" + orvix::parity_name(f.parity) + "/" + std::to_string(f.stop_bits);
}

// A descriptor of the pty's slave side, as a driver holds one.
struct SlaveFd {
    explicit SlaveFd(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~SlaveFd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

}  // namespace

TEST(LineFraming, FlagsOfEachFraming) {
    struct Case {
        LineFraming framing;
        std::optional<tcflag_t> control;  // nothing: no flags for it
        tcflag_t input;
        const char* name;
    };
    const Case cases[] = {
        {{8, Parity::none, 1}, CS8, 0, "8N1"},
        {{8, Parity::none, 2}, CS8 | CSTOPB, 0, "8N2"},
        {{7, Parity::none, 1}, CS7, 0, "7N1"},
        {{6, Parity::none, 1}, CS6, 0, "6N1"},
        {{5, Parity::none, 2}, CS5 | CSTOPB, 0, "5N2"},
        {{7, Parity::even, 1}, CS7 | PARENB, kCheck, "7E1"},
        {{8, Parity::even, 1}, CS8 | PARENB, kCheck, "8E1"},
        {{8, Parity::odd, 1}, CS8 | PARENB | PARODD, kCheck, "8O1"},
        {{7, Parity::odd, 2}, CS7 | PARENB | PARODD | CSTOPB, kCheck, "7O2"},
        {{5, Parity::even, 2}, CS5 | PARENB | CSTOPB, kCheck, "5E2"},
        // Mark is a parity bit stuck at 1, space at 0.
        {{8, Parity::mark, 1}, CS8 | PARENB | CMSPAR | PARODD, kCheck, "8M1"},
        {{7, Parity::space, 1}, CS7 | PARENB | CMSPAR, kCheck, "7S1"},
        {{6, Parity::mark, 2}, CS6 | PARENB | CMSPAR | PARODD | CSTOPB, kCheck, "6M2"},
        {{4, Parity::none, 1}, std::nullopt, 0, "4N1"},
        {{9, Parity::none, 1}, std::nullopt, 0, "9N1"},
        {{0, Parity::even, 1}, std::nullopt, 0, "0E1"},
        {{8, Parity::none, 0}, std::nullopt, 0, "8N0"},
        {{8, Parity::odd, 3}, std::nullopt, 0, "8O3"},
        {{-8, Parity::none, -1}, std::nullopt, 0, "-8N-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.framing));
        EXPECT_EQ(c.framing.name(), c.name);
        const auto flags = framing_flags(c.framing);
        ASSERT_EQ(flags.has_value(), c.control.has_value());
        if (!flags) continue;
        EXPECT_EQ(flags->control, *c.control);
        EXPECT_EQ(flags->input, c.input);
        EXPECT_EQ(flags->control & ~kFramingControlBits, 0u);
        EXPECT_EQ(flags->input & ~kParityCheckBits, 0u);
        // The flags read as the framing they came from, whatever else is set.
        termios tty{};
        tty.c_cflag = ~kFramingControlBits | flags->control;
        EXPECT_EQ(framing_of(tty), c.framing);
    }
}

TEST(LineFraming, ParityKeepsAwayWhenItIsOff) {
    // PARODD and CMSPAR mean nothing without PARENB: the framing is none.
    termios tty{};
    tty.c_cflag = CS8 | PARODD | CMSPAR;
    EXPECT_EQ(framing_of(tty), (LineFraming{8, Parity::none, 1}));
}

TEST(LineFraming, ParityNames) {
    for (const Parity p : {Parity::none, Parity::even, Parity::odd, Parity::mark, Parity::space}) {
        EXPECT_EQ(parity_named(orvix::parity_name(p)), p);
    }
    for (const char* other : {"", "None", "EVEN", "e", "n", "odd ", "zero"}) {
        EXPECT_EQ(parity_named(other), std::nullopt) << other;
    }
}

TEST(LineFraming, SetOnAPseudoTerminalReadsBack) {
    // A pseudo-terminal keeps every framing bit but the character size
    // (always 8) and the parity bit (always off), and its input flags.
    struct Case {
        LineFraming framing;
        ParityCheck check;
        std::string kept;
        bool dirty;  // found with every framing bit the framing may clear set
    };
    const Case cases[] = {
        {{8, Parity::none, 2}, ParityCheck::set, "", true},
        {{8, Parity::none, 1}, ParityCheck::set, "", true},
        {{8, Parity::none, 2}, ParityCheck::as_found, "", true},
        {{8, Parity::none, 2}, ParityCheck::set, "", false},
        {{7, Parity::even, 1}, ParityCheck::set, "8 data bits, parity none", true},
        {{8, Parity::even, 1}, ParityCheck::set, "parity none", true},
        {{8, Parity::odd, 2}, ParityCheck::as_found, "parity none", true},
        {{8, Parity::mark, 1}, ParityCheck::set, "parity none", true},
        {{7, Parity::none, 2}, ParityCheck::set, "8 data bits", true},
        {{5, Parity::space, 1}, ParityCheck::set, "8 data bits, parity none", true},
        // Nothing but what the port keeps changes (glibc's EINVAL).
        {{8, Parity::even, 1}, ParityCheck::as_found, "parity none", false},
        {{7, Parity::none, 1}, ParityCheck::set, "8 data bits", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.framing) + (c.check == ParityCheck::set ? " set" : " as found") +
                     (c.dirty ? ", dirty" : ", clean"));
        PseudoTerminal pty;
        termios found = pty.settings();
        if (c.dirty) {
            // Beside bits the framing must leave alone.
            found.c_cflag |= PARODD | CMSPAR | CSTOPB | HUPCL;
            found.c_iflag |= INPCK | IGNPAR | IXON;
        } else {
            found.c_cflag &= ~kFramingControlBits;
            found.c_cflag |= CS8;
            found.c_iflag &= ~kParityCheckBits;
        }
        pty.apply(found);
        found = pty.settings();
        ASSERT_EQ((found.c_cflag & CMSPAR) != 0, c.dirty);
        ASSERT_EQ((found.c_iflag & INPCK) != 0, c.dirty);

        SlaveFd port(pty.slave_path());
        ASSERT_GE(port.fd, 0) << std::strerror(errno);
        const FramingSet set = set_framing(port.fd, c.framing, c.check);
        // glibc fails a tcsetattr() that changed nothing but what the port
        // keeps; where anything else changed, it succeeds.
        if (c.kept.empty()) {
            EXPECT_EQ(set.error, 0);
        } else {
            EXPECT_TRUE(set.error == 0 || set.error == EINVAL) << std::strerror(set.error);
        }
        EXPECT_EQ(set.kept, c.kept);
        EXPECT_EQ(set.taken(), c.kept.empty());

        const termios now = pty.settings();
        if (c.kept.empty()) {
            EXPECT_EQ(framing_of(now), c.framing);
            EXPECT_EQ(now.c_cflag, (found.c_cflag & ~kFramingControlBits) | framing_flags(c.framing)->control);
        }
        // With parity off the check is cleared, so every byte is passed on;
        // as found, the input flags stay as they were.
        EXPECT_EQ(now.c_iflag, c.check == ParityCheck::set
                                   ? (found.c_iflag & ~kParityCheckBits) | framing_flags(c.framing)->input
                                   : found.c_iflag);
        EXPECT_EQ(now.c_oflag, found.c_oflag);
        EXPECT_EQ(now.c_lflag, found.c_lflag);
        EXPECT_EQ(std::memcmp(now.c_cc, found.c_cc, sizeof now.c_cc), 0);
        EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&found));
    }
}

TEST(LineFraming, SetFailsOnWhatIsNoTerminalAndOnAFramingWithoutFlags) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const FramingSet none = set_framing(null, {8, Parity::none, 2}, ParityCheck::set);
    ::close(null);
    EXPECT_EQ(none.error, ENOTTY);
    EXPECT_FALSE(none.taken());

    PseudoTerminal pty;
    const termios found = pty.settings();
    SlaveFd port(pty.slave_path());
    const FramingSet nine = set_framing(port.fd, {9, Parity::none, 1}, ParityCheck::set);
    EXPECT_EQ(nine.error, EINVAL);
    EXPECT_FALSE(nine.taken());
    EXPECT_EQ(pty.settings().c_cflag, found.c_cflag);  // nothing was set
}
