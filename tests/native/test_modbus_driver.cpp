// Modbus sources sharing one TCP connection, with real threads and a real
// socket: a small server thread answers units 1 and 2 and never unit 9.
// Built into the native suite so the sanitizer runs see the shared line, its
// turns and a stop in the middle of a wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/ring/sensor_buffer.hpp"
#include "drivers/modbus/modbus_driver.hpp"

namespace orvix {
namespace {

// Answers read requests (register i holds 100 + i) from units 1 and 2 on
// one connection; unit 9 gets nothing.
class TinyServer {
public:
    TinyServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyServer() {
        done_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        while (!done_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0 || done_) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::uint8_t request[12];
            std::size_t have = 0;
            while (!done_) {
                pollfd c{fd, POLLIN, 0};
                if (::poll(&c, 1, 50) <= 0) continue;
                const ssize_t got = ::read(fd, request + have, sizeof request - have);
                if (got <= 0) break;
                have += static_cast<std::size_t>(got);
                if (have < sizeof request) continue;
                have = 0;
                if (request[6] == 9) continue;
                const int address = request[8] << 8 | request[9];
                const int count = request[10] << 8 | request[11];
                std::vector<std::uint8_t> answer(request, request + 8);
                answer[4] = 0;
                answer[5] = static_cast<std::uint8_t>(3 + 2 * count);
                answer.push_back(static_cast<std::uint8_t>(2 * count));
                for (int i = 0; i < count; ++i) {
                    answer.push_back(0);
                    answer.push_back(static_cast<std::uint8_t>(100 + address + i));
                }
                if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
            }
            ::close(fd);
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

nlohmann::json stats_of(const Driver& driver) { return driver.get_stats(); }

// spdlog's registry made on this thread before any worker logs: the library
// is built without the thread sanitizer, which then cannot see its own
// once-only set-up and reports the workers' first look at it.
void make_logger() { spdlog::default_logger(); }

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(ModbusDriver, SourcesShareOneConnectionAndASilentUnitCostsOnlyItsOwnTimeouts) {
    make_logger();
    TinyServer server;
    SensorBuffer buffer;
    const auto make = [&](const std::string& id, int unit, int timeout_ms) {
        DriverConfig config{id, "modbus",
                            {{"tcp_port", server.port()},
                             {"unit", unit},
                             {"timeout_ms", timeout_ms},
                             {"poll_interval_us", 1000},
                             {"registers", {{{"name", "a"}, {"address", 0}}, {{"name", "b"}, {"address", 3}}}}}};
        return std::make_unique<ModbusDriver>(config, &buffer);
    };
    std::vector<std::unique_ptr<ModbusDriver>> drivers;
    drivers.push_back(make("one", 1, 1000));
    drivers.push_back(make("two", 2, 1000));
    drivers.push_back(make("ghost", 9, 30));
    for (auto& d : drivers) d->start();
    ASSERT_TRUE(eventually([&] {
        return stats_of(*drivers[2])["timeouts"].get<int>() >= 3 && stats_of(*drivers[0])["responses"].get<int>() >= 10 &&
               stats_of(*drivers[1])["responses"].get<int>() >= 10;
    }));
    for (auto& d : drivers) d->stop();
    EXPECT_EQ(server.connections(), 1);
    for (int i = 0; i < 2; ++i) {
        const auto stats = stats_of(*drivers[i]);
        EXPECT_EQ(stats["timeouts"], 0) << stats;
        EXPECT_EQ(stats["requests"], stats["responses"]) << stats;
        // Late answers to the silent unit's requests never come, so none is
        // dropped as another request's.
        EXPECT_EQ(stats["frame_errors"], 0) << stats;
    }
    std::size_t seen = 0;
    for (const auto& m : buffer.drain()) {
        EXPECT_NE(m.source_id_text(), "ghost");
        EXPECT_EQ(m.payload_view(), R"({"a":100,"b":103})");
        ++seen;
    }
    EXPECT_GE(seen, 20u);
}

TEST(ModbusDriver, StopEndsAWaitForAnAnswerAndATurn) {
    make_logger();
    TinyServer server;
    SensorBuffer buffer;
    // Both silent, with a long timeout: one waits for its answer, the other
    // for its turn on the shared connection.
    std::vector<std::unique_ptr<ModbusDriver>> drivers;
    for (const char* id : {"a", "b"}) {
        DriverConfig config{id, "modbus",
                            {{"tcp_port", server.port()},
                             {"unit", 9},
                             {"timeout_ms", 60000},
                             {"registers", {{{"name", "a"}, {"address", 0}}}}}};
        drivers.push_back(std::make_unique<ModbusDriver>(config, &buffer));
    }
    for (auto& d : drivers) d->start();
    ASSERT_TRUE(eventually([&] {
        return stats_of(*drivers[0])["requests"].get<int>() + stats_of(*drivers[1])["requests"].get<int>() == 1;
    }));
    for (auto& d : drivers) d->stop();
    for (auto& d : drivers) EXPECT_EQ(stats_of(*d)["timeouts"], 0);
}

}  // namespace
}  // namespace orvix
