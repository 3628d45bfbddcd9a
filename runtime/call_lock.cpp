/*
 * Takes a mutex by trying it first and handing it to a replaceable wait function only when it is
 * busy, while an owner id kept beside the mutex catches a thread that locks twice.
 */
#include "runtime/call_lock.hpp"

#include <atomic>
#include <stdexcept>

namespace orvix {

namespace {

void block(std::mutex& mutex) { mutex.lock(); }

std::atomic<CallLock::Wait> contended_wait{&block};

}  // namespace

void CallLock::set_contended_wait(Wait wait) noexcept { contended_wait.store(wait ? wait : &block); }

void CallLock::wait_for(std::mutex& mutex) {
    if (!mutex.try_lock()) contended_wait.load()(mutex);
}

void CallLock::lock() {
    const std::thread::id self = std::this_thread::get_id();
    // Only this thread can have stored its own id, so the relaxed load is exact here.
    if (owner_.load(std::memory_order_relaxed) == self)
        throw std::logic_error("a call on this runtime is already running in this thread");
    if (!mutex_.try_lock()) contended_wait.load()(mutex_);
    owner_.store(self, std::memory_order_relaxed);
}

bool CallLock::try_lock() noexcept {
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void CallLock::unlock() noexcept {
    // Cleared while the mutex is still held: cleared after the release, it could wipe out the id
    // the next holder has just stored.
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    mutex_.unlock();
}

}  // namespace orvix
