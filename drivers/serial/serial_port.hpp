#pragma once

#include <termios.h>

#include <string>

#include "core/fd/unique_fd.hpp"

namespace orvix {

// One open serial port and the line settings it had before we changed them.
// close() writes those settings back and then closes the descriptor, and the
// destructor does the same, so however the code that opened the port ends
// (a return, an exception) the port is left as it was found, closed.
//
// Opening takes three steps, so that the caller can report each failure in
// its own words: open(), save_settings(), make_raw(). A step that fails
// leaves the port closed (the last one after putting the saved settings
// back). An open port is held with an exclusive flock (lock_port()), so no
// other program of ours opens it while this one does. Used by one thread at
// a time.
class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort() { close(); }

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `path` for reading and writing, non-blocking, without making it
    // the controlling terminal, close-on-exec and never on 0, 1 or 2, and
    // takes its lock. False when it cannot be opened or another open of it
    // holds the lock; open_failure() then says why. Closes any port held
    // first.
    bool open(const std::string& path);

    // Why the last open() failed: the system's reason, or "in use by
    // another process (pid 1234)" and the like (see port_lock.hpp).
    const std::string& open_failure() const { return open_failure_; }

    // Reads the line settings the port has now: close() puts them back.
    // False (errno set) when they cannot be read (not a terminal), with the
    // port closed and nothing to put back.
    bool save_settings();

    // Raw 8N1 at `speed` (both directions): no parity, one stop bit, no
    // hardware or software flow control, no line discipline, no output
    // processing, reads that return what is there; every other bit stays as
    // saved. False (errno set) when the port refuses them, with the saved
    // settings put back and the port closed.
    bool make_raw(speed_t speed);

    // The descriptor, -1 while closed.
    int fd() const { return fd_.get(); }

    // Puts the saved settings back (writing to a port that is gone fails
    // harmlessly) and closes the port. Idempotent.
    void close() noexcept;

private:
    UniqueFd fd_;
    termios saved_{};
    bool restore_ = false;  // saved_ holds the settings found at open
    std::string open_failure_;
};

}  // namespace orvix
