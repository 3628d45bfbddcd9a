#include "core/ring/sensor_buffer.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/fd/descriptor.hpp"

namespace orvix {

// Notes on the ring's design, beside the code they justify.
//
// One lock for the producers. The ring itself is a single-producer ring
// (release/acquire on the two indices); producers serialise on
// `producers_`. Measured on a 2-core machine, an uncontended mutex costs
// next to nothing against the 624-byte copy, and when producers outnumber
// cores a sleeping mutex beats spinning on a claimed slot. One ring per
// producer merged at drain time would be faster still, but it would give up
// the single global push order and the ring layout the drain and the
// counters are defined on.
//
// The readiness protocol, once readiness_fd() has armed the eventfd:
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
// A run (push_many()) is published with one release store of write_index,
// after its last record. For readiness the run is one record in slot w0,
// the slot of its first stored record:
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
// most once, however many records it holds. read_index is read again before
// a record of a run is refused, so slots the consumer handed back meanwhile
// are used.
//
// Zeros past the payload. The ring remembers which slots already hold zeros
// past their payload (all at first, and every slot a run wrote; not those
// push() wrote), so for those only the bytes between the old and the new
// size are cleared: a record with a short payload costs the few cache lines
// it covers rather than all ten of the 624 bytes, which is most of what a
// push costs when the consumer reads the ring from another core.

// The indices sit on cache lines of their own so the producer and the
// consumer do not invalidate each other's line on every record.
struct alignas(64) SensorBuffer::RingStorage {
    alignas(64) std::atomic<std::uint64_t> read_index{0};   // written by the consumer only
    alignas(64) std::atomic<std::uint64_t> write_index{0};  // written under producers_ only
    SensorMessage slots[kSlots];
    // Whether slot i's payload bytes past its payload_size are all zero
    // (true for a zeroed slot and after push_many(), unknown after push(),
    // which copies whatever its record holds there). Under producers_ only.
    bool clean[kSlots];
};

void SensorBuffer::StorageDeleter::operator()(RingStorage* storage) const noexcept {
    delete storage;  // aligned delete, matching the aligned new below
}

namespace {

// Stores `msg` into `slot` as push_many() does: the fields, and of the
// payload its first payload_size bytes followed by zeros. A clean slot
// already holds zeros past its old payload_size, so only the bytes between
// the two sizes are cleared: a short payload costs the cache lines it covers,
// not the whole 624-byte record.
void store_compact(SensorMessage& slot, bool& clean, const SensorMessage& msg) noexcept {
    constexpr std::size_t kHead = offsetof(SensorMessage, payload);  // source_id, protocol, timestamp
    constexpr std::size_t kMax = SensorMessage::kPayloadBytes;
    const std::size_t size = std::min<std::size_t>(msg.payload_size, kMax);
    const std::size_t dirty = clean ? std::min<std::size_t>(slot.payload_size, kMax) : kMax;
    std::memcpy(static_cast<void*>(&slot), &msg, kHead + size);
    if (size < dirty) std::memset(slot.payload + size, 0, dirty - size);
    slot.payload_size = msg.payload_size;
    clean = true;
}

std::size_t queued_between(std::uint64_t read, std::uint64_t write) {
    return static_cast<std::size_t>((write - read) & SensorBuffer::kMask);
}

// Readiness is a level, not a count: any non-zero counter means readable.
// A full counter (never reached: every pass clears it) would refuse the
// write with EAGAIN, which still leaves it readable.
void signal_ready(int fd) noexcept {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

void clear_ready(int fd) noexcept {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {}
}

}  // namespace

SensorBuffer::SensorBuffer(std::size_t /*capacity*/) : storage_(new RingStorage()) {
    std::fill(std::begin(storage_->clean), std::end(storage_->clean), true);  // zeroed slots
}

SensorBuffer::~SensorBuffer() = default;

bool SensorBuffer::push(const SensorMessage& msg) {
    total_pushed_.fetch_add(1, std::memory_order_relaxed);
    RingStorage& ring = *storage_;
    bool stored = false;
    bool wake = false;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(producers_);
        const std::uint64_t w = ring.write_index.load(std::memory_order_relaxed);
        const std::uint64_t next = (w + 1) & kMask;
        if (next != ring.read_index.load(std::memory_order_acquire)) {
            ring.slots[w] = msg;
            ring.clean[w] = false;
            ring.write_index.store(next, std::memory_order_release);
            stored = true;
            // The fence and this load make sure no wake-up is lost against
            // a consumer finishing its pass (see the header).
            fd = ready_fd_.load(std::memory_order_relaxed);
            if (fd >= 0) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                wake = ring.read_index.load(std::memory_order_relaxed) == w;
            }
        }
    }
    if (!stored) {
        total_dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (wake) signal_ready(fd);  // outside the lock: other producers need not wait for it
    return true;
}

std::size_t SensorBuffer::push_many(std::span<const SensorMessage> msgs) {
    if (msgs.empty()) return 0;
    total_pushed_.fetch_add(msgs.size(), std::memory_order_relaxed);
    RingStorage& ring = *storage_;
    std::size_t stored = 0;
    bool wake = false;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(producers_);
        const std::uint64_t first = ring.write_index.load(std::memory_order_relaxed);
        std::uint64_t w = first;
        std::uint64_t r = ring.read_index.load(std::memory_order_acquire);
        for (const SensorMessage& msg : msgs) {
            const std::uint64_t next = (w + 1) & kMask;
            if (next == r) {
                // Full as last seen: look again, the consumer may have
                // handed slots back since.
                r = ring.read_index.load(std::memory_order_acquire);
                if (next == r) continue;  // still full: this one is dropped
            }
            store_compact(ring.slots[w], ring.clean[w], msg);
            w = next;
            ++stored;
        }
        if (stored != 0) {
            ring.write_index.store(w, std::memory_order_release);
            // As in push(), with the run's first slot (see the header).
            fd = ready_fd_.load(std::memory_order_relaxed);
            if (fd >= 0) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                wake = ring.read_index.load(std::memory_order_relaxed) == first;
            }
        }
    }
    if (stored != msgs.size()) total_dropped_.fetch_add(msgs.size() - stored, std::memory_order_relaxed);
    if (wake) signal_ready(fd);
    return stored;
}

