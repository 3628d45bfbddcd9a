#pragma once

#include <sys/types.h>

#include <string_view>

namespace orvix {

// What every shared-memory object of the module has in common: who may
// write it, who may read it, and which names are accepted.

// Owner-writable, world-readable: readers of any local user can map it,
// only we write what they trust.
inline constexpr mode_t kShmMode = 0644;

// shm_open strips every leading slash and cuts the name at a zero byte, so
// "//x" or "x\0y" would quietly open "x": true only for a name that names
// exactly one object. The length limit (NAME_MAX after the slash) is left to
// shm_open itself.
bool shm_names_one_object(std::string_view name);

// True when the object behind `fd` belongs to our effective user. An object
// of our name that someone else created must not be written (its readers
// would trust what we put there), resized or removed by us.
bool shm_owned_by_us(int fd);

// Marks the object behind `fd` as held by a writer for as long as any
// descriptor of this open file stays open: a shared (read) open-file-
// description lock over the whole file, which the kernel drops with the
// last descriptor, also when the process is killed. Readers ask for it
// without taking it (F_OFD_GETLK), so they can tell a segment whose writer
// is gone from one that is merely idle, whatever user or PID namespace the
// writer runs in. It never blocks anyone: nothing takes a conflicting lock.
// Where the system has no such locks this does nothing; a failure only
// loses readers that hint.
void hold_writer_lock(int fd) noexcept;

// The process's file-creation mask, read without changing it (umask() would,
// for a moment, for every thread). Where /proc cannot tell, the usual 022.
mode_t process_umask();

}  // namespace orvix
