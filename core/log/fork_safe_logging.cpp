#include "core/log/fork_safe_logging.hpp"

#include <pthread.h>

#include <mutex>
#include <new>

#include <spdlog/details/console_globals.h>

#include "core/log/log_output.hpp"

namespace orvix {

namespace {

// The child runs this alone, before anything else: the lock's previous
// holder does not exist here, and the line it was writing is the parent's.
// The standard streams' own locks are reset by the C library's fork.
void renew_locks() noexcept {
    ::new (&spdlog::details::console_mutex::mutex()) std::mutex();
    // The switch and the queue of the log output, where one was made.
    LogOutput::renew_in_forked_child();
}

}  // namespace

void renew_logging_locks_in_forked_children() noexcept {
    static const int registered = ::pthread_atfork(nullptr, nullptr, &renew_locks);
    (void)registered;
}

}  // namespace orvix
