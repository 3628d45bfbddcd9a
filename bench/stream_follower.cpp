// How much of a stream written at 1 million records a second a follower
// keeps up with, and what it costs: this program writes the stream, paced,
// while the follower runs as its own process, reading and counting and
// printing nothing per record. The followers are the C one (examples/c_reader,
// --quiet, waiting on the futex, reading a mapping) and, with --python PY,
// the standard-library Follower (bench/stream_follow.py under PY, reading
// with preadv, polling). Followed / written is the figure; the follower's
// missed count says where the rest went (read + missed = written, which is
// checked); its CPU time (user + system, from wait4) per record read is what
// following costs it.
//
// Pacing: every `period` the writer appends whatever brings it back to the
// rate (`rate` x elapsed), as a runtime taking from its ring would: batches
// of 1000 every millisecond when the writer keeps its schedule, larger ones
// after it lost the processor. Two periods are run, 1 ms and 100 us.
//
// Usage: stream_follower [--seconds S] [--rate R] [--reps N] [--python PY]

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ring/record_runs.hpp"
#include "core/shm/record_stream.hpp"
#include "core/ring/sensor_message.hpp"

#include <spdlog/spdlog.h>

extern char** environ;

namespace {

using orvix::RecordRuns;
using orvix::RecordStream;
using orvix::SensorMessage;
using Clock = std::chrono::steady_clock;

struct Run {
    std::uint64_t written = 0, followed = 0, missed = 0, start = 0;
    double seconds = 0, cpu_seconds = 0;
    bool ok = false;
};

// The follower's command line, its stream's name appended.
using Command = std::vector<std::string>;

double load_average() {
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

Run run_once(const Command& follower, const std::vector<SensorMessage>& source, double seconds, double rate,
             std::chrono::microseconds period) {
    Run run;
    const std::string name = "orvix_bench_follow_" + std::to_string(::getpid());
    RecordStream stream(name, 65536);
    if (!stream.mapped()) return run;

    int err[2];
    if (::pipe(err) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    Command command = follower;
    command.push_back(name);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    read_line(err[0]);  // "following ... from record 0": attached

    const auto t0 = Clock::now();
    auto next_tick = t0;
    std::size_t at = 0;
    while (true) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        if (elapsed >= seconds) break;
        auto due = static_cast<std::uint64_t>(elapsed * rate);
        // At most one ring's take per batch, as the runtime's ring bounds a take.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(due - run.written, 16383));
        while (n > 0) {
            const std::size_t piece = std::min(n, source.size() - at);
            stream.append(RecordRuns{std::span(source).subspan(at, piece), {}});
            at = (at + piece) % source.size();
            run.written += piece;
            n -= piece;
        }
        next_tick += period;
        std::this_thread::sleep_until(next_tick);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stream.destroy();  // the follower reads what is left, then ends
    // Its losses come first, a line each, then its summary.
    std::string summary;
    do {
        summary = read_line(err[0]);
    } while (!summary.empty() && summary.rfind("followed ", 0) != 0);
    ::close(err[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    unsigned long long followed = 0, start = 0, missed = 0;
    if (std::sscanf(summary.c_str(), "followed %llu records from record %llu, missed %llu", &followed, &start,
                    &missed) == 3) {
        run.followed = followed;
        run.start = start;
        run.missed = missed;
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && start + followed + missed == run.written;
    }
    if (!run.ok) std::fprintf(stderr, "follower said: %s (status %d)\n", summary.c_str(), status);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5, rate = 1e6;
    int reps = 3;
    std::vector<std::pair<std::string, Command>> followers = {{"C", {ORVIX_STREAM_FOLLOW_PATH, "--quiet"}}};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--python") == 0) followers.push_back({"Python", {argv[i + 1], ORVIX_PY_FOLLOW_PATH}});
    }
    spdlog::set_level(spdlog::level::warn);  // no line per stream created
    std::vector<SensorMessage> source(16384);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i].set_source_id("bench/follow");
        source[i].set_protocol("serial");
        source[i].set_payload(R"({"value":21.5,"seq":)" + std::to_string(i) + "}");
    }
    std::printf("followers vs a writer paced at %.0f records/s for %.1f s, %d reps; load %.2f at start\n", rate,
                seconds, reps, load_average());
    std::printf("%8s %10s %12s %12s %10s %17s %15s\n", "follower", "period", "written", "followed", "missed",
                "followed/written", "CPU ns/record");
    bool all_ok = true;
    for (const auto& [label, command] : followers) {
        for (const auto period : {std::chrono::microseconds(1000), std::chrono::microseconds(100)}) {
            for (int r = 0; r < reps; ++r) {
                const Run run = run_once(command, source, seconds, rate, period);
                all_ok = all_ok && run.ok;
                std::printf("%8s %7lld us %12" PRIu64 " %12" PRIu64 " %10" PRIu64 " %17.4f %15.1f%s\n", label.c_str(),
                            static_cast<long long>(period.count()), run.written, run.followed, run.missed,
                            run.written ? static_cast<double>(run.followed) / static_cast<double>(run.written) : 0.0,
                            run.followed ? 1e9 * run.cpu_seconds / static_cast<double>(run.followed) : 0.0,
                            run.ok ? "" : "  (accounting failed)");
            }
        }
    }
    std::printf("load %.2f at end\n", load_average());
    return all_ok ? 0 : 1;
}
