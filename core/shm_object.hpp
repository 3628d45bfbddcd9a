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

// The process's file-creation mask, read without changing it (umask() would,
// for a moment, for every thread). Where /proc cannot tell, the usual 022.
mode_t process_umask();

}  // namespace orvix
