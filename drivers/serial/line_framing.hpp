#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvix {

// The parity bit of each character.
enum class Parity { none, even, odd, mark, space };

// The options' name of a parity: "none", "even", "odd", "mark", "space".
const char* parity_name(Parity parity);

// The parity an option names, exactly so; nothing for any other text.
std::optional<Parity> parity_named(std::string_view name);

// How each character is framed on a serial line.
struct LineFraming {
    std::int32_t data_bits = 8;  // 5 to 8
    Parity parity = Parity::none;
    std::int32_t stop_bits = 1;  // 1 or 2

    bool operator==(const LineFraming&) const = default;

    // The usual short name: "8N1", "7E1", "8M2".
    std::string name() const;
};

// The termios bits a framing owns: those of the character in c_cflag, and
// the input's parity check in c_iflag.
#ifdef CMSPAR
inline constexpr tcflag_t kFramingControlBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
#else
inline constexpr tcflag_t kFramingControlBits = CSIZE | PARENB | PARODD | CSTOPB;
#endif
inline constexpr tcflag_t kParityCheckBits = INPCK | IGNPAR;

struct FramingFlags {
    tcflag_t control = 0;  // c_cflag under kFramingControlBits
    // c_iflag under kParityCheckBits: with parity, INPCK and IGNPAR, so the
    // port drops a byte that fails its parity (or lacks its stop bit) rather
    // than pass it on; without, neither, so every byte is passed as it came.
    tcflag_t input = 0;
};

// The flags of `framing`; nothing for data or stop bits out of range, or a
// mark or space parity on a platform without CMSPAR.
std::optional<FramingFlags> framing_flags(const LineFraming& framing);

// The framing the flags of `tty` give (parity odd or even, mark or space
// only with PARENB).
LineFraming framing_of(const termios& tty);

// Whether setting a framing also sets the input's parity check.
enum class ParityCheck {
    set,       // the flags' `input` replaces c_iflag's parity check bits
    as_found,  // c_iflag stays as it is
};

// What set_framing() came to.
struct FramingSet {
    // The system's error of a tcgetattr() or tcsetattr() that failed (EINVAL
    // for a framing framing_flags() has no flags for); 0 when none did.
    // glibc's tcsetattr() reads the settings back itself and fails with
    // EINVAL where the port kept its own character size or parity bit and
    // nothing else changed; where anything else changed, it succeeds.
    int error = 0;
    // When the port reads back other settings than were set (having taken
    // them without a word, or with tcsetattr()'s EINVAL): what it keeps
    // instead ("8 data bits, parity none"); empty when it reads back what
    // was set, or could not be read.
    std::string kept;

    bool taken() const { return error == 0 && kept.empty(); }
};

// Sets `framing` on the terminal `fd` (its other settings as they are) and
// reads it back: a port may take a setting without a word and not use it (a
// pseudo-terminal keeps 8 data bits and no parity; a USB adapter may not
// know mark or space). Parity odd or even, mark or space is compared only
// with parity on, as without it the port ignores which.
FramingSet set_framing(int fd, const LineFraming& framing, ParityCheck check);

}  // namespace orvix
