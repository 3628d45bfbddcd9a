#include "python/released_call.hpp"

#include <pthread.h>

#include <atomic>

namespace orvix::python {

namespace {

std::atomic<bool> gate_closed{false};
std::atomic<int> in_flight{0};  // calls between releasing and getting back the lock

void leave() noexcept {
    if (in_flight.fetch_sub(1) == 1) in_flight.notify_all();
}

void reset_after_fork() noexcept {
    in_flight.store(0);
    gate_closed.store(false);
}

}  // namespace

ReleasedCall::ReleasedCall() noexcept {
    if (gate_closed.load()) return;
    in_flight.fetch_add(1);
    saved_ = PyEval_SaveThread();
}

ReleasedCall::~ReleasedCall() {
    if (saved_ == nullptr) return;
    PyEval_RestoreThread(saved_);
    leave();
}

void ReleasedCall::wait_for_lock(std::mutex& mutex) {
    if (!PyGILState_Check()) {
        mutex.lock();
        return;
    }
    in_flight.fetch_add(1);
    PyThreadState* saved = PyEval_SaveThread();
    mutex.lock();
    PyEval_RestoreThread(saved);
    leave();
}

void ReleasedCall::close_for_exit() noexcept { gate_closed.store(true); }

void ReleasedCall::wait_for_released_calls() noexcept {
    for (int n = in_flight.load(); n != 0; n = in_flight.load()) in_flight.wait(n);
}

void ReleasedCall::reset_in_forked_children() noexcept {
    static const int registered = ::pthread_atfork(nullptr, nullptr, &reset_after_fork);
    (void)registered;
}

}  // namespace orvix::python
