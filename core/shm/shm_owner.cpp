/*
 * Takes a shared-memory name exclusively, holds the object through one descriptor and gives the
 * name up on release. When the name is taken, the object there is opened read-only, checked for
 * owner and file type, put to the caller's judge and, if that agrees, unlinked before a second
 * exclusive attempt. Device and inode are compared before each unlink, since the name may have
 * passed to another object.
 */
#include "core/shm/shm_owner.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fd/descriptor.hpp"
#include "core/shm/shm_object.hpp"

namespace orvix {

namespace {

UniqueFd open_exclusive(const std::string& name) {
    return UniqueFd(keep_off_stdio(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, kShmMode)));
}

// Read-only and without blocking: opening a FIFO for reading would wait for
// a writer for ever.
UniqueFd open_existing(const std::string& name) {
    return UniqueFd(keep_off_stdio(::shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0)));
}

}  // namespace

// Each failing path of create() ends here, so no descriptor stays held and reason() belongs to
// this attempt.
ShmOwner::Outcome ShmOwner::refuse(Outcome outcome, std::string reason) {
    fd_.reset();
    reason_ = std::move(reason);
    return outcome;
}

ShmOwner::Outcome ShmOwner::create(const std::string& name, const Judge& judge) {
    // Must precede the assignment to name_: release() still needs the old name to unlink the old
    // object.
    release();
    name_ = name;
    reason_.clear();
    fd_ = open_exclusive(name_);
    if (!fd_ && errno == EEXIST) {
        UniqueFd old = open_existing(name_);
        if (!old) return refuse(Outcome::kSystem, std::system_category().message(errno));
        struct stat st {};
        if (::fstat(old.get(), &st) != 0) return refuse(Outcome::kSystem, std::system_category().message(errno));
        if (st.st_uid != ::geteuid()) return refuse(Outcome::kForeign, {});
        if (!S_ISREG(st.st_mode)) return refuse(Outcome::kNotRegular, kind_of(st.st_mode));
        if (std::string why = judge(Existing{old.get(), st, writer_lock_held(old.get())}); !why.empty()) {
            return refuse(Outcome::kJudged, std::move(why));
        }
        // Only the object we judged: one put there since is not ours to remove.
        if (names_object(name_, old.get())) ::shm_unlink(name_.c_str());
        // Tried once more, not in a loop: if another process takes the name first, the outcome is
        // kSystem.
        fd_ = open_exclusive(name_);
    }
    if (!fd_) return refuse(Outcome::kSystem, std::system_category().message(errno));
    hold_writer_lock(fd_.get());
    return Outcome::kCreated;
}

int ShmOwner::reserve(std::size_t size) noexcept {
    if (size == 0) return 0;  // nothing to reserve (posix_fallocate refuses a length of 0)
    // posix_fallocate returns the error number itself and leaves errno unset.
    return ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(size));
}

void ShmOwner::release() noexcept {
    // Empty after detach(), so a forked child's destructor leaves the name in place.
    if (!fd_) return;
    if (names_object(name_, fd_.get())) ::shm_unlink(name_.c_str());
    fd_.reset();
}

bool ShmOwner::names_object(const std::string& name, int fd) noexcept {
    // A name that is gone or cannot be opened answers false, and the callers then skip the unlink.
    UniqueFd named = open_existing(name);
    struct stat ours {}, theirs {};
    return named && ::fstat(fd, &ours) == 0 && ::fstat(named.get(), &theirs) == 0 &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

const char* ShmOwner::kind_of(mode_t mode) noexcept {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a regular file";
    return "not a regular file";
}

bool ShmOwner::writer_lock_held(int fd) noexcept {
#ifdef F_OFD_GETLK
    struct flock probe {};
    // Probes for an exclusive lock, since a shared one would not conflict with the writer's shared
    // lock. Without a conflict the kernel sets l_type to F_UNLCK; nothing is acquired either way.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
#else
    (void)fd;
    return false;
#endif
}

}  // namespace orvix
