#include "python/released_call.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace orvix::python {

namespace {

// Calls between releasing the interpreter lock and taking it back, two per
// call, and in the lowest bit whether the exit hook has closed the count:
// from then on no call may enter it, so it only goes down, and the hook's
// wait for it to reach zero is bounded.
constexpr unsigned kClosed = 1;
constexpr unsigned kOneCall = 2;

std::atomic<bool> gate_closed{false};  // the hook has begun: no call releases the lock any more
std::atomic<unsigned> in_flight{0};

// What the calling thread has done with the interpreter lock.
enum class Held { yes, released_by_call, released_by_hook };
thread_local Held held = Held::yes;
// The thread that ran the exit hook is the one finalising the interpreter,
// the only one that may still take the lock back after it.
thread_local bool finalising = false;

bool enter() noexcept {
    unsigned n = in_flight.load();
    do {
        if (n & kClosed) return false;
    } while (!in_flight.compare_exchange_weak(n, n + kOneCall));
    return true;
}

void leave() noexcept {
    if (in_flight.fetch_sub(kOneCall) - kOneCall == kClosed) in_flight.notify_all();
}

// The interpreter is being finalised and this thread may not have the lock
// back: it would be ended on the spot. It stays here until the process ends.
[[noreturn]] void park_for_good() noexcept {
    for (;;) ::pause();
}

// Takes `mutex` outside the count, then enters it to take the interpreter
// lock back, or parks for good when the hook has closed it meanwhile.
void lock_then_enter(std::mutex& mutex) {
    mutex.lock();
    if (!enter()) {
        mutex.unlock();
        park_for_good();
    }
}

void reset_after_fork() noexcept {
    in_flight.store(0);
    gate_closed.store(false);
}

}  // namespace

ReleasedCall::ReleasedCall() noexcept {
    // Once the hook has begun the call keeps the lock.
    if (gate_closed.load() || !enter()) return;
    held = Held::released_by_call;
    saved_ = PyEval_SaveThread();
}

ReleasedCall::~ReleasedCall() {
    if (saved_ == nullptr) return;
    held = Held::yes;
    PyEval_RestoreThread(saved_);
    leave();
}

void ReleasedCall::wait_for_lock(std::mutex& mutex) {
    switch (held) {
    case Held::released_by_hook:
        mutex.lock();
        return;
    case Held::released_by_call:
        // Out of the count while blocked: the hook never waits for a thread
        // that waits for someone else.
        leave();
        lock_then_enter(mutex);
        return;
    case Held::yes:
        break;
    }
    PyThreadState* saved = PyEval_SaveThread();
    if (finalising) {
        mutex.lock();
        PyEval_RestoreThread(saved);
        return;
    }
    lock_then_enter(mutex);
    PyEval_RestoreThread(saved);
    leave();
}

void ReleasedCall::run_exit_hook(void (*stop)()) {
    gate_closed.store(true);
    held = Held::released_by_hook;
    PyThreadState* saved = PyEval_SaveThread();
    stop();
    // Calls that released the lock before the gate closed, and waiters that
    // got their runtime while stop() ran, finish; none can enter from now on.
    for (unsigned n = in_flight.fetch_or(kClosed) | kClosed; n != kClosed; n = in_flight.load())
        in_flight.wait(n);
    finalising = true;
    held = Held::yes;
    PyEval_RestoreThread(saved);
}

void ReleasedCall::reset_in_forked_children() noexcept {
    static const int registered = ::pthread_atfork(nullptr, nullptr, &reset_after_fork);
    (void)registered;
}

}  // namespace orvix::python
