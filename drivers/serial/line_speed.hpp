#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

namespace orvix {

// The termios speed for a line rate in baud: every standard rate from 50 to
// 4000000 for which this platform's termios names a constant (B50 ... B230400
// everywhere, B460800 ... B4000000 where defined). Nothing for 0 (whose
// constant hangs the line up), for rates without a constant (250000, say) and
// for anything else.
std::optional<speed_t> line_speed(std::int32_t baud);

}  // namespace orvix
