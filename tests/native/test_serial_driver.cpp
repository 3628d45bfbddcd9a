#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "drivers/serial/serial_driver.hpp"
#include "drivers/serial/line_framing.hpp"
#include "driver_stat.hpp"
#include "payload_cases.hpp"
#include "tests/oracle/json_value_payloads.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "port_link.hpp"
#include "pseudo_terminal.hpp"
#include "thread_watch.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using orvix::DriverConfig;
using orvix::SensorBuffer;
using orvix::SensorMessage;
using orvix::SerialDriver;
using orvix::testing::eventually;
using orvix::testing::LogCapture;
using orvix::testing::stat;
using orvix::testing::PortLink;
using orvix::testing::PseudoTerminal;
using orvix::testing::returns_within;
using orvix::testing::thread_started_by;
using orvix::testing::voluntary_switches;
using orvix::testing::wakeups_during;

namespace {

std::string payload_of(const SensorMessage& msg) { return std::string(msg.payload_view()); }

void expect_same_settings(const termios& got, const termios& want) {
    EXPECT_EQ(got.c_iflag, want.c_iflag);
    EXPECT_EQ(got.c_oflag, want.c_oflag);
    EXPECT_EQ(got.c_cflag, want.c_cflag);
    EXPECT_EQ(got.c_lflag, want.c_lflag);
    EXPECT_EQ(std::memcmp(got.c_cc, want.c_cc, sizeof got.c_cc), 0);
    EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
    EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
}

// How many of this process's descriptors are open on `path`.
std::size_t descriptors_of(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        n += std::filesystem::read_symlink(entry.path(), error) == path;
    }
    return n;
}

DriverConfig serial_config(json options) { return DriverConfig{"s1", "serial", std::move(options)}; }

// A pseudo-terminal with a driver reading its slave side; "port" is filled in
// unless the options name one.
struct SerialLine {
    SerialLine(SensorBuffer* buffer, json options) {
        if (!options.contains("port")) options["port"] = pty.slave_path();
        driver = std::make_unique<SerialDriver>(serial_config(std::move(options)), buffer);
    }
    PseudoTerminal pty;
    std::unique_ptr<SerialDriver> driver;
};

class SerialDriverTest : public ::testing::Test {
protected:
    std::size_t logged_with_prefix(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : log_.lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }

    // Starts the driver and waits until its port is configured: a byte
    // written before that would meet the line's cooked defaults.
    [[nodiscard]] bool start(SerialLine& line) {
        const std::string opened = "info Opened serial port " + line.pty.slave_path() + " @ ";
        const std::size_t before = logged_with_prefix(opened);
        line.driver->start();
        return eventually([&] { return logged_with_prefix(opened) > before; });
    }

    // Drains until the driver has read `bytes` bytes in all and at least
    // `messages` records have arrived; returns every record drained.
    std::vector<SensorMessage> receive(const SerialLine& line, std::uint64_t bytes,
                                       std::size_t messages) {
        return receive(*line.driver, bytes, messages);
    }
    std::vector<SensorMessage> receive(const SerialDriver& driver, std::uint64_t bytes,
                                       std::size_t messages) {
        std::vector<SensorMessage> got;
        const bool done = eventually([&] {
            for (const auto& m : buffer_->drain()) got.push_back(m);
            return stat(driver, "bytes_read") >= bytes && got.size() >= messages;
        });
        EXPECT_TRUE(done) << "bytes_read " << stat(driver, "bytes_read") << " of " << bytes
                          << ", " << got.size() << " of " << messages << " messages";
        return got;
    }

    std::vector<std::string> crash_lines() const {
        std::vector<std::string> out;
        for (const auto& line : log_.lines())
            if (line.find("crashed") != std::string::npos) out.push_back(line);
        return out;
    }

    std::unique_ptr<SensorBuffer> buffer_ = std::make_unique<SensorBuffer>();
    LogCapture log_;
};

}  // namespace

// ---------------------------------------------------------------- decoding

