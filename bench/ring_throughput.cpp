// Sustained throughput of SensorBuffer with 624-byte records, measured side by
// side with the two yardsticks it is judged against: a plain copy loop into a
// ring-sized array (the copy limit) and boost's single-producer queue carrying
// the same record to the same consumer. The consumer behaves like a Python
// caller polling: drain everything into a fresh vector, sleep 100 us, repeat.
// Two more runs of the one-producer ring: one whose consumer copies into a
// buffer it owns and reuses (as get_messages_into() does), and one with the
// readiness descriptor armed (its cost falls on every push and drain). And
// one and two producers pushing runs of 64 records (push_many(), as the
// serial reader pushes the lines of one read), the readiness descriptor
// armed as a caller waiting on fileno() arms it.
// Only records that reach the consumer count.
//
// Usage: ring_throughput [--seconds S] [--reps N]
//                        [--only copy|boost|ring1|ring2|into|ready|runs1|runs2]
// Each repetition runs every scenario once, in rotating order, so background
// load on a shared machine falls on all of them alike; the table shows medians.

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ring/sensor_buffer.hpp"
#include "core/ring/sensor_message.hpp"

namespace {

using orvix::SensorBuffer;
using orvix::SensorMessage;
using Clock = std::chrono::steady_clock;

constexpr auto kDrainPeriod = std::chrono::microseconds(100);
constexpr std::size_t kSlots = SensorBuffer::kSlots;

struct Sample {
    double records_per_s = 0.0;
    double dropped_fraction = 0.0;  // refused pushes / all pushes
    double drain_interval_us = 0.0; // mean time between the consumer's drains
    double longest_drain_ms = 0.0;  // a drain that chases its producers shows here
    double consumer_cpu = 0.0;      // share of one core the consumer got
};

struct Options {
    double seconds = 2.0;
    int reps = 5;
    std::string only;  // run one scenario by its key; ratios need all four
};

SensorMessage bench_record() {
    SensorMessage msg;
    msg.set_source_id("bench/ring");
    msg.set_protocol("mock");
    msg.timestamp = 1.0;
    std::string payload = R"({"value":21.5,"unit":"C","seq":)";
    payload.append(40, '7');
    payload += "}";
    msg.set_payload(payload);
    return msg;
}

// Keeps the compiler from dropping stores nobody reads back.
inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct RunResult {
    std::uint64_t delivered = 0;
    std::uint64_t drains = 0;
    double elapsed_s = 0.0;
    double longest_drain_s = 0.0;
    double consumer_cpu_s = 0.0;
};

// The producers poll these on every record; a line of their own keeps the
// consumer's writes from evicting it.
struct alignas(64) Flags {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
};

// Runs `producers` threads calling push() until told to stop, while this
// thread drains every kDrainPeriod until the run time is over. `drain` returns
// how many records it handed to the consumer.
template <class Push, class Drain>
RunResult run_polled(int producers, double seconds, Push push, Drain drain) {
    Flags flags;
    std::vector<std::thread> threads;
    for (int i = 0; i < producers; ++i) {
        threads.emplace_back([&flags, push] {
            while (!flags.go.load(std::memory_order_acquire)) std::this_thread::yield();
            while (!flags.stop.load(std::memory_order_relaxed)) push();
        });
    }

    RunResult result;
    const double cpu0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
    flags.go.store(true, std::memory_order_release);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(kDrainPeriod);
        const auto before = Clock::now();
        result.delivered += drain();
        result.longest_drain_s = std::max(result.longest_drain_s, seconds_since(before));
        ++result.drains;
    }
    flags.stop.store(true);
    for (auto& t : threads) t.join();
    result.delivered += drain();  // records accepted before the producers saw stop
    result.elapsed_s = seconds_since(t0);
    result.consumer_cpu_s = thread_cpu_seconds() - cpu0;
    return result;
}

enum class Consumer { vector, caller_buffer, vector_with_readiness };

constexpr std::size_t kRun = 64;  // records per push_many(), as the serial reader stages them

