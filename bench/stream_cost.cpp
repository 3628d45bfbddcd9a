// What the record stream adds to every take, per record, measured side by
// side with its yardstick: a plain 624-byte copy of the same records into a
// cold ring of as many slots (65536 records, 40 MiB: well past the caches, as
// the stream is). The stream's append writes the same bytes 640 apart and
// adds two stores of the slot's number per record, then per batch the stores
// of next and the heartbeat, a clock read and one FUTEX_WAKE system call.
// Batches of several sizes show that per-batch part: a take of one record
// pays it whole, a take of thousands shares it out. Then the truncation
// guard's part of an append, and what an fstat per take would cost instead.
//
// Usage: stream_cost [--records-per-sample N] [--reps N]
// Each repetition times every batch size for both, in rotating order, so
// background load on a shared machine falls on each alike; the table shows
// medians (and the range) of nanoseconds per record and of their ratio.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/ring/record_runs.hpp"
#include "core/shm/mapping_guard.hpp"
#include "core/shm/record_stream.hpp"
#include "core/ring/sensor_message.hpp"

#include <spdlog/spdlog.h>

namespace {

using orvix::RecordRuns;
using orvix::RecordStream;
using orvix::SensorMessage;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlots = 65536;
constexpr std::size_t kSource = 16384;  // records taken from, as the runtime's ring holds them
constexpr std::size_t kBatches[] = {1, 16, 256, 4096};

inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

std::vector<SensorMessage> source_records() {
    std::vector<SensorMessage> records(kSource);
    for (std::size_t i = 0; i < kSource; ++i) {
        records[i].set_source_id("bench/stream");
        records[i].set_protocol("serial");
        records[i].timestamp = 1.0 + static_cast<double>(i);
        records[i].set_payload(R"({"value":21.5,"unit":"C","seq":)" + std::to_string(i) + "}");
    }
    return records;
}

// Nanoseconds per record for `total` records taken `batch` at a time from
// the source, handed to `take`.
template <class Take>
double per_record(const std::vector<SensorMessage>& source, std::size_t batch, std::size_t total, Take&& take) {
    std::size_t at = 0;
    const auto t0 = Clock::now();
    for (std::size_t done = 0; done < total; done += batch) {
        if (at + batch > kSource) at = 0;
        take(std::span<const SensorMessage>(source.data() + at, batch));
        at += batch;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(total);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double load_average() {
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = 2 << 20;
    int reps = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--records-per-sample") == 0) total = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    }
    spdlog::set_level(spdlog::level::warn);
    const std::vector<SensorMessage> source = source_records();
    const std::string name = "orvix_bench_stream_" + std::to_string(::getpid());
    RecordStream stream(name, kSlots);
    if (!stream.mapped()) return 1;
    // The yardstick: the same records copied into a ring of as many slots,
    // every page touched once first, as the stream's are reserved.
    std::unique_ptr<SensorMessage[]> ring(new SensorMessage[kSlots]);
    std::size_t ring_at = 0;
    auto plain = [&](std::span<const SensorMessage> batch) {
        for (const SensorMessage& msg : batch) {
            std::memcpy(&ring[ring_at], &msg, sizeof msg);
            ring_at = (ring_at + 1) & (kSlots - 1);
        }
        escape(ring.get());
    };
    auto streamed = [&](std::span<const SensorMessage> batch) { stream.append(RecordRuns{batch, {}}); };
    // Both rings written through once before any timing.
    per_record(source, 4096, kSlots, plain);
    per_record(source, 4096, kSlots, streamed);

    const double load_before = load_average();
    std::printf("stream append vs plain 624-byte copy into a cold ring of %zu records; %zu records per "
                "sample, %d reps, load %.2f at start\n",
                kSlots, total, reps, load_before);
    std::printf("%8s %14s %14s %22s\n", "batch", "plain ns/rec", "stream ns/rec", "ratio median (range)");
    for (const std::size_t batch : kBatches) {
        std::vector<double> plain_ns, stream_ns, ratios;
        for (int r = 0; r < reps; ++r) {
            double p, s;
            if (r % 2 == 0) {
                p = per_record(source, batch, total, plain);
                s = per_record(source, batch, total, streamed);
            } else {
                s = per_record(source, batch, total, streamed);
                p = per_record(source, batch, total, plain);
            }
            plain_ns.push_back(p);
            stream_ns.push_back(s);
            ratios.push_back(s / p);
        }
        std::printf("%8zu %14.1f %14.1f %10.2f (%.2f-%.2f)\n", batch, median(plain_ns), median(stream_ns),
                    median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
    }
    // What the writer's truncation guard adds to every append (two stores
    // around the copies and one load after them, see MappingGuard), timed on
    // its own against the append of 16 records, of which it is part; and what
    // checking the object's size before every append (an fstat, the
    // alternative it replaces, which would also be a race) would add. The
    // append of 16 is the smallest part of a take: the ring and the segment
    // come on top.
    {
        orvix::MappingGuard guard;
        std::vector<unsigned char> range(4096);
        guard.watch(range.data(), range.size());
        std::vector<double> guard_ns, append_ns, shares;
        const std::size_t takes = total / 16;
        for (int r = 0; r < reps; ++r) {
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < takes; ++i) {
                guard.enter();
                escape(range.data());
                guard.leave();
                if (guard.hit()) return 1;
            }
            const double guarded =
                std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(takes);
            const double append = per_record(source, 16, total, streamed) * 16;
            guard_ns.push_back(guarded);
            append_ns.push_back(append);
            shares.push_back(guarded / append);
        }
        guard.unwatch();
        std::printf("truncation guard per take: %.1f ns; a 16-record append: %.1f ns; guard/append median "
                    "%.2f%% (%.2f%%-%.2f%%)\n",
                    median(guard_ns), median(append_ns), 100 * median(shares),
                    100 * *std::min_element(shares.begin(), shares.end()),
                    100 * *std::max_element(shares.begin(), shares.end()));
    }
    {
        const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        std::vector<double> check_ns, append_ns, shares;
        const std::size_t takes = total / 16;
        for (int r = 0; r < reps; ++r) {
            struct stat st {};
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < takes; ++i) {
                ::fstat(fd, &st);
                escape(&st);
            }
            const double check =
                std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(takes);
            const double append = per_record(source, 16, total, streamed) * 16;
            check_ns.push_back(check);
            append_ns.push_back(append);
            shares.push_back(check / append);
        }
        ::close(fd);
        std::printf("size check (fstat) per take: %.1f ns; a 16-record append: %.1f ns; check/append median "
                    "%.1f%% (%.1f%%-%.1f%%)\n",
                    median(check_ns), median(append_ns), 100 * median(shares),
                    100 * *std::min_element(shares.begin(), shares.end()),
                    100 * *std::max_element(shares.begin(), shares.end()));
    }
    std::printf("load %.2f at end; %llu records streamed\n", load_average(),
                static_cast<unsigned long long>(stream.written()));
    return 0;
}
