// The runtime's in-place drain: what a consumer that fails part-way leaves
// behind, and how a limited take exports, streams and counts, through a real
// serial source on a pseudo-terminal.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <termios.h>

#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "pseudo_terminal.hpp"
#include "runtime/orvix_runtime.hpp"

using orvix::OrvixRuntime;
using orvix::RecordRuns;
using orvix::SensorMessage;
using orvix::testing::eventually;
using orvix::testing::PseudoTerminal;

namespace {

// A zero timeout makes poll() return at once, so this samples the descriptor's current state and
// never waits for it to change.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// at() throws on a missing key, so a renamed counter fails the test instead of reading as zero.
std::uint64_t stat(const OrvixRuntime& runtime, const char* key) {
    return runtime.get_stats().at(key).get<std::uint64_t>();
}

// Copies each payload into its own string, so the results stay usable after the pass over the ring
// has ended.
std::vector<std::string> payloads(const RecordRuns& runs) {
    std::vector<std::string> out;
    runs.for_each([&](const SensorMessage& msg) { out.emplace_back(msg.payload_view()); });
    return out;
}

class RuntimeTake : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing one shm_name.
        const std::string name = "orvix_test_" + std::to_string(::getpid()) + "_take";
        nlohmann::json config = {{"sources", {{{"id", "line"}, {"protocol", "serial"},
                                               {"options", {{"port", pty_.slave_path()}, {"parser", "raw"}}}}}},
                                 {"shm_name", name},
                                 {"stream", {{"records", 1024}}}};
        runtime_ = std::make_unique<OrvixRuntime>(config.dump());
        runtime_->start();
        // Canonical mode going off shows that the source has configured the port. Lines written
        // earlier could still pass through the terminal's default line handling.
        ASSERT_TRUE(eventually([&] { return !(pty_.settings().c_lflag & ICANON); })) << "port never configured";
    }

    // Writes lines "0".."n-1" and waits until all are queued.
    void queue_lines(int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += std::to_string(i) + "\n";
        pty_.write(text);
        // The comparison is exact, so the ring must be empty beforehand and nothing may take
        // records during the wait.
        ASSERT_TRUE(eventually([&] { return stat(*runtime_, "buffer_size") == static_cast<std::uint64_t>(n); },
                               std::chrono::seconds(30)));
    }

    static std::string line(int i) { return "{\"raw\":\"" + std::to_string(i) + "\"}"; }

    // Declared before runtime_ and therefore destroyed after it: the terminal outlives the runtime
    // that reads from it.
    PseudoTerminal pty_;
    std::unique_ptr<OrvixRuntime> runtime_;
};

}  // namespace

TEST_F(RuntimeTake, AConsumerFailingPartWayLosesNothing) {
    const int fd = runtime_->readiness_fd();
    queue_lines(200);
    std::size_t seen = 0;
    auto fail_after_150 = [&](const RecordRuns& runs) {
        runs.for_each([&](const SensorMessage&) {
            // The count goes up before the test, so records 1 to 150 pass and the 151st throws,
            // which leaves seen at 151.
            if (++seen > 150) throw std::bad_alloc();
        });
    };
    EXPECT_THROW(runtime_->take_messages(fail_after_150), std::bad_alloc);
    EXPECT_EQ(seen, 151u);
    EXPECT_EQ(stat(*runtime_, "buffer_size"), 200u) << "nothing taken";
    EXPECT_EQ(stat(*runtime_, "ipc_written"), 0u) << "nothing exported or counted";
    EXPECT_EQ(stat(*runtime_, "stream_written"), 0u) << "nothing streamed";
    EXPECT_TRUE(readable(fd)) << "the records left queued keep the descriptor readable";

    const std::vector<SensorMessage> all = runtime_->get_messages();
    ASSERT_EQ(all.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(std::string(all[i].payload_view()), line(i));
    // A single take raises ipc_written by at most 105 here, while stream_written counts all 200
    // records. The limited test below shows the same cap: taking 60 adds 60, taking 140 adds 105.
    EXPECT_EQ(stat(*runtime_, "ipc_written"), 105u);
    EXPECT_EQ(stat(*runtime_, "stream_written"), 200u);
    EXPECT_FALSE(readable(fd));
}

TEST_F(RuntimeTake, ALimitedTakeExportsWhatItTookAndLeavesTheRestNext) {
    queue_lines(200);
    std::vector<std::string> first;
    // Appends instead of assigning, because one take may hand its records to the consumer in
    // several pieces.
    EXPECT_EQ(runtime_->take_messages([&](const RecordRuns& runs) {
        for (auto& p : payloads(runs)) first.push_back(std::move(p));
    }, 60), 60u);
    ASSERT_EQ(first.size(), 60u);
    EXPECT_EQ(first.front(), line(0));
    EXPECT_EQ(first.back(), line(59));
    EXPECT_EQ(stat(*runtime_, "ipc_written"), 60u);
    EXPECT_EQ(stat(*runtime_, "stream_written"), 60u);
    EXPECT_EQ(stat(*runtime_, "buffer_size"), 140u);

    std::vector<std::string> rest;
    EXPECT_EQ(runtime_->take_messages([&](const RecordRuns& runs) {
        for (auto& p : payloads(runs)) rest.push_back(std::move(p));
    }), 140u);
    EXPECT_EQ(rest.front(), line(60));
    EXPECT_EQ(rest.back(), line(199));
    EXPECT_EQ(stat(*runtime_, "ipc_written"), 60u + 105u);
    // With nothing queued the consumer must not be called at all, and both counters keep their
    // values.
    EXPECT_EQ(runtime_->take_messages([](const RecordRuns&) { ADD_FAILURE() << "empty ring shown"; }), 0u);
    EXPECT_EQ(stat(*runtime_, "ipc_written"), 165u);
    EXPECT_EQ(stat(*runtime_, "stream_written"), 200u);
}
