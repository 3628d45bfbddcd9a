#pragma once

#include <cstddef>

namespace orvix {

// Keeps the writer of a shared mapping alive when another process truncates
// the object under it. Any process that may write a POSIX shared-memory
// object may also ftruncate it, and the kernel then ends whoever touches a
// page past the new end with SIGBUS. Neither a size check before touching
// the mapping (the object can shrink right after it) nor a seal (only a
// memfd takes seals, and it has no name to open) rules that out, so the
// fault itself is taken:
//
// watch() installs, once per process, a SIGBUS handler that chains to the
// one it found (SIG_DFL, faulthandler's, a sanitizer's): a fault inside a
// watched range replaces the whole range with zero-filled private memory
// (mmap MAP_FIXED, one system call inside the handler) and marks the guard
// hit. The access that faulted is repeated on return and lands there, and so
// does every later one, harmlessly: the writer finishes its batch without a
// branch on its hot path and asks hit() once after it. Every other SIGBUS
// goes to the earlier handler as if ours were not there (the default action
// ends the process as before).
//
// A handler installed after ours sees the fault first. faulthandler's prints
// its traceback, puts back the handler it replaced (ours) and raises the
// signal again, which then carries no address: such a signal, raised in this
// process on the thread that is inside enter()/leave() of a watched range,
// counts as that range's fault. The traceback has been printed by then, and
// faulthandler no longer watches SIGBUS. Whoever puts back a handler older
// than ours (faulthandler.disable(), for a faulthandler enabled before the
// first watch) takes the guard away. A handler that neither chains nor ends
// the process (Python's signal.signal(SIGBUS, ...)) turns the fault into an
// endless loop, with or without us.
//
// The guard is for the process's own accesses: a range is watched from
// watch() to unwatch(), which must come before the range is unmapped. The
// handler reads a list of watched ranges that is only ever added to (nodes
// are reused, never freed) with atomic loads, so it is async-signal-safe.
// Not thread-safe per guard: its holder serialises its calls; different
// guards may be used from different threads at once.
class MappingGuard {
public:
    MappingGuard() = default;
    ~MappingGuard() { unwatch(); }
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    // Watches [base, base + size), a mapping of this process. The first call
    // in the process installs the handler. Without memory for the list's
    // node (a few dozen bytes), nothing is watched.
    void watch(void* base, std::size_t size) noexcept;

    // Stops watching (before the range is unmapped). Idempotent.
    void unwatch() noexcept;

    // Bracket the calling thread's accesses to the range (see above): two
    // plain stores.
    void enter() noexcept;
    void leave() noexcept;

    // Whether a SIGBUS hit the range since watch(): the range then holds
    // private memory and no longer the object.
    bool hit() const noexcept;

    struct Watch;

private:
    Watch* watch_ = nullptr;
};

}  // namespace orvix
