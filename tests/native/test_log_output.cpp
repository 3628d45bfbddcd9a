// The log targets: the bounded queue under load, the file target switched
// while threads log, and a fork while they do. These run in their own
// executable: LogOutput::process() installs the process's default logger
// for good, which the other suites replace per test with LogCapture.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/log/log_levels.hpp"
#include "core/log/log_output.hpp"
#include "core/log/log_queue.hpp"
#include "eventually.hpp"

namespace orvix {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Drives the log queue through loggers made on the spot, and the process-wide output through
// spdlog's default logger, then compares what was logged with what take() returns or the files
// hold. The queue tests make a fresh queue, so they can assert exact counts; the ProcessOutput
// tests share one LogOutput, which their fixture puts back to stdout, level info and an empty
// queue. The poll here has a zero timeout, so it tells the state of a descriptor at this moment,
// neither waiting nor consuming anything.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Runs `threads` threads that each log `lines` lines "line <thread> <n>"
// through `log`, and waits for every call to return: a generous deadline
// stands guard against a log call that blocks, it is not a timing.
template <class Log>
void log_from_threads(int threads, int lines, Log log) {
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // workers start.
        workers.emplace_back([&, t] {
            for (int n = 0; n < lines; ++n) log(t, n);
            finished.fetch_add(1);
        });
    }
    const bool returned = eventually([&] { return finished.load() == threads; }, 120s);
    for (auto& worker : workers) returned ? worker.join() : worker.detach();
    // A fatal assertion returns from this helper only, so a caller that must stop as well has to
    // check HasFatalFailure() after the call.
    ASSERT_TRUE(returned) << "a log call did not return";
}

// --- the queue --------------------------------------------------------

TEST(LogQueue, FullQueueDropsTheNewestAndReportsThemWhenRoomReturns) {
    auto queue = std::make_shared<LogQueue>();
    spdlog::logger logger("", queue);
    const int fd = queue->readiness_fd();
    EXPECT_FALSE(readable(fd));

    // Nothing takes records during the load, so the queue fills once and stays full: 4 x 2500 =
    // 10000 lines against room for 4096 leaves 5904 dropped.
    log_from_threads(4, 2500, [&](int t, int n) { logger.info("line {} {}", t, n); });
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(queue->size(), LogQueue::kCapacity);
    EXPECT_EQ(queue->dropped(), 10000u - LogQueue::kCapacity);
    EXPECT_TRUE(readable(fd));

    const std::vector<LogRecord> taken = queue->take();
    // The extra record is the report of the drops. It comes on top of the capacity, so it does not
    // push out a queued line.
    ASSERT_EQ(taken.size(), LogQueue::kCapacity + 1);
    // The queued lines: each thread's in the order it logged them.
    std::map<int, int> next;
    const std::regex line(R"(line (\d) (\d+))");
    // Because only the newest lines are dropped, what is kept of a thread's lines runs from 0
    // without a gap. The map starts a thread at 0, and a missing or reordered line shows as a
    // number other than the expected one.
    for (std::size_t i = 0; i < LogQueue::kCapacity; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(taken[i].text, m, line)) << taken[i].text;
        EXPECT_EQ(taken[i].level, spdlog::level::info);
        const int t = std::stoi(m[1]), n = std::stoi(m[2]);
        EXPECT_EQ(n, next[t]) << "thread " << t;
        next[t] = n + 1;
    }
    // Then the one record about the drops, which all came after them.
    EXPECT_EQ(taken.back().level, spdlog::level::warn);
    EXPECT_EQ(taken.back().text, "Log queue fell behind: 5904 lines dropped");
    EXPECT_GE(taken.back().time, taken[LogQueue::kCapacity - 1].time);

    // One take() empties the queue, clears the readiness and resets the drop count, so the next
    // take() has nothing to report.
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(queue->dropped(), 0u);
    EXPECT_TRUE(queue->take().empty()) << "the drops are reported once";
}

TEST(LogQueue, ReadinessFollowsTheRecords) {
    auto queue = std::make_shared<LogQueue>();
    spdlog::logger logger("", queue);
    logger.warn("before the descriptor");
    // Made while a record waits: readable at once.
    const int fd = queue->readiness_fd();
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(readable(fd));
    // Asking again gives the same descriptor, so a caller may keep the number it was given.
    EXPECT_EQ(queue->readiness_fd(), fd);

    const auto first = queue->take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, "before the descriptor");
    EXPECT_EQ(first[0].level, spdlog::level::warn);
    EXPECT_FALSE(readable(fd));
    EXPECT_TRUE(queue->take().empty());

    // Two records wait behind one readiness signal: a single take() returns both and must clear
    // it, however many lines raised it.
    logger.error("after");
    EXPECT_TRUE(readable(fd));
    logger.error("and again");
    ASSERT_EQ(queue->take().size(), 2u);
    EXPECT_FALSE(readable(fd));
}

