#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace orvix::testing {

// Thread ids (as in /proc/self/task) of this process's threads.
inline std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        ::closedir(dir);
    }
    return ids;
}

// The id of the one thread that `start` adds to the process (a driver's
// worker), or "" when it added none or several.
template <class Start>
std::string thread_started_by(Start start) {
    // A sanitizer may add a helper thread at the first thread start; let it
    // appear now so the only new thread is the one `start` makes.
    std::thread([] {}).join();
    const auto before = thread_ids();
    start();
    std::set<std::string> added;
    for (const auto& id : thread_ids())
        if (!before.count(id)) added.insert(id);
    return added.size() == 1 ? *added.begin() : std::string();
}

// Voluntary context switches of one thread of this process: they grow each
// time the thread sleeps (a wait, a sleep, a blocking call) and stay flat
// while it spins.
inline std::uint64_t voluntary_switches(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stoull(line.substr(line.find(':') + 1));
    }
    return 0;
}

// How often thread `tid` went to sleep during `span` of this thread's sleep:
// the wake-ups it made in that time.
inline std::uint64_t wakeups_during(const std::string& tid, std::chrono::milliseconds span) {
    const std::uint64_t before = voluntary_switches(tid);
    std::this_thread::sleep_for(span);
    return voluntary_switches(tid) - before;
}

}  // namespace orvix::testing
