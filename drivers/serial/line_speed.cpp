/*
 * Maps a line rate in baud to the termios constant for it, by a search through a constant table.
 * Rows under an #ifdef exist only where the platform defines the constant, so the rates accepted
 * are settled when the code is built.
 */
#include "drivers/serial/line_speed.hpp"

namespace orvix {

namespace {

// Both values are stored because a speed_t need not equal its rate: on Linux B9600 is a code, not
// the number 9600.
struct Rate {
    std::int32_t baud;
    speed_t speed;
};

// Where the constants are the rates themselves (BSD, macOS) the table still
// holds: a rate is accepted only where its constant is defined.
constexpr Rate kRates[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},
#ifdef B7200
    {7200, B7200},
#endif
    {9600, B9600},
#ifdef B14400
    {14400, B14400},
#endif
    {19200, B19200},
#ifdef B28800
    {28800, B28800},
#endif
    {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B76800
    {76800, B76800},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

}  // namespace

// Only an exact match counts: 9601 gives nothing rather than the nearest rate, and so does a
// negative value.
std::optional<speed_t> line_speed(std::int32_t baud) {
    for (const Rate& r : kRates) {
        if (r.baud == baud) return r.speed;
    }
    return std::nullopt;
}

}  // namespace orvix
