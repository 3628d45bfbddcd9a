#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "drivers/driver.hpp"
#include "drivers/worker/thread_name.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"

using namespace std::chrono_literals;
using orvix::DriverConfig;
using orvix::SensorBuffer;
using orvix::SensorMessage;
using orvix::testing::eventually;
using orvix::testing::LogCapture;

namespace {

// A driver whose loop is a test-supplied function, so each lifecycle path
// can be driven on purpose. It counts the worker threads that ran its loop
// and those that have ended: a thread-local object of each worker is
// destroyed as the thread exits, before a join of it returns. (Thread ids
// are no count: an ended thread's id is given to the next one.)
class ScriptedDriver : public orvix::Driver {
public:
    using Body = std::function<void(ScriptedDriver&)>;

    ScriptedDriver(SensorBuffer* buffer, Body body, std::string id = "d1")
        : Driver(DriverConfig{std::move(id), "mock", nlohmann::json::object()}, buffer),
          body_(std::move(body)) {}
    ~ScriptedDriver() override { stop(); }

    bool stopping() const { return stop_requested_.load(); }
    // Stages one record per payload, written by JsonWriter::text(), and
    // pushes them as one run; how many the ring stored.
    std::size_t send(std::initializer_list<std::string_view> payloads) {
        orvix::RecordStage stage = make_stage(payloads.size());
        for (const std::string_view payload : payloads) {
            stage.add(get_timestamp(), [&](orvix::JsonWriter& out) {
                out.text(payload);
                return true;
            });
        }
        return push_staged(stage);
    }
    static double now() { return get_timestamp(); }

    std::set<std::thread::id> worker_ids() {
        std::lock_guard<std::mutex> lock(ids_mutex_);
        return worker_ids_;
    }

    // Every worker that ran the loop has ended (none ran counts too).
    bool workers_gone() const { return workers_ended_.load() == workers_started_.load(); }
    std::size_t workers_started() const { return workers_started_.load(); }

protected:
    void poll_loop() override {
        struct Exit {
            std::atomic<std::size_t>* ended = nullptr;
            ~Exit() {
                if (ended) ended->fetch_add(1);
            }
        };
        thread_local Exit exit;
        exit.ended = &workers_ended_;
        workers_started_.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(ids_mutex_);
            worker_ids_.insert(std::this_thread::get_id());
        }
        body_(*this);
    }

private:
    Body body_;
    std::mutex ids_mutex_;
    std::set<std::thread::id> worker_ids_;
    std::atomic<std::size_t> workers_started_{0};
    std::atomic<std::size_t> workers_ended_{0};
};

void until_stopped(ScriptedDriver& d) {
    while (!d.stopping()) std::this_thread::sleep_for(100us);
}

class DriverTest : public ::testing::Test {
protected:
    std::unique_ptr<SensorBuffer> buffer_ = std::make_unique<SensorBuffer>();
    LogCapture log_;
};

}  // namespace

TEST_F(DriverTest, NeverStartedIsQuietAndHarmless) {
    {
        ScriptedDriver d(buffer_.get(), until_stopped);
        EXPECT_EQ(d.get_stats().dump(),
                  R"({"errors":0,"messages_sent":0,"protocol":"mock","running":false,"source_id":"d1"})");
        d.stop();
        d.stop();
    }
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DriverTest, StartRunStopLogsTheLifecycle) {
    ScriptedDriver d(buffer_.get(), until_stopped);
    d.start();
    ASSERT_TRUE(eventually([&] { return d.get_stats()["running"] == true; }));
    d.stop();
    EXPECT_TRUE(d.workers_gone()) << "stop() returned before its worker ended";
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"info Started driver: d1 (mock)",
                                                      "info Stopping driver: d1",
                                                      "info Stopped driver: d1"}));
}

TEST_F(DriverTest, RunningFromTheMomentStartReturns) {
    // A caller that reads the statistics right after start() (a command
    // watching for sources that ended) must not see one that is about to
    // run as ended, however late its thread gets going.
    ScriptedDriver d(buffer_.get(), until_stopped);
    for (int cycle = 0; cycle < 50; ++cycle) {
        d.start();
        ASSERT_EQ(d.get_stats()["running"], true) << "cycle " << cycle;
        d.stop();
        ASSERT_EQ(d.get_stats()["running"], false) << "cycle " << cycle;
    }
}

