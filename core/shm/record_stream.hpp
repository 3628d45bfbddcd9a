#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ring/record_runs.hpp"
#include "core/ring/sensor_message.hpp"
#include "core/shm/mapping_guard.hpp"
#include "core/shm/shm_owner.hpp"

namespace orvix {

// Every record the runtime hands out, appended to a named shared-memory ring
// that any number of local processes follow, each at its own pace, with what
// they lose counted exactly. The head-of-batch segment (IPCManager) shows
// only the latest batch; this shows every record until it is overwritten.
//
// Layout (little-endian; 64-byte header, then `slots` slots of 640 bytes):
//
//   offset  width  field
//   0       8      magic "ORVXSTR1", written last at creation
//   8       4      u32 layout version, 1
//   12      4      u32 record size, 624
//   16      4      u32 slot count (a power of two, 1024 .. 1048576)
//   20      4      u32 slot size, 640
//   24      4      u32 writer pid
//   28      4      zero
//   32      8      u64 next: records ever written (its low 32 bits, at 32,
//                  are the futex word readers may wait on)
//   40      8      u64 heartbeat_ns: CLOCK_REALTIME of the last batch written
//   48      8      u64 created_ns: CLOCK_REALTIME at creation
//   56      8      zero
//   64 + 640 * k   slot k, holding record number n where k = n mod slots:
//                    +0   u64 record number (all ones while being rewritten)
//                    +8   8 bytes zero
//                    +16  the 624-byte SensorMessage, byte for byte
//
// Writer (append, one batch):
//
//   for each record n, oldest first, into slot k = n mod slots:
//     store slot number = all ones       (relaxed)
//     release fence                      nothing below moves above it
//     copy the 624 record bytes          plain stores
//     store slot number = n              (release)
//   store next = n + 1 of the last       (release)
//   store heartbeat_ns                   (release)
//   FUTEX_WAKE (shared) on next's low 32 bits, every waiter
//
// Reader, keeping its own cursor c:
//
//   x = load next (acquire)
//   c >= x: nothing new
//   x - c > slots: lapped; count x - slots - c missed, c = x - slots
//   per record c: a = load slot number (acquire), copy the record,
//     acquire fence, b = load slot number; a == b == c: a good copy,
//     otherwise the slot was rewritten under the reader: count it missed.
//
// Why a copy with a == b == c is whole: a rewrite of the slot begins with
// the all-ones store, and the release fence after it orders that store
// before every byte of the new record. A reader whose copy saw any such
// byte has its acquire fence synchronise with that release fence, so its
// second load sees all ones or a later number, never c. And a == c, read
// with acquire from the writer's release store of c, makes every byte of
// record c visible before the copy. `next` is stored (release) after the
// slots of the batch, so a reader that sees next > c finds slot c written.
//
// Every number below next is either read whole or counted missed by each
// reader, once: seen + missed = next. The writer never waits for readers
// and cannot be slowed by them; a reader slower than the writer is lapped.
//
// One writer per name. A second stream created with the same name replaces
// the first's object (see the constructor); the first goes on writing into
// an object nobody can open any more, and its release leaves the second's
// name (ShmOwner removes only its own object). Give every runtime its own
// name.
//
// Ownership. The object is created owner-writable and world-readable (0644,
// less the umask) with all its pages reserved at once (posix_fallocate):
// tmpfs reserves nothing for ftruncate, and a write into a page a full
// /dev/shm cannot supply would be a SIGBUS in the middle of a take. It is
// removed by destroy() and never by detach(), which is for a forked child.
// Truncation: another process of the same user may ftruncate the object
// under the writer (/dev/shm/<name> is an ordinary file to it), and a store
// past the new end is a SIGBUS. The mapping is watched by a MappingGuard:
// such a fault turns the mapping into private memory for the rest of the
// batch, and the append that met it then logs "Stream {name} was truncated
// by another process; the stream is given up" (error) and gives the stream
// up as destroy() does: unmapped, the name removed if it is still ours,
// nothing written from then on, written() left at the records of the
// batches before. Checking the size first instead would be a race (the
// object can shrink right after the check) and a system call per take.
// While we hold it, it carries the writer lock of hold_writer_lock(), so a
// reader can tell a writer gone (killed) from an idle one without relying on
// the pid in the header, which another PID namespace cannot look up.
//
// The caller serialises every call (the runtime's call lock does); nothing
// here is shared between threads of the writing process.
class RecordStream {
public:
    static constexpr std::size_t kHeaderBytes = 64;
    static constexpr std::size_t kSlotBytes = 640;
    static constexpr std::size_t kRecordOffset = 16;  // in a slot
    static constexpr std::uint32_t kLayoutVersion = 1;
    static constexpr std::size_t kNextOffset = 32;
    static constexpr std::size_t kHeartbeatOffset = 40;
    static constexpr std::size_t kCreatedOffset = 48;
    static constexpr std::uint64_t kMinSlots = 1024;
    static constexpr std::uint64_t kMaxSlots = 1048576;
    static constexpr std::uint64_t kDefaultSlots = 65536;
    static constexpr std::uint64_t kRewriting = ~std::uint64_t{0};  // a slot's number mid-write
    static constexpr char kMagic[9] = "ORVXSTR1";

