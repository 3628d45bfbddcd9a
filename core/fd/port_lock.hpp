#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace orvix {

// One process per device. A driver that opens a serial port (a serial
// source, a Modbus RTU line, `orvix modbus`) takes an exclusive flock(2) on
// it, so a second program of ours finds the port held instead of reading
// half of its bytes or garbling its frames. The lock belongs to the open
// file: it goes when the port is closed (in this process and in every child
// that inherited the descriptor), and a process that dies drops it.
//
// Why a port is held is said in one shape everywhere: "in use by another
// process (pid 1234)", the pid found in /proc/locks for the device (by
// device major:minor:inode as that file lists them), else "in use by
// another process"; "in use by this process (pid 1234)" when the holder is
// this process through another open of the port (another source on it).

// Takes the lock on the open port `fd` without waiting. Empty when it is
// held now; otherwise why not, as above, or the system's reason when the
// lock itself fails.
std::string lock_port(int fd);

// Why opening `path` failed with `err`: a port another program holds with
// TIOCEXCL opens with EBUSY, and when that holder is one of ours its flock
// names it ("in use by another process (pid 1234)"); any other error is the
// system's reason.
std::string open_failure(const std::string& path, int err);

// The pid of the process holding a flock on the file with this device and
// inode, as `proc_locks` (the text of /proc/locks) lists it; 0 when none is
// listed, or the holder is in a pid namespace this process cannot see.
// Blocked waiters ("->") are not holders.
pid_t flock_holder(std::string_view proc_locks, dev_t device, ino_t inode);

}  // namespace orvix
