/*
 * Turns source ids into short thread names and sets them through pthreads.
 */
#include "drivers/worker/thread_name.hpp"

#include <pthread.h>

#include "core/json/utf8_prefix.hpp"

namespace orvix {

// The prefix leaves nine bytes for the id: "temperature" gives "orvix:temperatu".
std::string worker_thread_name(std::string_view source_id) {
    std::string name = "orvix:";
    name += source_id;
    return std::string(utf8_prefix(name, kThreadNameBytes));
}

// The pthread result is dropped, so a refused name goes unreported.
void name_this_thread(const std::string& name) noexcept {
#if defined(__APPLE__)
    ::pthread_setname_np(name.c_str());
#elif defined(__linux__)
    ::pthread_setname_np(::pthread_self(), name.c_str());
#else
    static_cast<void>(name);
#endif
}

}  // namespace orvix