TEST_F(DriverTest, SecondStartWhileRunningOnlyWarns) {
    ScriptedDriver d(buffer_.get(), until_stopped);
    d.start();
    ASSERT_TRUE(eventually([&] { return d.get_stats()["running"] == true; }));
    d.start();
    EXPECT_EQ(log_.count("warning Driver d1 already running"), 1u);
    EXPECT_EQ(log_.count("info Started driver: d1 (mock)"), 1u);
    d.stop();
    EXPECT_EQ(d.worker_ids().size(), 1u);
}

TEST_F(DriverTest, LoopThatReturnsAtOnce) {
    {
        ScriptedDriver d(buffer_.get(), [](ScriptedDriver&) {});
        d.start();
        ASSERT_TRUE(eventually([&] { return !d.worker_ids().empty(); }));
        ASSERT_TRUE(eventually([&] { return d.get_stats()["running"] == false; }));
        d.stop();
        EXPECT_EQ(log_.lines(), std::vector<std::string>{"info Started driver: d1 (mock)"});
    }  // destroying it joins the ended worker instead of aborting
}

TEST_F(DriverTest, LoopThatThrowsIsLoggedAndCounted) {
    ScriptedDriver d(buffer_.get(), [](ScriptedDriver&) { throw std::runtime_error("bus on fire"); });
    d.start();
    ASSERT_TRUE(eventually([&] { return d.get_stats()["errors"] == 1; }));
    ASSERT_TRUE(eventually([&] { return d.get_stats()["running"] == false; }));
    d.stop();
    EXPECT_EQ(log_.count("error Driver d1 crashed: bus on fire"), 1u);
    EXPECT_EQ(d.get_stats()["errors"], 1);
}

TEST_F(DriverTest, RestartAfterCrashKeepsCounters) {
    int runs = 0;
    ScriptedDriver d(buffer_.get(), [&](ScriptedDriver& self) {
        ++runs;
        self.send({"{}"});
        throw std::runtime_error("again");
    });
    for (int i = 1; i <= 3; ++i) {
        d.start();
        ASSERT_TRUE(eventually([&] { return d.get_stats()["errors"] == i; }));
    }
    d.stop();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(d.get_stats()["messages_sent"], 3);
}

TEST_F(DriverTest, StopRightAfterStartJoinsTheWorker) {
    for (int i = 0; i < 200; ++i) {
        ScriptedDriver d(buffer_.get(), until_stopped);
        d.start();
        d.stop();
        ASSERT_TRUE(d.workers_gone()) << "round " << i;
        // Another start must find no joinable worker left behind.
        d.start();
        d.stop();
        ASSERT_TRUE(d.workers_gone()) << "round " << i;
        EXPECT_EQ(d.workers_started(), 2u);
    }
}

TEST_F(DriverTest, StartWhileStartingReplacesThePendingWorker) {
    for (int i = 0; i < 100; ++i) {
        ScriptedDriver d(buffer_.get(), until_stopped);
        d.start();
        d.start();  // either warns (worker already running) or joins the pending one
        d.stop();
        ASSERT_TRUE(d.workers_gone()) << "round " << i;
    }
}

// A run that finds room for one record: the one is stored and counted
// sent, each record after it dropped and counted as an error, silently.
TEST_F(DriverTest, FullRingDropIsCountedAsError) {
    SensorMessage msg;
    for (std::size_t i = 0; i + 1 < SensorBuffer::kMaxQueued; ++i) ASSERT_TRUE(buffer_->push(msg));
    ScriptedDriver d(buffer_.get(), until_stopped);
    EXPECT_EQ(d.send({"{}", "{}", "{}"}), 1u);
    EXPECT_EQ(d.get_stats()["errors"], 2);
    EXPECT_EQ(d.get_stats()["messages_sent"], 1);
    EXPECT_EQ(buffer_->total_pushed(), SensorBuffer::kMaxQueued + 2);
    EXPECT_EQ(buffer_->total_dropped(), 2u);
    EXPECT_EQ(d.send({"{}"}), 0u);
    EXPECT_EQ(d.get_stats()["errors"], 3);
    EXPECT_TRUE(log_.lines().empty());
}