// `run` 0: push() one record at a time; otherwise push_many() of `run`.
Sample sensor_buffer(int producers, double seconds, Consumer consumer = Consumer::vector, std::size_t run = 0) {
    auto ring = std::make_unique<SensorBuffer>();
    SensorBuffer* buffer = ring.get();
    const SensorMessage msg = bench_record();
    const std::vector<SensorMessage> records(run, msg);
    if (consumer == Consumer::vector_with_readiness) buffer->readiness_fd();
    // The caller's buffer is made and touched once, outside the timed run.
    std::vector<SensorMessage> owned(consumer == Consumer::caller_buffer ? SensorBuffer::kMaxQueued : 0);
    SensorMessage* into = owned.data();
    const auto drain = [buffer, into, consumer]() -> std::size_t {
        if (consumer != Consumer::caller_buffer) return buffer->drain().size();
        SensorBuffer::Take take(*buffer);
        std::size_t n = 0;
        take.gather([&](const orvix::RecordRuns& runs) {
            runs.copy_to(into + n);
            n += runs.size();
        });
        take.commit(n);
        return n;
    };
    const RunResult r = run_polled(
        producers, seconds,
        [buffer, &msg, &records, run] {
            if (run == 0) {
                buffer->push(msg);
            } else {
                buffer->push_many(records);
            }
        },
        drain);
    Sample s;
    s.records_per_s = static_cast<double>(r.delivered) / r.elapsed_s;
    s.dropped_fraction = static_cast<double>(ring->total_dropped()) /
                         static_cast<double>(std::max<std::uint64_t>(ring->total_pushed(), 1));
    s.drain_interval_us = r.elapsed_s * 1e6 / static_cast<double>(r.drains);
    s.longest_drain_ms = r.longest_drain_s * 1e3;
    s.consumer_cpu = r.consumer_cpu_s / r.elapsed_s;
    return s;
}

Sample boost_spsc(double seconds) {
    using Queue = boost::lockfree::spsc_queue<SensorMessage>;
    auto queue = std::make_unique<Queue>(kSlots);
    const SensorMessage msg = bench_record();
    // The ring is zeroed when made; touch the queue's pages too so neither
    // pays page faults inside the timed run.
    while (queue->push(msg)) {}
    while (queue->pop()) {}

    // Written by the one producer only and read after it is joined.
    struct alignas(64) {
        std::uint64_t pushed = 0;
        std::uint64_t dropped = 0;
    } counts;
    Queue* q = queue.get();
    const RunResult r = run_polled(
        1, seconds,
        [q, &msg, &counts] {
            ++counts.pushed;
            if (!q->push(msg)) ++counts.dropped;
        },
        [q] {
            // Sizing the vector first lets pop() copy whole runs with memcpy;
            // popping through a back_inserter copies record by record and
            // measured about a third slower, despite skipping the zeroing.
            std::vector<SensorMessage> out(q->read_available());
            return q->pop(out.data(), out.size());
        });
    Sample s;
    s.records_per_s = static_cast<double>(r.delivered) / r.elapsed_s;
    s.dropped_fraction = static_cast<double>(counts.dropped) /
                         static_cast<double>(std::max<std::uint64_t>(counts.pushed, 1));
    s.drain_interval_us = r.elapsed_s * 1e6 / static_cast<double>(r.drains);
    s.longest_drain_ms = r.longest_drain_s * 1e3;
    s.consumer_cpu = r.consumer_cpu_s / r.elapsed_s;
    return s;
}

Sample copy_limit(double seconds) {
    std::vector<SensorMessage> slots(kSlots);
    SensorMessage* dst = slots.data();
    const SensorMessage msg = bench_record();
    std::uint64_t copied = 0;
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
    do {
        for (int i = 0; i < 4096; ++i, ++copied) {
            dst[copied & (kSlots - 1)] = msg;
            escape(dst);
        }
    } while (Clock::now() < deadline);
    Sample s;
    s.records_per_s = static_cast<double>(copied) / seconds_since(t0);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Scenario {
    const char* key;
    const char* name;
    bool has_drops;
    std::function<Sample(double)> run;
    std::vector<Sample> samples;

    double median_of(double Sample::*field) const {
        std::vector<double> v;
        for (const Sample& s : samples) v.push_back(s.*field);
        return median(v);
    }
    double min_of(double Sample::*field) const {
        double m = samples.front().*field;
        for (const Sample& s : samples) m = std::min(m, s.*field);
        return m;
    }
    double max_of(double Sample::*field) const {
        double m = samples.front().*field;
        for (const Sample& s : samples) m = std::max(m, s.*field);
        return m;
    }
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            o.seconds = std::atof(argv[++i]);
        } else if (arg == "--reps" && i + 1 < argc) {
            o.reps = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            o.only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--reps N] [--only copy|boost|ring1|ring2|into|ready|runs1|runs2]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    if (o.seconds <= 0.0 || o.reps < 1) {
        std::fprintf(stderr, "--seconds must be > 0 and --reps >= 1\n");
        std::exit(2);
    }
    return o;
}

