/*
 * Checks the way from a record line to a message ready to send. The source id is decoded from its
 * JSON text and made into a topic under a prefix, and the topics already worked out are
 * remembered. The memory queue then holds topic and payload, hands records out one at a time and
 * keeps each until it is acknowledged, so that a lost connection can put it back. Its counts have
 * to add up throughout: taken equals published, waiting and dropped together.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mqtt/memory_queue.hpp"
#include "mqtt/record_topics.hpp"

using orvix::MemoryQueue;
using orvix::Outbox;
using orvix::RecordTopics;
using orvix::TakenRecord;

namespace {

// The body is the text between the quotes of a JSON string, still escaped. The decoded text is
// compared as a C string, so a result with a zero byte in it cannot be written as a case here.
struct DecodeCase {
    const char* body;
    const char* decoded;  // nullptr: malformed
};

class JsonStringDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(JsonStringDecoding, DecodesAsPythonsJsonWritesIds) {
    std::string out;
    const bool ok = orvix::decode_json_string(GetParam().body, out);
    if (GetParam().decoded == nullptr) {
        EXPECT_FALSE(ok) << GetParam().body;
    } else {
        ASSERT_TRUE(ok) << GetParam().body;
        EXPECT_EQ(out, GetParam().decoded);
    }
}

// The pair d83d de00 stands for 0x10000 + 0x3d × 0x400 + 0x200 = 0x1F600, four bytes in UTF-8.
// Either half alone is malformed, and so are a raw tab, a bare quote and a backslash with nothing
// after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringDecoding,
    ::testing::Values(DecodeCase{"thermo", "thermo"}, DecodeCase{"", ""}, DecodeCase{R"(a\"b)", "a\"b"},
                      DecodeCase{R"(back\\slash)", "back\\slash"}, DecodeCase{R"(a\/b)", "a/b"},
                      DecodeCase{R"(\b\f\n\r\t)", "\b\f\n\r\t"}, DecodeCase{R"(\u00e9t\u00C9)", "\xC3\xA9t\xC3\x89"},
                      DecodeCase{R"(\u0001)", "\x01"}, DecodeCase{"caf\xC3\xA9", "caf\xC3\xA9"},
                      DecodeCase{R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"}, DecodeCase{R"(\ud83d)", nullptr},
                      DecodeCase{R"(\ude00)", nullptr}, DecodeCase{R"(\ud83d\u0041)", nullptr},
                      DecodeCase{R"(\x41)", nullptr}, DecodeCase{R"(\u12)", nullptr}, DecodeCase{"tab\there", nullptr},
                      DecodeCase{"quote\"", nullptr}, DecodeCase{"trailing\\", nullptr}));

TEST(TopicFor, ReplacesWhatATopicMayNotHold) {
    EXPECT_EQ(orvix::topic_for("plant/line1", "thermo"), "plant/line1/thermo");
    EXPECT_EQ(orvix::topic_for("p", "a+b#c"), "p/a_b_c");
    // The length is given because a plain literal would end at its zero byte and leave just "a".
    EXPECT_EQ(orvix::topic_for("p", std::string_view("a\0b", 3)), "p/a_b");
    EXPECT_EQ(orvix::topic_for("p", "tab\tdel\x7f"), "p/tab_del_");
    // U+0085 (C2 85) is a control character; U+00A0 (C2 A0) and é are not.
    EXPECT_EQ(orvix::topic_for("p", "x\xC2\x85y\xC2\xA0\xC3\xA9"), "p/x_y\xC2\xA0\xC3\xA9");
}

TEST(RecordTopics, TopicOfEachRecordLine) {
    RecordTopics topics("plant");
    EXPECT_EQ(topics.topic_of(R"({"source_id":"thermo","protocol":"serial","timestamp":1.5,"payload":{}})"), "plant/thermo");
    // The id is decoded first and cleaned afterwards: a\"+b becomes a"+b, and then only the plus
    // is replaced, as a topic may hold a quote.
    EXPECT_EQ(topics.topic_of(R"({"source_id":"a\"+b","protocol":"serial"})"), "plant/a\"_b");
    EXPECT_EQ(topics.topic_of(R"({"source_id":"thermo","protocol":"i2c"})"), "plant/thermo");
    // Three lines but two topics, since the protocol plays no part and the second "thermo" finds
    // the one already there.
    EXPECT_EQ(topics.size(), 2u);
    // The id has to come first in the line, without even a space before the brace. The other lines
    // fail on an id that never ends, an unknown escape, an empty line and a byte that is not
    // UTF-8.
    for (const char* bad : {R"({"protocol":"serial"})", R"( {"source_id":"x"})", R"({"source_id":"never ends)",
                            R"({"source_id":"\q"})", "", "{\"source_id\":\"\xFF\"}"})
        EXPECT_THROW(topics.topic_of(bad), std::invalid_argument) << bad;
    // Forgetting costs no more than working the topic out again, which the same id then shows.
    topics.forget();
    EXPECT_EQ(topics.size(), 0u);
    EXPECT_EQ(topics.topic_of(R"({"source_id":"thermo"})"), "plant/thermo");
}

// The first letter of a payload picks its topic, so "a1" goes to t/a and whatever does not start
// with an a goes to t/b.
std::vector<TakenRecord> records(const std::vector<std::string>& payloads) {
    std::vector<TakenRecord> out;
    for (const std::string& p : payloads) out.push_back(TakenRecord{p[0] == 'a' ? "t/a" : "t/b", p});
    return out;
}

// Takes up to n records and stops early when the outbox has none left to give, so asking for 10
// empties it. Topic and payload are copied into a string before the next call reuses handed. The
// serials are what acknowledged() needs later.
std::vector<std::string> hand_out(Outbox& outbox, std::size_t n, std::vector<std::uint64_t>* serials = nullptr) {
    std::vector<std::string> got;
    Outbox::Handed handed;
    while (got.size() < n && outbox.next(handed)) {
        got.push_back(std::string(handed.topic) + " " + std::string(handed.payload));
        if (serials) serials->push_back(handed.serial);
    }
    return got;
}

TEST(MemoryQueue, BoundDropsTheOldestWaitingAndCountsThem) {
    MemoryQueue queue(3);
    const std::vector<std::string> payloads{"a1", "b2", "a3", "b4", "a5"};
    queue.append(records(payloads));
    const auto counts = queue.counts();
    // Taken counts the records dropped at once as well: 5 taken, 2 dropped, 3 waiting.
    EXPECT_EQ(counts.taken, 5u);
    EXPECT_EQ(counts.dropped, 2u);
    EXPECT_EQ(counts.waiting, 3u);
    EXPECT_EQ(hand_out(queue, 10), (std::vector<std::string>{"t/a a3", "t/b b4", "t/a a5"}));
}

TEST(MemoryQueue, HandedOutRecordsWaitOutsideTheBoundUntilAcknowledged) {
    MemoryQueue queue(3);
    queue.append(records({"a1", "b2"}));
    std::vector<std::uint64_t> serials;
    ASSERT_EQ(hand_out(queue, 2, &serials).size(), 2u);
    queue.append(records({"a3", "b4", "a5"}));  // the bound holds the three not handed out
    EXPECT_EQ(queue.counts().dropped, 0u);
    ASSERT_EQ(hand_out(queue, 1), std::vector<std::string>{"t/a a3"});
    queue.give_back();
    // Waiting includes records handed out but not yet acknowledged: a1 and b2 are still out, and
    // a3 has just come back to join b4 and a5.
    EXPECT_EQ(queue.counts().waiting, 5u);
    queue.acknowledged(serials[1]);  // out of order: published all the same
    EXPECT_EQ(queue.counts().published, 1u);
    queue.acknowledged(serials[1]);  // twice: once
    EXPECT_EQ(queue.counts().published, 1u);
    // A lost connection: the unacknowledged one goes back in front, in
    // order, and the bound keeps the newest three of those waiting.
    queue.rewind();
    // With b2 published, a1 returns in front of a3, b4 and a5. That makes four for a bound of
    // three, so a1 as the oldest is dropped.
    EXPECT_EQ(queue.counts().dropped, 1u);
    EXPECT_EQ(hand_out(queue, 10), (std::vector<std::string>{"t/a a3", "t/b b4", "t/a a5"}));
    EXPECT_EQ(queue.counts().published + queue.counts().waiting + queue.counts().dropped, queue.counts().taken);
}

TEST(MemoryQueue, GiveBackHandsTheSameRecordOutNext) {
    MemoryQueue queue(5);
    queue.append(records({"a1", "b2"}));
    ASSERT_EQ(hand_out(queue, 1), std::vector<std::string>{"t/a a1"});
    // Without this call the next record out would be b2, and a1 would stay out until acknowledged
    // or rewound.
    queue.give_back();
    EXPECT_EQ(hand_out(queue, 5), (std::vector<std::string>{"t/a a1", "t/b b2"}));
}

}  // namespace
