/*
 * Runs the MQTT client against a real mosquitto process on loopback, and once against a port where
 * nothing listens. In the broker test the client subscribes to its own prefix, two threads publish
 * numbered records, and what comes back is compared with what was sent, first with the queue in
 * memory and then with a spool on disk. The order of calls matters: connect and subscribe before
 * publishing, join the publishers before the flush, and read the counts before closing. Each test
 * works in a scratch folder named after its process and itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/mqtt_client.hpp"

namespace fs = std::filesystem;
using orvix::MqttClient;
using orvix::MqttOptions;

namespace {

// Binding to port 0 lets the kernel choose a port, and getsockname reads back which one. The
// socket is closed again so that the broker can bind the port itself.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// True once something listens on the port. The connection made to find out is dropped at once, so
// the broker sees a short visit from each try.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The condition may have side effects, as it runs again every 5 ms until it holds. It is tested
// before the deadline is, so one that comes true during the last sleep still counts.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// mosquitto on a free loopback port, as the Python tests start it; the
// test is skipped where it is not installed.
class Broker {
public:
    explicit Broker(const fs::path& folder) : port_(free_port()) {
        fs::create_directories(folder);
        const fs::path config = folder / "mosquitto.conf";
        // The temporary stream is destroyed at the end of this statement, which writes the file
        // out before the fork. With max_queued_messages 0 mosquitto sets no limit on what it
        // queues for a subscriber, so a burst of records is not cut short. The user line names the
        // account a broker started as root changes to.
        std::ofstream(config) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\nlog_dest none\n"
                              << "user " << (std::getenv("USER") ? std::getenv("USER") : "root") << "\n";
        // The child silences its output and becomes mosquitto. If that fails it leaves through
        // _exit, which skips the exit handlers and stream buffers it inherited from the test
        // process.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waiting ends when the port answers or when the child has exited, so a machine without
        // mosquitto is found out at once and not after 20 seconds. The second accepts() tells the
        // two endings apart.
        started_ = eventually([&] {
            int status = 0;
            return accepts(port_) || ::waitpid(pid_, &status, WNOHANG) == pid_;
        }) && accepts(port_);
    }
    ~Broker() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return started_; }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
    bool started_ = false;
};

std::string line(const std::string& source, int n) {
    return "{\"source_id\":\"" + source + "\",\"protocol\":\"serial\",\"timestamp\":1.5,\"payload\":{\"n\":" +
           std::to_string(n) + "}}\n";
}

class MqttClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("orvix_mqtt_client_test_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, so a spool starts
        // empty.
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

// Two threads publish while the library's thread acknowledges and hands
// back what the client's own subscription brings: every record arrives
// once, in order per source, and the counts add up.
TEST_F(MqttClientTest, RecordsFromTwoThreadsArriveOnceInOrderPerSource) {
    Broker broker(folder_ / "broker");
    if (!broker.started()) GTEST_SKIP() << "no mosquitto here";
    // Both rounds share one broker, and the different prefixes keep one round's subscription from
    // bringing in the other's records.
    for (const bool spool : {false, true}) {
        MqttOptions options;
        options.host = "127.0.0.1";
        options.port = broker.port();
        options.prefix = spool ? "spooled" : "queued";
        if (spool) options.spool = orvix::SpoolOptions{(folder_ / "spool").string(), 1.0, 0.05};
        MqttClient client(options);
        client.subscribe(options.prefix + "/#", 1);
        ASSERT_TRUE(eventually([&] { return client.counts().connected; }));
        // Being connected does not say that the subscription is in place, and the broker does not
        // pass on records published before it is.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the subscription made
        constexpr int kEach = 1500;
        std::vector<std::thread> publishers;
        for (const char* source : {"a", "b"}) {
            // The source is captured by value because the loop variable is gone by the time the
            // thread may read it. Each thread sends 30 batches of 50 lines, 1500 records.
            publishers.emplace_back([&client, source] {
                for (int n = 0; n < kEach; n += 50) {
                    std::string batch;
                    for (int k = n; k < n + 50; ++k) batch += line(source, k);
                    client.publish_lines(batch);
                }
            });
        }
        for (auto& t : publishers) t.join();
        ASSERT_TRUE(client.flush(30));
        std::map<std::string, std::vector<int>> got;
        ASSERT_TRUE(eventually([&] {
            // Each call brings only what has arrived since the last one, so the records are added
            // up in got across the repeated tries.
            for (const auto& message : client.take_incoming()) {
                const auto at = message.payload.find("\"n\":");
                // Skips the four characters of "n": and lets std::stoi stop at the closing brace.
                got[message.topic].push_back(std::stoi(message.payload.substr(at + 4)));
            }
            // At least 3000, not exactly: a surplus copy ends the wait too and then shows up in
            // the comparison below.
            return got[options.prefix + "/a"].size() + got[options.prefix + "/b"].size() >= 2 * kEach;
        }));
        for (const char* source : {"/a", "/b"}) {
            std::vector<int> want;
            for (int n = 0; n < kEach; ++n) want.push_back(n);
            // Comparing whole sequences catches a lost, a repeated and a misplaced record alike.
            EXPECT_EQ(got[options.prefix + source], want) << source;
        }
        const orvix::MqttCounts counts = client.counts();
        EXPECT_EQ(counts.outbox.taken, 2u * kEach);
        EXPECT_EQ(counts.outbox.published, 2u * kEach);
        EXPECT_EQ(counts.outbox.waiting, 0u);
        EXPECT_EQ(counts.in_flight, 0u);
        client.close(5);
        const auto events = client.take_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "mqtt 127.0.0.1:" + std::to_string(broker.port()) + ": connected");
    }
}

// With no broker, close() ends within its wait and what was taken stays
// counted as waiting.
TEST_F(MqttClientTest, CloseWithoutABrokerEndsWithinItsWait) {
    MqttOptions options;
    options.host = "127.0.0.1";
    options.port = free_port();
    MqttClient client(options);
    client.publish_lines(line("s", 1) + line("s", 2));
    const auto start = std::chrono::steady_clock::now();
    client.close(0.2);
    // Far above the 0.2 seconds asked for, so a busy machine does not fail the test, yet short
    // enough to catch a close that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const orvix::MqttCounts counts = client.counts();
    EXPECT_EQ(counts.outbox.taken, 2u);
    EXPECT_EQ(counts.outbox.waiting, 2u);
    // Once closed, the client refuses new records by throwing and does not drop them silently.
    EXPECT_THROW(client.publish_lines(line("s", 3)), std::logic_error);
}

}  // namespace