TEST(LogQueue, RecordsKeepTheTimeTheLineWasLogged) {
    auto queue = std::make_shared<LogQueue>();
    spdlog::logger logger("", queue);
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    logger.info("now");
    std::this_thread::sleep_for(20ms);
    const auto taken = queue->take();
    ASSERT_EQ(taken.size(), 1u);
    // The clock was read before the line was logged, so the record cannot be earlier; the
    // millisecond is slack for the comparison.
    EXPECT_GE(taken[0].time, before - 0.001);
    EXPECT_LT(taken[0].time, before + 10.0);  // seconds since the epoch, not ticks
}

// The limit is 4096 bytes, not characters, and a cut never leaves part of a UTF-8 sequence. With
// 4095 letters and a two-byte é the text has 4097 bytes; cutting at 4096 would keep half of the é,
// so 4095 remain. With 4094 letters and a three-byte € the cut goes back two bytes, to 4094.
TEST(LogQueue, LongTextsAreCutAtACharacterBoundary) {
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        std::string text;
        std::size_t kept;
    } cases[] = {
        {std::string(4096, 'a'), 4096},
        {std::string(5000, 'a'), 4096},
        {std::string(4095, 'a') + e_acute, 4095},  // é would straddle the cut
        {std::string(4094, 'a') + e_acute + "b", 4096},
        {std::string(4093, 'a') + "\xe2\x82\xac" + "b", 4096},  // € ends on the cut
        {std::string(4094, 'a') + "\xe2\x82\xac", 4094},
    };
    auto queue = std::make_shared<LogQueue>();
    spdlog::logger logger("", queue);
    // The text is passed as an argument and not as the format string. The few lines fit the queue,
    // so records and cases pair up by index.
    for (const auto& c : cases) logger.info("{}", c.text);
    const auto taken = queue->take();
    ASSERT_EQ(taken.size(), std::size(cases));
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].text, cases[i].text.substr(0, cases[i].kept)) << "case " << i;
    }
}

TEST(LogLevels, WordsAndBack) {
    const std::pair<const char*, spdlog::level::level_enum> accepted[] = {
        {"trace", spdlog::level::trace}, {"DEBUG", spdlog::level::debug}, {"Info", spdlog::level::info},
        {"warning", spdlog::level::warn}, {"WARN", spdlog::level::warn},  {"error", spdlog::level::err},
        {"critical", spdlog::level::critical}, {"oFF", spdlog::level::off},
    };
    // Case does not matter, and both "warning" and "warn" give the same level. The way back has
    // one word per level, so "WARN" comes back as "warning".
    for (const auto& [word, level] : accepted) EXPECT_EQ(log_level_from_word(word), level) << word;
    // The whole word must match: a short form such as "err", a longer word, a trailing space and a
    // number give no level.
    for (const char* word : {"", "err", "warnings", "fatal", "info ", "5"})
        EXPECT_FALSE(log_level_from_word(word)) << word;
    EXPECT_EQ(log_level_word(spdlog::level::warn), "warning");
    EXPECT_EQ(log_level_word(spdlog::level::err), "error");
}

// --- the process's output ----------------------------------------------

class ProcessOutput : public ::testing::Test {
protected:
    // mkdtemp() writes the final name over the X's, so the pattern has to be a writable array. The
    // take() discards records and drop counts left in the shared queue by an earlier test.
    void SetUp() override {
        char pattern[] = "/tmp/orvix-log-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        output().queue().take();
    }
    // The target moves to stdout before the directory goes, so that the logger no longer writes to
    // a file in it. The level goes back to info because the logger outlives the test, and another
    // test expects that level.
    void TearDown() override {
        output().set_target("stdout");
        output().set_level(spdlog::level::info);
        output().queue().take();
        std::filesystem::remove_all(dir_);
    }
    static LogOutput& output() { return LogOutput::process(); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    static std::vector<std::string> lines_of(const std::string& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::filesystem::path dir_;
};

TEST_F(ProcessOutput, IsTheDefaultLoggerAtLevelInfo) {
    LogOutput& out = output();
    EXPECT_EQ(spdlog::default_logger_raw()->level(), spdlog::level::info);
    out.set_target(path("a.log"));
    spdlog::info("seen");
    spdlog::debug("not seen");
    out.set_level(spdlog::level::debug);
    spdlog::debug("seen at debug");
    EXPECT_EQ(spdlog::default_logger_raw()->level(), spdlog::level::debug);
    // The file is read with no flush and while it is still the target, so a line has to be in it
    // by the time the log call returns.
    const auto lines = lines_of(path("a.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] seen)")))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] [debug] seen at debug")) << lines[1];
}