TEST_F(SerialDriverTest, EachLineBecomesOnePayload) {
    const json csv = {{"parser", "csv"}};
    struct Case {
        json options;
        std::string line;  // sent with a line feed after it
        std::string payload;
        std::uint64_t parse_errors;
    };
    const Case cases[] = {
        // csv: names, then field_<i>; numbers from their longest prefix
        {{{"parser", "csv"}, {"csv_fields", {"a", "b"}}},
         "1.5,7,x,,",
         R"({"a":1.5,"b":7,"field_2":"x","field_3":"","field_4":""})", 0},
        {csv, "0,1,2,3,4,5,6,7,8,9,10",
         R"({"field_0":0,"field_1":1,"field_10":10,"field_2":2,"field_3":3,"field_4":4,)"
         R"("field_5":5,"field_6":6,"field_7":7,"field_8":8,"field_9":9})", 0},
        {csv, "12abc,1e3,.5,3.,3000000000,",
         R"({"field_0":12,"field_1":1,"field_2":0.5,"field_3":3.0,"field_4":"3000000000","field_5":""})",
         0},
        {csv, " 7,-2,+4,2147483647,-2147483648,2147483648,-0.25,1e999.,abc.5",
         R"({"field_0":7,"field_1":-2,"field_2":4,"field_3":2147483647,"field_4":-2147483648,)"
         R"("field_5":"2147483648","field_6":-0.25,"field_7":"1e999.","field_8":"abc.5"})", 0},
        {csv, ",", R"({"field_0":"","field_1":""})", 0},
        {{{"parser", "csv"}, {"csv_fields", {"x", "x"}}}, "1,2", R"({"x":2})", 0},
        {csv, "h\xC3\xA9,\"q\"", "{\"field_0\":\"h\xC3\xA9\",\"field_1\":\"\\\"q\\\"\"}", 0},
        // json: any single value, written compact with members sorted
        {json::object(), R"( { "b" : 1 , "a" : [true, null, "s"] } )", R"({"a":[true,null,"s"],"b":1})",
         0},
        {json::object(), "42", "42", 0},
        {{{"parser", "json"}}, "2.50", "2.5", 0},
        {json::object(), "1E2", "100.0", 0},
        {json::object(), R"("h\u00e9")", "\"h\xC3\xA9\"", 0},
        {json::object(), "[]", "[]", 0},
        // json: anything that is not exactly one value is sent raw and counted
        {json::object(), R"({"a":1} x)", R"({"raw":"{\"a\":1} x"})", 1},
        {json::object(), "{bad", R"({"raw":"{bad"})", 1},
        {json::object(), "[1,2,]", R"({"raw":"[1,2,]"})", 1},
        {json::object(), "// c", R"({"raw":"// c"})", 1},
        // every other parser text is raw mode
        {{{"parser", "raw"}}, R"(say "hi"\)", R"({"raw":"say \"hi\"\\"})", 0},
        {{{"parser", "raw"}}, std::string("a\0b", 3), R"({"raw":"a\u0000b"})", 0},
        {{{"parser", "CSV"}}, "1,2", R"({"raw":"1,2"})", 0},
        {{{"parser", "Json"}}, "1", R"({"raw":"1"})", 0},
        {{{"parser", ""}}, "{}", R"({"raw":"{}"})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump() + " line " + json(c.line).dump());
        SerialLine line(buffer_.get(), c.options);
        ASSERT_TRUE(start(line));
        line.pty.write(c.line + "\n");
        const auto got = receive(line, c.line.size() + 1, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(payload_of(got[0]), c.payload);
        EXPECT_EQ(got[0].payload_size, c.payload.size());
        EXPECT_EQ(stat(*line.driver, "parse_errors"), c.parse_errors);
        line.driver->stop();
        // The same line as a value, through the member a caller parses
        // lines with: what the payload reads as, counted alike.
        const json value = line.driver->parse_line(c.line);
        EXPECT_EQ(value.dump(), c.payload);
        EXPECT_EQ(stat(*line.driver, "parse_errors"), 2 * c.parse_errors);
    }
    EXPECT_EQ(crash_lines(), std::vector<std::string>{});
}

TEST_F(SerialDriverTest, RecordFieldsAndThe512ByteCut) {
    SerialLine line(buffer_.get(), {{"parser", "raw"}});
    ASSERT_TRUE(start(line));
    // {"raw":"..."} is 10 bytes around the line.
    const std::string exact = std::string(502, 'e');
    const std::string over = std::string(503, 'o');
    const double before = std::chrono::duration<double>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    line.pty.write(exact + "\n" + over + "\n");
    const auto got = receive(line, exact.size() + over.size() + 2, 2);
    const double after = std::chrono::duration<double>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    ASSERT_EQ(got.size(), 2u);

    EXPECT_EQ(got[0].payload_size, 512u);
    EXPECT_EQ(payload_of(got[0]), R"({"raw":")" + exact + R"("})");
    EXPECT_EQ(got[1].payload_size, 512u);
    EXPECT_EQ(payload_of(got[1]), (R"({"raw":")" + over + R"("})").substr(0, 512));

    for (const auto& m : got) {
        EXPECT_EQ(m.source_id_text(), "s1");
        EXPECT_EQ(m.protocol_text(), "serial");
        EXPECT_GE(m.timestamp, before - 0.001);
        EXPECT_LE(m.timestamp, after + 0.001);
    }
}

namespace {

// The reference's record for a line: a zeroed record filled with
// the source, the protocol, the line's time and its reference payload.
SensorMessage reference_record(const json& options, const std::string& line, double timestamp) {
    const auto reading = orvix::oracle::serial_reading(options.value("parser", std::string("json")),
                                                       options.value("csv_fields", std::vector<std::string>()), line);
    SensorMessage want;
    std::memset(static_cast<void*>(&want), 0, sizeof want);
    want.set_source_id("s1");
    want.set_protocol("serial");
    want.timestamp = timestamp;
    want.set_payload(orvix::oracle::payload(reading.value));
    return want;
}

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every field of the record (the padding after payload_size is none).
bool same_record(const SensorMessage& a, const SensorMessage& b) {
    return std::memcmp(&a, &b, offsetof(SensorMessage, payload_size) + sizeof a.payload_size) == 0;
}

// Lines of every parser mode as the line cutter hands them on: no line feed,
// no carriage return, never empty.
std::vector<std::string> burst_of_lines(const std::string& parser, std::size_t count) {
    orvix::testing::PayloadCases random(7);
    std::vector<std::string> lines;
    while (lines.size() < count) {
        std::string line = parser == "json" ? random.json_line() : random.csv_line(random.chance(0.05) ? 90 : 8);
        std::erase_if(line, [](char c) { return c == '\n' || c == '\r'; });
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

// A device that sends a burst: the lines of one read go to the ring in runs,
// yet every record is exactly the reference's record for its line, each
// with its own time, payload bytes past a shorter payload zero, and every
// line counted.
TEST_F(SerialDriverTest, BurstsBecomeTheReferenceRecords) {
    const json setups[] = {
        {{"parser", "json"}},
        {{"parser", "csv"}, {"csv_fields", {"t", "h", "t", "field_5"}}},
        {{"parser", "raw"}},
    };
    for (const json& options : setups) {
        SCOPED_TRACE(options.dump());
        const std::vector<std::string> lines = burst_of_lines(options["parser"], 1500);
        std::string stream;
        for (const std::string& l : lines) stream += l + "\n";
        SerialLine line(buffer_.get(), options);
        ASSERT_TRUE(start(line));
        const double before = wall_clock();
        line.pty.write(stream);
        const auto got = receive(line, stream.size(), lines.size());
        const double after = wall_clock();
        ASSERT_EQ(got.size(), lines.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const SensorMessage want = reference_record(options, lines[i], got[i].timestamp);
            ASSERT_TRUE(same_record(got[i], want))
                << "line " << i << ": " << json(lines[i]).dump(-1, ' ', false, json::error_handler_t::replace)
                << " gave " << payload_of(got[i]) << " for " << payload_of(want);
            ASSERT_GE(got[i].timestamp, i ? got[i - 1].timestamp : before - 0.001);
            ASSERT_LE(got[i].timestamp, after + 0.001);
        }
        EXPECT_EQ(stat(*line.driver, "messages_sent"), lines.size());
        EXPECT_EQ(stat(*line.driver, "errors"), 0u);
        line.driver->stop();
    }
}

// A burst into a ring with room for ten: the first ten lines are stored,
// each of the others is dropped and counted, as one push per line would.
TEST_F(SerialDriverTest, BurstIntoANearlyFullRingCountsEveryDrop) {
    SerialLine line(buffer_.get(), {{"parser", "raw"}});
    ASSERT_TRUE(start(line));
    for (std::size_t i = 0; i < SensorBuffer::kMaxQueued - 10; ++i) ASSERT_TRUE(buffer_->push(SensorMessage{}));
    std::string stream;
    for (int i = 0; i < 300; ++i) stream += "line " + std::to_string(i) + "\n";
    line.pty.write(stream);
    ASSERT_TRUE(eventually([&] { return stat(*line.driver, "messages_sent") + stat(*line.driver, "errors") == 300; }));
    EXPECT_EQ(stat(*line.driver, "messages_sent"), 10u);
    EXPECT_EQ(stat(*line.driver, "errors"), 290u);
    EXPECT_EQ(buffer_->total_dropped(), 290u);
    const auto all = buffer_->drain();
    ASSERT_EQ(all.size(), SensorBuffer::kMaxQueued);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(payload_of(all[SensorBuffer::kMaxQueued - 10 + static_cast<std::size_t>(i)]),
                  R"({"raw":"line )" + std::to_string(i) + R"("})");
    }
}

TEST_F(SerialDriverTest, LineFeedsEndLinesAndCarriageReturnsVanish) {
    SerialLine line(buffer_.get(), {{"parser", "raw"}});
    ASSERT_TRUE(start(line));
    // empty lines, a lone CR before LF, CRs inside a line, and a tail with no
    // line feed after it
    const std::string bytes = std::string("\n") + "\r\n" + "a\rb\r\n" + "\r\r\n" + "\rx\r\n" + "tail";
    line.pty.write(bytes);
    const auto got = receive(line, bytes.size(), 2);
    line.driver->stop();
    for (const auto& m : buffer_->drain()) ADD_FAILURE() << "unexpected " << payload_of(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payload_of(got[0]), R"({"raw":"ab"})");
    EXPECT_EQ(payload_of(got[1]), R"({"raw":"x"})");
    EXPECT_EQ(stat(*line.driver, "bytes_read"), bytes.size());
    EXPECT_EQ(stat(*line.driver, "messages_sent"), 2u);
}

// -------------------------------------------- lines that must not end acquisition

TEST_F(SerialDriverTest, UnreadableLinesAreSentAndTheDriverGoesOn) {
    struct Case {
        json options;
        std::vector<std::string> lines;
        std::vector<std::string> payloads;
        std::uint64_t parse_errors;
    };
    const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
    const Case cases[] = {
        // numbers beyond a double are a parse error like any other
        {json::object(),
         {"1e999", "-1e999", "[1, 2e400]", "7"},
         {R"({"raw":"1e999"})", R"({"raw":"-1e999"})", R"({"raw":"[1, 2e400]"})", "7"},
         3},
        // bytes that are not UTF-8: a parse error in json mode, U+FFFD in the text
        {json::object(),
         {"\xFF", "{\"k\":\"\xC3\"}", "8"},
         {"{\"raw\":\"" + fffd + "\"}", "{\"raw\":\"{\\\"k\\\":\\\"" + fffd + "\\\"}\"}", "8"},
         2},
        {{{"parser", "raw"}},
         {"a\xFF" "b", "c"},
         {"{\"raw\":\"a" + fffd + "b\"}", R"({"raw":"c"})"},
         0},
        {{{"parser", "csv"}},
         {"12\xFF,\xFFz", "9"},
         {"{\"field_0\":12,\"field_1\":\"" + fffd + "z\"}", R"({"field_0":9})"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump() + " first line " + json(c.lines[0]).dump(-1, ' ', false,
                                                                                json::error_handler_t::replace));
        SerialLine line(buffer_.get(), c.options);
        ASSERT_TRUE(start(line));
        std::string bytes;
        for (const auto& l : c.lines) bytes += l + "\n";
        line.pty.write(bytes);
        const auto got = receive(line, bytes.size(), c.lines.size());
        std::vector<std::string> payloads;
        for (const auto& m : got) payloads.push_back(payload_of(m));
        EXPECT_EQ(payloads, c.payloads);
        EXPECT_EQ(stat(*line.driver, "parse_errors"), c.parse_errors);
        EXPECT_EQ(stat(*line.driver, "errors"), 0u);
        EXPECT_EQ(line.driver->get_stats()["running"], true);
        line.driver->stop();
    }
    EXPECT_EQ(crash_lines(), std::vector<std::string>{});
}

TEST_F(SerialDriverTest, OverlongLineKeepsItsFirst64KiB) {
    // Field "z" fills the line up to its last kept byte, which is the first
    // digit of field "a"; "a" sorts first, so the cut payload shows it.
    SerialLine line(buffer_.get(), {{"parser", "csv"}, {"csv_fields", {"z", "a"}}});
    ASSERT_TRUE(start(line));
    const std::string filler(SerialDriver::kMaxLineBytes - 2, 'x');
    const std::string bytes = filler + ",12345\n" + "3,4\n";
    line.pty.write(bytes);
    const auto got = receive(line, bytes.size(), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payload_of(got[0]), (R"({"a":1,"z":")" + filler).substr(0, 512));
    EXPECT_EQ(payload_of(got[1]), R"({"a":4,"z":3})");
    EXPECT_EQ(stat(*line.driver, "bytes_read"), bytes.size());
}

// Writing a value out recurses once per level of nesting, on the worker's
// stack. The longest line nests 32768 levels, which overflowed a worker
// stack of 512 KiB (the size some platforms give new threads, and a
// RelWithDebInfo build needs more than that); values nested deeper than the
// payload could hold whole are now sent raw instead.
TEST_F(SerialDriverTest, DeeplyNestedLinesFitASmallWorkerStack) {
    SerialLine line(buffer_.get(), json::object());
    pthread_attr_t small, saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&small), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&small, 512 * 1024), 0);
    ASSERT_EQ(pthread_setattr_default_np(&small), 0);
    const bool started = start(line);  // the worker is made with the small stack
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&small);
    pthread_attr_destroy(&saved);
    ASSERT_TRUE(started);

    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto raw_cut = [](const std::string& text) { return json{{"raw", text}}.dump().substr(0, 512); };
    // 256 levels take the whole 512-byte payload; one more cannot fit.
    const std::size_t deepest = SerialDriver::kMaxJsonDepth;
    const std::string longest = nested(SerialDriver::kMaxLineBytes / 2);
    const std::string objects = R"({"a":)" + nested(deepest) + "}";
    const std::vector<std::string> lines{nested(deepest), nested(deepest + 1), longest, objects,
                                         R"(["[[[[",{"k":"]]"}])", "6"};
    const std::vector<std::string> payloads{nested(deepest), raw_cut(nested(deepest + 1)),
                                            raw_cut(longest), raw_cut(objects),
                                            R"(["[[[[",{"k":"]]"}])", "6"};
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\n";
    line.pty.write(bytes);
    const auto got = receive(line, bytes.size(), lines.size());
    std::vector<std::string> received;
    for (const auto& m : got) received.push_back(payload_of(m));
    EXPECT_EQ(received, payloads);
    EXPECT_EQ(stat(*line.driver, "parse_errors"), 3u);
    EXPECT_EQ(stat(*line.driver, "errors"), 0u);
    EXPECT_EQ(crash_lines(), std::vector<std::string>{});
}

TEST_F(SerialDriverTest, HangUpWhileReadingNeitherCrashesNorSpins) {
    SerialLine line(buffer_.get(), {{"parser", "raw"}});
    bool started = false;
    const std::string worker = thread_started_by([&] { started = start(line); });
    ASSERT_TRUE(started);
    ASSERT_NE(worker, "");

    line.pty.write("abc");  // a partial line, then the device goes away
    ASSERT_TRUE(eventually([&] { return stat(*line.driver, "bytes_read") == 3; }));
    line.pty.close_master();
    // The hung-up line reports so at once, forever. A loop that spins on it
    // never gives up the processor; one that retries without a pause gives
    // it up thousands of times a second; one that rests its pause between
    // tries only a few dozen times.
    const auto pauses_per_second = static_cast<std::uint64_t>(1s / SerialDriver::kDeadLinePause);
    const std::uint64_t wakeups = wakeups_during(worker, 1s);
    EXPECT_GE(wakeups, 2u) << "the reader spins on the hung-up line";
    EXPECT_LE(wakeups, 3 * pauses_per_second) << "the reader retries faster than its pause";
    EXPECT_EQ(line.driver->get_stats()["running"], true);
    // Running, yet dead for good without "reconnect": said for the caller.
    EXPECT_EQ(line.driver->get_stats()["hung_up"], true);

    returns_within("stop() after a hang-up", [&] { line.driver->stop(); });
    EXPECT_EQ(line.driver->get_stats()["running"], false);
    EXPECT_EQ(stat(*line.driver, "errors"), 0u);
    EXPECT_EQ(stat(*line.driver, "messages_sent"), 0u);
    EXPECT_TRUE(buffer_->empty());
    EXPECT_EQ(crash_lines(), std::vector<std::string>{});
    EXPECT_EQ(log_.count("info Stopped driver: s1"), 1u);
}

TEST_F(SerialDriverTest, IdleLineMakesNoWakeUps) {
    SerialLine line(buffer_.get(), {{"parser", "raw"}});
    bool started = false;
    const std::string worker = thread_started_by([&] { started = start(line); });
    ASSERT_TRUE(started);
    ASSERT_NE(worker, "");
    line.pty.write("first\n");
    ASSERT_EQ(receive(line, 6, 1).size(), 1u);
    // Nothing arrives: the reader sleeps until something does. The slack
    // allows for the wake-up that delivered the line above coming late.
    const std::uint64_t wakeups = wakeups_during(worker, 1s);
    EXPECT_LE(wakeups, 2u) << "the reader wakes up with nothing to read";
    // ...and still wakes for the next line.
    line.pty.write("second\n");
    const auto got = receive(line, 13, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payload_of(got[0]), R"({"raw":"second"})");
}

// The same stream must give the same lines and counts however the port's
// reads cut it: carriage returns anywhere (one split from its line feed),
// empty lines, a line over the cap spread over many reads, and a tail
// without a line feed.
TEST_F(SerialDriverTest, LinesDoNotDependOnHowReadsCutTheStream) {
    // The long line's filler holds carriage returns, which do not count
    // towards the cap: its last kept byte is the first digit of field "a".
    std::string filler;
    for (std::size_t i = 0; filler.size() < SerialDriver::kMaxLineBytes * 3 / 2; ++i)
        filler += i % 1000 == 999 ? '\r' : 'x';
    const std::size_t kept_x = SerialDriver::kMaxLineBytes - 2;
    std::string long_line;
    for (std::size_t i = 0, x = 0; x < kept_x; ++i) {
        long_line += filler[i];
        x += filler[i] == 'x';
    }
    const std::string stream = std::string("a\rb\r\n") + "\r\n" + "\n" + "1\r,2\r" + "\n" + long_line +
                               ",12345" + std::string(3000, 'y') + "\r" + std::string(2000, 'y') + "\r\n" + "\r\r\n" + "3.5,\r7\n" + "tail";
    const std::vector<std::string> expected{
        R"({"z":"ab"})", R"({"a":2,"z":1})",
        (R"({"a":1,"z":")" + std::string(kept_x, 'x')).substr(0, 512), R"({"a":7,"z":3.5})"};

    std::mt19937 random(20240611);
    std::vector<std::size_t> random_chunks;
    for (std::size_t left = stream.size(); left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, std::uniform_int_distribution<std::size_t>(1, 3000)(random));
        random_chunks.push_back(n);
        left -= n;
    }
    struct Cutting {
        const char* name;
        std::vector<std::size_t> chunks;
        bool wait_for_each;  // each chunk read before the next is written
    };
    const Cutting cuttings[] = {
        {"one write", {stream.size()}, false},
        {"random chunks, each read alone", random_chunks, true},
        {"byte by byte", std::vector<std::size_t>(stream.size(), 1), false},
    };
    for (const Cutting& c : cuttings) {
        SCOPED_TRACE(c.name);
        SerialLine line(buffer_.get(), {{"parser", "csv"}, {"csv_fields", {"z", "a"}}});
        ASSERT_TRUE(start(line));
        std::size_t written = 0;
        for (const std::size_t n : c.chunks) {
            line.pty.write(std::string_view(stream).substr(written, n));
            written += n;
            if (c.wait_for_each) {
                ASSERT_TRUE(eventually([&] { return stat(*line.driver, "bytes_read") == written; }));
            }
        }
        const auto got = receive(line, stream.size(), expected.size());
        line.driver->stop();  // drops "tail"
        std::vector<std::string> payloads;
        for (const auto& m : got) payloads.push_back(payload_of(m));
        for (const auto& m : buffer_->drain()) payloads.push_back(payload_of(m));
        EXPECT_EQ(payloads, expected);
        EXPECT_EQ(stat(*line.driver, "bytes_read"), stream.size());
        EXPECT_EQ(stat(*line.driver, "messages_sent"), expected.size());
    }
}

// Stops while idle and in the middle of a line: each drops the unfinished
// line and closes the port. (How quickly a stop returns is measured by
// bench/serial_ingest.py; here a hang guard only.)
TEST_F(SerialDriverTest, StopDropsThePartialLineAndClosesThePort) {
    SerialLine line(buffer_.get(), {{"parser", "raw"}});
    const std::size_t held_by_test = descriptors_of(line.pty.slave_path());
    std::uint64_t written = 0;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(start(line));
        if (round % 2 == 1) {  // half of the stops come in the middle of a line
            line.pty.write("12");
            written += 2;
            ASSERT_TRUE(eventually([&] { return stat(*line.driver, "bytes_read") == written; }));
        } else {
            std::this_thread::sleep_for(5ms);
        }
        returns_within("stop()", [&] { line.driver->stop(); });
        ASSERT_EQ(descriptors_of(line.pty.slave_path()), held_by_test) << "round " << round;
    }
    line.pty.write("\n");  // would end a kept "12..." line
    ASSERT_TRUE(start(line));
    line.pty.write("3\n");
    const auto got = receive(line, written + 3, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payload_of(got[0]), R"({"raw":"3"})");
    EXPECT_EQ(stat(*line.driver, "messages_sent"), 1u);
}

// ---------------------------------------------------------------- the port

TEST_F(SerialDriverTest, OpenSetsRawEightNOneAndCloseRestores) {
    PseudoTerminal pty;
    // Start from a line with every bit the driver clears set, plus bits it
    // must leave alone, at a speed it does not use.
    termios found = pty.settings();
    found.c_iflag |= IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                     ICRNL | IGNPAR | INPCK | IUTF8;
    found.c_oflag |= OPOST | ONLCR | OCRNL;
    // PARODD and CMSPAR mean nothing without parity, and the input's parity
    // check is not the raw mode's: without framing options all stay as found.
    found.c_cflag |= CSTOPB | CRTSCTS | HUPCL | PARODD | CMSPAR;
    found.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    found.c_lflag |= ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
    found.c_cc[VMIN] = 4;
    found.c_cc[VTIME] = 7;
    cfsetispeed(&found, B1200);
    cfsetospeed(&found, B1200);
    pty.apply(found);
    found = pty.settings();
    ASSERT_TRUE(found.c_cflag & CSTOPB);
    ASSERT_TRUE(found.c_cflag & CRTSCTS);
    ASSERT_FALSE(found.c_cflag & CLOCAL);
    ASSERT_TRUE(found.c_cflag & CMSPAR);

    termios raw = found;
    raw.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    raw.c_cflag |= CS8 | CREAD | CLOCAL;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP |
                                          INLCR | IGNCR | ICRNL);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 1;
    cfsetispeed(&raw, B57600);
    cfsetospeed(&raw, B57600);

    auto expect_settings = [&](const termios& want, const char* when) {
        SCOPED_TRACE(when);
        expect_same_settings(pty.settings(), want);
    };

    const json options = {{"port", pty.slave_path()}, {"baudrate", 57600}};
    const std::string opened = "info Opened serial port " + pty.slave_path() + " @ 57600 baud";
    {
        SerialDriver driver(serial_config(options), buffer_.get());
        driver.start();
        ASSERT_TRUE(eventually([&] { return log_.count(opened) == 1; }));
        expect_settings(raw, "while open");
        driver.stop();
        expect_settings(found, "after stop");

        driver.start();  // a restart configures the line afresh
        ASSERT_TRUE(eventually([&] { return log_.count(opened) == 2; }));
        expect_settings(raw, "while open again");
    }  // destroyed while running
    expect_settings(found, "after destruction");
}

// The worker crashes: once the process may hold only one descriptor,
// poll() refuses the two it is given (the port and the stop wake-up) with
// EINVAL, and the exception leaves poll_loop(). The port is closed and its
// settings put back as the worker ends, before anyone calls stop().
TEST_F(SerialDriverTest, CrashedWorkerClosesThePortAndRestoresItsSettings) {
    // UndefinedBehaviorSanitizer checks an object's dynamic type through a
    // pipe the first time it meets the type; under the limit that pipe
    // cannot be made and the check fails. The types the crash meets (the
    // error and its category) are met here first, and the worker is woken
    // by a byte that completes no line, so it sends no reading meanwhile.
    {
        const std::system_error error(EINVAL, std::system_category(), "poll");
        const std::exception& as_thrown = error;
        ASSERT_STREQ(as_thrown.what(), "poll: Invalid argument");
    }
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "reconnect on" : "reconnect off");
        LogCapture log;
        SerialLine line(buffer_.get(), {{"parser", "raw"}, {"reconnect", reconnect}});
        const termios found = line.pty.settings();
        const std::size_t held_by_test = descriptors_of(line.pty.slave_path());
        line.driver->start();
        ASSERT_TRUE(eventually([&] { return descriptors_of(line.pty.slave_path()) == held_by_test + 1; }));
        ASSERT_TRUE(eventually([&] { return line.driver->get_stats()["running"] == true; }));

        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit one = saved;
        one.rlim_cur = 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
        line.pty.write("x");  // wakes the worker, whose next wait then fails
        const bool ended = eventually([&] { return line.driver->get_stats()["running"] == false; });
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(ended);

        EXPECT_EQ(log.count("error Driver s1 crashed: poll: Invalid argument"), 1u);
        EXPECT_EQ(stat(*line.driver, "errors"), 1u);
        EXPECT_EQ(descriptors_of(line.pty.slave_path()), held_by_test) << "the crashed worker left the port open";
        expect_same_settings(line.pty.settings(), found);
        if (reconnect) {
            EXPECT_EQ(line.driver->get_stats()["connected"], false);
        }
        line.driver->stop();
    }
}

TEST_F(SerialDriverTest, SpeedFollowsTheConfiguredRate) {
    struct Case {
        std::optional<json> baudrate;  // absent when empty
        speed_t speed;
        std::string shown;  // in the log lines and the statistics
        bool unsupported;
    };
    const Case cases[] = {
        {9600, B9600, "9600", false},
        {19200, B19200, "19200", false},
        {38400, B38400, "38400", false},
        {57600, B57600, "57600", false},
        {115200, B115200, "115200", false},
        {230400, B230400, "230400", false},
        {9600.7, B9600, "9600", false},
        // every other standard rate with a constant of its own
        {50, B50, "50", false},
        {1200, B1200, "1200", false},
        {460800, B460800, "460800", false},
        {921600, B921600, "921600", false},
        {1500000, B1500000, "1500000", false},
        {4000000, B4000000, "4000000", false},
        {250000, B115200, "250000", true},  // no constant
        {0, B115200, "0", true},  // B0 would hang the line up
        {4000001, B115200, "4000001", true},
        {49, B115200, "49", true},
        {true, B115200, "1", true},
        {-9600, B115200, "-9600", true},
        {std::nullopt, B115200, "115200", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("baudrate " + (c.baudrate ? c.baudrate->dump() : "absent"));
        json options = json::object();
        if (c.baudrate) options["baudrate"] = *c.baudrate;
        SerialLine line(buffer_.get(), options);
        const std::string warning = "warning Unsupported baud rate " + c.shown + ", using 115200";
        const std::string opened =
            "info Opened serial port " + line.pty.slave_path() + " @ " + c.shown + " baud";
        // Pseudo-terminal paths are reused, so count lines from here on.
        const std::size_t warnings_before = log_.count(warning);
        const std::size_t opened_before = log_.count(opened);
        line.driver->start();
        ASSERT_TRUE(eventually([&] { return log_.count(opened) > opened_before; }));
        const termios t = line.pty.settings();
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(log_.count(warning) - warnings_before, c.unsupported ? 1u : 0u);
        EXPECT_EQ(line.driver->get_stats()["baudrate"].dump(), c.shown);
        line.driver->stop();
    }
}

TEST_F(SerialDriverTest, PortThatCannotBeOpenedEndsTheWorkerQuietly) {
    struct Case {
        json options;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        // One line per failed open, saying why.
        {{{"port", "/nonexistent/ttyS0"}},
         {"error Failed to open serial port /nonexistent/ttyS0: No such file or directory"}},
        {json::object(),  // no port at all: the empty path
         {"error Failed to open serial port : No such file or directory"}},
        {{{"port", "/dev/null"}},  // opens, but is no terminal
         {"error tcgetattr failed for /dev/null", "error Failed to open serial port /dev/null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        LogCapture log;
        {
            SerialDriver driver(serial_config(c.options), buffer_.get());
            driver.start();
            ASSERT_TRUE(eventually([&] { return log.lines().size() == 1 + c.errors.size(); }));
            ASSERT_TRUE(eventually([&] { return driver.get_stats()["running"] == false; }));
            driver.stop();  // silent: the loop has already ended
            EXPECT_EQ(stat(driver, "messages_sent"), 0u);
            EXPECT_EQ(stat(driver, "errors"), 0u);
            EXPECT_EQ(stat(driver, "bytes_read"), 0u);
            EXPECT_EQ(stat(driver, "parse_errors"), 0u);
        }
        auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "info Started driver: s1 (serial)"), 1);
        std::erase(lines, "info Started driver: s1 (serial)");
        EXPECT_EQ(lines, c.errors);
        EXPECT_TRUE(buffer_->empty());
    }
}

// ---------------------------------------------------------------- framing

namespace {

// The line a pty is found with: every framing bit a framing may clear set,
// beside bits it must leave alone.
termios dirty_line(PseudoTerminal& pty) {
    termios found = pty.settings();
    found.c_cflag |= PARODD | CMSPAR | HUPCL;
    found.c_iflag |= INPCK | IGNPAR | IUTF8;
    pty.apply(found);
    return pty.settings();
}

}  // namespace

TEST_F(SerialDriverTest, FramingIsSetAtOpenAndReadsBack) {
    struct Case {
        json options;
        std::string name;
        tcflag_t control;  // under the framing bits while open
    };
    const Case cases[] = {
        {{{"stop_bits", 2}}, "8N2", CS8 | CSTOPB},
        {{{"parity", "none"}}, "8N1", CS8},
        {{{"data_bits", 8}, {"parity", "none"}, {"stop_bits", 2}, {"reconnect", true}}, "8N2", CS8 | CSTOPB},
        {{{"data_bits", 8.5}, {"stop_bits", true}}, "8N1", CS8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        SerialLine line(buffer_.get(), c.options);
        const termios found = dirty_line(line.pty);
        const std::string opened = "info Opened serial port " + line.pty.slave_path() + " @ 115200 baud, " + c.name;
        const std::size_t before = log_.count(opened);
        ASSERT_TRUE(start(line));
        EXPECT_EQ(log_.count(opened), before + 1);
        const termios open = line.pty.settings();
        EXPECT_EQ(open.c_cflag & orvix::kFramingControlBits, c.control);
        // No parity: the check is off, so every byte is passed on as it came.
        EXPECT_EQ(open.c_iflag & (INPCK | IGNPAR), 0u);
        EXPECT_TRUE(open.c_iflag & IUTF8);
        EXPECT_TRUE(open.c_cflag & HUPCL);
        line.pty.write("7\n");
        const auto got = receive(line, 2, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(payload_of(got[0]), "7");
        line.driver->stop();
        expect_same_settings(line.pty.settings(), found);
    }
}

TEST_F(SerialDriverTest, PortThatRefusesItsFramingEndsTheWorkerForGood) {
    // A pseudo-terminal keeps 8 data bits and no parity, and says nothing.
    struct Case {
        json options;
        std::string what;
    };
    const Case cases[] = {
        {{{"data_bits", 7}, {"parity", "even"}}, "7E1: the port keeps 8 data bits, parity none"},
        {{{"data_bits", 7}, {"parity", "even"}, {"reconnect", true}}, "7E1: the port keeps 8 data bits, parity none"},
        {{{"parity", "odd"}, {"stop_bits", 2}}, "8O2: the port keeps parity none"},
        {{{"parity", "mark"}, {"reconnect", true}}, "8M1: the port keeps parity none"},
        {{{"data_bits", 5}}, "5N1: the port keeps 8 data bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        LogCapture log;
        SerialLine line(buffer_.get(), c.options);
        const termios found = dirty_line(line.pty);
        const std::string said = "error Serial port " + line.pty.slave_path() + " refuses its line settings: " + c.what;
        line.driver->start();
        ASSERT_TRUE(eventually([&] { return line.driver->get_stats()["running"] == false; }));
        EXPECT_EQ(log.count(said), 1u);
        const json stats = line.driver->get_stats();
        EXPECT_EQ(stats["configuration_refused"], true);
        if (c.options.contains("reconnect")) {
            EXPECT_EQ(stats["connected"], false);
        }
        EXPECT_EQ(logged_with_prefix("info Opened serial port " + line.pty.slave_path()), 0u);
        expect_same_settings(line.pty.settings(), found);  // put back as found, and closed
        EXPECT_EQ(descriptors_of(line.pty.slave_path()), 1u);  // the pty's own
        line.driver->stop();
        // A new start tries again, and a configuration that runs is no longer refused.
        line.driver->start();
        ASSERT_TRUE(eventually([&] { return log.count(said) == 2; }));
        ASSERT_TRUE(eventually([&] { return line.driver->get_stats()["running"] == false; }));
        line.driver->stop();
    }
}

TEST_F(SerialDriverTest, FramingValuesOutOfRangeEndTheWorkerBeforeTheOpen) {
    struct Case {
        json options;
        std::string what;
    };
    const Case cases[] = {
        {{{"data_bits", 9}}, R"("data_bits" 9 is outside 5-8)"},
        {{{"data_bits", 4}, {"parity", "even"}}, R"("data_bits" 4 is outside 5-8)"},
        {{{"data_bits", 4294967305.0}}, R"("data_bits" 9 is outside 5-8)"},
        {{{"parity", "EVEN"}}, R"("parity" "EVEN" is none of none, even, odd, mark, space)"},
        {{{"parity", ""}, {"stop_bits", 3}}, R"("parity" "" is none of none, even, odd, mark, space)"},
        {{{"stop_bits", 0}}, R"("stop_bits" 0 is neither 1 nor 2)"},
        {{{"stop_bits", 1.5}, {"data_bits", 7}}, ""},  // 1.5 reads as 1: runs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        LogCapture log;
        SerialLine line(buffer_.get(), c.options);
        const termios found = line.pty.settings();
        line.driver->start();
        if (c.what.empty()) {
            ASSERT_TRUE(eventually([&] { return log.count("error Serial port " + line.pty.slave_path() +
                                                          " refuses its line settings: 7N1: the port keeps 8 data bits") == 1; }));
        } else {
            ASSERT_TRUE(eventually([&] { return log.count("error Invalid options for s1: " + c.what) == 1; }));
        }
        ASSERT_TRUE(eventually([&] { return line.driver->get_stats()["running"] == false; }));
        EXPECT_EQ(line.driver->get_stats()["configuration_refused"], true);
        expect_same_settings(line.pty.settings(), found);
        line.driver->stop();
    }
}

// ---------------------------------------------------------------- options

TEST_F(SerialDriverTest, WrongOptionTypesThrowTheLibraryTypeError) {
    struct Case {
        json options;
        int id;
        std::string what;
    };
    const Case cases[] = {
        {nullptr, 306, "[json.exception.type_error.306] cannot use value() with null"},
        {json::array({1}), 306, "[json.exception.type_error.306] cannot use value() with array"},
        {"/dev/ttyS0", 306, "[json.exception.type_error.306] cannot use value() with string"},
        {{{"port", 5}}, 302, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"baudrate", "9600"}}, 302, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"baudrate", nullptr}}, 302, "[json.exception.type_error.302] type must be number, but is null"},
        {{{"parser", true}}, 302, "[json.exception.type_error.302] type must be string, but is boolean"},
        {{{"csv_fields", nullptr}}, 302, "[json.exception.type_error.302] type must be array, but is null"},
        {{{"csv_fields", "a,b"}}, 302, "[json.exception.type_error.302] type must be array, but is string"},
        {{{"csv_fields", {"a", 2}}}, 302,
         "[json.exception.type_error.302] type must be string, but is number"},
        // options are read in the order port, baudrate, parser, csv_fields
        {{{"csv_fields", 1}, {"parser", 1}, {"baudrate", "x"}}, 302,
         "[json.exception.type_error.302] type must be number, but is string"},
        {{{"parser", 1}, {"port", json::array()}}, 302,
         "[json.exception.type_error.302] type must be string, but is array"},
        {{{"reconnect", "yes"}}, 302, "[json.exception.type_error.302] type must be boolean, but is string"},
        {{{"reconnect", 1}}, 302, "[json.exception.type_error.302] type must be boolean, but is number"},
        {{{"reconnect", nullptr}}, 302, "[json.exception.type_error.302] type must be boolean, but is null"},
        {{{"data_bits", "7"}}, 302, "[json.exception.type_error.302] type must be number, but is string"},
        {{{"parity", 1}}, 302, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"parity", nullptr}}, 302, "[json.exception.type_error.302] type must be string, but is null"},
        {{{"stop_bits", "2"}}, 302, "[json.exception.type_error.302] type must be number, but is string"},
        // the framing is read after the csv options, in the order data_bits, parity, stop_bits
        {{{"stop_bits", "2"}, {"parity", 1}, {"data_bits", "7"}}, 302,
         "[json.exception.type_error.302] type must be number, but is string"},
        {{{"stop_bits", "2"}, {"parity", 1}}, 302, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"parity", 1}, {"csv_strict", 1}}, 302, "[json.exception.type_error.302] type must be boolean, but is number"},
        // "reconnect" is read last
        {{{"reconnect", 0}, {"csv_fields", {1}}}, 302,
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        try {
            SerialDriver driver(serial_config(c.options), buffer_.get());
            ADD_FAILURE() << "constructed without error";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, c.id);
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
    EXPECT_EQ(log_.lines(), std::vector<std::string>{});

    // Unknown keys are ignored.
    SerialDriver driver(serial_config({{"port", "/dev/ttyS9"}, {"flow", "rtscts"}}), buffer_.get());
    EXPECT_EQ(driver.get_stats()["port"], "/dev/ttyS9");
}

// ---------------------------------------------------------------- statistics

TEST_F(SerialDriverTest, StatisticsAddFourKeysInKeyOrder) {
    for (const json& options : {json{{"port", "/dev/ttyS9"}, {"baudrate", 57600}},
                                json{{"port", "/dev/ttyS9"}, {"baudrate", 57600}, {"reconnect", false}}}) {
        const SerialDriver idle(serial_config(options), buffer_.get());
        EXPECT_EQ(idle.get_stats().dump(),
                  R"({"baudrate":57600,"bytes_read":0,"errors":0,"messages_sent":0,"parse_errors":0,)"
                  R"("port":"/dev/ttyS9","protocol":"serial","running":false,"source_id":"s1"})");
    }
    // Two more with "reconnect" on.
    const SerialDriver watched(serial_config({{"port", "/dev/ttyS9"}, {"reconnect", true}}), buffer_.get());
    EXPECT_EQ(watched.get_stats().dump(),
              R"({"baudrate":115200,"bytes_read":0,"connected":false,"errors":0,"messages_sent":0,)"
              R"("parse_errors":0,"port":"/dev/ttyS9","protocol":"serial","reconnects":0,"running":false,)"
              R"("source_id":"s1"})");

    SerialLine line(buffer_.get(), json::object());
    ASSERT_TRUE(start(line));
    line.pty.write("{bad\n1\n");
    receive(line, 7, 2);
    EXPECT_EQ(line.driver->get_stats().dump(),
              R"({"baudrate":115200,"bytes_read":7,"errors":0,"messages_sent":2,"parse_errors":1,)"
              R"("port":")" + line.pty.slave_path() +
                  R"(","protocol":"serial","running":true,"source_id":"s1"})");
}

