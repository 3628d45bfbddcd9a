#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sensor_message.hpp"

namespace orvix {

// Bounded queue of SensorMessage records from the acquisition threads to the
// draining caller: 16384 slots, at most 16383 records queued. A push never
// allocates and never waits for the consumer; a full ring drops the record
// being pushed and counts it. A drain empties the ring into a new vector,
// oldest first, and also takes records published while it runs; the slots it
// copies return to the producers only when it ends, so one drain takes at most
// 16383 records however fast the producers push.
//
// Several producers, one consumer. The ring itself is a single-producer ring
// (release/acquire on the two indices). Producers serialise among themselves
// on `producers_`, which the consumer never touches, so a push can wait for
// another push but never for a drain, and the drain never takes a lock.
// Measured on a 2-core machine, an uncontended mutex costs next to nothing
// against the 624-byte copy, and when producers outnumber cores a sleeping
// mutex beats spinning on a claimed slot. One ring per producer merged at
// drain time would be faster still, but it would give up the single global
// push order and the ring layout the drain and the counters are defined on.
class SensorBuffer {
public:
    static constexpr std::size_t kSlots = 16384;  // a power of two: wrap is a mask
    static constexpr std::size_t kMask = kSlots - 1;

    // `capacity` is accepted for interface compatibility and ignored: the ring
    // always has kSlots slots. Allocates and zeroes the whole ring (~10 MB).
    explicit SensorBuffer(std::size_t capacity = kSlots);
    ~SensorBuffer();

    SensorBuffer(const SensorBuffer&) = delete;
    SensorBuffer& operator=(const SensorBuffer&) = delete;
    SensorBuffer(SensorBuffer&&) = delete;
    SensorBuffer& operator=(SensorBuffer&&) = delete;

    // Producer side, safe from any number of threads at once. Counts every
    // call in total_pushed(); true when stored, false (and counted in
    // total_dropped()) when the ring was full.
    bool push(const SensorMessage& msg);

    // Consumer side, one thread at a time: every queued record, oldest first.
    std::vector<SensorMessage> drain();

    // Snapshots, callable from any thread.
    std::size_t size() const;
    bool empty() const;
    std::uint64_t total_pushed() const;
    std::uint64_t total_dropped() const;

private:
    struct RingStorage;
    struct StorageDeleter {
        void operator()(RingStorage* storage) const noexcept;
    };

    std::unique_ptr<RingStorage, StorageDeleter> storage_;
    std::atomic<std::uint64_t> total_pushed_{0};
    std::atomic<std::uint64_t> total_dropped_{0};
    std::mutex producers_;  // taken by push only
};

}  // namespace orvix
