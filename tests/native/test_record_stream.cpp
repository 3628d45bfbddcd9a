#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/shm/ipc_manager.hpp"
#include "core/shm/record_stream.hpp"
#include "log_capture.hpp"

using orvix::IPCManager;
using orvix::RecordRuns;
using orvix::RecordStream;
using orvix::SensorMessage;
using orvix::testing::LogCapture;

namespace {

std::string unique_name(const char* tag) {
    static int counter = 0;
    return "orvix_test_" + std::to_string(::getpid()) + "_stream_" + tag + "_" + std::to_string(counter++);
}

bool name_exists(const std::string& name) { return ::access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

std::uint64_t now_ns() {
    timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The stream as another process maps it: read-only, through its own
// descriptor, so it stays readable after the name is gone.
class StreamView {
public:
    explicit StreamView(const std::string& name) {
        fd_ = ::shm_open(name.c_str(), O_RDONLY, 0);
        if (fd_ < 0) return;
        struct stat st {};
        ::fstat(fd_, &st);
        size_ = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        if (p != MAP_FAILED) base_ = static_cast<const unsigned char*>(p);
    }
    ~StreamView() {
        if (base_) ::munmap(const_cast<unsigned char*>(base_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return base_ != nullptr; }
    std::size_t size() const { return size_; }
    template <class T>
    T at(std::size_t offset) const {
        T v;
        std::memcpy(&v, base_ + offset, sizeof v);
        return v;
    }
    std::string text(std::size_t offset, std::size_t n) const {
        return {reinterpret_cast<const char*>(base_ + offset), n};
    }
    std::uint64_t slot_number(std::uint64_t slots, std::uint64_t n) const {
        return at<std::uint64_t>(64 + (n % slots) * 640);
    }
    SensorMessage slot_record(std::uint64_t slots, std::uint64_t n) const {
        return at<SensorMessage>(64 + (n % slots) * 640 + 16);
    }
    struct stat stat() const {
        struct stat st {};
        ::fstat(fd_, &st);
        return st;
    }

private:
    int fd_ = -1;
    std::size_t size_ = 0;
    const unsigned char* base_ = nullptr;
};

SensorMessage record(std::uint64_t n) {
    SensorMessage msg;
    msg.set_source_id("src" + std::to_string(n % 7));
    msg.set_protocol("serial");
    msg.timestamp = 1000.0 + static_cast<double>(n);
    msg.set_payload("{\"n\":" + std::to_string(n) + "}");
    std::memset(reinterpret_cast<char*>(&msg) + 620, 0xAB, 4);  // the padding goes too
    return msg;
}

std::vector<SensorMessage> records(std::uint64_t from, std::size_t count) {
    std::vector<SensorMessage> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(record(from + i));
    return out;
}

RecordRuns runs_of(const std::vector<SensorMessage>& batch) { return {batch, {}}; }

bool same_bytes(const SensorMessage& a, const SensorMessage& b) { return std::memcmp(&a, &b, 624) == 0; }

}  // namespace

TEST(RecordStream, CreatesTheDocumentedHeaderAndRemovesTheName) {
    LogCapture log;
    const std::string name = unique_name("create");
    const std::uint64_t before = now_ns();
    {
        RecordStream stream(name, 1024);
        ASSERT_TRUE(stream.mapped());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"info Created stream: " + name + " (1024 records, 655424 bytes)"});
        StreamView view(name);
        ASSERT_TRUE(view.ok());
        EXPECT_EQ(view.size(), 64u + 1024u * 640u);
        const struct stat st = view.stat();
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_GE(st.st_blocks * 512, static_cast<off_t>(view.size())) << "every page reserved at creation";

        EXPECT_EQ(view.text(0, 8), "ORVXSTR1");
        EXPECT_EQ(view.at<std::uint32_t>(8), 1u);
        EXPECT_EQ(view.at<std::uint32_t>(12), 624u);
        EXPECT_EQ(view.at<std::uint32_t>(16), 1024u);
        EXPECT_EQ(view.at<std::uint32_t>(20), 640u);
        EXPECT_EQ(view.at<std::uint32_t>(24), static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(view.at<std::uint32_t>(28), 0u);
        EXPECT_EQ(view.at<std::uint64_t>(32), 0u);
        const auto created = view.at<std::uint64_t>(48);
        EXPECT_GE(created, before);
        EXPECT_LE(created, now_ns());
        EXPECT_EQ(view.at<std::uint64_t>(40), created) << "the heartbeat starts at creation";
        EXPECT_EQ(view.at<std::uint64_t>(56), 0u);
    }
    EXPECT_FALSE(name_exists(name));
}

TEST(RecordStream, SlotCountsOtherThanPowersOfTwoInRangeAreRefused) {
    const std::uint64_t refused[] = {0, 1, 512, 1000, 1023, 1025, 3072, 2097152, UINT64_MAX};
    for (const std::uint64_t slots : refused) {
        LogCapture log;
        const std::string name = unique_name("slots");
        RecordStream stream(name, slots);
        EXPECT_FALSE(stream.mapped()) << slots;
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "error Failed to create stream: records must be a power of two from 1024 to "
                                   "1048576, not " + std::to_string(slots)});
        EXPECT_FALSE(name_exists(name));
        const auto batch = records(0, 3);
        stream.append(runs_of(batch));
        EXPECT_EQ(stream.written(), 0u);
    }
    for (const std::uint64_t slots : {1024u, 2048u, 4096u}) {
        RecordStream stream(unique_name("slots"), slots);
        EXPECT_TRUE(stream.mapped()) << slots;
    }
}

TEST(RecordStream, NamesThatDoNotNameExactlyOneObjectAreRefused) {
    const std::string base = unique_name("n");
    const std::string refused[] = {"", "/", "a/b", "//" + base, std::string(base + '\0' + "x")};
    for (const std::string& name : refused) {
        LogCapture log;
        RecordStream stream(name, 1024);
        EXPECT_FALSE(stream.mapped());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to create stream: \"" + name +
                                                        "\" does not name one shared-memory object"});
    }
    LogCapture log;
    RecordStream too_long(std::string(256, 'n'), 1024);  // the system's own limit, with its reason
    EXPECT_FALSE(too_long.mapped());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to create stream: File name too long"});
    EXPECT_FALSE(name_exists(base));

    RecordStream with_slash("/" + base, 1024);
    EXPECT_TRUE(with_slash.mapped());
    EXPECT_TRUE(name_exists(base)) << "\"x\" and \"/x\" are one object";
}