TEST_F(SerialDriverTest, FullRingDropsTheLineAndReadingGoesOn) {
    SerialLine line(buffer_.get(), {{"parser", "raw"}});
    ASSERT_TRUE(start(line));
    for (std::size_t i = 0; i < SensorBuffer::kSlots - 1; ++i) ASSERT_TRUE(buffer_->push(SensorMessage{}));
    line.pty.write("lost\n");
    ASSERT_TRUE(eventually([&] { return stat(*line.driver, "errors") == 1; }));
    EXPECT_EQ(stat(*line.driver, "messages_sent"), 0u);
    EXPECT_EQ(buffer_->total_dropped(), 1u);
    buffer_->drain();
    line.pty.write("kept\n");
    const auto got = receive(line, 10, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payload_of(got[0]), R"({"raw":"kept"})");
    EXPECT_EQ(line.driver->get_stats()["running"], true);
}

// ---------------------------------------------------------------- reconnect

namespace {

// The log lines about the port: the base's lifecycle lines left out, and
// the time in "Reopened ... after <t> s" written as "#" (a loaded machine
// may take longer than the back-off). The time must still be written with
// one decimal.
std::vector<std::string> port_lines(const LogCapture& log) {
    static const std::regex after(R"((^info Reopened serial port .* after )\d+\.\d( s)$)");
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.rfind("info Start", 0) == 0 || line.rfind("info Stop", 0) == 0) continue;
        out.push_back(std::regex_replace(line, after, "$1#$2"));
    }
    return out;
}

