#pragma once

#include <mutex>

namespace orvix {

// Serialises the calls made on one runtime. A caller that finds it taken
// waits through a process-wide hook, so that an embedding can put down what
// it holds for the length of the wait: the Python module releases the
// interpreter lock there. The holder may be joining driver threads whose log
// lines only drain while Python runs (standard output piped to a Python
// thread), so a thread that slept here holding the interpreter lock could
// wait for ever. An uncontended lock() never calls the hook.
class CallLock {
public:
    using Wait = void (*)(std::mutex& mutex);

    // How a contended lock() waits from now on; by default it just blocks.
    // Meant to be set once, before any runtime exists.
    static void set_contended_wait(Wait wait) noexcept;

    void lock();
    bool try_lock() noexcept { return mutex_.try_lock(); }
    void unlock() noexcept { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

}  // namespace orvix
