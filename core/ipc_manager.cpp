/*
 * Creates and maps a shared-memory segment at construction, copies batches into it behind a 4-byte
 * record count, and unmaps and unlinks it at destruction. mapping_ is set only once every step of
 * the setup has succeeded, and the write path checks it first, so after a failed setup writes
 * return 0. fd_ stays open as long as the segment is in use, and destroy_shm() unlinks the name
 * only while it is held.
 */
#include "core/ipc_manager.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <spdlog/spdlog.h>

namespace orvix {

IPCManager::IPCManager(const std::string& name, std::size_t size) : name_(name), size_(size) {
    create_shm();
}

IPCManager::~IPCManager() { destroy_shm(); }

bool IPCManager::fail_open(const char* what) {
    spdlog::error(what);
    ::close(fd_);
    fd_ = -1;
    return false;
}

namespace {
// An object of our name that someone else created must not be written (its
// readers would trust what we put there), resized or removed by us.
bool owned_by_us(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}
}  // namespace

bool IPCManager::create_shm() {
    fd_ = ::shm_open(name_.c_str(), O_CREAT | O_RDWR, 0644);
    // Resetting fd_ sends another user's object down the same error path as a failed open, and
    // keeps destroy_shm() from unlinking it.
    if (fd_ >= 0 && !owned_by_us(fd_)) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) {
        spdlog::error("Failed to create shared memory: {}", name_);
        return false;
    }
    if (::ftruncate(fd_, static_cast<off_t>(size_)) < 0) {
        return fail_open("Failed to set shared memory size");
    }
    void* mapping = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapping == MAP_FAILED) {
        return fail_open("Failed to map shared memory");
    }
    mapping_ = mapping;
    // An existing object of ours may still hold old records; zeroing makes the count 0 until the
    // first batch.
    std::memset(mapping_, 0, size_);
    spdlog::info("Created shared memory: {} ({} bytes)", name_, size_);
    return true;
}

std::size_t IPCManager::write_messages(const std::vector<SensorMessage>& batch) {
    return write_records(batch, {});
}

std::size_t IPCManager::write_records(std::span<const SensorMessage> first,
                                      std::span<const SensorMessage> second) {
    const std::size_t total = first.size() + second.size();
    // A segment of 4 to 627 bytes gets past this with a capacity of 0: it receives a count of 0
    // and no records.
    if (mapping_ == nullptr || total == 0 || size_ < 4) return 0;
    // The first run fills the segment before the second gets any room. With 2000 bytes the
    // capacity is 1996 / 624 = 3, so runs of 2 and 4 records store both of the first and one of
    // the second.
    const std::size_t n = total < capacity() ? total : capacity();
    const std::size_t from_first = n < first.size() ? n : first.size();
    auto* base = static_cast<unsigned char*>(mapping_);
    const auto count = static_cast<std::uint32_t>(n);
    std::memcpy(base, &count, sizeof count);
    // An empty run may have no data pointer at all, which memcpy must not see.
    if (from_first != 0) std::memcpy(base + 4, first.data(), from_first * sizeof(SensorMessage));
    if (n != from_first)
        std::memcpy(base + 4 + from_first * sizeof(SensorMessage), second.data(),
                    (n - from_first) * sizeof(SensorMessage));
    messages_written_ += n;
    return n;
}

void IPCManager::destroy_shm() {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, size_);
        mapping_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        ::shm_unlink(name_.c_str());
        // Clearing both members makes a second call do nothing.
        fd_ = -1;
    }
}

}  // namespace orvix