// The seconds of the "Reopened" line among `log`'s lines, -1 without one.
double reopened_after(const LogCapture& log) {
    static const std::regex after(R"(^info Reopened serial port .* after (\d+\.\d) s$)");
    for (const auto& line : log.lines()) {
        std::smatch m;
        if (std::regex_match(line, m, after)) return std::stod(m[1]);
    }
    return -1;
}

std::vector<std::string> payloads(const std::vector<SensorMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(payload_of(m));
    return out;
}

std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

// The driver's lines about a port, as the tests expect them.
struct PortLog {
    std::string port;
    std::string opened(const char* baud = "115200") const {
        return "info Opened serial port " + port + " @ " + baud + " baud";
    }
    // A failed open's one line, with the system's reason.
    std::string failed(const char* reason = "No such file or directory") const {
        return "error Failed to open serial port " + port + ": " + reason;
    }
    std::string hung_up() const {
        return "warning Serial port " + port +
               " hung up; it is not reopened (set \"reconnect\": true to reopen it when it returns)";
    }
    std::string lost(const char* reason) const { return "warning Serial port " + port + " lost: " + reason; }
    std::string reopened() const { return "info Reopened serial port " + port + " after # s"; }
};

// A serial source whose "port" is a symbolic link, as a by-id name is: the
// test plugs devices in and out by pointing the link.
class SerialReconnect : public SerialDriverTest {
protected:
    std::unique_ptr<SerialDriver> make(json options) {
        options["port"] = link_.path();
        return std::make_unique<SerialDriver>(serial_config(std::move(options)), buffer_.get());
    }
    // True once `line` has been logged `n` times.
    bool logged(const std::string& line, std::size_t n = 1) {
        return eventually([&] { return log_.count(line) >= n; }, 10s);
    }
    bool reopened() {
        return eventually([&] { return reopened_after(log_) >= 0; }, 15s);
    }

