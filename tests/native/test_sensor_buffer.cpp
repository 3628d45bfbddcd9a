#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/sensor_buffer.hpp"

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

void expect_whole(const SensorMessage& msg, std::uint64_t seq) {
    ASSERT_EQ(msg.timestamp, static_cast<double>(seq));
    std::uint64_t stored = 0;
    std::memcpy(&stored, msg.payload, sizeof stored);
    ASSERT_EQ(stored, seq);
    for (std::size_t i = sizeof seq; i < sizeof msg.payload; ++i)
        ASSERT_EQ(msg.payload[i], seq & 0xFF) << "torn record " << seq << " at byte " << i;
    ASSERT_EQ(msg.payload_size, seq % 513);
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
// intervals. Every accepted record must come out exactly once, whole and in
// its producer's order; the counters must account for every push.
static void run_producers_against_drain(std::uint32_t producers, std::uint64_t per_producer) {
    auto buffer = std::make_unique<SensorBuffer>();
    std::vector<std::uint64_t> accepted(producers, 0);
    std::atomic<std::uint32_t> done{0};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            std::uint64_t seq = 0;
            for (std::uint64_t i = 0; i < per_producer; ++i) {
                if (buffer->push(tagged(p, seq))) ++seq;  // only accepted records advance
            }
            accepted[p] = seq;
            done.fetch_add(1);
        });
    }
    std::vector<std::uint64_t> expected(producers, 0);
    auto consume = [&] {
        const std::vector<SensorMessage> batch = buffer->drain();
        // Producers outrunning the copy must not keep one drain going.
        ASSERT_LT(batch.size(), SensorBuffer::kSlots);
        for (const SensorMessage& msg : batch) {
            const auto p = static_cast<std::uint32_t>(msg.source_id[0] - 'A');
            ASSERT_LT(p, producers);
            expect_whole(msg, expected[p]);
            ++expected[p];
        }
    };
    while (done.load() < producers) {
        consume();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (auto& t : threads) t.join();
    consume();

    std::uint64_t delivered = 0;
    for (std::uint32_t p = 0; p < producers; ++p) {
        EXPECT_EQ(expected[p], accepted[p]) << "producer " << p;
        delivered += expected[p];
    }
    EXPECT_EQ(buffer->total_pushed(), producers * per_producer);
    EXPECT_EQ(buffer->total_dropped(), producers * per_producer - delivered);
    EXPECT_TRUE(buffer->empty());
}

TEST(SensorBuffer, DrainRacingOneProducer) { run_producers_against_drain(1, 200000); }

TEST(SensorBuffer, FourProducersOneConsumerStress) { run_producers_against_drain(4, 100000); }
