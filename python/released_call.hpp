#pragma once

#include <mutex>

#include <Python.h>

namespace orvix::python {

// Runs the native part of a call with the interpreter lock released, in a
// way that survives the end of the interpreter.
//
// A thread other than the finalising one that asks for the interpreter lock
// back once finalisation has begun is ended on the spot with pthread_exit,
// whose unwinding aborts the process when it meets a noexcept frame (a
// destructor) or a catch-all (nanobind's call dispatch). So the exit hook
// closes the gate before it releases the lock itself, and after stopping
// every runtime waits until every call that released it has it back. That
// wait is bounded whatever daemon threads do:
// - once the gate is closed, no new call releases the lock: it runs with the
//   lock held, outside the count the hook waits for;
// - a thread blocked on a busy runtime's call lock is not in the count while
//   it blocks; when it gets the call lock it enters the count before it asks
//   for the interpreter lock back;
// - once the hook has stopped every runtime it closes the count, which then
//   only goes down. A thread that gets its call lock after that never asks
//   for the interpreter lock: it gives the call lock back and parks for good
//   (finalisation would have ended it anyway).
//
// Whether the calling thread holds the interpreter lock is tracked here, per
// thread, by the code that released it. PyGILState_Check() cannot be asked:
// it answers 1 for ever once any subinterpreter has existed.
//
// Use as nb::call_guard<ReleasedCall>, or as a local in a function that holds
// the interpreter lock.
class ReleasedCall {
public:
    ReleasedCall() noexcept;
    ~ReleasedCall();

    ReleasedCall(const ReleasedCall&) = delete;
    ReleasedCall& operator=(const ReleasedCall&) = delete;

    // How a runtime's call lock (and anything else a call must wait for)
    // waits when it is taken: never with the interpreter lock held.
    static void wait_for_lock(std::mutex& mutex);

    // The exit hook: run(stop) closes the gate, releases the interpreter lock
    // (its caller must hold it), runs `stop`, waits for the released calls and
    // takes the lock back.
    static void run_exit_hook(void (*stop)());

    // Called once at import: a forked child starts with no released calls
    // (their threads are not there) and an open gate.
    static void reset_in_forked_children() noexcept;

private:
    PyThreadState* saved_ = nullptr;
};

}  // namespace orvix::python
