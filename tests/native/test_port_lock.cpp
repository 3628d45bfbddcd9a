#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/fd/port_lock.hpp"
#include "core/fd/unique_fd.hpp"
#include "drivers/serial/serial_port.hpp"
#include "pseudo_terminal.hpp"

using orvix::UniqueFd;
using orvix::testing::PseudoTerminal;

namespace {

UniqueFd open_port(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)); }

std::string held_by(const char* whose, pid_t pid) {
    return std::string("in use by ") + whose + " process (pid " + std::to_string(pid) + ")";
}

// A child process that opens `path`, takes its lock and holds it until it
// is killed; gone with the object.
class Holder {
public:
    explicit Holder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only what is safe in the child of a threaded process.
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        pollfd p{ready[0], POLLIN, 0};
        held_ = ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~Holder() { let_go(); }

    pid_t pid() const { return pid_; }
    bool held() const { return held_; }
    void let_go() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace

// /proc/locks as the kernel writes it: the device in hexadecimal, the
// inode in decimal; only a flock's holder counts, not a waiter, a POSIX or
// an open-file-description lock, nor another file.
TEST(PortLock, HolderIsReadFromTheLocksTable) {
    const dev_t device = makedev(0x88, 0x1a);
    const char* table =
        "1: POSIX  ADVISORY  WRITE 111 88:1a:7 0 EOF\n"
        "2: OFDLCK ADVISORY  WRITE -1 88:1a:7 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 222 88:1a:8 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 333 88:1b:7 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 4444 88:1a:7 0 EOF\n"
        "5: -> FLOCK  ADVISORY  WRITE 555 88:1a:7 0 EOF\n";
    EXPECT_EQ(orvix::flock_holder(table, device, 7), 4444);
    EXPECT_EQ(orvix::flock_holder(table, device, 9), 0);
    EXPECT_EQ(orvix::flock_holder("", device, 7), 0);
    // A holder this pid namespace cannot see is listed as 0.
    EXPECT_EQ(orvix::flock_holder("1: FLOCK  ADVISORY  WRITE 0 88:1a:7 0 EOF\n", device, 7), 0);
    // Wide numbers, and no line feed at the end.
    EXPECT_EQ(orvix::flock_holder("12: FLOCK  ADVISORY  READ 77 103:3a0:123456789 0 EOF",
                                  makedev(0x103, 0x3a0), 123456789),
              77);
}

// The real table: a port held by another process names its pid; held by
// another open of this process, says so; free again once the holder is gone.
TEST(PortLock, SecondOpenFindsThePortHeldAndWhoHoldsIt) {
    PseudoTerminal pty;
    {
        Holder other(pty.slave_path());
        ASSERT_TRUE(other.held());
        UniqueFd fd = open_port(pty.slave_path());
        ASSERT_TRUE(fd);
        EXPECT_EQ(orvix::lock_port(fd.get()), held_by("another", other.pid()));
        // A port another program keeps with TIOCEXCL opens with EBUSY: its
        // flock still names the holder.
        EXPECT_EQ(orvix::open_failure(pty.slave_path(), EBUSY), held_by("another", other.pid()));
        other.let_go();
        EXPECT_EQ(orvix::open_failure(pty.slave_path(), EBUSY), std::strerror(EBUSY));
        EXPECT_EQ(orvix::lock_port(fd.get()), "");
    }
    UniqueFd first = open_port(pty.slave_path());
    UniqueFd second = open_port(pty.slave_path());
    ASSERT_EQ(orvix::lock_port(first.get()), "");
    EXPECT_EQ(orvix::lock_port(second.get()), held_by("this", ::getpid()));
    EXPECT_EQ(orvix::open_failure("/nonexistent/tty", ENOENT), std::strerror(ENOENT));
}

// What the drivers open through: the port's lock comes with the open and
// goes with the close.
TEST(PortLock, SerialPortHoldsItsPortWhileOpen) {
    PseudoTerminal pty;
    orvix::SerialPort first, second;
    ASSERT_TRUE(first.open(pty.slave_path()));
    EXPECT_FALSE(second.open(pty.slave_path()));
    EXPECT_EQ(second.open_failure(), held_by("this", ::getpid()));
    EXPECT_EQ(second.fd(), -1);
    first.close();
    ASSERT_TRUE(second.open(pty.slave_path()));
    EXPECT_EQ(second.open_failure(), "");
    EXPECT_FALSE(first.open("/nonexistent/tty"));
    EXPECT_EQ(first.open_failure(), std::strerror(ENOENT));
}