    PortLink link_;
    const PortLog port_{link_.path()};
};

}  // namespace

// The device goes away and comes back under a new node behind the same
// name: the line is configured again, as at the first open, the unfinished
// line is dropped, and the counters go on.
TEST_F(SerialReconnect, LostLineIsReopenedBehindTheSamePath) {
    PseudoTerminal first, second;
    link_.point_at(first.slave_path());
    auto driver = make({{"parser", "raw"}, {"reconnect", true}});
    driver->start();
    ASSERT_TRUE(logged(port_.opened()));
    const termios configured = first.settings();
    first.write("a1\npart");
    EXPECT_EQ(payloads(receive(*driver, 7, 1)), std::vector<std::string>{R"({"raw":"a1"})"});
    EXPECT_EQ(driver->get_stats()["connected"], true);
    EXPECT_EQ(stat(*driver, "reconnects"), 0u);

    // Unplugged, and plugged in again under a new node that the link
    // already names.
    link_.point_at(second.slave_path());
    first.close_master();
    ASSERT_TRUE(reopened());
    expect_same_settings(second.settings(), configured);
    second.write("tial\nb1\n");
    EXPECT_EQ(payloads(receive(*driver, 7 + 8, 2)),
              (std::vector<std::string>{R"({"raw":"tial"})", R"({"raw":"b1"})"}));

    const json stats = driver->get_stats();
    EXPECT_EQ(stats["connected"], true);
    EXPECT_EQ(stats["reconnects"], 1u);
    EXPECT_EQ(stats["messages_sent"], 3u);
    EXPECT_EQ(stats["bytes_read"], 15u);
    EXPECT_EQ(stats["errors"], 0u);
    EXPECT_EQ(stats["running"], true);
    driver->stop();
    EXPECT_EQ(driver->get_stats()["connected"], false);
    EXPECT_EQ(port_lines(log_), (std::vector<std::string>{port_.opened(), port_.lost("hang-up"),
                                                          port_.opened(), port_.reopened()}));
    EXPECT_GE(reopened_after(log_), 0.1) << "reopened before the first back-off was over";
    EXPECT_EQ(crash_lines(), std::vector<std::string>{});
}