// Each record goes to slot n mod slots behind its number, byte for byte;
// next and the heartbeat follow each batch; wrapping overwrites the oldest.
TEST(RecordStream, AppendsEveryRecordBehindItsNumber) {
    const std::string name = unique_name("append");
    RecordStream stream(name, 1024);
    StreamView view(name);
    ASSERT_TRUE(view.ok());

    std::uint64_t written = 0;
    std::uint64_t heartbeat = view.at<std::uint64_t>(40);
    for (const std::size_t n : {1u, 0u, 700u, 1023u, 2500u, 5u}) {
        const auto batch = records(written, n);
        // Handed over as two runs, as a wrapped ring shows its queue.
        const std::size_t cut = n / 3;
        stream.append({std::span(batch).first(cut), std::span(batch).subspan(cut)});
        written += n;
        EXPECT_EQ(stream.written(), written);
        EXPECT_EQ(view.at<std::uint64_t>(32), written);
        if (n != 0) {
            EXPECT_GE(view.at<std::uint64_t>(40), heartbeat);
            heartbeat = view.at<std::uint64_t>(40);
        }
    }
    // The last 1024 records are held; each slot holds its newest number.
    for (std::uint64_t k = written - 1024; k < written; ++k) {
        ASSERT_EQ(view.slot_number(1024, k), k);
        ASSERT_TRUE(same_bytes(view.slot_record(1024, k), record(k))) << k;
        ASSERT_EQ(view.at<std::uint64_t>(64 + (k % 1024) * 640 + 8), 0u);
    }
}