void print_ratio(const char* what, double ratio, double expected) {
    std::printf("  %-38s %6.3f   expected >= %.2f   %s\n", what, ratio, expected,
                ratio >= expected ? "PASS" : "BELOW");
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);

    std::vector<Scenario> scenarios = {
        {"copy", "copy limit (1 thread, no queue)", false, copy_limit, {}},
        {"boost", "boost spsc_queue, 1 producer", true, boost_spsc, {}},
        {"ring1", "SensorBuffer, 1 producer", true, [](double s) { return sensor_buffer(1, s); }, {}},
        {"ring2", "SensorBuffer, 2 producers", true, [](double s) { return sensor_buffer(2, s); }, {}},
        {"into", "SensorBuffer, 1 producer, into buffer", true,
         [](double s) { return sensor_buffer(1, s, Consumer::caller_buffer); }, {}},
        {"ready", "SensorBuffer, 1 producer, readiness", true,
         [](double s) { return sensor_buffer(1, s, Consumer::vector_with_readiness); }, {}},
        {"runs1", "SensorBuffer, 1 producer, runs of 64", true,
         [](double s) { return sensor_buffer(1, s, Consumer::vector_with_readiness, kRun); }, {}},
        {"runs2", "SensorBuffer, 2 producers, runs of 64", true,
         [](double s) { return sensor_buffer(2, s, Consumer::vector_with_readiness, kRun); }, {}},
    };
    if (!opt.only.empty()) {
        std::erase_if(scenarios, [&](const Scenario& sc) { return opt.only != sc.key; });
        if (scenarios.empty()) {
            std::fprintf(stderr, "no scenario named %s\n", opt.only.c_str());
            return 2;
        }
    }

    std::printf("ring throughput: %zu-byte records, %zu slots, consumer drains every %lld us\n",
                sizeof(SensorMessage), kSlots, static_cast<long long>(kDrainPeriod.count()));
    std::printf("%d repetitions x %.1f s per scenario, %u hardware threads\n\n", opt.reps,
                opt.seconds, std::thread::hardware_concurrency());
    std::fflush(stdout);
    for (int rep = 0; rep < opt.reps; ++rep) {
        // Rotating the order keeps slow drifts in background load from
        // always landing on the same scenario.
        for (std::size_t k = 0; k < scenarios.size(); ++k) {
            Scenario& sc = scenarios[(k + static_cast<std::size_t>(rep)) % scenarios.size()];
            sc.samples.push_back(sc.run(opt.seconds));
        }
        std::fprintf(stderr, "  repetition %d/%d done\n", rep + 1, opt.reps);
    }

    std::printf("\n%-38s %14s %17s %7s %9s %11s %13s %12s\n", "scenario", "median rec/s",
                "min - max (M/s)", "MB/s", "dropped", "drain every", "longest drain",
                "consumer cpu");
    for (const Scenario& sc : scenarios) {
        const double rate = sc.median_of(&Sample::records_per_s);
        char range[32];
        std::snprintf(range, sizeof range, "%.2f - %.2f", sc.min_of(&Sample::records_per_s) / 1e6,
                      sc.max_of(&Sample::records_per_s) / 1e6);
        char dropped[16] = "-";
        char interval[24] = "-";
        char longest[24] = "-";
        char cpu[16] = "-";
        if (sc.has_drops) {
            std::snprintf(cpu, sizeof cpu, "%.0f%%", 100.0 * sc.median_of(&Sample::consumer_cpu));
            std::snprintf(dropped, sizeof dropped, "%.2f%%", 100.0 * sc.median_of(&Sample::dropped_fraction));
            std::snprintf(interval, sizeof interval, "%.0f us", sc.median_of(&Sample::drain_interval_us));
            std::snprintf(longest, sizeof longest, "%.2f ms", sc.max_of(&Sample::longest_drain_ms));
        }
        std::printf("%-38s %14.0f %17s %7.0f %9s %11s %13s %12s\n", sc.name, rate, range,
                    rate * sizeof(SensorMessage) / 1e6, dropped, interval, longest, cpu);
    }

    if (scenarios.size() < 8) return 0;
    const auto rate = [&](const char* key) {
        for (const Scenario& sc : scenarios)
            if (std::string(sc.key) == key) return sc.median_of(&Sample::records_per_s);
        return 0.0;
    };
    const double copy = rate("copy"), one = rate("ring1");
    std::printf("\nratios (medians):\n");
    print_ratio("1 producer / boost spsc_queue", one / rate("boost"), 0.95);
    print_ratio("1 producer / copy limit", one / copy, 0.40);
    print_ratio("2 producers / 1 producer", rate("ring2") / one, 0.80);
    print_ratio("1 producer into buffer / copy limit", rate("into") / copy, 0.45);
    print_ratio("1 producer, readiness / without", rate("ready") / one, 0.95);
    print_ratio("runs of 64: 2 producers / 1 producer", rate("runs2") / rate("runs1"), 0.90);
    std::printf("  %-38s %6.3f   (no target)\n", "runs of 64 / one at a time, 1 producer", rate("runs1") / rate("ready"));
    return 0;
}