// An outage reports its first failed try as a failed first open does and
// then keeps quiet however many tries fail; the reopen logs what a first
// open logs, the speed warning included.
TEST_F(SerialReconnect, OutageLogsOnlyItsFirstFailedTry) {
    PseudoTerminal first, second;
    link_.point_at(first.slave_path());
    auto driver = make({{"parser", "raw"}, {"reconnect", true}, {"baudrate", 250000}});
    driver->start();
    ASSERT_TRUE(logged(port_.opened("250000")));
    link_.point_nowhere();
    first.close_master();
    ASSERT_TRUE(logged(port_.failed()));
    EXPECT_EQ(driver->get_stats()["connected"], false);
    // Tries 0.1, 0.3, 0.7 and 1.5 s after the loss (later on a loaded
    // machine) find nothing.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(driver->get_stats()["running"], true);
    link_.point_at(second.slave_path());
    ASSERT_TRUE(reopened());
    second.write("x\n");
    EXPECT_EQ(payloads(receive(*driver, 2, 1)), std::vector<std::string>{R"({"raw":"x"})"});
    EXPECT_EQ(stat(*driver, "reconnects"), 1u);
    const termios t = second.settings();  // as configured, until the stop puts them back
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_FALSE(t.c_lflag & ICANON);
    driver->stop();

    const std::string speed = "warning Unsupported baud rate 250000, using 115200";
    EXPECT_EQ(port_lines(log_),
              (std::vector<std::string>{speed, port_.opened("250000"), port_.lost("hang-up"),
                                        port_.failed(), speed,
                                        port_.opened("250000"), port_.reopened()}));
    EXPECT_GE(reopened_after(log_), 1.5);
}

