#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/ring/sensor_buffer.hpp"

using orvix::SensorBuffer;
using orvix::SensorMessage;

namespace {

// A record that names its producer and its sequence number, so the consumer
// can check order, gaps and duplicates, and tears across the whole record.
SensorMessage tagged(std::uint32_t producer, std::uint64_t seq) {
    SensorMessage msg;
    msg.source_id[0] = static_cast<char>('A' + producer);
    msg.timestamp = static_cast<double>(seq);
    std::memset(msg.payload, static_cast<int>(seq & 0xFF), sizeof msg.payload);
    std::memcpy(msg.payload, &seq, sizeof seq);
    msg.payload_size = static_cast<std::uint32_t>(seq % 513);
    return msg;
}

// `zero_tail`: pushed in a run, which stores the payload bytes past
// payload_size as zeros.
void expect_whole(const SensorMessage& msg, std::uint64_t seq, bool zero_tail = false) {
    ASSERT_EQ(msg.timestamp, static_cast<double>(seq));
    ASSERT_EQ(msg.payload_size, seq % 513);
    SensorMessage want = tagged(0, seq);
    if (zero_tail) std::memset(want.payload + want.payload_size, 0, sizeof want.payload - want.payload_size);
    for (std::size_t i = 0; i < sizeof msg.payload; ++i)
        ASSERT_EQ(msg.payload[i], want.payload[i]) << "torn record " << seq << " at byte " << i;
}

}  // namespace

TEST(SensorBuffer, NewBufferIsEmpty) {
    SensorBuffer buffer;
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.total_pushed(), 0u);
    EXPECT_EQ(buffer.total_dropped(), 0u);
    EXPECT_TRUE(buffer.drain().empty());
}

TEST(SensorBuffer, CapacityArgumentIsIgnored) {
    for (std::size_t capacity : {std::size_t{0}, std::size_t{10}, std::size_t{1000000}}) {
        auto buffer = std::make_unique<SensorBuffer>(capacity);
        for (std::uint64_t i = 0; i < 16383; ++i) ASSERT_TRUE(buffer->push(tagged(0, i)));
        EXPECT_FALSE(buffer->push(tagged(0, 16383))) << "capacity " << capacity;
    }
}

TEST(SensorBuffer, FullAt16383ThenDrainsInOrderAndRefills) {
    auto buffer = std::make_unique<SensorBuffer>();
    for (std::uint64_t i = 0; i < 16383; ++i) ASSERT_TRUE(buffer->push(tagged(0, i)));
    EXPECT_FALSE(buffer->push(tagged(0, 99999)));
    EXPECT_EQ(buffer->size(), 16383u);
    EXPECT_FALSE(buffer->empty());
    EXPECT_EQ(buffer->total_pushed(), 16384u);
    EXPECT_EQ(buffer->total_dropped(), 1u);

    const auto batch = buffer->drain();
    ASSERT_EQ(batch.size(), 16383u);
    for (std::uint64_t i = 0; i < batch.size(); ++i) expect_whole(batch[i], i);
    EXPECT_EQ(buffer->size(), 0u);
    EXPECT_EQ(buffer->total_pushed(), 16384u);
    EXPECT_EQ(buffer->total_dropped(), 1u);

    for (std::uint64_t i = 0; i < 16383; ++i) ASSERT_TRUE(buffer->push(tagged(0, i)));
    EXPECT_EQ(buffer->total_dropped(), 1u);
}

TEST(SensorBuffer, FifoAcrossRepeatedWrapAround) {
    auto buffer = std::make_unique<SensorBuffer>();
    std::uint64_t next_in = 0, next_out = 0;
    // Odd-sized rounds so the indices wrap at different offsets each time;
    // 12 rounds of 7001 cover the 16384 slots more than five times.
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < 7001; ++i) ASSERT_TRUE(buffer->push(tagged(0, next_in++)));
        for (const SensorMessage& msg : buffer->drain()) expect_whole(msg, next_out++);
        ASSERT_EQ(next_out, next_in);
    }
    EXPECT_GT(next_in, 4u * SensorBuffer::kSlots);
    EXPECT_EQ(buffer->total_dropped(), 0u);
}