TEST_F(ProcessOutput, FileTargetAppendsCloseOnExecOffTheStandardStreams) {
    {
        // A line already in the file shows whether opening it as a target truncates it.
        std::ofstream existing(path("kept.log"));
        existing << "earlier line\n";
    }
    // With standard input closed, the next open() would get descriptor 0.
    const int saved_stdin = ::dup(0);
    ASSERT_GE(saved_stdin, 0);
    ::close(0);
    const mode_t saved_umask = ::umask(027);
    // Two switches in a row cover both an existing file and one that has to be created, while
    // descriptor 0 is free to be taken.
    output().set_target(path("kept.log"));
    output().set_target(path("new.log"));
    ::umask(saved_umask);
    // This has to be looked at before standard input is put back, since the dup2() below fills
    // descriptor 0 again.
    const bool zero_free = ::fcntl(0, F_GETFD) < 0 && errno == EBADF;
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    EXPECT_TRUE(zero_free) << "the log file took descriptor 0";

    spdlog::info("to the new file");
    struct stat st {};
    ASSERT_EQ(::stat(path("new.log").c_str(), &st), 0);
    // Clearing the bits of 027 from 0644 takes the group's write bit, which is not set, and all
    // bits for others: 0640 is left.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "0644 less the umask 027";

    int found = 0;
    // Each entry here is a link from a descriptor number to what it has open, which finds the log
    // file's descriptor without asking LogOutput for it.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target != path("new.log")) continue;
        const int fd = std::stoi(entry.path().filename().string());
        ++found;
        EXPECT_GT(fd, 2);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(found, 1);

    // This is the second time the file becomes the target. Two lines at the end mean that neither
    // opening removed or added anything.
    output().set_target(path("kept.log"));
    spdlog::info("appended");
    const auto kept = lines_of(path("kept.log"));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], "earlier line");
    EXPECT_TRUE(kept[1].ends_with("] [info] appended"));
}

