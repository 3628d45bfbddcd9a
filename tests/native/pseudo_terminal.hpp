#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvix::testing {

// A pseudo-terminal standing in for a serial line: the code under test opens
// slave_path() like a device, and the test plays the device by writing to the
// master side. The pair holds one slave descriptor of its own for its whole
// life, so the line neither hangs up nor forgets its settings when the code
// under test closes its descriptor, and so the settings can be read and set
// from outside.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0) fail("posix_openpt");
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("grantpt/unlockpt");
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
        path_ = name;
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ < 0) fail("open slave");
    }
    ~PseudoTerminal() {
        close_master();
        if (slave_ >= 0) ::close(slave_);
    }

    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slave_path() const { return path_; }

    // Writes every byte to the master side, waiting up to 5 s whenever the
    // line's buffer is full (the reader takes one byte per read).
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, 5000) != 1) fail("master not writable within 5 s");
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                fail("write master");
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Hangs the line up: from now on reads on the slave side return 0.
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    termios settings() const {
        termios t{};
        if (::tcgetattr(slave_, &t) != 0) fail("tcgetattr slave");
        return t;
    }

    void apply(const termios& t) {
        if (::tcsetattr(slave_, TCSANOW, &t) != 0) fail("tcsetattr slave");
    }

private:
    [[noreturn]] static void fail(const char* what) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace orvix::testing
