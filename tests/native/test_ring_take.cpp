// Taking records in place (SensorBuffer::Take) and the readiness descriptor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ring/sensor_buffer.hpp"

using orvix::RecordRuns;
using orvix::SensorBuffer;
using orvix::SensorMessage;

namespace {

SensorMessage numbered(std::uint64_t seq, std::uint32_t producer = 0) {
    SensorMessage msg;
    msg.source_id[0] = static_cast<char>('A' + producer);
    msg.timestamp = static_cast<double>(seq);
    std::memset(msg.payload, static_cast<int>(seq & 0xFF), sizeof msg.payload);
    msg.payload_size = static_cast<std::uint32_t>(seq % 513);
    return msg;
}

std::vector<std::uint64_t> numbers(const RecordRuns& runs) {
    std::vector<std::uint64_t> out;
    runs.for_each([&](const SensorMessage& msg) { out.push_back(static_cast<std::uint64_t>(msg.timestamp)); });
    return out;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

bool readable(int fd, int timeout_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// A ring whose queue wraps: 16000 records pushed and taken, then `count`
// more, so the queued records run from slot 16000 across the end to slot 0.
std::unique_ptr<SensorBuffer> wrapped_ring(std::uint64_t count) {
    auto buffer = std::make_unique<SensorBuffer>();
    for (std::uint64_t i = 0; i < 16000; ++i) buffer->push(numbered(i));
    buffer->drain();
    for (std::uint64_t i = 0; i < count; ++i) buffer->push(numbered(i));
    return buffer;
}

}  // namespace

TEST(RingTake, QueuedShowsTwoRunsAcrossTheWrapAndLimitsCutThem) {
    auto buffer = wrapped_ring(1000);
    SensorBuffer::Take take(*buffer);
    const RecordRuns all = take.queued();
    EXPECT_EQ(all.first.size(), 384u);  // slots 16000..16383
    EXPECT_EQ(all.second.size(), 616u);
    EXPECT_EQ(numbers(all), range(0, 1000));

    struct Case { std::size_t limit, first, second; };
    for (const Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{384, 384, 0}, Case{385, 384, 1}, Case{5000, 384, 616}}) {
        const RecordRuns cut = take.queued(c.limit);
        EXPECT_EQ(cut.first.size(), c.first) << "limit " << c.limit;
        EXPECT_EQ(cut.second.size(), c.second) << "limit " << c.limit;
        EXPECT_EQ(numbers(cut), range(0, c.first + c.second));
        EXPECT_EQ(numbers(all.drop(c.limit)), range(c.first + c.second, 1000));
    }

    std::vector<SensorMessage> copy(1000);
    all.copy_to(copy.data());
    EXPECT_EQ(std::memcmp(copy.data(), all.first.data(), all.first.size_bytes()), 0);
    EXPECT_EQ(std::memcmp(copy.data() + 384, all.second.data(), all.second.size_bytes()), 0);
}

TEST(RingTake, CommitHandsBackTheOldestAndTheRestComeNext) {
    auto buffer = wrapped_ring(1000);
    {
        SensorBuffer::Take take(*buffer);
        ASSERT_EQ(take.queued().size(), 1000u);
        take.commit(400);  // across the wrap
    }
    EXPECT_EQ(buffer->size(), 600u);
    {
        SensorBuffer::Take take(*buffer);  // ends without commit
        EXPECT_EQ(numbers(take.queued()), range(400, 1000));
    }
    const auto rest = buffer->drain();
    ASSERT_EQ(rest.size(), 600u);
    EXPECT_EQ(rest.front().timestamp, 400.0);
    EXPECT_EQ(rest.back().timestamp, 999.0);
    EXPECT_TRUE(buffer->empty());
}

TEST(RingTake, AFailingConsumerTakesNothing) {
    auto buffer = wrapped_ring(1000);
    std::size_t shown = 0;
    try {
        SensorBuffer::Take take(*buffer);
        take.commit(take.gather([&](const RecordRuns& runs) {
            shown += runs.size();
            throw std::bad_alloc();
        }));
        FAIL() << "the sink's exception was swallowed";
    } catch (const std::bad_alloc&) {
    }
    EXPECT_GT(shown, 0u);
    EXPECT_EQ(buffer->size(), 1000u);
    const auto all = buffer->drain();
    ASSERT_EQ(all.size(), 1000u);
    for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(all[i].timestamp, static_cast<double>(i));
}

TEST(RingTake, GatherAlsoTakesRecordsPublishedWhileItWorks) {
    auto buffer = std::make_unique<SensorBuffer>();
    for (std::uint64_t i = 0; i < 10; ++i) buffer->push(numbered(i));
    SensorBuffer::Take take(*buffer);
    std::vector<std::size_t> pieces;
    std::uint64_t next = 10, shown = 0;
    const std::size_t n = take.gather([&](const RecordRuns& runs) {
        pieces.push_back(runs.size());
        EXPECT_EQ(numbers(runs), range(shown, shown + runs.size())) << "pieces follow on";
        shown += runs.size();
        if (next < 30) {  // a producer keeps pushing during the first two pieces
            for (int i = 0; i < 10; ++i) buffer->push(numbered(next++));
        }
    }, 25);
    EXPECT_EQ(n, 25u);  // the limit ends it
    EXPECT_EQ(pieces, (std::vector<std::size_t>{10, 10, 5}));
    take.commit(n);
}

TEST(RingTake, PassesDoNotNest) {
    SensorBuffer buffer;
    SensorBuffer::Take outer(buffer);
    EXPECT_THROW(SensorBuffer::Take inner(buffer), std::logic_error);
    EXPECT_THROW(buffer.drain(), std::logic_error);
}

TEST(RingReadiness, DescriptorIsNonBlockingCloseOnExecAndStable) {
    SensorBuffer buffer;
    const int fd = buffer.readiness_fd();
    EXPECT_GT(fd, 2);
    EXPECT_EQ(buffer.readiness_fd(), fd);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST(RingReadiness, NeverLandsOnAStandardStream) {
    // With descriptor 0 closed the eventfd would get number 0.
    const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ::close(0);
    int fd = -1;
    {
        SensorBuffer buffer;
        fd = buffer.readiness_fd();
        EXPECT_GT(fd, 2);
        EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 must be left free";
        buffer.push(numbered(1));
        EXPECT_TRUE(readable(fd));
    }
    ASSERT_EQ(::dup2(saved, 0), 0);
    ::close(saved);
}

TEST(RingReadiness, FollowsTheQueue) {
    auto buffer = std::make_unique<SensorBuffer>();
    buffer->push(numbered(0));
    const int fd = buffer->readiness_fd();
    EXPECT_TRUE(readable(fd)) << "armed with a record already queued";
    buffer->drain();
    EXPECT_FALSE(readable(fd)) << "a drain that empties the ring clears it";

    buffer->push(numbered(1));
    EXPECT_TRUE(readable(fd));
    buffer->push(numbered(2));
    {
        SensorBuffer::Take take(*buffer);
        take.commit(take.queued(1).size());  // a small buffer: one record taken
    }
    EXPECT_TRUE(readable(fd)) << "a record left queued keeps it readable";
    EXPECT_EQ(buffer->drain().size(), 1u);
    EXPECT_FALSE(readable(fd));
}

TEST(RingReadiness, AFailedPassLeavesItReadable) {
    auto buffer = std::make_unique<SensorBuffer>();
    const int fd = buffer->readiness_fd();
    buffer->push(numbered(0));
    try {
        SensorBuffer::Take take(*buffer);
        take.gather([](const RecordRuns&) { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
    }
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(buffer->drain().size(), 1u);
    EXPECT_FALSE(readable(fd));
}

TEST(RingReadiness, FullRingTakenInPiecesStaysReadableUntilEmpty) {
    auto buffer = std::make_unique<SensorBuffer>();
    const int fd = buffer->readiness_fd();
    for (std::uint64_t i = 0; i < SensorBuffer::kMaxQueued; ++i) buffer->push(numbered(i));
    std::uint64_t next = 0;
    while (readable(fd)) {
        SensorBuffer::Take take(*buffer);
        const RecordRuns runs = take.queued(5000);
        ASSERT_EQ(numbers(runs).front(), next);
        next += runs.size();
        take.commit(runs.size());
    }
    EXPECT_EQ(next, SensorBuffer::kMaxQueued);
    EXPECT_TRUE(buffer->empty());
}

// One signal per run that lands in an empty ring, not one per record: the
// eventfd's counter adds up the signals, so reading it says how many there
// were.
TEST(RingReadiness, ARunSignalsOnceAndOnlyIntoAnEmptyRing) {
    auto buffer = std::make_unique<SensorBuffer>();
    const int fd = buffer->readiness_fd();
    const auto signals = [fd] {
        std::uint64_t count = 0;
        return ::read(fd, &count, sizeof count) == sizeof count ? count : 0;
    };
    std::vector<SensorMessage> run;
    for (std::uint64_t i = 0; i < 64; ++i) run.push_back(numbered(i));
    ASSERT_EQ(buffer->push_many(run), 64u);
    EXPECT_EQ(signals(), 1u);
    ASSERT_EQ(buffer->push_many(run), 64u);
    EXPECT_EQ(signals(), 0u) << "a run behind queued records signalled";
    EXPECT_EQ(buffer->drain().size(), 128u);
    EXPECT_FALSE(readable(fd));
    ASSERT_EQ(buffer->push_many(std::span(run).first(1)), 1u);
    EXPECT_EQ(signals(), 1u);
    buffer->drain();
    ASSERT_EQ(buffer->push_many({}), 0u);
    EXPECT_FALSE(readable(fd));
}

// Producers push in bursts, so the ring keeps going from empty to non-empty
// while the consumer sleeps in poll() on the descriptor and drains when
// woken. After each burst a producer waits until the consumer has drained
// once more: left to the scheduler, a consumer that gets no core until every
// producer is done would see a single wake-up, and the transitions this test
// is about would never happen. A lost wake-up shows as a poll that times out
// while records are queued (no later push signals a ring that is not empty);
// the hang guard is generous, the check is exact. Fewer records than the ring
// holds are pushed in all, so none is refused however slow the consumer.
// Each burst is pushed record by record or as one run.
static void producers_never_lose_a_wake_up(bool in_runs) {
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint64_t kBursts = 150;
    constexpr std::uint64_t kBurst = 20;
    static_assert(kProducers * kBursts * kBurst < SensorBuffer::kMaxQueued);
    auto buffer = std::make_unique<SensorBuffer>();
    const int fd = buffer->readiness_fd();
    // The last producer to finish says so here, so the consumer needs no
    // timeout to learn that nothing more will come.
    const int done_fd = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(done_fd, 0);
    std::atomic<std::uint32_t> finished{0};
    std::atomic<std::uint64_t> drains{0};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            std::uint64_t seq = 0;
            std::vector<SensorMessage> run(kBurst);
            for (std::uint64_t b = 0; b < kBursts; ++b) {
                const std::uint64_t drained = drains.load();
                if (in_runs) {
                    for (auto& r : run) r = numbered(seq++, p);
                    buffer->push_many(run);
                } else {
                    for (std::uint64_t i = 0; i < kBurst; ++i) buffer->push(numbered(seq++, p));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50 + 37 * p));
                while (drains.load() == drained) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            if (finished.fetch_add(1) + 1 == kProducers) {
                const std::uint64_t one = 1;
                EXPECT_EQ(::write(done_fd, &one, sizeof one), 8);
            }
        });
    }
    std::vector<std::uint64_t> expected(kProducers, 0);
    std::uint64_t received = 0, wakeups = 0, lost = 0;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 10000);
        if (fds[0].revents & POLLIN) {
            ++wakeups;
            for (const SensorMessage& msg : buffer->drain()) {
                const auto p = static_cast<std::uint32_t>(msg.source_id[0] - 'A');
                EXPECT_LT(p, kProducers);
                if (p >= kProducers) continue;
                EXPECT_EQ(msg.timestamp, static_cast<double>(expected[p])) << "producer " << p;
                expected[p] = static_cast<std::uint64_t>(msg.timestamp) + 1;
                ++received;
            }
            drains.fetch_add(1);
            continue;
        }
        // Not readable: either 10 s passed with producers running, or every
        // push has returned (and so has every signal). Either way nothing
        // may be queued.
        if (!buffer->empty()) {
            ++lost;
            buffer->drain();
            drains.fetch_add(1);
        }
        if (ready != 0) break;  // the producers are done
    }
    for (auto& t : threads) t.join();
    ::close(done_fd);
    EXPECT_EQ(lost, 0u) << "wake-ups lost";
    EXPECT_EQ(received, kProducers * kBursts * kBurst);
    EXPECT_GE(wakeups, kBursts);
    EXPECT_EQ(buffer->total_dropped(), 0u);
    buffer->drain();  // clears any spurious signal left by a racing producer
    EXPECT_FALSE(readable(fd));
}

TEST(RingReadiness, SeveralProducersNeverLoseAWakeUp) { producers_never_lose_a_wake_up(false); }

TEST(RingReadiness, SeveralProducersPushingRunsNeverLoseAWakeUp) { producers_never_lose_a_wake_up(true); }
