#include "core/shm/ipc_manager.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/fd/descriptor.hpp"
#include "core/shm/record_stream.hpp"
#include "core/shm/shm_object.hpp"

namespace orvix {

IPCManager::IPCManager(const std::string& name, std::size_t size) : name_(name), size_(size) {
    create_shm();
}

IPCManager::~IPCManager() { destroy_shm(); }

bool IPCManager::fail_open(const char* what) {
    spdlog::error(what);
    owner_.release();
    return false;
}

IPCManager::BatchWrite::BatchWrite(IPCManager& ipc) : ipc_(ipc) {
    if (ipc_.sequence_ == nullptr) return;
    // Odd before the count or any record changes: the fence keeps every
    // store of the batch after this one for a reader that sees them.
    std::atomic_ref<std::uint64_t>(*ipc_.sequence_).store(++ipc_.sequence_value_, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

IPCManager::BatchWrite::~BatchWrite() {
    if (ipc_.sequence_ == nullptr) return;
    std::atomic_ref<std::uint64_t>(*ipc_.sequence_).store(++ipc_.sequence_value_, std::memory_order_release);
}

bool IPCManager::fail_create(const std::string& reason) {
    spdlog::error("Failed to create shared memory: {}: {}", name_, reason);
    owner_.release();
    return false;
}

namespace {

// A segment has no mark of its own; what it may replace is any regular file
// of ours but a stream, which followers may still be reading.
std::string judge_for_segment(const ShmOwner::Existing& found) {
    char magic[sizeof RecordStream::kMagic - 1] = {};
    const ssize_t got = ::pread(found.fd, magic, sizeof magic, 0);
    if (got == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, RecordStream::kMagic, sizeof magic) == 0) {
        return found.held ? "it is a live writer's stream" : "it is a stream";
    }
    return {};
}

}  // namespace

bool IPCManager::create_shm() {
    // What shm_open itself says of a name with a slash inside.
    if (!shm_names_one_object(name_)) return fail_create(std::system_category().message(EINVAL));
    switch (owner_.create(name_, judge_for_segment)) {
        case ShmOwner::Outcome::kCreated: break;
        case ShmOwner::Outcome::kForeign: return fail_create("it belongs to another user");
        case ShmOwner::Outcome::kNotRegular:
            return fail_create("it is " + owner_.reason() + ", not a shared-memory object");
        case ShmOwner::Outcome::kSystem:
        case ShmOwner::Outcome::kJudged: return fail_create(owner_.reason());
    }
    if (::ftruncate(owner_.fd(), static_cast<off_t>(size_)) < 0) {
        return fail_open("Failed to set shared memory size");
    }
    if (const int err = owner_.reserve(size_); err != 0) return fail_create(std::system_category().message(err));
    void* mapping = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, owner_.fd(), 0);
    if (mapping == MAP_FAILED) {
        return fail_open("Failed to map shared memory");
    }
    mapping_ = mapping;
    std::memset(mapping_, 0, size_);
    if (const auto at = sequence_offset(size_)) {
        sequence_ = reinterpret_cast<std::uint64_t*>(static_cast<unsigned char*>(mapping_) + *at);
    }
    spdlog::info("Created shared memory: {} ({} bytes)", name_, size_);
    return true;
}

std::size_t IPCManager::write_messages(const std::vector<SensorMessage>& batch) {
    return write_records(batch, {});
}

std::size_t IPCManager::write_records(std::span<const SensorMessage> first,
                                      std::span<const SensorMessage> second) {
    const std::size_t total = first.size() + second.size();
    if (mapping_ == nullptr || total == 0 || size_ < 4) return 0;
    const std::size_t n = total < capacity() ? total : capacity();
    const std::size_t from_first = n < first.size() ? n : first.size();
    auto* base = static_cast<unsigned char*>(mapping_);
    const auto count = static_cast<std::uint32_t>(n);
    {
        BatchWrite write(*this);
        std::memcpy(base, &count, sizeof count);
        // An empty run may have no data pointer at all, which memcpy must not see.
        if (from_first != 0) std::memcpy(base + 4, first.data(), from_first * sizeof(SensorMessage));
        if (n != from_first)
            std::memcpy(base + 4 + from_first * sizeof(SensorMessage), second.data(),
                        (n - from_first) * sizeof(SensorMessage));
    }
    messages_written_ += n;
    return n;
}

void IPCManager::destroy_shm() {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, size_);
        mapping_ = nullptr;
        sequence_ = nullptr;
    }
    // The name goes before the writer lock does: a reader that finds the
    // name then also finds it held, and never takes a clean release for a
    // writer that died.
    owner_.release();
}

void IPCManager::detach() noexcept {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, size_);
        mapping_ = nullptr;
    }
    owner_.detach();
}

}  // namespace orvix
