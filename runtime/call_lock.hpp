#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace orvix {

// Serialises the calls made on one runtime. A caller that finds it taken
// waits through a process-wide hook, so that an embedding can put down what
// it holds for the length of the wait: the Python module releases the
// interpreter lock there. The holder may be joining driver threads whose log
// lines only drain while Python runs (standard output piped to a Python
// thread), so a thread that slept here holding the interpreter lock could
// wait for ever. An uncontended lock() never calls the hook.
//
// The lock is not recursive. A thread that asks for it again while it holds
// it (a Python finaliser that runs inside a drain and calls back into the
// same runtime) gets std::logic_error instead of waiting for itself.
class CallLock {
public:
    using Wait = void (*)(std::mutex& mutex);

    // How a contended lock() waits from now on; by default it just blocks.
    // Meant to be set once, before any runtime exists.
    static void set_contended_wait(Wait wait) noexcept;

    // Takes `mutex` the way a contended lock() waits: for other things a
    // call may have to wait for.
    static void wait_for(std::mutex& mutex);

    void lock();
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace orvix
