#pragma once

namespace orvix {

// Returns a descriptor for the same open file that is never 0, 1 or 2.
//
// A process started with standard input, output or error closed hands those
// numbers to the next open(): a segment on descriptor 1 would receive every
// log line, a serial port there would send them to the device. Descriptors
// 0 to 2 are moved above 2 (the copy is close-on-exec, as every descriptor
// the module opens must be); any other value, -1 included, is returned as
// it is. When the move fails the original is closed and -1 returned, with
// errno telling why.
int keep_off_stdio(int fd) noexcept;

}  // namespace orvix