// With the back-off at its longest, 5 s, a stop still ends the worker (that
// it ends the wait at once is ReconnectLoop's test, with a far longer
// back-off). Seven tries fail meanwhile, and one pair of lines reports them.
TEST_F(SerialReconnect, StopDuringTheLongestBackOffEndsTheWorker) {
    auto driver = make({{"reconnect", true}});
    driver->start();
    ASSERT_TRUE(logged(port_.failed()));
    // Tries at 0, 0.1, 0.3, 0.7, 1.5, 3.1 and 6.3 s; then it waits 5 s.
    std::this_thread::sleep_for(6500ms);
    EXPECT_EQ(driver->get_stats()["running"], true);
    returns_within("stop() in the longest back-off", [&] { driver->stop(); });
    EXPECT_EQ(driver->get_stats()["running"], false);
    EXPECT_EQ(port_lines(log_), std::vector<std::string>{port_.failed()});
}

// The same two scenarios, a device lost while reading and a device absent
// at the start, with the option absent, off and on. Without it a lost line
// stays dead (one warning says so, however often the dead port is read), an
// absent device ends the worker, and the statistics keep their keys but for
// "hung_up", which a lost line adds.
TEST_F(SerialDriverTest, OnlyTheOptionBringsADeviceBack) {
    const std::vector<std::string> plain_keys{"baudrate", "bytes_read", "errors", "messages_sent",
                                              "parse_errors", "port", "protocol", "running", "source_id"};
    const std::vector<std::string> hung_up_keys{"baudrate",     "bytes_read", "errors",   "hung_up",
                                                "messages_sent", "parse_errors", "port", "protocol",
                                                "running",      "source_id"};
    const std::vector<std::string> watched_keys{"baudrate", "bytes_read", "connected", "errors",
                                                "messages_sent", "parse_errors", "port", "protocol",
                                                "reconnects", "running", "source_id"};
    struct Case {
        std::optional<bool> reconnect;  // absent when empty
        bool absent_at_start;           // else lost while reading
        bool comes_back;                // the later device's line arrives
        bool running;                   // at the end, before the stop
    };
    const Case cases[] = {
        {std::nullopt, false, false, true}, {false, false, false, true}, {true, false, true, true},
        {std::nullopt, true, false, false}, {false, true, false, false}, {true, true, true, true},
    };
    for (const Case& c : cases) {
        const bool on = c.reconnect.value_or(false);
        SCOPED_TRACE(std::string(c.absent_at_start ? "absent at start" : "lost while reading") + ", reconnect " +
                     (c.reconnect ? (on ? "true" : "false") : "absent"));
        LogCapture log;
        PortLink link;
        const PortLog port{link.path()};
        PseudoTerminal first, later;
        json options = {{"port", link.path()}, {"parser", "raw"}};
        if (c.reconnect) options["reconnect"] = *c.reconnect;
        SerialDriver driver(serial_config(options), buffer_.get());
        std::vector<std::string> lines;
        std::uint64_t bytes = 0;
        if (c.absent_at_start) {
            driver.start();
            ASSERT_TRUE(eventually([&] { return log.count(port.failed()) == 1; }));
            lines = {port.failed()};
        } else {
            link.point_at(first.slave_path());
            driver.start();
            ASSERT_TRUE(eventually([&] { return log.count(port.opened()) == 1; }));
            first.write("a\n");
            EXPECT_EQ(payloads(receive(driver, 2, 1)), std::vector<std::string>{R"({"raw":"a"})"});
            bytes = 2;
            lines = {port.opened()};
            lines.push_back(on ? port.lost("hang-up") : port.hung_up());
        }
        // The device comes (back) under a new node behind the same name.
        link.point_at(later.slave_path());
        first.close_master();
        if (c.comes_back) {
            lines.push_back(port.opened());
            if (!c.absent_at_start) lines.push_back(port.reopened());
            ASSERT_TRUE(eventually([&] { return port_lines(log) == lines; }, 15s));
        } else {
            if (!c.absent_at_start) {
                ASSERT_TRUE(eventually([&] { return log.count(port.hung_up()) == 1; }));
            }
            // Time enough for a driver that wrongly retries to come back, or
            // says so again at one of its dead reads.
            std::this_thread::sleep_for(500ms);
        }
        later.write("b\n");
        if (c.comes_back) {
            EXPECT_EQ(payloads(receive(driver, bytes + 2, 1)), std::vector<std::string>{R"({"raw":"b"})"});
            bytes += 2;
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(buffer_->empty());
        }
        if (!c.running) {
            ASSERT_TRUE(eventually([&] { return driver.get_stats()["running"] == false; }));
        }
        const json stats = driver.get_stats();
        EXPECT_EQ(stats["bytes_read"], bytes);
        EXPECT_EQ(stats["running"], c.running);
        EXPECT_EQ(stats["errors"], 0u);
        EXPECT_EQ(keys(stats), on ? watched_keys : c.absent_at_start ? plain_keys : hung_up_keys);
        if (!on && !c.absent_at_start) {
            EXPECT_EQ(stats["hung_up"], true);
        }
        if (on) {
            EXPECT_EQ(stats["connected"], true);
            EXPECT_EQ(stats["reconnects"], c.absent_at_start ? 0u : 1u);
        }
        driver.stop();
        EXPECT_EQ(port_lines(log), lines);
        buffer_->drain();
    }
}

// ---------------------------------------------------------------- a caller's own loop

