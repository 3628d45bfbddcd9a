#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/record_runs.hpp"
#include "core/sensor_message.hpp"
#include "core/unique_fd.hpp"

namespace orvix {

// Bounded queue of SensorMessage records from the acquisition threads to the
// draining caller: 16384 slots, at most 16383 records queued. A push never
// allocates and never waits for the consumer; a full ring drops the record
// being pushed and counts it. A drain takes the queued records oldest first,
// and also those published while it runs; the slots it takes return to the
// producers only when it ends, so one drain takes at most 16383 records
// however fast the producers push.
//
// Several producers, one consumer. The ring itself is a single-producer ring
// (release/acquire on the two indices). Producers serialise among themselves
// on `producers_`, which the consumer never touches while draining, so a
// push can wait for another push but never for a drain, and the drain never
// takes a lock. Measured on a 2-core machine, an uncontended mutex costs next
// to nothing against the 624-byte copy, and when producers outnumber cores a
// sleeping mutex beats spinning on a claimed slot. One ring per producer
// merged at drain time would be faster still, but it would give up the
// single global push order and the ring layout the drain and the counters
// are defined on.
//
// Taking records in place. A Take is one pass of the consumer: it shows the
// queued records where they lie (RecordRuns, up to two runs because the
// queue may wrap), the consumer copies or converts them as it likes, and
// commit(n) hands the oldest n slots back with one release store. Until then
// the producers cannot reuse those slots, so the views stay valid; a pass
// that ends without commit (the consumer failed half-way) leaves every
// record queued.
//
// Readiness descriptor. readiness_fd() arms an eventfd that is readable
// while records are queued, for callers that wait in poll/select/epoll. It
// is created on first request: a ring nobody waits on costs its producers
// one relaxed load of `ready_fd_` per push and nothing else. Once armed:
//
//   producer, under producers_:  store write_index (release)
//                                seq_cst fence
//                                load read_index; was it our slot?
//                                (then the ring held nothing but our record)
//            after unlocking:    if so, write(eventfd, 1)
//   consumer, Take:              read(eventfd) to clear it
//                                load write_index, copy out, store read_index
//                                seq_cst fence
//                                load write_index; if != read_index, write 1
//
// Why no wake-up is lost: take a record R pushed into slot w. If the
// producer's load after the fence finds read_index == w, it signals after
// publishing; a clear that comes after that signal belongs to a pass that
// starts later and therefore sees R (and takes it, or finds it still queued
// at its end and signals again). If the producer finds read_index != w, the
// consumer had not yet handed back the slot before w, or had already taken
// R itself. In the first case the two fences order the producer's store of
// write_index and the consumer's later store of read_index: whichever fence
// comes second in their single total order, the load after it sees the
// other side's store. So either the producer sees its slot handed back (and
// signals), or the consumer, after handing back up to w, sees w+1 published
// and signals. Both may signal; a spurious wake-up costs one empty drain,
// which clears the descriptor again. A pass that leaves records queued (a
// small caller buffer, the 16383 bound, a failed pass) sees them in its
// final load and signals, so what it left behind stays readable.
//
// Arming happens under producers_, so every push either finished before it
// (and the arming call sees that record and signals) or sees the descriptor.
// The signal is a system call only on the push that finds the ring emptied
// behind it, at most once per drain, never once per record.
//
// Runs of records. push_many() stores a run under one hold of producers_
// and publishes it with one release store of write_index, after its last
// record: the consumer sees none of the run or all of what was stored of it.
// For readiness the run is one record in slot w0, the slot of its first
// stored record:
//
//   producer, under producers_:  copy the records into w0, w0+1, ..., w-1
//                                store write_index = w (release)
//                                seq_cst fence
//                                load read_index; was it w0?
//            after unlocking:    if so, write(eventfd, 1)
//
// The argument above holds with R the whole run: if the load finds
// read_index == w0 the run landed in an empty ring and the producer
// signals; if it finds an index before w0, the consumer's fence and final
// load see the published run and it signals; an index past w0 means the
// consumer saw the run (the store made all of it visible at once), and a
// pass that leaves any of it queued signals at its end. One run signals at
// most once, however many records it holds.
//
// A run counts every record as a push of its own would: each in
// total_pushed(), and each that finds the ring full (read_index is read
// again before a record is refused, so slots the consumer handed back
// meanwhile are used) in total_dropped(). Records after a refused one are
// still tried, in order, as successive pushes would be.
//
// A run stores each record's fields and the first payload_size bytes of its
// payload; the payload bytes after those are stored as zeros, whatever the
// record held there. The ring remembers which slots already hold zeros past
// their payload (all at first, and every slot a run wrote; not those push()
// wrote), so for those only the bytes between the old and the new size are
// cleared: a record with a short payload costs the few cache lines it
// covers rather than all ten of the 624 bytes, which is most of what a push
// costs when the consumer reads the ring from another core.
class SensorBuffer {
public:
    static constexpr std::size_t kSlots = 16384;  // a power of two: wrap is a mask
    static constexpr std::size_t kMask = kSlots - 1;
    static constexpr std::size_t kMaxQueued = kSlots - 1;