    // A stream that was never created: appends nothing, counts nothing.
    RecordStream() = default;

    // Creates the stream `name` ("x" and "/x" are one object) of `slots`
    // slots. A stream of ours already under that name (a writer that died
    // without removing it, or a live one) is replaced by a new object, not
    // reused: its followers keep their mapping, see it unlinked, and find
    // the new object by name. Anything else there (another user's object, a
    // regular file that is not a stream, such as a runtime's segment, a
    // FIFO, a directory) is refused and left alone.
    // Every failure (a slot count that is not a power of two from kMinSlots
    // to kMaxSlots, a name that does not name one object, the system's
    // refusal) logs "Failed to create stream: {reason}" once and leaves a
    // stream that writes nothing; nothing is thrown and nothing is left
    // behind. Logs "Created stream: ..." at info on success.
    RecordStream(const std::string& name, std::uint64_t slots);
    ~RecordStream();

    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // The failure line, for a request refused before a stream could be
    // asked for (a slot count that is not even an integer), and the reason
    // a slot count out of range is given.
    static void log_failure(std::string_view reason);
    static std::string bad_slots_reason(std::string_view requested);

    // Appends every record of `runs`, oldest first, as the protocol above
    // says, then publishes them and wakes waiting readers. Nothing without
    // a mapped stream or with no records. An object found truncated gives
    // the stream up (see above).
    void append(const RecordRuns& runs) noexcept;

    // Unmaps and closes, and removes the name if it still names our object
    // (a second writer that replaced it keeps its own). Idempotent.
    void destroy() noexcept;

    // Unmaps and closes this process's copies and leaves the name: for a
    // forked child, where the stream still belongs to the parent.
    // Idempotent; logs nothing.
    void detach() noexcept;

    bool mapped() const { return base_ != nullptr; }
    std::uint64_t written() const { return next_; }  // records ever written
    std::uint64_t slots() const { return slots_; }
    const std::string& name() const { return name_; }

    static constexpr std::size_t size_for(std::uint64_t slots) {
        return kHeaderBytes + static_cast<std::size_t>(slots) * kSlotBytes;
    }

private:
    bool create();
    bool fail(std::string_view reason);
    void publish_header(std::uint64_t created_ns);
    void unmap() noexcept;
    void give_up() noexcept;

    static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
    static_assert(sizeof(SensorMessage) + kRecordOffset == kSlotBytes);

    std::string name_;
    std::uint64_t slots_ = 0;
    std::size_t size_ = 0;
    unsigned char* base_ = nullptr;  // the mapping; null while closed
    MappingGuard guard_;             // watches base_ while it is mapped
    ShmOwner owner_;                 // the object while we hold it
    std::uint64_t next_ = 0;         // the writer's own copy of `next`
};

}  // namespace orvix
