// The move of new descriptors off 0, 1 and 2, so a program started with a
// standard stream closed never writes records into what it takes for one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd/descriptor.hpp"

using orvix::keep_off_stdio;

namespace {

// Closes what it was given and restores any standard descriptor it took away.
class FreedStandardDescriptor {
public:
    explicit FreedStandardDescriptor(int fd) : fd_(fd), saved_(::dup(fd)) { ::close(fd_); }
    ~FreedStandardDescriptor() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    int fd_;
    int saved_;
};

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(KeepOffStdio, MovesStandardNumbersAboveTwoCloseOnExec) {
    for (int freed : {0, 1, 2}) {
        SCOPED_TRACE(freed);
        struct stat file {};
        int fd = -1, moved = -1;
        {
            FreedStandardDescriptor hole(freed);
            fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: the move must add it
            ASSERT_EQ(fd, freed) << "the system hands out the lowest free number";
            ASSERT_EQ(::fstat(fd, &file), 0);
            moved = keep_off_stdio(fd);
            ASSERT_GT(moved, 2);
            EXPECT_EQ(::fcntl(freed, F_GETFD), -1) << "the standard number is free again";
            EXPECT_EQ(errno, EBADF);
        }
        struct stat after {};
        ASSERT_EQ(::fstat(moved, &after), 0);
        EXPECT_EQ(after.st_ino, file.st_ino);
        EXPECT_TRUE(close_on_exec(moved));
        ::close(moved);
    }
}

TEST(KeepOffStdio, LeavesOtherNumbersAndFailuresAlone) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(fd, 2);
    EXPECT_EQ(keep_off_stdio(fd), fd);
    EXPECT_TRUE(close_on_exec(fd));
    ::close(fd);

    errno = ENOENT;
    EXPECT_EQ(keep_off_stdio(-1), -1);
    EXPECT_EQ(errno, ENOENT) << "the failed open's reason survives for the error line";
}

}  // namespace