// A writer killed without removing its stream leaves the name behind. The
// next one replaces the object instead of rewriting it: whoever still maps
// the old one keeps it whole (and sees it unlinked), and removing the old
// writer's stream later leaves the new one's name alone.
TEST(RecordStream, ALeftoverOfOursIsReplacedNotRewritten) {
    const std::string name = unique_name("leftover");
    RecordStream old_writer(name, 2048);
    const auto batch = records(0, 10);
    old_writer.append(runs_of(batch));
    StreamView old_view(name);
    ASSERT_TRUE(old_view.ok());

    RecordStream new_writer(name, 1024);
    ASSERT_TRUE(new_writer.mapped());
    StreamView new_view(name);
    ASSERT_TRUE(new_view.ok());
    EXPECT_NE(new_view.stat().st_ino, old_view.stat().st_ino);
    EXPECT_EQ(old_view.stat().st_nlink, 0u);
    EXPECT_EQ(old_view.size(), 64u + 2048u * 640u) << "the old object keeps its size";
    EXPECT_EQ(old_view.at<std::uint64_t>(32), 10u);
    EXPECT_TRUE(same_bytes(old_view.slot_record(2048, 9), record(9)));
    EXPECT_EQ(new_view.at<std::uint64_t>(32), 0u);

    old_writer.destroy();
    EXPECT_TRUE(name_exists(name)) << "the name is the new writer's now";
    new_writer.destroy();
    EXPECT_FALSE(name_exists(name));
}

TEST(RecordStream, AnObjectOfAnotherUserIsNeitherReplacedNorRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the object to another user";
    const std::string name = unique_name("foreign");
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    {
        LogCapture log;
        RecordStream stream(name, 1024);
        EXPECT_FALSE(stream.mapped());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to create stream: \"" + name +
                                                        "\" exists and belongs to another user"});
    }
    struct stat after {};
    ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 0);
    ::close(fd);
    ::shm_unlink(name.c_str());
}

// What may stand under the stream's name without being a stream: each is
// refused with its reason and left as it was, except an empty object no
// writer holds (a creation cut short), which is replaced.
TEST(RecordStream, ObjectsThatAreNotStreamsAreNotTakenOver) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<IPCManager>(const std::string&)> make;
        std::string reason;  // empty: replaced
    };
    const auto plain_file = [](const char* bytes) {
        return [bytes](const std::string& name) -> std::unique_ptr<IPCManager> {
            const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::write(fd, bytes, std::strlen(bytes)), static_cast<ssize_t>(std::strlen(bytes)));
            ::close(fd);
            return nullptr;
        };
    };
    const std::vector<Case> cases = {
        {"live segment", [](const std::string& name) { return std::make_unique<IPCManager>(name, 65536); },
         "exists and is not a stream but a live writer's object (another runtime's segment?)"},
        {"regular file", plain_file("not a stream"), "exists and is not a stream"},
        {"fifo",
         [](const std::string& name) -> std::unique_ptr<IPCManager> {
             EXPECT_EQ(::mkfifo(("/dev/shm/" + name).c_str(), 0600), 0);
             return nullptr;
         },
         "exists and is a FIFO, not a shared-memory object"},
        {"empty object", plain_file(""), ""},
    };
    for (const auto& c : cases) {
        const std::string name = unique_name("kind");
        const auto holder = c.make(name);
        struct stat before {};
        ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &before), 0) << c.what;
        {
            LogCapture log;
            RecordStream stream(name, 1024);
            EXPECT_EQ(stream.mapped(), c.reason.empty()) << c.what;
            if (!c.reason.empty()) {
                EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to create stream: \"" + name + "\" " +
                                                                c.reason})
                    << c.what;
            }
        }
        struct stat after {};
        const bool kept = ::stat(("/dev/shm/" + name).c_str(), &after) == 0;
        if (c.reason.empty()) {
            EXPECT_FALSE(kept) << c.what << ": the stream that replaced it removes its name";
            continue;
        }
        ASSERT_TRUE(kept) << c.what << " was removed";
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_size, before.st_size) << c.what;
        if (!holder) ::unlink(("/dev/shm/" + name).c_str());
    }
}

// The writer lock readers ask for, as the segment has it: held while the
// stream is ours, gone with destroy() (and with a killed writer).
TEST(RecordStream, HoldsAWriterLockWhileItHoldsTheStream) {
    const std::string name = unique_name("lock");
    RecordStream stream(name, 1024);
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_RDLCK);
    stream.destroy();
    probe = {};
    probe.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_UNLCK);
    ::close(fd);
}

