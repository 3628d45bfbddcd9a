/*
 * Turns a character framing into termios flags and back, and sets one on an open terminal.
 * framing_flags() and framing_of() are the two directions of one mapping, and set_framing() uses
 * both: it puts the flags into the port's present settings, then reads the port again and lists
 * the parts that differ from what was asked. One table of parities serves the names and letters in
 * both directions. Nothing is kept between calls.
 */
#include "drivers/serial/line_framing.hpp"

#include <cerrno>

namespace orvix {

namespace {

struct Named {
    Parity parity;
    const char* name;
    char letter;
};

constexpr Named kParities[] = {
    {Parity::none, "none", 'N'}, {Parity::even, "even", 'E'}, {Parity::odd, "odd", 'O'},
    {Parity::mark, "mark", 'M'}, {Parity::space, "space", 'S'},
};

const Named& named(Parity parity) {
    for (const Named& n : kParities) {
        if (n.parity == parity) return n;
    }
    // Reached only by a value outside the enumerators, as each of the five has its row; it then
    // goes by the name of no parity.
    return kParities[0];
}

std::string stop_bits_text(std::int32_t stop_bits) {
    return std::to_string(stop_bits) + (stop_bits == 1 ? " stop bit" : " stop bits");
}

std::string input_flags_text(tcflag_t input) {
    if ((input & kParityCheckBits) == 0) return "input flags without INPCK and IGNPAR";
    if ((input & kParityCheckBits) == kParityCheckBits) return "input flags INPCK and IGNPAR";
    return (input & INPCK) != 0 ? "input flags INPCK without IGNPAR" : "input flags IGNPAR without INPCK";
}

}  // namespace

const char* parity_name(Parity parity) { return named(parity).name; }

std::optional<Parity> parity_named(std::string_view name) {
    for (const Named& n : kParities) {
        if (name == n.name) return n.parity;
    }
    return std::nullopt;
}

std::string LineFraming::name() const {
    // The letter joins as a character because to_string() has already made the left side a string:
    // 6 data bits, odd, 2 stop bits give "6O2".
    return std::to_string(data_bits) + named(parity).letter + std::to_string(stop_bits);
}

std::optional<FramingFlags> framing_flags(const LineFraming& framing) {
    FramingFlags flags;
    switch (framing.data_bits) {
        case 5: flags.control = CS5; break;
        case 6: flags.control = CS6; break;
        case 7: flags.control = CS7; break;
        case 8: flags.control = CS8; break;
        default: return std::nullopt;
    }
    switch (framing.stop_bits) {
        case 1: break;
        case 2: flags.control |= CSTOPB; break;
        default: return std::nullopt;
    }
    switch (framing.parity) {
        // Without parity the work ends here, with PARENB unset and input still 0. The cases that
        // break go on to the lines below the switch, which add what they share.
        case Parity::none: return flags;
        case Parity::even: break;
        case Parity::odd: flags.control |= PARODD; break;
#ifdef CMSPAR
        // With CMSPAR the parity bit is fixed: PARODD makes it 1 (mark).
        case Parity::mark: flags.control |= CMSPAR | PARODD; break;
        case Parity::space: flags.control |= CMSPAR; break;
#else
        case Parity::mark:
        case Parity::space: return std::nullopt;
#endif
    }
    flags.control |= PARENB;
    flags.input = kParityCheckBits;
    return flags;
}

LineFraming framing_of(const termios& tty) {
    LineFraming framing;
    // The size is one value in a field of several bits, so the field is masked out and compared
    // whole. CS8 is taken by the default.
    switch (tty.c_cflag & CSIZE) {
        case CS5: framing.data_bits = 5; break;
        case CS6: framing.data_bits = 6; break;
        case CS7: framing.data_bits = 7; break;
        default: framing.data_bits = 8; break;
    }
    framing.stop_bits = (tty.c_cflag & CSTOPB) != 0 ? 2 : 1;
    const bool odd = (tty.c_cflag & PARODD) != 0;
    // PARENB is tested first because the other parity bits count only with it: PARODD left set on
    // its own still reads as no parity.
    if ((tty.c_cflag & PARENB) == 0) {
        framing.parity = Parity::none;
#ifdef CMSPAR
    } else if ((tty.c_cflag & CMSPAR) != 0) {
        framing.parity = odd ? Parity::mark : Parity::space;
#endif
    } else {
        framing.parity = odd ? Parity::odd : Parity::even;
    }
    return framing;
}

FramingSet set_framing(int fd, const LineFraming& framing, ParityCheck check) {
    FramingSet outcome;
    const std::optional<FramingFlags> flags = framing_flags(framing);
    if (!flags) {
        outcome.error = EINVAL;
        return outcome;
    }
    termios tty{};
    if (::tcgetattr(fd, &tty) != 0) {
        outcome.error = errno;
        return outcome;
    }
    // The framing's bits are cleared before the new ones go in, else a PARENB left from 8E1 would
    // survive a change to 7N1. The rest of c_cflag keeps what tcgetattr() found.
    tty.c_cflag = (tty.c_cflag & ~kFramingControlBits) | flags->control;
    if (check == ParityCheck::set) tty.c_iflag = (tty.c_iflag & ~kParityCheckBits) | flags->input;
    termios now{};
    if (::tcsetattr(fd, TCSANOW, &tty) != 0) {
        outcome.error = errno;
        // glibc reads the settings back itself and fails with EINVAL where
        // the port kept its own and nothing else changed: say what it keeps.
        if (outcome.error != EINVAL || ::tcgetattr(fd, &now) != 0) return outcome;
    } else if (::tcgetattr(fd, &now) != 0) {
        outcome.error = errno;
        return outcome;
    }
    // Also reached after an EINVAL whose read-back worked: error then stays EINVAL and kept says
    // what the port holds.
    const LineFraming got = framing_of(now);
    const auto add = [&](const std::string& what) { outcome.kept += (outcome.kept.empty() ? "" : ", ") + what; };
    if (got.data_bits != framing.data_bits) add(std::to_string(got.data_bits) + " data bits");
    if (got.parity != framing.parity) add(std::string("parity ") + parity_name(got.parity));
    if (got.stop_bits != framing.stop_bits) add(stop_bits_text(got.stop_bits));
    if (check == ParityCheck::set && (now.c_iflag & kParityCheckBits) != flags->input) {
        add(input_flags_text(now.c_iflag));
    }
    return outcome;
}

}  // namespace orvix