    // `capacity` is accepted for interface compatibility and ignored: the ring
    // always has kSlots slots. Allocates and zeroes the whole ring (~10 MB).
    explicit SensorBuffer(std::size_t capacity = kSlots);
    // Closes the readiness descriptor, if one was made.
    ~SensorBuffer();

    SensorBuffer(const SensorBuffer&) = delete;
    SensorBuffer& operator=(const SensorBuffer&) = delete;
    SensorBuffer(SensorBuffer&&) = delete;
    SensorBuffer& operator=(SensorBuffer&&) = delete;

    // Producer side, safe from any number of threads at once. Counts every
    // call in total_pushed(); true when stored, false (and counted in
    // total_dropped()) when the ring was full.
    bool push(const SensorMessage& msg);

    // Producer side: pushes `msgs` in order as one run (see "Runs of
    // records" above), taking the producers' lock once; payload bytes past a
    // record's payload_size are stored as zeros. Returns how many were
    // stored; the rest were dropped, each counted as a refused push().
    std::size_t push_many(std::span<const SensorMessage> msgs);

    // Consumer side, one pass at a time (see Take): every queued record,
    // oldest first, copied into a new vector. If the vector cannot be
    // allocated the records stay queued and std::bad_alloc propagates.
    std::vector<SensorMessage> drain();

    // Appends the records of one piece of a pass (Take::gather) to `out`, as
    // drain() collects them: later pieces mean more may follow, so the vector
    // then grows once to the most one pass can take.
    static void append(std::vector<SensorMessage>& out, const RecordRuns& runs);

    // Consumer side: an eventfd (non-blocking, close-on-exec, never 0, 1 or
    // 2) that is readable while records are queued; spurious readiness is
    // possible and is cleared by the next pass. Made on the first call and
    // owned by the buffer; throws std::system_error when it cannot be made.
    int readiness_fd();

    // Snapshots, callable from any thread.
    std::size_t size() const;
    bool empty() const;
    std::uint64_t total_pushed() const;
    std::uint64_t total_dropped() const;

    // One pass of the one consumer over the queued records, in place. Passes
    // must not overlap (nor overlap drain()); the buffer must outlive it.
    class Take {
    public:
        // Starts the pass: clears the readiness descriptor before anything is
        // looked at, so a record published from here on signals again. A
        // second pass started while one is open (from a callback of the
        // first, or another thread) would hand the same slots back twice, so
        // it throws std::logic_error instead.
        explicit Take(SensorBuffer& buffer);
        // Ends the pass: signals readiness if records are left queued.
        ~Take();

        Take(const Take&) = delete;
        Take& operator=(const Take&) = delete;

        // The oldest min(queued, limit) records not yet handed back. Asking
        // again shows the same records plus any published in between.
        RecordRuns queued(std::size_t limit = kMaxQueued) const noexcept;

        // Calls `sink` with every record queued now and then with those
        // published while it worked, as pieces in order, until a look finds
        // nothing new or `limit` records were shown; returns how many. What
        // `sink` throws leaves the pass uncommitted.
        template <class Sink>
        std::size_t gather(Sink&& sink, std::size_t limit = kMaxQueued) {
            std::size_t seen = 0;
            for (;;) {
                const RecordRuns runs = queued(limit);
                if (runs.size() == seen) return seen;
                sink(runs.drop(seen));
                seen = runs.size();
            }
        }

        // Hands the oldest `n` records' slots back to the producers (one
        // release store); `n` at most what queued() showed. Once per pass.
        void commit(std::size_t n) noexcept;

    private:
        SensorBuffer& buffer_;
        int ready_fd_;
    };

private:
    struct RingStorage;
    struct StorageDeleter {
        void operator()(RingStorage* storage) const noexcept;
    };

    std::unique_ptr<RingStorage, StorageDeleter> storage_;
    std::atomic<std::uint64_t> total_pushed_{0};
    std::atomic<std::uint64_t> total_dropped_{0};
    std::mutex producers_;           // taken by push, and once by readiness_fd()
    UniqueFd ready_;                 // the readiness eventfd; set under producers_, once
    std::atomic<int> ready_fd_{-1};  // its number, for push() and Take to read without the lock
    std::atomic<bool> taking_{false};  // a Take is open
};

}  // namespace orvix
