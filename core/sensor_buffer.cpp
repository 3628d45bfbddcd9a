#include "core/sensor_buffer.hpp"

namespace orvix {

// The indices sit on cache lines of their own so the producer and the
// consumer do not invalidate each other's line on every record.
struct alignas(64) SensorBuffer::RingStorage {
    alignas(64) std::atomic<std::uint64_t> read_index{0};   // written by the consumer only
    alignas(64) std::atomic<std::uint64_t> write_index{0};  // written under producers_ only
    SensorMessage slots[kSlots];
};

void SensorBuffer::StorageDeleter::operator()(RingStorage* storage) const noexcept {
    delete storage;  // aligned delete, matching the aligned new below
}

namespace {
std::size_t queued(std::uint64_t read, std::uint64_t write) {
    return static_cast<std::size_t>((write - read) & SensorBuffer::kMask);
}
}  // namespace

SensorBuffer::SensorBuffer(std::size_t /*capacity*/) : storage_(new RingStorage()) {}

SensorBuffer::~SensorBuffer() = default;

bool SensorBuffer::push(const SensorMessage& msg) {
    total_pushed_.fetch_add(1, std::memory_order_relaxed);
    RingStorage& ring = *storage_;
    {
        std::lock_guard<std::mutex> lock(producers_);
        const std::uint64_t w = ring.write_index.load(std::memory_order_relaxed);
        const std::uint64_t next = (w + 1) & kMask;
        if (next != ring.read_index.load(std::memory_order_acquire)) {
            ring.slots[w] = msg;
            ring.write_index.store(next, std::memory_order_release);
            return true;
        }
    }
    total_dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Copies whole runs of slots and hands them all back to the producers with
// one release store at the end. Handing each slot back as soon as it was
// copied let producers faster than the copy refill the ring behind the
// drain, which then never found it empty (under a flat-out producer one drain
// ran for tens of seconds); holding them bounds a drain to one ring's worth.
// If the vector cannot grow, nothing has been handed back and the records
// stay queued for the next drain.
std::vector<SensorMessage> SensorBuffer::drain() {
    RingStorage& ring = *storage_;
    const std::uint64_t first = ring.read_index.load(std::memory_order_acquire);
    std::uint64_t r = first;
    std::uint64_t w = ring.write_index.load(std::memory_order_acquire);
    std::vector<SensorMessage> out;
    out.reserve(queued(r, w));
    while (r != w) {
        const std::uint64_t end = w < r ? kSlots : w;  // up to the wrap or to w
        out.insert(out.end(), ring.slots + r, ring.slots + end);
        r = end & kMask;
        if (r != w) continue;
        w = ring.write_index.load(std::memory_order_acquire);
        // Records arrived while copying, so more may follow: grow once to
        // the most one drain can take instead of doubling (and copying) in
        // steps; the unused tail is never written.
        if (r != w) out.reserve(kSlots - 1);
    }
    if (r != first) ring.read_index.store(r, std::memory_order_release);
    return out;
}

std::size_t SensorBuffer::size() const {
    return queued(storage_->read_index.load(std::memory_order_acquire),
                  storage_->write_index.load(std::memory_order_acquire));
}

bool SensorBuffer::empty() const {
    return storage_->read_index.load(std::memory_order_acquire) ==
           storage_->write_index.load(std::memory_order_acquire);
}

std::uint64_t SensorBuffer::total_pushed() const { return total_pushed_.load(); }

std::uint64_t SensorBuffer::total_dropped() const { return total_dropped_.load(); }

}  // namespace orvix
