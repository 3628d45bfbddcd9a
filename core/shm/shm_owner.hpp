#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>

#include "core/fd/unique_fd.hpp"

namespace orvix {

// The one owner of a named shared-memory object (the segment, the stream):
// it makes the object, holds it, and removes the name only while the name
// still denotes that object, so releasing writers in any order never removes
// a name another live writer has taken since.
//
// Creating. The name is taken with O_CREAT | O_EXCL, mode kShmMode. When it
// is taken already, the object there is looked at without blocking (a FIFO
// does not hang us) and is never written:
//   - another user's: refused (kForeign), left alone;
//   - not a regular file (a FIFO, a directory, a device): refused
//     (kNotRegular), left alone;
//   - a regular file of ours: the caller's `judge` says whether it is of the
//     caller's kind and may be replaced (an empty answer) or why not. A
//     replaced object is unlinked and a new one made under the name: whoever
//     still maps the old one keeps it whole and sees it unlinked; a writer
//     that still writes it goes on writing into an object nobody can open.
// The new object carries the writer lock (hold_writer_lock) from the moment
// it exists, so a reader never takes a half-made object for one whose
// writer died.
//
// Releasing. release() unlinks the name only if it still names our object
// (same device and inode), then closes: the name goes before the writer
// lock does. Checking and unlinking are two calls, not one: a writer that
// replaces the name between the two loses its name to us. Nothing closes
// that window (the system has no unlink-if-this-inode); it is as wide as
// two system calls, and only a second writer racing for the same name, which
// one-writer-per-name already rules out, can fall into it.
//
// Not thread-safe: its holder serialises every call.
class ShmOwner {
public:
    // An object found under the name, of ours and a regular file: `fd` is
    // open read-only for as long as the judge runs; `held` says whether some
    // writer holds its writer lock (never true where the system cannot tell).
    struct Existing {
        int fd;
        const struct stat& st;
        bool held;
    };
    // Empty: replace it. Otherwise the reason it is kept.
    using Judge = std::function<std::string(const Existing&)>;

    enum class Outcome {
        kCreated,
        kSystem,      // the system refused: reason() is its message
        kForeign,     // the name holds another user's object
        kNotRegular,  // the name holds no regular file: reason() says what ("a FIFO")
        kJudged,      // the judge kept the object: reason() is its answer
    };

    ShmOwner() = default;
    ~ShmOwner() { release(); }
    ShmOwner(const ShmOwner&) = delete;
    ShmOwner& operator=(const ShmOwner&) = delete;

    // Takes `name` for a new, empty object as described above. On any
    // outcome but kCreated nothing is held and the name is as it was.
    Outcome create(const std::string& name, const Judge& judge);

    // Reserves every page of a `size`-byte object already sized to that
    // (tmpfs reserves nothing when a file is only sized, and a write into a
    // page a full /dev/shm cannot supply is a SIGBUS). 0 or the errno.
    int reserve(std::size_t size) noexcept;

    // Removes the name if it still names our object, then closes.
    // Idempotent; logs nothing.
    void release() noexcept;

    // Closes and leaves the name: for a forked child, where the object
    // still belongs to the parent. Idempotent.
    void detach() noexcept { fd_.reset(); }

    int fd() const noexcept { return fd_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    const std::string& reason() const noexcept { return reason_; }

    // True while `name` names the object behind `fd` (same device and inode).
    static bool names_object(const std::string& name, int fd) noexcept;

    // What a non-regular file is, for a line that refuses it ("a FIFO",
    // "a directory", "a character device", ...).
    static const char* kind_of(mode_t mode) noexcept;

    // True when some open file description other than the caller's holds a
    // lock on the object behind `fd` (see hold_writer_lock); false where the
    // system cannot tell.
    static bool writer_lock_held(int fd) noexcept;

private:
    Outcome refuse(Outcome outcome, std::string reason);

    std::string name_;
    std::string reason_;
    UniqueFd fd_;
};

}  // namespace orvix