// Copies whole runs of slots and hands them all back to the producers with
// one release store at the end. Handing each slot back as soon as it was
// copied let producers faster than the copy refill the ring behind the
// drain, which then never found it empty (under a flat-out producer one drain
// ran for tens of seconds); holding them bounds a drain to one ring's worth.
// If the vector cannot grow, nothing has been handed back and the records
// stay queued for the next drain.
std::vector<SensorMessage> SensorBuffer::drain() {
    std::vector<SensorMessage> out;
    Take take(*this);
    take.gather([&out](const RecordRuns& runs) { append(out, runs); });
    take.commit(out.size());
    return out;
}

void SensorBuffer::append(std::vector<SensorMessage>& out, const RecordRuns& runs) {
    // Records that arrive while copying mean more may follow: grow once to
    // the most one pass can take instead of doubling (and copying) in steps;
    // the unused tail is never written.
    out.reserve(out.empty() ? runs.size() : kMaxQueued);
    out.insert(out.end(), runs.first.begin(), runs.first.end());
    out.insert(out.end(), runs.second.begin(), runs.second.end());
}

int SensorBuffer::readiness_fd() {
    int fd = ready_fd_.load(std::memory_order_relaxed);
    if (fd >= 0) return fd;
    // keep_off_stdio: a program that closed one of its standard streams
    // would otherwise get the descriptor there, and a later print would
    // write into the eventfd.
    UniqueFd made(keep_off_stdio(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)));
    if (!made) throw std::system_error(errno, std::generic_category(), "eventfd");
    bool queued_now = false;
    {
        std::lock_guard<std::mutex> lock(producers_);
        if (ready_) return ready_.get();  // another caller armed it meanwhile
        ready_ = std::move(made);
        fd = ready_.get();
        ready_fd_.store(fd, std::memory_order_relaxed);
        queued_now = !empty();
    }
    if (queued_now) signal_ready(fd);
    return fd;
}

SensorBuffer::Take::Take(SensorBuffer& buffer)
    : buffer_(buffer), ready_fd_(buffer.ready_fd_.load(std::memory_order_relaxed)) {
    if (buffer.taking_.exchange(true, std::memory_order_acquire))
        throw std::logic_error("a drain of this buffer is already running");
    if (ready_fd_ >= 0) clear_ready(ready_fd_);
}

SensorBuffer::Take::~Take() {
    if (ready_fd_ >= 0) {
        RingStorage& ring = *buffer_.storage_;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ring.write_index.load(std::memory_order_acquire) != ring.read_index.load(std::memory_order_relaxed))
            signal_ready(ready_fd_);
    }
    buffer_.taking_.store(false, std::memory_order_release);
}

RecordRuns SensorBuffer::Take::queued(std::size_t limit) const noexcept {
    RingStorage& ring = *buffer_.storage_;
    const std::uint64_t r = ring.read_index.load(std::memory_order_relaxed);  // ours alone
    const std::uint64_t w = ring.write_index.load(std::memory_order_acquire);
    std::size_t n = queued_between(r, w);
    if (n > limit) n = limit;
    const std::size_t to_end = kSlots - r;
    if (n <= to_end) return {{ring.slots + r, n}, {}};
    return {{ring.slots + r, to_end}, {ring.slots, n - to_end}};
}

void SensorBuffer::Take::commit(std::size_t n) noexcept {
    if (n == 0) return;
    auto& index = buffer_.storage_->read_index;
    index.store((index.load(std::memory_order_relaxed) + n) & kMask, std::memory_order_release);
}

std::size_t SensorBuffer::size() const {
    return queued_between(storage_->read_index.load(std::memory_order_acquire),
                          storage_->write_index.load(std::memory_order_acquire));
}

bool SensorBuffer::empty() const {
    return storage_->read_index.load(std::memory_order_acquire) ==
           storage_->write_index.load(std::memory_order_acquire);
}

std::uint64_t SensorBuffer::total_pushed() const { return total_pushed_.load(); }

std::uint64_t SensorBuffer::total_dropped() const { return total_dropped_.load(); }

}  // namespace orvix
