/*
 * Opens a serial device, switches it to raw mode and undoes that on close. The calls build on each
 * other: open() supplies the locked descriptor, save_settings() fills saved_, and make_raw() edits
 * a copy of it, so it must come last.
 */
#include "drivers/serial/serial_port.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "core/fd/descriptor.hpp"
#include "core/fd/port_lock.hpp"

namespace orvix {

bool SerialPort::open(const std::string& path) {
    close();
    open_failure_.clear();
    fd_.reset(keep_off_stdio(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
    if (!fd_) {
        open_failure_ = orvix::open_failure(path, errno);
        return false;
    }
    if (std::string held = lock_port(fd_.get()); !held.empty()) {
        fd_.reset();
        open_failure_ = std::move(held);
        return false;
    }
    return true;
}

bool SerialPort::save_settings() {
    if (::tcgetattr(fd_.get(), &saved_) == 0) {
        restore_ = true;
        return true;
    }
    // close() makes system calls that can overwrite errno, which the caller reads for the reason.
    const int err = errno;
    close();
    errno = err;
    return false;
}

bool SerialPort::make_raw(speed_t speed) {
    termios tty = saved_;
    ::cfsetispeed(&tty, speed);
    ::cfsetospeed(&tty, speed);
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
#ifdef CRTSCTS
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                          IGNCR | ICRNL);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    // VTIME counts tenths of a second: with VMIN 0, a blocking read would return empty after 0.1
    // s.
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 1;
    if (::tcsetattr(fd_.get(), TCSANOW, &tty) == 0) return true;
    const int err = errno;
    close();
    errno = err;
    return false;
}

void SerialPort::close() noexcept {
    // Needs the descriptor still open; restore_ keeps a zeroed or stale saved_ from being written.
    if (fd_ && restore_) (void)::tcsetattr(fd_.get(), TCSANOW, &saved_);
    restore_ = false;
    fd_.reset();
}

}  // namespace orvix