TEST(SensorBuffer, SizeCountsAcrossTheWrap) {
    auto buffer = std::make_unique<SensorBuffer>();
    for (int i = 0; i < 16000; ++i) buffer->push(tagged(0, 0));
    buffer->drain();
    for (int i = 0; i < 1000; ++i) buffer->push(tagged(0, 0));  // write index wraps past 0
    EXPECT_EQ(buffer->size(), 1000u);
}

// Producers push tagged records flat out while the consumer drains at
// intervals, one record at a time or in runs (push_many) of `run` records.
// Every accepted record must come out exactly once, whole and in its
// producer's order; the counters must account for every push.
static void run_producers_against_drain(std::uint32_t producers, std::uint64_t per_producer,
                                        std::size_t run = 0) {
    auto buffer = std::make_unique<SensorBuffer>();
    std::vector<std::uint64_t> accepted(producers, 0);
    std::atomic<std::uint32_t> done{0};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            if (run == 0) {
                std::uint64_t seq = 0;
                for (std::uint64_t i = 0; i < per_producer; ++i) {
                    if (buffer->push(tagged(p, seq))) ++seq;  // only accepted records advance
                }
                accepted[p] = seq;
            } else {
                // A run may lose records anywhere in it (the ring fills,
                // then the consumer frees slots), so every record carries
                // its own number and the consumer allows gaps.
                std::vector<SensorMessage> records(run);
                std::uint64_t seq = 0, stored = 0;
                for (std::uint64_t i = 0; i < per_producer; i += run) {
                    for (auto& r : records) r = tagged(p, seq++);
                    stored += buffer->push_many(records);
                }
                accepted[p] = stored;
            }
            done.fetch_add(1);
        });
    }
    std::vector<std::uint64_t> next(producers, 0), delivered_by(producers, 0);
    auto consume = [&] {
        const std::vector<SensorMessage> batch = buffer->drain();
        // Producers outrunning the copy must not keep one drain going.
        ASSERT_LT(batch.size(), SensorBuffer::kSlots);
        for (const SensorMessage& msg : batch) {
            const auto p = static_cast<std::uint32_t>(msg.source_id[0] - 'A');
            ASSERT_LT(p, producers);
            const auto seq = static_cast<std::uint64_t>(msg.timestamp);
            if (run == 0) {
                ASSERT_EQ(seq, next[p]) << "producer " << p;
            } else {
                ASSERT_GE(seq, next[p]) << "producer " << p << ": out of order or twice";
            }
            expect_whole(msg, seq, run != 0);
            next[p] = seq + 1;
            ++delivered_by[p];
        }
    };
    while (done.load() < producers) {
        consume();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (auto& t : threads) t.join();
    consume();

    std::uint64_t delivered = 0, pushed = 0;
    for (std::uint32_t p = 0; p < producers; ++p) {
        EXPECT_EQ(delivered_by[p], accepted[p]) << "producer " << p;
        delivered += delivered_by[p];
        pushed += run == 0 ? per_producer : (per_producer + run - 1) / run * run;
    }
    EXPECT_EQ(buffer->total_pushed(), pushed);
    EXPECT_EQ(buffer->total_dropped(), pushed - delivered);
    EXPECT_TRUE(buffer->empty());
}

TEST(SensorBuffer, DrainRacingOneProducer) { run_producers_against_drain(1, 200000); }

TEST(SensorBuffer, FourProducersOneConsumerStress) { run_producers_against_drain(4, 100000); }

TEST(SensorBuffer, RunsRacingTheDrain) {
    run_producers_against_drain(1, 200000, 64);
    run_producers_against_drain(3, 100000, 37);
}

