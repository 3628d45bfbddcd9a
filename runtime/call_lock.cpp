#include "runtime/call_lock.hpp"

#include <atomic>

namespace orvix {

namespace {

void block(std::mutex& mutex) { mutex.lock(); }

std::atomic<CallLock::Wait> contended_wait{&block};

}  // namespace

void CallLock::set_contended_wait(Wait wait) noexcept { contended_wait.store(wait ? wait : &block); }

void CallLock::lock() {
    if (mutex_.try_lock()) return;
    contended_wait.load()(mutex_);
}

}  // namespace orvix
