#include "core/shm/mapping_guard.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

namespace orvix {

// One watched range. `lo` is 0 while the node watches nothing; a watch
// stores `hi` before `lo` and an unwatch clears `lo` first, so a handler
// that reads `lo` both before and after `hi` and finds it unchanged has a
// range that was watched as a whole.
struct MappingGuard::Watch {
    std::atomic<bool> used {false};
    std::atomic<std::uintptr_t> lo {0};
    std::atomic<std::uintptr_t> hi {0};
    std::atomic<std::uintptr_t> writer {0};  // the thread inside enter()/leave(), else 0
    std::atomic<bool> hit {false};
    Watch* next = nullptr;  // fixed before the node is published
};

namespace {

using Watch = MappingGuard::Watch;

std::atomic<Watch*> watches {nullptr};
// The handler found at installation: written once, before ours goes in.
struct sigaction previous {};

// The calling thread, as a number: pthread_self() reads the thread pointer
// and nothing else, which a signal handler may do.
std::uintptr_t thread_key() noexcept { return (std::uintptr_t)::pthread_self(); }

bool in_range(const Watch& w, std::uintptr_t addr) noexcept {
    const std::uintptr_t lo = w.lo.load(std::memory_order_acquire);
    if (lo == 0 || addr < lo) return false;
    const std::uintptr_t hi = w.hi.load(std::memory_order_acquire);
    return addr < hi && w.lo.load(std::memory_order_acquire) == lo;
}

Watch* watch_for(const siginfo_t* info) noexcept {
    if (info == nullptr) return nullptr;
    if (info->si_code > 0) {  // a fault, with its address
        const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (Watch* w = watches.load(std::memory_order_acquire); w != nullptr; w = w->next) {
            if (in_range(*w, addr)) return w;
        }
        return nullptr;
    }
    // Raised again by a handler that saw our fault first (see the header).
    if (info->si_code != SI_TKILL || info->si_pid != ::getpid()) return nullptr;
    const std::uintptr_t self = thread_key();
    for (Watch* w = watches.load(std::memory_order_acquire); w != nullptr; w = w->next) {
        if (w->lo.load(std::memory_order_acquire) != 0 && w->writer.load(std::memory_order_relaxed) == self) return w;
    }
    return nullptr;
}

// Private zero pages over the whole range: every access to it succeeds from
// here on and reaches nobody.
bool replace(Watch& w) noexcept {
    const std::uintptr_t lo = w.lo.load(std::memory_order_acquire);
    const std::uintptr_t hi = w.hi.load(std::memory_order_acquire);
    if (lo == 0 || hi <= lo) return false;
    void* at = reinterpret_cast<void*>(lo);
    return ::mmap(at, hi - lo, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == at;
}

// What the process would have done without us.
void chain(int signo, siginfo_t* info, void* context) noexcept {
    const bool sent = info == nullptr || info->si_code <= 0;
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(signo, info, context);
        } else {
            previous.sa_handler(signo);
        }
        return;
    }
    if (previous.sa_handler == SIG_IGN && sent) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signo, &fallback, nullptr);
    // A fault repeats its access on return and meets the default action
    // there (which ends the process, even where SIGBUS was ignored); a
    // signal that was sent must be sent again.
    if (sent) ::raise(signo);
}

void on_sigbus(int signo, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    Watch* w = watch_for(info);
    if (w != nullptr && replace(*w)) {
        w->hit.store(true, std::memory_order_relaxed);
    } else {
        chain(signo, info, context);
    }
    errno = saved_errno;
}

void install() noexcept {
    ::sigaction(SIGBUS, nullptr, &previous);
    struct sigaction ours {};
    ours.sa_sigaction = on_sigbus;
    // SA_NODEFER: a handler we chain to that raises the signal again
    // (faulthandler's, after putting the default back) must meet it at once.
    ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    ::sigaction(SIGBUS, &ours, nullptr);
}

Watch* claim() noexcept {
    for (Watch* w = watches.load(std::memory_order_acquire); w != nullptr; w = w->next) {
        bool free = false;
        if (w->used.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return w;
    }
    Watch* w = new (std::nothrow) Watch;
    if (w == nullptr) return nullptr;
    w->used.store(true, std::memory_order_relaxed);
    w->next = watches.load(std::memory_order_relaxed);
    while (!watches.compare_exchange_weak(w->next, w, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return w;
}

}  // namespace

void MappingGuard::watch(void* base, std::size_t size) noexcept {
    unwatch();
    static const bool installed = (install(), true);
    (void)installed;
    Watch* w = claim();
    if (w == nullptr) return;
    w->hit.store(false, std::memory_order_relaxed);
    w->writer.store(0, std::memory_order_relaxed);
    const auto lo = reinterpret_cast<std::uintptr_t>(base);
    w->hi.store(lo + size, std::memory_order_release);
    w->lo.store(lo, std::memory_order_release);
    watch_ = w;
}

void MappingGuard::unwatch() noexcept {
    if (watch_ == nullptr) return;
    watch_->lo.store(0, std::memory_order_release);
    watch_->hi.store(0, std::memory_order_release);
    watch_->writer.store(0, std::memory_order_relaxed);
    watch_->used.store(false, std::memory_order_release);
    watch_ = nullptr;
}

void MappingGuard::enter() noexcept {
    if (watch_ == nullptr) return;
    watch_->writer.store(thread_key(), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void MappingGuard::leave() noexcept {
    if (watch_ == nullptr) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    watch_->writer.store(0, std::memory_order_relaxed);
}

bool MappingGuard::hit() const noexcept {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return watch_ != nullptr && watch_->hit.load(std::memory_order_relaxed);
}

}  // namespace orvix