// A run counts each record as a push of its own would: into a ring with
// three slots left, a run of ten stores its first three, in order, and
// drops seven; a run into a full ring drops all; an empty run does nothing.
TEST(SensorBuffer, RunsCountEveryRecord) {
    auto buffer = std::make_unique<SensorBuffer>();
    for (std::uint64_t i = 0; i < SensorBuffer::kMaxQueued - 3; ++i) ASSERT_TRUE(buffer->push(tagged(0, i)));
    std::vector<SensorMessage> run;
    for (std::uint64_t i = 0; i < 10; ++i) run.push_back(tagged(1, 100 + i));
    EXPECT_EQ(buffer->push_many(run), 3u);
    EXPECT_EQ(buffer->push_many(run), 0u);
    EXPECT_EQ(buffer->push_many({}), 0u);
    EXPECT_EQ(buffer->total_pushed(), SensorBuffer::kMaxQueued - 3 + 20);
    EXPECT_EQ(buffer->total_dropped(), 17u);
    const std::vector<SensorMessage> all = buffer->drain();
    ASSERT_EQ(all.size(), SensorBuffer::kMaxQueued);
    for (std::uint64_t i = 0; i < 3; ++i) {
        const SensorMessage& msg = all[SensorBuffer::kMaxQueued - 3 + i];
        EXPECT_EQ(msg.source_id[0], 'B');
        expect_whole(msg, 100 + i, true);
    }
    // Across the wrap, whole runs come out in order.
    for (std::uint64_t i = 0; i < 16000; i += 64) {
        std::vector<SensorMessage> records;
        for (std::uint64_t k = i; k < i + 64; ++k) records.push_back(tagged(0, k));
        ASSERT_EQ(buffer->push_many(records), 64u);
        const std::vector<SensorMessage> got = buffer->drain();
        ASSERT_EQ(got.size(), 64u);
        for (std::uint64_t k = 0; k < 64; ++k) expect_whole(got[k], i + k, true);
    }
}

// A run stores zeros past each payload, whatever the record held there and
// whatever the slot held before: a longer payload, or a record push() stored
// with bytes of its own past its payload.
TEST(SensorBuffer, RunsStoreZerosPastEachPayload) {
    auto buffer = std::make_unique<SensorBuffer>();
    const auto record = [](std::uint32_t size, int fill) {
        SensorMessage msg;
        msg.set_source_id("src");
        msg.set_protocol("proto");
        msg.timestamp = size;
        std::memset(msg.payload, fill, sizeof msg.payload);
        msg.payload_size = size;
        return msg;
    };
    const auto expect = [&](const SensorMessage& got, std::uint32_t size, int fill) {
        EXPECT_EQ(got.source_id_text(), "src");
        EXPECT_EQ(got.protocol_text(), "proto");
        EXPECT_EQ(got.timestamp, size);
        EXPECT_EQ(got.payload_size, size);
        for (std::size_t i = 0; i < sizeof got.payload; ++i)
            ASSERT_EQ(got.payload[i], i < size ? fill : 0) << "size " << size << " byte " << i;
    };
    // Every slot once through by a run of full payloads, then by push() of
    // records holding bytes past a 10-byte payload, then runs of shrinking,
    // growing and oversized payloads over the same slots.
    for (const bool by_push : {false, true}) {
        for (std::size_t slot = 0; slot < SensorBuffer::kSlots; slot += 64) {
            const std::vector<SensorMessage> run(64, record(by_push ? 10 : 512, 0x5A));
            if (by_push) {
                for (const auto& msg : run) ASSERT_TRUE(buffer->push(msg));
            } else {
                ASSERT_EQ(buffer->push_many(run), 64u);
            }
            buffer->drain();
        }
    }
    for (const std::uint32_t size : {7u, 300u, 0u, 512u, 100u, 600u}) {
        for (std::size_t slot = 0; slot < SensorBuffer::kSlots; slot += 64) {
            std::vector<SensorMessage> run(64, record(size, 0x21 + static_cast<int>(size % 50)));
            ASSERT_EQ(buffer->push_many(run), 64u);
            for (const auto& got : buffer->drain()) {
                expect(got, size, 0x21 + static_cast<int>(size % 50));
                if (HasFatalFailure()) return;
            }
        }
    }
}
