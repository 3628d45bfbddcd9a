#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ring/sensor_message.hpp"
#include "core/shm/shm_owner.hpp"

namespace orvix {

// Publishes the latest drained batch in a named POSIX shared-memory segment
// for readers in other local processes.
//
// Segment layout (multi-byte fields in native byte order; offsets for the
// runtime's 65536 bytes, capacity = (size - 4) / 624 = 105):
//
//   offset               width  field
//   0                    4      uint32 record_count of the latest batch
//   4 + 624 * k          624    record k, all 624 bytes of SensorMessage,
//                               k < capacity (4 .. 65523)
//   4 + 624 * capacity   rest   tail (65524 .. 65535), zero except for:
//   sequence_offset()    8      uint64 sequence number (65528): the last
//                               8-byte-aligned 8 bytes of the tail; a segment
//                               whose tail has no room for them has none
//
// Each batch rewrites the segment from its start; records past record_count
// are left over from earlier, longer batches. The segment's size never
// changes after creation. Records start 4 bytes past an 8-byte boundary, so a
// reader copies a record out (or reads it unaligned) before using its fields.
//
// Sequence protocol (a seqlock), so that a reader can tell a batch that was
// being rewritten while it copied from one that stood still:
//
//   writer, per non-empty batch        reader
//   seq = s + 1 (odd), atomic store    s1 = load seq (acquire); odd: retry
//   release fence                      copy count and the records wanted
//   store count, copy records          acquire fence
//   seq = s + 2 (even), release store  s2 = load seq; s1 != s2: retry
//                                      accept; decode only now
//
//   0 after creation means "no batch yet"; seq / 2 is the number of
//   non-empty batches written since. An empty batch touches nothing.
//
// A reader copies raw bytes inside its loop and decodes only an accepted
// copy, and gives up after a bounded number of tries: a writer that died
// mid-batch leaves the number odd for good. Readers that ignore the number
// read exactly what they read before it existed.
//
// Limits. The protocol assumes one writer per name. A second manager (a
// second runtime) created under a name still held replaces the first one's
// object (see below): the first goes on writing into an object nobody can
// open any more. The C reader (examples/c_reader) is exact on any memory
// ordering. A reader without fences, like the standard-library Python one,
// relies on loads not being reordered with other loads, which x86's
// ordering (TSO) provides and weaker orderings (ARM, POWER) do not.
//
// Ownership (ShmOwner). The object is created owner-writable and
// world-readable (0644, less the umask) with all its pages reserved, so a
// full /dev/shm fails the creation instead of a later write (SIGBUS). An
// object already under the name is never written: one of ours that is a
// regular file and not a stream is replaced by a new one; another user's,
// a stream, a FIFO, a directory or a device is refused and left alone. The
// name is removed only while it still names our object, so releasing
// managers of one name in any order leaves the live one's name. While we
// hold it, it carries our writer lock (see hold_writer_lock), so a reader
// can tell that no process holds the segment any more (a writer killed
// without removing the name). Any failure leaves a manager that exports
// nothing and no name behind; it is logged once and never thrown.
class IPCManager {
public:
    // `name` may start with a slash ("x" and "/x" are the same object). A
    // name that is empty, has a slash after its first character or a zero
    // byte, or is longer than the system allows, fails like a segment that
    // cannot be created.
    IPCManager(const std::string& name, std::size_t size);
    ~IPCManager();

    IPCManager(const IPCManager&) = delete;
    IPCManager& operator=(const IPCManager&) = delete;

    // Copies the head of `batch` (at most capacity() records) into the
    // segment and returns how many were written. An empty batch, or no
    // mapped segment, writes nothing and returns 0.
    std::size_t write_messages(const std::vector<SensorMessage>& batch);

    // The same for a batch given as two runs, `first` then `second` (as the
    // ring shows its queued records): the segment ends up byte for byte as
    // write_messages() of the two joined.
    std::size_t write_records(std::span<const SensorMessage> first, std::span<const SensorMessage> second);

    // Unmaps, closes and removes the name while it still names our object.
    // Idempotent.
    void destroy_shm();

    // Unmaps and closes this process's copies but leaves the name: for a
    // process that inherited the manager through fork, where the segment
    // still belongs to the parent. Idempotent; takes no lock, logs nothing.
    void detach() noexcept;

    // Records that fit behind the 4-byte header.
    std::size_t capacity() const { return size_ < 4 ? 0 : (size_ - 4) / sizeof(SensorMessage); }
    bool mapped() const { return mapping_ != nullptr; }
    std::uint64_t messages_written() const { return messages_written_; }

    // Where a segment of `size` bytes keeps its sequence number, if anywhere.
    static constexpr std::optional<std::size_t> sequence_offset(std::size_t size) {
        if (size < 12) return std::nullopt;  // 4-byte count, 8-byte number
        const std::size_t tail = 4 + (size - 4) / sizeof(SensorMessage) * sizeof(SensorMessage);
        const std::size_t at = (size - 8) & ~std::size_t{7};
        if (at < tail) return std::nullopt;
        return at;
    }

private:
    // Brackets every write of the count or a record: the number is odd from
    // before the first store until after the last one. Every write path goes
    // through it, so readers see one protocol whatever wrote the batch.
    class BatchWrite {
    public:
        explicit BatchWrite(IPCManager& ipc);
        ~BatchWrite();
        BatchWrite(const BatchWrite&) = delete;
        BatchWrite& operator=(const BatchWrite&) = delete;

    private:
        IPCManager& ipc_;
    };

    // Opens, sizes, maps and zeroes the segment; false after a logged failure.
    // Called once, by the constructor; nothing retries it.
    bool create_shm();
    bool fail_open(const char* what);
    // The segment cannot be had: logged with `reason`, descriptor closed.
    bool fail_create(const std::string& reason);

    // The segment is shared with other processes, so the number is only
    // ever touched through atomic_ref: it must work without a lock.
    static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

    std::string name_;
    std::size_t size_;
    void* mapping_ = nullptr;
    std::uint64_t messages_written_ = 0;  // caller's thread only
    ShmOwner owner_;                      // the segment's object while we hold it
    std::uint64_t* sequence_ = nullptr;   // into the mapping; null without a slot
    std::uint64_t sequence_value_ = 0;    // the writer's own copy: we are its only writer
};

}  // namespace orvix
