#pragma once

#include <mutex>

#include <Python.h>

namespace orvix::python {

// Runs the native part of a call with the interpreter lock released, in a
// way that survives the end of the interpreter.
//
// A thread other than the main one that asks for the interpreter lock back
// once finalisation has begun is ended on the spot with pthread_exit, whose
// unwinding aborts the process when it meets a noexcept frame (a destructor)
// or a catch-all (nanobind's call dispatch). So the exit hook closes the gate
// before it releases the lock itself, and waits until every call that had
// released it has it back; from then on calls keep the lock. Nothing they
// could do then needs it released: the exit hook has stopped every driver and
// start() starts none.
//
// Use as nb::call_guard<ReleasedCall>, or as a local in a function that holds
// the interpreter lock.
class ReleasedCall {
public:
    ReleasedCall() noexcept;
    ~ReleasedCall();

    ReleasedCall(const ReleasedCall&) = delete;
    ReleasedCall& operator=(const ReleasedCall&) = delete;

    // How a runtime's call lock waits when it is taken: without the
    // interpreter lock, also after the gate has closed (its holder may be
    // the exit hook, joining drivers whose log lines a Python thread drains).
    static void wait_for_lock(std::mutex& mutex);

    // For the exit hook. close_for_exit() with the interpreter lock held;
    // wait_for_released_calls() with it released.
    static void close_for_exit() noexcept;
    static void wait_for_released_calls() noexcept;

    // Called once at import: a forked child starts with no released calls
    // (their threads are not there) and an open gate.
    static void reset_in_forked_children() noexcept;

private:
    PyThreadState* saved_ = nullptr;
};

}  // namespace orvix::python
