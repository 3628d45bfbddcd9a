#pragma once

#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "core/fd/unique_fd.hpp"

namespace orvix::spool {

// Another process holds the spool: the message names the folder and, when
// its lock file tells it, that process.
class SpoolBusy : public std::runtime_error {
public:
    SpoolBusy(const std::string& dir, pid_t holder);
    pid_t holder() const noexcept { return holder_; }

private:
    pid_t holder_;
};

// One process per spool: an exclusive flock on DIR/lock, taken without
// waiting, held as long as this object lives. The file holds the holder's
// pid and is never removed (removing it would let a second process lock a
// new file while the first still holds the old one).
class SpoolLock {
public:
    // Throws SpoolBusy when another process holds it, std::system_error
    // when the file cannot be opened or locked.
    explicit SpoolLock(const std::string& dir);

private:
    UniqueFd fd_;
};

}  // namespace orvix::spool
