#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fd/unique_fd.hpp"
#include "mqtt/outbox.hpp"
#include "mqtt/spool/spool_lock.hpp"
#include "mqtt/spool/spool_position.hpp"

namespace orvix {

struct SpoolOptions {
    std::string dir;
    double max_mib = 1024;  // the segments' bytes together, in MiB
    // Segments and the position file are fdatasync'ed this often (0: every
    // append before it returns, the position still every kPositionEvery).
    double sync_seconds = 1.0;
};

// The outbox on disk: every record taken is appended to a segment file in
// the spool's folder before it can be handed out, and leaves it only once
// acknowledged, so neither a lost connection nor the end of the process
// (a crash included) loses it. The next Spool on the folder hands out what
// was left first, oldest first, with the topic it was taken for.
//
// The folder holds the lock file (SpoolLock: one process per spool), the
// position file (where the unacknowledged records begin, written at least
// every kPositionEvery when it moved) and segments: <seq>.open, the one
// this spool appends to, and <seq>-<records>.seg once finished (at
// an eighth of max_mib, or at the start of the next spool). Their frames carry a
// length and a CRC (spool_frame.hpp), so a tail torn by a power cut is
// found: a segment is read up to its last whole record, and what follows is
// counted and said once (through `report`). Segments, the position file
// and, after a segment is made or removed, the folder are synced every
// sync_seconds.
//
// Past max_mib the oldest segment is removed: its records not yet handed
// out are counted as dropped, and so are those handed out that are then
// never acknowledged.
//
// Safe to call from several threads; the Outbox calls are made under the
// client's lock, the sync thread takes only this spool's own.
class Spool final : public Outbox {
public:
    using Report = std::function<void(const std::string&)>;
    static constexpr auto kPositionEvery = std::chrono::milliseconds(100);

    // Makes the folder if need be, takes its lock (spool::SpoolBusy when
    // another process holds it), reads what an earlier spool left and starts
    // a segment of its own. std::system_error for a folder or file that
    // cannot be made or read, std::invalid_argument for a size that cannot
    // hold a record.
    Spool(SpoolOptions options, Report report);
    ~Spool() override;

    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    void append(const std::vector<TakenRecord>& records) override;
    bool next(Handed& out) override;
    void give_back() override;
    void acknowledged(std::uint64_t serial) override;
    void rewind() override;
    OutboxCounts counts() const override;

    // Stops the sync thread after it has written the position and synced
    // everything, and settles the records still handed out: those of removed
    // segments count as dropped. Idempotent.
    void close();

    const std::string& dir() const noexcept { return options_.dir; }

private:
    struct Segment {
        std::uint64_t seq = 0;
        std::uint64_t records = 0;
        std::uint64_t bytes = 0;
        bool earlier = false;  // left by an earlier spool
        bool open = false;     // the one appended to
        bool said_damaged = false;
    };
    struct Entry {
        spool::Position start;
        spool::Position end;
        bool earlier = false;
        bool acked = false;
        bool orphan = false;  // its segment was removed while it was handed out
    };

    std::string path_of(const Segment& segment) const;
    Segment* find(std::uint64_t seq);
    spool::Position start_of(const Segment& segment) const;
    spool::Position after(const Segment& segment) const;
    void normalise(spool::Position& position) const;
    void recover();
    void start_segment(std::uint64_t seq);
    void write_out(std::string& frames, std::uint64_t records);
    void roll();
    void drop_oldest();
    void sync_dir();
    bool fill(const Segment& segment, std::uint64_t offset, std::size_t at_least);
    void skip_damaged(Segment& segment, const char* what);
    void settle(Entry& entry);
    void sync_loop();
    void sync_step(std::unique_lock<std::mutex>& lock, bool everything);
    void say(const std::string& line);

    SpoolOptions options_;
    std::uint64_t max_bytes_;
    std::uint64_t segment_max_;
    Report report_;
    spool::SpoolLock lock_file_;
    spool::PositionFile position_file_;  // the sync thread's, and close()'s once it ended

    mutable std::mutex mutex_;
    std::deque<Segment> segments_;        // oldest first; the last one is open
    std::shared_ptr<UniqueFd> write_fd_;  // the open segment's
    std::uint64_t total_bytes_ = 0;
    spool::Position position_;            // acknowledged up to here
    spool::Position cursor_;              // handed out up to here
    std::deque<Entry> handed_;            // handed out, oldest first; serials follow on
    std::uint64_t first_serial_ = 0;
    std::string frames_;                  // append()'s
    std::string topic_;                   // the last record handed out's topic, NUL-terminated

    // What next() has read: bytes of segment read_seq_ from read_offset_ on.
    std::shared_ptr<UniqueFd> read_fd_;
    std::uint64_t read_seq_ = 0;
    std::uint64_t read_offset_ = 0;
    std::string read_buffer_;
    std::size_t read_bytes_ = 0;

    std::uint64_t taken_ = 0;
    std::uint64_t published_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t earlier_ = 0;
    std::uint64_t earlier_published_ = 0;
    std::uint64_t earlier_dropped_ = 0;
    std::uint64_t unreadable_ = 0;
    bool said_full_ = false;
    bool said_sync_failure_ = false;

    // The sync thread's.
    std::condition_variable wake_;
    bool stop_ = false;
    bool closed_ = false;
    bool data_dirty_ = false;
    bool dir_dirty_ = false;
    spool::Position written_;             // the position last written to the file
    std::chrono::steady_clock::time_point next_sync_;
    std::unique_ptr<std::thread> syncer_;
};

}  // namespace orvix