TEST(RecordStream, DetachLeavesTheNameAndWritesNothing) {
    const std::string name = unique_name("detach");
    RecordStream stream(name, 1024);
    stream.detach();
    stream.detach();
    EXPECT_FALSE(stream.mapped());
    EXPECT_TRUE(name_exists(name));
    const auto batch = records(0, 4);
    stream.append(runs_of(batch));
    StreamView view(name);
    EXPECT_EQ(view.at<std::uint64_t>(32), 0u);
    stream.destroy();
    EXPECT_TRUE(name_exists(name)) << "nothing held any more, so nothing to remove";
    ::shm_unlink(name.c_str());
}

namespace {

// Cuts the object `name` to `size` bytes as another process of the user
// would: through a descriptor of its own.
void truncate_object(const std::string& name, off_t size) {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, size), 0) << std::strerror(errno);
    ::close(fd);
}

std::string given_up_line(const std::string& name) {
    return "error Stream " + name + " was truncated by another process; the stream is given up";
}

// A mapping of a file of its own, cut to nothing under it: touching it is a
// SIGBUS that no stream's guard may take for its own.
void fault_on_a_mapping_of_no_stream() {
    char path[] = "/dev/shm/orvix_test_unwatched_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::_Exit(90);
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::unlink(path);
    if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(91);
    static_cast<volatile unsigned char*>(p)[0] = 1;
    std::_Exit(92);  // not reached: the store above faults
}

}  // namespace

// Another process truncates the object under a running writer. The batch
// that first stores past the new end gives the stream up with one error
// line; nothing before it is lost from written(), nothing after it is
// written, the name goes, and the process lives on. A cut past the slots a
// batch writes is harmless to that batch: it is found by the batch that
// reaches it.
TEST(RecordStream, AnObjectTruncatedUnderTheWriterIsGivenUpAtTheBatchThatMeetsIt) {
    struct Case {
        off_t size;              // cut to this many bytes after 10 records
        std::uint64_t given_up;  // written() when it is given up, batches of 100 after the cut
    };
    // Pages stay whole up to the one the cut falls in (4096 bytes here):
    // only a store past that page faults.
    const Case cases[] = {
        {0, 10},                  // the header too
        {64, 10},                 // header alone: slot 10 (at 6464) is past the first page
        {4096, 10},               // the same, page-exact
        {64 + 640 * 10 + 100, 10},  // inside slot 10's page: slot 12 of the batch crosses into the next
        {64 + 640 * 512, 510},    // half the ring: record 518 is the first past its page, in batch 510..609
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cut to " << c.size);
        LogCapture log;
        const std::string name = unique_name("truncated");
        RecordStream stream(name, 1024);
        ASSERT_TRUE(stream.mapped());
        stream.append(runs_of(records(0, 10)));
        truncate_object(name, c.size);
        std::uint64_t at = 10;
        while (stream.mapped() && at < 2048) {
            stream.append(runs_of(records(at, 100)));
            at += 100;
        }
        EXPECT_FALSE(stream.mapped());
        EXPECT_EQ(stream.written(), c.given_up);
        EXPECT_FALSE(name_exists(name)) << "given up as destroy() gives it up";
        stream.append(runs_of(records(at, 5)));
        EXPECT_EQ(stream.written(), c.given_up) << "nothing is written after it";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"info Created stream: " + name + " (1024 records, 655424 bytes)",
                                                         given_up_line(name)}));
    }
}

// The handler chains: a SIGBUS that is no stream's goes to the handler that
// was there before the first stream was made, or, where there was none, ends
// the process as SIGBUS does.
void exit_43(int, siginfo_t*, void*) { std::_Exit(43); }

TEST(RecordStreamDeathTest, AFaultOnAnyOtherMappingGoesToTheEarlierHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction earlier {};
            earlier.sa_sigaction = exit_43;
            earlier.sa_flags = SA_SIGINFO;
            ::sigaction(SIGBUS, &earlier, nullptr);
            RecordStream stream(unique_name("chain"), 1024);
            if (!stream.mapped()) std::_Exit(89);
            stream.destroy();  // the handler stays; the child leaves no object behind
            fault_on_a_mapping_of_no_stream();
        },
        testing::ExitedWithCode(43), "");
    EXPECT_EXIT(
        {
            ::signal(SIGBUS, SIG_DFL);  // a sanitizer's own handler out of the way
            RecordStream stream(unique_name("chain"), 1024);
            if (!stream.mapped()) std::_Exit(89);
            stream.destroy();
            fault_on_a_mapping_of_no_stream();
        },
        testing::KilledBySignal(SIGBUS), "");
}