TEST_F(ProcessOutput, AFileThatCannotBeOpenedLeavesTheTargetAsItWas) {
    output().set_target(path("a.log"));
    try {
        // The new file has to be opened before the old one is given up; otherwise the failed call
        // would leave the line logged below without its file.
        output().set_target(path("missing/dir.log"));
        FAIL() << "no error for a path in a missing directory";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    spdlog::info("still here");
    const auto lines = lines_of(path("a.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] [info] still here"));
}

// Threads log through the default logger, as drivers do, while another
// thread moves the target between two files and the queue, a few hundred
// times. Every line ends up whole in exactly one place, or is counted as
// dropped by the queue.
TEST_F(ProcessOutput, SwitchingWhileThreadsLogLosesAndTearsNothing) {
    constexpr int kThreads = 4, kRounds = 300;
    LogOutput& out = output();
    out.set_target(path("a.log"));
    std::atomic<int> rounds{0};
    std::vector<LogRecord> queued;
    std::thread switcher([&] {
        // The target starts at a.log and goes to b.log, the queue and back, 100 times each. Round
        // 299 is the last, and 299 % 3 = 2 leaves it at a.log.
        for (int round = 0; round < kRounds; ++round) {
            switch (round % 3) {
                case 0: out.set_target(path("b.log")); break;
                case 1: out.set_target("queue"); break;
                case 2: out.set_target(path("a.log")); break;
            }
            // The queue is drained in every round, not just after it was the target, so a line
            // that arrives during a switch is still collected. Only this thread touches the vector
            // until it is joined.
            for (auto& record : out.queue().take()) queued.push_back(std::move(record));
            rounds.store(round + 1);
            std::this_thread::sleep_for(100us);
        }
    });
    // Each thread logs until every switch is done, and at least 1000 lines.
    std::vector<int> logged(kThreads, 0);
    // The helper is asked for one call per thread, and that call does its own looping. The counter
    // is a reference into the vector, so the number of lines outlives the call, and each thread
    // writes only its own element.
    log_from_threads(kThreads, 1, [&](int t, int) {
        for (int& n = logged[t]; n < 1000 || rounds.load() < kRounds; ++n) spdlog::info("line {} {}", t, n);
    });
    // The join comes before the check that may return, because destroying a std::thread that is
    // still joinable ends the process.
    switcher.join();
    ASSERT_FALSE(HasFatalFailure());
    out.set_target("stdout");
    // A last drain after the target has left the queue picks up what came in since the switcher's
    // final take().
    for (auto& record : out.queue().take()) queued.push_back(std::move(record));
    std::size_t total = 0;
    for (int n : logged) total += static_cast<std::size_t>(n);

    std::set<std::pair<int, int>> seen;
    std::uint64_t dropped = 0, duplicates = 0, torn = 0;
    const auto count = [&](const std::smatch& m) {
        // emplace() reports false when the pair is already there, so a line that reached two
        // places, or one place twice, adds one here.
        duplicates += !seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second;
    };
    // File lines carry a time and level in front, queued records the bare text. The whole line has
    // to match, so a cut line or two run together count as torn.
    const std::regex file_line(R"(\[[^\]]+\] \[info\] line (\d) (\d+))");
    for (const char* name : {"a.log", "b.log"}) {
        for (const auto& line : lines_of(path(name))) {
            std::smatch m;
            if (std::regex_match(line, m, file_line)) {
                count(m);
            } else {
                ++torn;
                ADD_FAILURE() << name << ": " << line;
            }
        }
    }
    const std::regex queued_line(R"(line (\d) (\d+))");
    const std::regex fell_behind(R"(Log queue fell behind: (\d+) lines dropped)");
    for (const auto& record : queued) {
        std::smatch m;
        if (std::regex_match(record.text, m, queued_line)) {
            count(m);
        } else if (std::regex_match(record.text, m, fell_behind)) {
            // One report may stand for many lines, so its number is added and not the record
            // itself.
            dropped += std::stoull(m[1]);
        } else {
            ++torn;
            ADD_FAILURE() << "queued: " << record.text;
        }
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(duplicates, 0u);
    // Every logged line must be accounted for: if 5000 were logged and 30 dropped, 4970 different
    // ones have to be found.
    EXPECT_EQ(seen.size() + dropped, total);
    std::printf("%zu lines, %zu to the queue, %llu dropped\n", total, queued.size(),
                static_cast<unsigned long long>(dropped));
    // The sums above would also hold if a file had never been used, so both are checked to have
    // received lines.
    EXPECT_FALSE(lines_of(path("a.log")).empty());
    EXPECT_FALSE(lines_of(path("b.log")).empty());
}

// A child forked while threads log through the queue: it must not inherit
// a lock held by a thread it does not have, starts with an empty queue, and
// writes its lines to standard error.
TEST_F(ProcessOutput, ForkWhileThreadsLogToTheQueue) {
    LogOutput& out = output();
    out.set_target("queue");
    const int ready = out.queue().readiness_fd();
    std::atomic<bool> logging{true};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&, t] {
            for (int n = 0; logging.load(); ++n) spdlog::info("line {} {}", t, n);
        });
    }
    // Waiting for a first record means the parent's queue is in use before the first fork.
    ASSERT_TRUE(eventually([&] { return out.queue().size() > 0; }));

    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        int err[2];
        if (::pipe(err) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            break;
        }
        const pid_t child = ::fork();
        // The child has only the thread that called fork(). It reports through its exit status, as
        // a failed expectation here would not reach the parent's results, and leaves by _exit() so
        // that the parent's exit handlers and buffered output are not run twice.
        if (child == 0) {
            ::dup2(err[1], 2);
            const bool empty = out.queue().size() == 0 && out.queue().dropped() == 0;
            // The same descriptor number is tested as in the parent, where waiting records make it
            // readable. In the child it must stand for the child's own empty queue.
            const bool own_descriptor = !readable(ready);
            spdlog::info("child {}", round);
            // Checked after logging: the line must not have gone to the queue, and the target must
            // no longer be the queue.
            const bool moved = !out.to_queue() && out.queue().size() == 0;
            ::_exit(empty && own_descriptor && moved ? 0 : 1);
        }
        ::close(err[1]);
        if (child < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            ::close(err[0]);
            break;
        }
        // Hang guard: a child blocked on an inherited lock is killed after
        // a minute and reported.
        int status = 0;
        // The child is waited for before its output is read, which works because its single short
        // line fits in the pipe.
        const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        std::string said;
        char chunk[256];
        // Reading ends at end of file, which comes because the parent closed its own write end and
        // the child is gone.
        for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
        ::close(err[0]);
        EXPECT_TRUE(ended) << "child " << round << " hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << round;
        // The line feed is part of the search, so "child 1" is not found in "child 10".
        EXPECT_NE(said.find("[info] child " + std::to_string(round) + "\n"), std::string::npos) << said;
        // Draining makes room again, so the loggers are adding records, not just dropping them,
        // around the next fork.
        out.queue().take();
    }
    logging.store(false);
    for (auto& t : loggers) t.join();
    EXPECT_TRUE(out.to_queue()) << "the parent's target is its own";
}

}  // namespace
}  // namespace orvix