// A caller that fills its own message pushes it as it is: stored byte for
// byte and counted sent; into a full ring it is lost, counted as an error
// by the driver and as a drop by the ring, and the older records stay.
TEST_F(DriverTest, PushMessageStoresTheMessageAsItIsOrCountsItsLoss) {
    ScriptedDriver d(buffer_.get(), until_stopped);
    SensorMessage msg;
    msg.set_source_id("own");
    msg.set_protocol("serial");
    msg.timestamp = 1700000000.25;
    msg.set_payload(R"({"t":21.5})");
    ASSERT_TRUE(d.push_message(msg));
    EXPECT_EQ(d.get_stats()["messages_sent"], 1);
    EXPECT_EQ(d.get_stats()["errors"], 0);
    const auto batch = buffer_->drain();
    ASSERT_EQ(batch.size(), 1u);
    // Every field's bytes (the trailing padding is no field).
    EXPECT_EQ(std::memcmp(&batch[0], &msg, offsetof(SensorMessage, payload_size) + sizeof msg.payload_size), 0);

    SensorMessage older;
    older.set_payload("{}");
    for (std::size_t i = 0; i < SensorBuffer::kMaxQueued; ++i) ASSERT_TRUE(buffer_->push(older));
    const std::uint64_t pushed = buffer_->total_pushed();
    EXPECT_FALSE(d.push_message(msg));
    EXPECT_EQ(d.get_stats()["messages_sent"], 1);
    EXPECT_EQ(d.get_stats()["errors"], 1);
    EXPECT_EQ(buffer_->total_pushed(), pushed + 1);
    EXPECT_EQ(buffer_->total_dropped(), 1u);
    const auto kept = buffer_->drain();
    ASSERT_EQ(kept.size(), SensorBuffer::kMaxQueued);
    EXPECT_EQ(kept.back().payload_view(), "{}");
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DriverTest, PushStagedFillsTheRecords) {
    ScriptedDriver d(buffer_.get(), until_stopped, std::string(70, 'i'));
    const double before = ScriptedDriver::now();
    const std::string long_text = R"({"long":")" + std::string(600, 'x') + R"("})";
    ASSERT_EQ(d.send({R"({"h":40,"t":21.5})", long_text, "{}"}), 3u);
    const auto batch = buffer_->drain();
    ASSERT_EQ(batch.size(), 3u);
    for (const SensorMessage& m : batch) {
        EXPECT_EQ(m.source_id_text(), std::string(63, 'i'));
        EXPECT_EQ(m.protocol_text(), "mock");
        EXPECT_GE(m.timestamp, before);
        EXPECT_LT(m.timestamp, before + 5.0);
    }
    EXPECT_EQ(batch[0].payload_view(), R"({"h":40,"t":21.5})");
    EXPECT_EQ(batch[1].payload_size, 512u);
    EXPECT_EQ(batch[1].payload_view(), long_text.substr(0, 512));
    EXPECT_EQ(batch[2].payload_view(), "{}");
    EXPECT_EQ(d.get_stats()["messages_sent"], 3);
}

// The worker carries "orvix:<id>" as its name, cut to Linux's 15 bytes at a
// character boundary, which is how ps, top -H and the benchmarks find it.
TEST_F(DriverTest, WorkerThreadIsNamedAfterItsSource) {
    struct Case {
        std::string id;
        std::string name;
    };
    const Case cases[] = {
        {"s1", "orvix:s1"},
        {"", "orvix:"},
        {"123456789", "orvix:123456789"},             // 15 bytes exactly
        {"1234567890", "orvix:123456789"},            // cut
        {"12345678\xC3\xA9", "orvix:12345678"},       // the e-acute would end at byte 16
        {"1234567\xC3\xA9x", "orvix:1234567\xC3\xA9"},  // the e-acute ends at byte 15
        {"\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2", "orvix:\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2"},
        {"a\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2", "orvix:a\xE6\xBC\xA2\xE6\xBC\xA2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvix::worker_thread_name(c.id), c.name);
        std::string seen;
        std::atomic<bool> read{false};
        ScriptedDriver d(
            buffer_.get(),
            [&](ScriptedDriver&) {
                std::ifstream comm("/proc/thread-self/comm");
                std::getline(comm, seen);
                read = true;
            },
            c.id);
        d.start();
        ASSERT_TRUE(eventually([&] { return read.load(); }));
        d.stop();
        EXPECT_EQ(seen, c.name) << c.id;
    }
}

TEST_F(DriverTest, TimestampIsWallClockSeconds) {
    const auto wall = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const double before = wall();
    const double a = ScriptedDriver::now();
    std::this_thread::sleep_for(100ms);
    const double b = ScriptedDriver::now();
    const double after = wall();
    // Seconds since the epoch: a 100 ms sleep shows as at least 0.1 (a
    // millisecond clock would show 100), and both stamps fall between two
    // readings of the wall clock (the stamp is cut to whole microseconds).
    EXPECT_GE(b - a, 0.099);
    EXPECT_GE(a, before - 1e-6);
    EXPECT_LE(b, after);
}