// faulthandler (or anything installed after the first stream) sees the
// fault first; as faulthandler does, it puts back the handler it replaced
// and raises the signal again, without an address. The stream is given up
// all the same, and the process lives on.
namespace {
struct sigaction replaced {};
volatile sig_atomic_t seen_first = 0;
void like_faulthandler(int signo, siginfo_t*, void*) {
    seen_first = 1;
    ::sigaction(signo, &replaced, nullptr);
    ::raise(signo);
}
}  // namespace

TEST(RecordStreamDeathTest, AFaultRaisedAgainByALaterHandlerIsStillTheStreams) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogCapture log;
            const std::string name = unique_name("later");
            RecordStream stream(name, 1024);
            struct sigaction later {};
            later.sa_sigaction = like_faulthandler;
            later.sa_flags = SA_SIGINFO | SA_NODEFER;
            ::sigaction(SIGBUS, &later, &replaced);
            stream.append(runs_of(records(0, 10)));
            truncate_object(name, 0);
            stream.append(runs_of(records(10, 10)));
            const bool ok = seen_first == 1 && !stream.mapped() && stream.written() == 10 &&
                            log.count(given_up_line(name)) == 1 && !name_exists(name);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

#ifdef ORVIX_STREAM_FOLLOW_PATH
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

// The C follower in another process, reading while this process writes
// batches of every size with pauses of every length: every record it
// prints is the one written under its number, in order, and what it read,
// skipped and started after adds up to what was written.
TEST(RecordStream, TheCFollowerInAnotherProcessReadsOrCountsEveryRecord) {
    const std::string name = unique_name("follow");
    const std::string out = "/tmp/" + name + ".out";
    const std::string err = "/tmp/" + name + ".err";
    RecordStream stream(name, 1024);
    ASSERT_TRUE(stream.mapped());
    const std::string command = std::string(ORVIX_STREAM_FOLLOW_PATH) + " " + name + " --from-oldest > " + out +
                                " 2> " + err;
    FILE* follower = ::popen(command.c_str(), "r");
    ASSERT_NE(follower, nullptr);

    std::mt19937 random(7);
    std::uint64_t written = 0;
    const std::uint64_t total = 200000;
    while (written < total) {
        const std::size_t n = std::min<std::uint64_t>(total - written, random() % 3000 + 1);
        const auto batch = records(written, n);
        stream.append(runs_of(batch));
        written += n;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
    stream.destroy();  // the follower ends once it has read what is left
    ASSERT_EQ(WEXITSTATUS(::pclose(follower)), 0) << slurp(err);

    const std::string summary = slurp(err);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(followed (\d+) records from record (\d+), missed (\d+)\n$)")))
        << summary;
    const std::uint64_t seen = std::stoull(m[1]);
    const std::uint64_t start = std::stoull(m[2]);
    const std::uint64_t missed = std::stoull(m[3]);
    EXPECT_EQ(start + seen + missed, total);

    std::ifstream lines(out);
    std::string line;
    std::uint64_t printed = 0;
    std::int64_t last = -1;
    std::uint64_t first = 0;
    const std::regex shape(
        R"re(record (\d+): source_id="(\w+)" protocol="serial" timestamp=(\d+)\.000000 payload_size=\d+ payload=(.*))re");
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const std::uint64_t n = std::stoull(m[1]);
        if (printed == 0) first = n;
        ASSERT_GT(static_cast<std::int64_t>(n), last) << "in order";
        last = static_cast<std::int64_t>(n);
        const SensorMessage expected = record(n);
        ASSERT_EQ(m[2], std::string(expected.source_id_text()));
        ASSERT_EQ(std::stoull(m[3]), 1000 + n);
        ASSERT_EQ(m[4], std::string(expected.payload_view())) << "record " << n << " is intact";
        ++printed;
    }
    EXPECT_EQ(printed, seen);
    ASSERT_GT(seen, 0u);
    EXPECT_GE(first, start);
    std::printf("C follower: %llu read, %llu missed of %llu written\n", static_cast<unsigned long long>(seen),
                static_cast<unsigned long long>(missed), static_cast<unsigned long long>(total));
    std::remove(out.c_str());
    std::remove(err.c_str());
}
#endif
