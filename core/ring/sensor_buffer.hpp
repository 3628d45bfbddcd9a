#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/ring/record_runs.hpp"
#include "core/ring/sensor_message.hpp"
#include "core/fd/unique_fd.hpp"

namespace orvix {

// Bounded queue of SensorMessage records from the acquisition threads to the
// draining caller: 16384 slots, at most 16383 records queued. A push never
// allocates and never waits for the consumer; a full ring drops the record
// being pushed and counts it. A drain takes the queued records oldest first,
// and also those published while it runs; the slots it takes return to the
// producers only when it ends, so one drain takes at most 16383 records
// however fast the producers push.
//
// Threads. Any number of producers (push(), push_many()) on any threads; one
// consumer at a time (drain(), a Take). Producers serialise among
// themselves on `producers_`, which the consumer never takes, so a push can
// wait for another push but never for a drain, and the drain never locks.
// The counters and size() may be read from any thread.
//
// Taking records in place. A Take is one pass of the consumer: it shows the
// queued records where they lie (RecordRuns, up to two runs because the
// queue may wrap), the consumer copies or converts them as it likes, and
// commit(n) hands the oldest n slots back with one release store. Until then
// the producers cannot reuse those slots, so the views stay valid for the
// Take's lifetime; a pass that ends without commit (the consumer failed
// half-way) leaves every record queued.
//
// Readiness descriptor. readiness_fd() arms an eventfd that is readable
// while records are queued, for callers that wait in poll/select/epoll. It
// is made on first request, owned by the ring and closed with it; a ring
// nobody waits on costs its producers one relaxed load per push. No
// wake-up is lost and a push writes it at most once per drain (the
// protocol and its proof are in sensor_buffer.cpp).
//
// Runs of records. push_many() stores a run under one hold of producers_
// and publishes it at once: the consumer sees none of the run or all of
// what was stored of it. It counts every record as a push of its own would:
// each in total_pushed(), and each that finds the ring full in
// total_dropped(); records after a refused one are still tried, in order.
// Every record leaves the ring with zeros past its payload_size, whatever
// the record pushed held there.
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