namespace {

// A driver whose loop is built from the members a caller has: open the
// port, read a line, parse it, fill a message, push it, close the port.
class LineByLine : public SerialDriver {
public:
    using SerialDriver::SerialDriver;
    ~LineByLine() override { stop(); }
    using SerialDriver::close_port;
    using SerialDriver::open_port;

protected:
    void poll_loop() override {
        if (!open_port()) return;
        std::string line;
        while (!stop_requested_) {
            if (!read_line(line)) continue;
            const std::string text = parse_line(line).dump();
            SensorMessage msg;
            msg.set_source_id(config_.id);
            msg.set_protocol(config_.protocol);
            msg.timestamp = get_timestamp();
            msg.set_payload(text);
            push_message(msg);
        }
        close_port();
    }
};

}  // namespace

TEST_F(SerialDriverTest, MembersServeALoopOfTheCallersOwn) {
    PseudoTerminal pty;
    LineByLine driver(serial_config({{"port", pty.slave_path()}, {"parser", "csv"}, {"csv_fields", {"t", "h"}}}),
                      buffer_.get());
    driver.start();
    const std::string opened = "info Opened serial port " + pty.slave_path() + " @ 115200 baud";
    ASSERT_TRUE(eventually([&] { return log_.count(opened) == 1; }));
    pty.write("21.5,40\r\n\n2");
    pty.write(".5,41\nx,y\n");
    const auto got = receive(driver, 21, 3);
    EXPECT_EQ(payloads(got), (std::vector<std::string>{R"({"h":40,"t":21.5})", R"({"h":41,"t":2.5})",
                                                       R"({"h":"y","t":"x"})"}));
    for (const SensorMessage& m : got) EXPECT_EQ(m.source_id_text(), "s1");
    EXPECT_EQ(stat(driver, "messages_sent"), 3u);
    // A read waiting for the rest of a line ends with the stop.
    pty.write("22");
    ASSERT_TRUE(eventually([&] { return stat(driver, "bytes_read") == 23u; }));
    returns_within("stop() while a line is read", [&] { driver.stop(); });
    EXPECT_EQ(stat(driver, "messages_sent"), 3u);
    EXPECT_EQ(crash_lines(), std::vector<std::string>{});
}

// Between the lines: the rest of the port waits for the next call, a port
// that is not open gives nothing, and a hung-up line ends the call (after
// a rest, so a caller's loop does not spin on it).
TEST_F(SerialDriverTest, ReadLineTakesOneLineAtATime) {
    PseudoTerminal pty;
    LineByLine driver(serial_config({{"port", pty.slave_path()}, {"parser", "raw"}}), buffer_.get());
    std::string line = "old";
    EXPECT_FALSE(driver.read_line(line));  // not open
    EXPECT_EQ(line, "");
    ASSERT_TRUE(driver.open_port());
    pty.write("a\rb\n\r\nnext\npart");
    ASSERT_TRUE(driver.read_line(line));
    EXPECT_EQ(line, "ab");
    EXPECT_EQ(stat(driver, "bytes_read"), 4u);  // nothing past the line feed
    ASSERT_TRUE(driver.read_line(line));
    EXPECT_EQ(line, "next");
    EXPECT_EQ(driver.parse_line(line), json({{"raw", "next"}}));
    pty.close_master();
    returns_within("read_line() on a hung-up line", [&] { EXPECT_FALSE(driver.read_line(line)); });
    driver.close_port();
    EXPECT_FALSE(driver.read_line(line));
    EXPECT_TRUE(buffer_->empty());
}

// ---------------------------------------------------------------- csv header

// A port opened while the device sends: its lines are named field_<i> (or
// by "csv_fields"), counted, and said once per open; the header the board
// prints later names the lines after it and is never a reading; the header
// stays known across a reopen and for a driver built again on the port.
TEST_F(SerialReconnect, CsvHeaderIsFoundWhereverTheDeviceSendsIt) {
    PseudoTerminal first, second;
    link_.point_at(first.slave_path());
    const json options = {{"parser", "csv"}, {"csv_header", true}, {"reconnect", true},
                          {"csv_types", {{"t", "text"}}}};
    auto driver = make(options);
    driver->start();
    ASSERT_TRUE(logged(port_.opened()));
    const std::string missing = "warning Serial port " + link_.path() + ": no header seen yet; fields named field_<i>";
    EXPECT_EQ(stat(*driver, "header_missing"), 0u);
    first.write(".39,48\n18.40,49\n18.41,50\nt,h\n18.42,51\nt,h\n18.43,52\n");
    EXPECT_EQ(payloads(receive(*driver, 51, 4)),
              (std::vector<std::string>{R"({"field_0":18.4,"field_1":49})", R"({"field_0":18.41,"field_1":50})",
                                        R"({"h":51,"t":"18.42"})", R"({"h":52,"t":"18.43"})"}));
    EXPECT_EQ(stat(*driver, "header_missing"), 2u);
    EXPECT_EQ(log_.count(missing), 1u);

    // Unplugged and back: the first line may be a tail and is dropped, the
    // header is still known.
    link_.point_at(second.slave_path());
    first.close_master();
    ASSERT_TRUE(reopened());
    second.write("3,53\n18.44,54\n");
    EXPECT_EQ(payloads(receive(*driver, 51 + 14, 1)), std::vector<std::string>{R"({"h":54,"t":"18.44"})"});
    driver->stop();
    EXPECT_EQ(stat(*driver, "header_missing"), 2u);

    // A driver built again for the source (a runtime stopped and started)
    // knows it too.
    driver = make(options);
    driver->start();
    ASSERT_TRUE(logged(port_.opened(), 3));
    second.write("5,55\n18.45,55\n");
    EXPECT_EQ(payloads(receive(*driver, 14, 1)), std::vector<std::string>{R"({"h":55,"t":"18.45"})"});
    driver->stop();
    EXPECT_EQ(stat(*driver, "header_missing"), 0u);
    EXPECT_EQ(log_.count(missing), 1u);
    EXPECT_EQ(crash_lines(), std::vector<std::string>{});
}

// Before a header, "csv_fields" names the fields, and the warning says so.
TEST_F(SerialDriverTest, CsvFieldsNameTheLinesBeforeAHeader) {
    SerialLine line(buffer_.get(), {{"parser", "csv"}, {"csv_header", true}, {"csv_fields", {"a", "b"}}});
    ASSERT_TRUE(start(line));
    line.pty.write("9,1\n1,2\n3,4,5\n");
    EXPECT_EQ(payloads(receive(line, 14, 2)),
              (std::vector<std::string>{R"({"a":1,"b":2})", R"({"a":3,"b":4,"field_2":5})"}));
    EXPECT_EQ(stat(*line.driver, "header_missing"), 2u);
    line.driver->stop();
    EXPECT_EQ(log_.count("warning Serial port " + line.pty.slave_path() +
                         ": no header seen yet; fields named by \"csv_fields\""),
              1u);
    // Without "csv_header" the key is not there.
    SerialLine plain(buffer_.get(), {{"parser", "csv"}});
    EXPECT_FALSE(plain.driver->get_stats().contains("header_missing"));
}

// ---------------------------------------------------------------- one reader per port

// A port another open holds (here a second source of this process) is a
// failed open that names the holder, in one line, and the port's holder
// goes on reading undisturbed.
TEST_F(SerialDriverTest, PortHeldByAnotherOpenFailsToOpenAndSaysWho) {
    SerialLine holder(buffer_.get(), {{"parser", "raw"}});
    ASSERT_TRUE(start(holder));
    SerialDriver second(serial_config({{"port", holder.pty.slave_path()}, {"parser", "raw"}}), buffer_.get());
    second.start();
    const std::string failed = "error Failed to open serial port " + holder.pty.slave_path() +
                               ": in use by this process (pid " + std::to_string(::getpid()) + ")";
    ASSERT_TRUE(eventually([&] { return log_.count(failed) == 1; }));
    ASSERT_TRUE(eventually([&] { return second.get_stats()["running"] == false; }));
    holder.pty.write("x\n");
    EXPECT_EQ(payloads(receive(holder, 2, 1)), std::vector<std::string>{R"({"raw":"x"})"});
    EXPECT_EQ(logged_with_prefix("error Failed to open serial port"), 1u);
    // Once the holder has let go, the port opens.
    holder.driver->stop();
    second.start();
    ASSERT_TRUE(eventually([&] {
        return log_.count("info Opened serial port " + holder.pty.slave_path() + " @ 115200 baud") == 2;
    }));
    second.stop();
}
