#include "core/shm/record_stream.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "core/fd/descriptor.hpp"
#include "core/shm/shm_object.hpp"

namespace orvix {

namespace {

std::uint64_t realtime_ns() noexcept {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::atomic_ref<std::uint64_t> u64_at(unsigned char* at) noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(at));
}

void put_u32(unsigned char* at, std::uint32_t value) noexcept { std::memcpy(at, &value, sizeof value); }

// A stream replaces only a stream (a leftover, or a live writer's under the
// same name: one writer per name, the newest wins) or an empty object no
// writer holds (a creation cut short before it was sized). Anything else
// under the name may be another runtime's segment that readers depend on.
std::string judge_for_stream(const ShmOwner::Existing& found) {
    if (found.st.st_size == 0 && !found.held) return {};
    char magic[sizeof RecordStream::kMagic - 1] = {};
    const ssize_t got = ::pread(found.fd, magic, sizeof magic, 0);
    if (got == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, RecordStream::kMagic, sizeof magic) == 0) {
        return {};
    }
    return found.held ? "is not a stream but a live writer's object (another runtime's segment?)"
                      : "is not a stream";
}

}  // namespace

RecordStream::RecordStream(const std::string& name, std::uint64_t slots) : name_(name), slots_(slots) {
    create();
}

RecordStream::~RecordStream() { destroy(); }

void RecordStream::log_failure(std::string_view reason) { spdlog::error("Failed to create stream: {}", reason); }

std::string RecordStream::bad_slots_reason(std::string_view requested) {
    return fmt::format("records must be a power of two from {} to {}, not {}", kMinSlots, kMaxSlots, requested);
}

bool RecordStream::fail(std::string_view reason) {
    log_failure(reason);
    unmap();
    owner_.release();
    return false;
}

void RecordStream::unmap() noexcept {
    if (base_ == nullptr) return;
    guard_.unwatch();
    ::munmap(base_, size_);
    base_ = nullptr;
}

void RecordStream::give_up() noexcept {
    unmap();
    owner_.release();
    spdlog::error("Stream {} was truncated by another process; the stream is given up", name_);
}

bool RecordStream::create() {
    if constexpr (std::endian::native != std::endian::little) {
        return fail("the stream's layout is little-endian and this machine is not");
    }
    if (slots_ < kMinSlots || slots_ > kMaxSlots || !std::has_single_bit(slots_)) {
        return fail(bad_slots_reason(std::to_string(slots_)));
    }
    if (!shm_names_one_object(name_)) {
        return fail(fmt::format("\"{}\" does not name one shared-memory object", name_));
    }
    size_ = size_for(slots_);
    switch (owner_.create(name_, judge_for_stream)) {
        case ShmOwner::Outcome::kCreated: break;
        case ShmOwner::Outcome::kSystem: return fail(owner_.reason());
        case ShmOwner::Outcome::kForeign:
            return fail(fmt::format("\"{}\" exists and belongs to another user", name_));
        case ShmOwner::Outcome::kNotRegular:
            return fail(fmt::format("\"{}\" exists and is {}, not a shared-memory object", name_, owner_.reason()));
        case ShmOwner::Outcome::kJudged: return fail(fmt::format("\"{}\" exists and {}", name_, owner_.reason()));
    }
    if (::ftruncate(owner_.fd(), static_cast<off_t>(size_)) != 0) {
        return fail(std::system_category().message(errno));
    }
    if (const int err = owner_.reserve(size_); err != 0) return fail(std::system_category().message(err));
    void* mapping = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, owner_.fd(), 0);
    if (mapping == MAP_FAILED) return fail(std::system_category().message(errno));
    base_ = static_cast<unsigned char*>(mapping);
    // Watched from the first store on: an object truncated while the header
    // is written is given up by the first append, which finds the guard hit.
    guard_.watch(base_, size_);
    publish_header(realtime_ns());
    spdlog::info("Created stream: {} ({} records, {} bytes)", name_, slots_, size_);
    return true;
}

void RecordStream::publish_header(std::uint64_t created_ns) {
    // A new object reads all zeros: every slot number 0 and next 0, so no
    // slot is taken for a record before next says it holds one.
    put_u32(base_ + 8, kLayoutVersion);
    put_u32(base_ + 12, sizeof(SensorMessage));
    put_u32(base_ + 16, static_cast<std::uint32_t>(slots_));
    put_u32(base_ + 20, kSlotBytes);
    put_u32(base_ + 24, static_cast<std::uint32_t>(::getpid()));
    u64_at(base_ + kHeartbeatOffset).store(created_ns, std::memory_order_relaxed);
    u64_at(base_ + kCreatedOffset).store(created_ns, std::memory_order_relaxed);
    // The magic last: a reader that finds it finds the fields above too.
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(base_, kMagic, 8);
}

void RecordStream::append(const RecordRuns& runs) noexcept {
    if (base_ == nullptr || runs.empty()) return;
    const std::uint64_t mask = slots_ - 1;
    unsigned char* const slots = base_ + kHeaderBytes;
    std::uint64_t n = next_;
    guard_.enter();
    runs.for_each([&](const SensorMessage& msg) {
        unsigned char* slot = slots + (n & mask) * kSlotBytes;
        const auto number = u64_at(slot);
        number.store(kRewriting, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(slot + kRecordOffset, &msg, sizeof msg);
        number.store(n, std::memory_order_release);
        ++n;
    });
    u64_at(base_ + kNextOffset).store(n, std::memory_order_release);
    u64_at(base_ + kHeartbeatOffset).store(realtime_ns(), std::memory_order_release);
    guard_.leave();
    // Asked once per batch: a fault anywhere above left private memory in
    // place of the object, and the batch reached nobody.
    if (guard_.hit()) {
        give_up();
        return;
    }
    next_ = n;
#ifdef __linux__
    // Shared, not private: the waiters are other processes. The word is the
    // low half of next, which every batch changes.
    ::syscall(SYS_futex, base_ + kNextOffset, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
#endif
}

void RecordStream::destroy() noexcept {
    unmap();
    owner_.release();
}

void RecordStream::detach() noexcept {
    unmap();
    owner_.detach();
}

}  // namespace orvix
