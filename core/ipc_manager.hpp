#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/sensor_message.hpp"

namespace orvix {

// Publishes the latest drained batch in a named POSIX shared-memory segment
// for readers in other local processes. One writer, no synchronisation:
//
//   offset 0               uint32 record_count (native byte order)
//   offset 4 + 624 * k     record k, all 624 bytes of SensorMessage
//   past the last record   tail, never written after creation
//
// Each batch rewrites the segment from its start; records past record_count
// are left over from earlier, longer batches. The segment's size never
// changes after creation.
//
// The object is created owner-writable and world-readable (0644), and an
// existing object of the same name is used only when it belongs to us, so
// another local user can neither rewrite what our readers see nor hand us a
// segment of theirs. Any failure leaves a manager that exports nothing; it
// is logged once and never thrown.
class IPCManager {
public:
    IPCManager(const std::string& name, std::size_t size);
    ~IPCManager();

    IPCManager(const IPCManager&) = delete;
    IPCManager& operator=(const IPCManager&) = delete;

    // Opens, sizes, maps and zeroes the segment; false after a logged failure.
    // Called once, by the constructor; nothing retries it.
    bool create_shm();

    // Copies the head of `batch` (at most capacity() records) into the
    // segment and returns how many were written. An empty batch, or no
    // mapped segment, writes nothing and returns 0.
    std::size_t write_messages(const std::vector<SensorMessage>& batch);

    // The same for a batch given as two runs, `first` then `second` (as the
    // ring shows its queued records): the segment ends up byte for byte as
    // write_messages() of the two joined.
    std::size_t write_records(std::span<const SensorMessage> first, std::span<const SensorMessage> second);

    // Unmaps, closes and removes the name (only if we had it open). Idempotent.
    void destroy_shm();

    // Records that fit behind the 4-byte header.
    std::size_t capacity() const { return size_ < 4 ? 0 : (size_ - 4) / sizeof(SensorMessage); }
    bool mapped() const { return mapping_ != nullptr; }
    std::uint64_t messages_written() const { return messages_written_; }

private:
    bool fail_open(const char* what);

    std::string name_;
    std::size_t size_;
    void* mapping_ = nullptr;
    std::uint64_t messages_written_ = 0;  // caller's thread only
    int fd_ = -1;
};

}  // namespace orvix
