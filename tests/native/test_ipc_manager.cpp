#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/shm/ipc_manager.hpp"
#include "log_capture.hpp"

using orvix::IPCManager;
using orvix::SensorMessage;
using orvix::testing::LogCapture;

namespace {

std::string unique_name(const char* tag) {
    static int counter = 0;
    return "orvix_test_" + std::to_string(::getpid()) + "_" + tag + "_" + std::to_string(counter++);
}

bool name_exists(const std::string& name) { return ::access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

// An independent read-only view of the segment, as another process maps it.
class SegmentView {
public:
    SegmentView(const std::string& name, std::size_t size) : size_(size) {
        const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) return;
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) base_ = static_cast<const unsigned char*>(p);
    }
    ~SegmentView() {
        if (base_) ::munmap(const_cast<unsigned char*>(base_), size_);
    }
    bool ok() const { return base_ != nullptr; }
    std::uint32_t count() const {
        std::uint32_t n;
        std::memcpy(&n, base_, 4);
        return n;
    }
    SensorMessage record(std::size_t k) const {
        SensorMessage msg;
        std::memcpy(&msg, base_ + 4 + 624 * k, sizeof msg);  // unaligned in the segment
        return msg;
    }
    std::uint64_t sequence(std::size_t at) const {
        std::uint64_t n;
        std::memcpy(&n, base_ + at, 8);
        return n;
    }
    std::vector<unsigned char> bytes() const { return {base_, base_ + size_}; }
    bool zero(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i)
            if (base_[i] != 0) return false;
        return true;
    }

private:
    const unsigned char* base_ = nullptr;
    std::size_t size_;
};

std::vector<SensorMessage> batch_of(std::size_t n, const std::string& tag) {
    std::vector<SensorMessage> batch(n);
    for (std::size_t i = 0; i < n; ++i) {
        batch[i].set_source_id(tag + std::to_string(i));
        batch[i].set_protocol("serial");
        batch[i].timestamp = 1000.0 + static_cast<double>(i);
        batch[i].set_payload("{\"i\":" + std::to_string(i) + "}");
        std::memset(reinterpret_cast<char*>(&batch[i]) + 620, 0xAB, 4);  // padding goes too
    }
    return batch;
}

bool same_bytes(const SensorMessage& a, const SensorMessage& b) { return std::memcmp(&a, &b, 624) == 0; }

}  // namespace

TEST(IPCManager, CreatesAZeroedOwnerWritableSegment) {
    LogCapture log;
    const std::string name = unique_name("create");
    {
        IPCManager ipc(name, 65536);
        ASSERT_TRUE(ipc.mapped());
        EXPECT_EQ(ipc.capacity(), 105u);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"info Created shared memory: " + name + " (65536 bytes)"});
        struct stat st {};
        ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 65536);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
        SegmentView view(name, 65536);
        ASSERT_TRUE(view.ok());
        EXPECT_TRUE(view.zero(0, 65536));
    }
    EXPECT_FALSE(name_exists(name));
}

TEST(IPCManager, BatchLayoutCapAndStaleRecords) {
    const std::string name = unique_name("layout");
    IPCManager ipc(name, 65536);
    SegmentView view(name, 65536);
    ASSERT_TRUE(view.ok());

    const auto big = batch_of(300, "big");
    EXPECT_EQ(ipc.write_messages(big), 105u);
    EXPECT_EQ(ipc.messages_written(), 105u);
    EXPECT_EQ(view.count(), 105u);
    for (std::size_t k = 0; k < 105; ++k) ASSERT_TRUE(same_bytes(view.record(k), big[k])) << k;
    EXPECT_TRUE(view.zero(4 + 624 * 105, 65528)) << "the tail holds only the sequence number";
    EXPECT_EQ(view.sequence(65528), 2u);

    EXPECT_EQ(ipc.write_messages({}), 0u);
    EXPECT_EQ(view.count(), 105u);
    EXPECT_EQ(ipc.messages_written(), 105u);

    const auto small = batch_of(3, "small");
    EXPECT_EQ(ipc.write_messages(small), 3u);
    EXPECT_EQ(view.count(), 3u);
    EXPECT_EQ(ipc.messages_written(), 108u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bytes(view.record(k), small[k]));
    for (std::size_t k = 3; k < 105; ++k) ASSERT_TRUE(same_bytes(view.record(k), big[k])) << k;
}

TEST(IPCManager, SegmentsTooSmallForARecord) {
    for (std::size_t size : {std::size_t{4}, std::size_t{12}, std::size_t{16}, std::size_t{600}, std::size_t{627}}) {
        const std::string name = unique_name("small");
        IPCManager ipc(name, size);
        ASSERT_TRUE(ipc.mapped());
        SegmentView view(name, size);
        // Make the count visibly non-zero first, so the 0 below is a write.
        int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        const std::uint32_t junk = 77;
        ASSERT_EQ(::pwrite(fd, &junk, 4, 0), 4);
        ::close(fd);
        EXPECT_EQ(ipc.write_messages(batch_of(2, "x")), 0u);
        EXPECT_EQ(view.count(), 0u);
        // A batch that fits no record is still a batch: the number moves.
        const auto at = IPCManager::sequence_offset(size);
        ASSERT_EQ(at.has_value(), size >= 16) << size;
        if (at) {
            EXPECT_TRUE(view.zero(4, *at));
            EXPECT_EQ(view.sequence(*at), 2u);
        } else {
            EXPECT_TRUE(view.zero(4, size));
        }
        EXPECT_EQ(ipc.messages_written(), 0u);
    }
    const std::string name = unique_name("tiny");
    IPCManager tiny(name, 2);
    EXPECT_EQ(tiny.write_messages(batch_of(1, "x")), 0u);
}

TEST(IPCManager, SequenceNumberSlotIsTheLastAlignedEightBytesOfTheTail) {
    struct Case {
        std::size_t size;
        std::optional<std::size_t> at;
    };
    const Case cases[] = {
        {65536, 65528},                  // the runtime's segment: tail 65524..65535
        {65531, std::nullopt},           // tail 65524..65530: no aligned 8 bytes in it
        {65532, std::nullopt},           // 8 bytes of tail, but 65524 is not 8-aligned
        {65540, 65528},                  // tail 65524..65539: the last aligned 8 start at 65528
        {4 + 624 + 7, std::nullopt},     // one record, 7-byte tail
        {4 + 624 + 12, 632},             // one record, room behind it
        {16, 8},                         // no record, header and a number
        {12, std::nullopt},
        {11, std::nullopt},
        {4, std::nullopt},
        {2, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(IPCManager::sequence_offset(c.size), c.at) << c.size;
}

TEST(IPCManager, SequenceNumberAdvancesByTwoPerNonEmptyBatch) {
    const std::string name = unique_name("seq");
    IPCManager ipc(name, 65536);
    SegmentView view(name, 65536);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view.sequence(65528), 0u) << "zero: no batch yet";

    std::uint64_t expected = 0;
    for (std::size_t n : {std::size_t{1}, std::size_t{300}, std::size_t{3}, std::size_t{105}, std::size_t{2}}) {
        ASSERT_GT(ipc.write_messages(batch_of(n, "b")), 0u);
        expected += 2;
        EXPECT_EQ(view.sequence(65528), expected) << "even after the batch of " << n;

        const std::vector<unsigned char> before = view.bytes();
        EXPECT_EQ(ipc.write_messages({}), 0u);
        EXPECT_EQ(view.bytes(), before) << "an empty batch touches nothing";
    }
}

// The odd phase is what lets a reader reject a copy that overlapped a batch:
// another thread must be able to catch the number odd while batches are
// written, and find it even and counting batches once the writer is done.
TEST(IPCManager, NumberIsOddWhileABatchIsWritten) {
    const std::string name = unique_name("odd");
    IPCManager ipc(name, 65536);
    ASSERT_TRUE(ipc.mapped());
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* view = ::mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(view, MAP_FAILED);
    std::atomic_ref<std::uint64_t> number(
        *reinterpret_cast<std::uint64_t*>(static_cast<unsigned char*>(view) + 65528));

    std::atomic<bool> seen_odd{false};
    std::atomic<bool> writer_done{false};
    std::uint64_t batches = 0;  // the writer's until it is joined
    std::thread writer([&] {
        const auto batch = batch_of(105, "w");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
        while (!seen_odd.load() && std::chrono::steady_clock::now() < deadline) {
            ipc.write_messages(batch);
            ++batches;
        }
        writer_done = true;
    });
    std::uint64_t last = 0;
    bool backwards = false;
    while (!seen_odd.load() && !writer_done.load()) {
        const std::uint64_t now = number.load(std::memory_order_acquire);
        backwards = backwards || now < last;
        last = now;
        if (now & 1) seen_odd = true;
    }
    writer.join();
    EXPECT_TRUE(seen_odd.load());
    EXPECT_FALSE(backwards);
    EXPECT_EQ(number.load(), 2 * batches);
    ::munmap(view, 65536);
}

TEST(IPCManager, NamesThatDoNotNameExactlyOneObjectAreRefused) {
    const std::string base = unique_name("n");
    const std::string invalid = "Invalid argument", too_long = "File name too long";
    const std::pair<std::string, std::string> refused[] = {
        {"", invalid},
        {"/", invalid},
        {"a/b", invalid},
        {"//" + base, invalid},           // shm_open alone would strip both slashes
        {base + "/", invalid},
        {std::string(base + '\0' + "x"), invalid},  // shm_open alone would stop at the zero byte
        {std::string(256, 'n'), too_long},  // longer than NAME_MAX
        {"/" + std::string(256, 'n'), too_long},
    };
    for (const auto& [name, reason] : refused) {
        LogCapture log;
        IPCManager ipc(name, 65536);
        EXPECT_FALSE(ipc.mapped()) << name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to create shared memory: " + name + ": " + reason});
        EXPECT_EQ(ipc.write_messages(batch_of(1, "x")), 0u);
    }
    EXPECT_FALSE(name_exists(base));

    // A leading slash is optional, and a name of NAME_MAX bytes is allowed.
    const std::string longest = base + std::string(255 - base.size(), 'n');
    for (const std::string& name : {"/" + base, longest, "/" + longest}) {
        IPCManager ipc(name, 65536);
        EXPECT_TRUE(ipc.mapped()) << name;
        EXPECT_TRUE(name_exists(name.front() == '/' ? name.substr(1) : name));
        ipc.destroy_shm();
        EXPECT_FALSE(name_exists(name.front() == '/' ? name.substr(1) : name));
    }
    IPCManager with_slash("/" + base, 65536);
    SegmentView plain(base, 65536);  // "x" and "/x" are one object
    ASSERT_TRUE(plain.ok());
    with_slash.write_messages(batch_of(4, "s"));
    EXPECT_EQ(plain.count(), 4u);
}

// A second manager under a name still held (a runtime built again before the
// old one is released) makes a new object: readers that still map the old
// one keep it whole, and releasing the two in either order leaves the name to
// whichever is still alive.
TEST(IPCManager, OurOwnExistingObjectIsReplacedAndEachReleaseLeavesTheOthersName) {
    for (const bool older_goes_first : {true, false}) {
        const std::string name = unique_name("replace");
        auto older = std::make_unique<IPCManager>(name, 65536);
        older->write_messages(batch_of(5, "a"));
        SegmentView old_view(name, 65536);
        auto newer = std::make_unique<IPCManager>(name, 65536);
        ASSERT_TRUE(newer->mapped());
        {
            SegmentView view(name, 65536);
            EXPECT_TRUE(view.zero(0, 65536));
        }
        EXPECT_EQ(old_view.count(), 5u) << "the old object is left whole";
        auto& first = older_goes_first ? older : newer;
        auto& second = older_goes_first ? newer : older;
        first->destroy_shm();
        EXPECT_EQ(name_exists(name), older_goes_first) << "older first: " << older_goes_first;
        if (older_goes_first) {
            newer->write_messages(batch_of(2, "n"));
            SegmentView view(name, 65536);
            EXPECT_EQ(view.count(), 2u) << "a reader finds the live manager's segment";
        }
        second->destroy_shm();
        second->destroy_shm();
        EXPECT_FALSE(name_exists(name));
        EXPECT_EQ(second->write_messages(batch_of(1, "a")), 0u);
    }
}

// What may stand under the segment's name without being a segment of ours:
// each is refused and left as it was.
TEST(IPCManager, ObjectsOfAnotherKindAreNeitherUsedNorRemoved) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const std::string& name) { ASSERT_EQ(::mkfifo(("/dev/shm/" + name).c_str(), 0600), 0); },
         "it is a FIFO, not a shared-memory object"},
        {"directory", [](const std::string& name) { ASSERT_EQ(::mkdir(("/dev/shm/" + name).c_str(), 0700), 0); },
         "it is a directory, not a shared-memory object"},
        {"stream",
         [](const std::string& name) {
             const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "ORVXSTR1", 8, 0), 8);
             ::close(fd);
         },
         "it is a stream"},
    };
    for (const auto& c : cases) {
        const std::string name = unique_name(c.what);
        c.make(name);
        struct stat before {};
        ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &before), 0);
        {
            LogCapture log;
            IPCManager ipc(name, 65536);
            EXPECT_FALSE(ipc.mapped()) << c.what;
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"error Failed to create shared memory: " + name + ": " + c.reason})
                << c.what;
        }
        struct stat after {};
        ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &after), 0) << c.what << " was removed";
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_size, before.st_size) << c.what;
        if (S_ISDIR(after.st_mode)) ::rmdir(("/dev/shm/" + name).c_str());
        else ::unlink(("/dev/shm/" + name).c_str());
    }
}

TEST(IPCManager, RefusedNameRunsWithoutExport) {
    LogCapture log;
    IPCManager ipc("bad/name", 65536);  // a slash inside the name is refused by shm_open
    EXPECT_FALSE(ipc.mapped());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error Failed to create shared memory: bad/name: Invalid argument"});
    EXPECT_EQ(ipc.write_messages(batch_of(3, "x")), 0u);
    EXPECT_EQ(ipc.messages_written(), 0u);
    ipc.destroy_shm();
}

TEST(IPCManager, ObjectOfAnotherUserIsNeitherUsedNorRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the object to another user";
    const std::string name = unique_name("foreign");
    int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    const char marker[] = "theirs";
    ASSERT_EQ(::pwrite(fd, marker, sizeof marker, 0), static_cast<ssize_t>(sizeof marker));
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    {
        LogCapture log;
        IPCManager ipc(name, 65536);
        EXPECT_FALSE(ipc.mapped());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to create shared memory: " + name +
                                                         ": it belongs to another user"});
        EXPECT_EQ(ipc.write_messages(batch_of(1, "x")), 0u);
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 4096) << "not resized";
    char back[sizeof marker] = {};
    ASSERT_EQ(::pread(fd, back, sizeof back, 0), static_cast<ssize_t>(sizeof back));
    EXPECT_STREQ(back, marker);
    EXPECT_TRUE(name_exists(name)) << "not removed";
    ::close(fd);
    ::shm_unlink(name.c_str());
}

TEST(IPCManager, MapFailureLeavesNoNameAndExportsNothing) {
    LogCapture log;
    const std::string name = unique_name("nomap");
    {
        IPCManager ipc(name, 0);  // a zero-length mapping is refused
        EXPECT_FALSE(ipc.mapped());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to map shared memory"});
        EXPECT_EQ(ipc.write_messages(batch_of(1, "x")), 0u);
        EXPECT_FALSE(name_exists(name)) << "a segment that failed half made is not left behind";
    }
}

#ifdef ORVIX_C_READER_PATH
namespace {

struct ReaderRun {
    int status;
    std::string out;
};

ReaderRun run_c_reader(const std::string& args) {
    const std::string command = std::string(ORVIX_C_READER_PATH) + " " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

// Anything else under a name (/dev/shm is writable by every user) is refused
// at once by both C programs, with one line and status 1; a FIFO used to
// block the open for ever.
TEST(IPCManager, CProgramsRefuseWhatIsNotARegularFile) {
    struct Kind {
        const char* what;
        mode_t mode;
    };
    for (const Kind& kind : {Kind{"a FIFO", S_IFIFO | 0600}, Kind{"a directory", 0},
                             Kind{"a character device", S_IFCHR | 0600}}) {
        const std::string name = unique_name("kind");
        const std::string path = "/dev/shm/" + name;
        const int made = kind.mode == 0 ? ::mkdir(path.c_str(), 0700)
                                        : ::mknod(path.c_str(), kind.mode, S_ISCHR(kind.mode) ? ::makedev(1, 3) : 0);
        if (made != 0 && errno == EPERM) continue;  // a device node needs root
        ASSERT_EQ(made, 0) << kind.what;
        struct statvfs fs {};
        if (S_ISCHR(kind.mode) && ::statvfs("/dev/shm", &fs) == 0 && (fs.f_flag & ST_NODEV) != 0) {
            ::unlink(path.c_str());  // where devices cannot be opened at all, the open refuses it
            continue;
        }
        for (const char* program : {ORVIX_C_READER_PATH, ORVIX_STREAM_FOLLOW_PATH}) {
            const std::string command = std::string(program) + " " + name + " 2>&1";
            FILE* pipe = ::popen(command.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::string out;
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
            const int status = ::pclose(pipe);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << program << " on " << kind.what;
            EXPECT_EQ(out, "/" + name + " is " + kind.what + ", not a shared-memory object\n") << program;
        }
        if (kind.mode == 0) ::rmdir(path.c_str());
        else ::unlink(path.c_str());
    }
}

TEST(IPCManager, CReaderInAnotherProcessPrintsTheBatchFieldByField) {
    const std::string name = unique_name("creader");
    IPCManager ipc(name, 65536);
    ASSERT_TRUE(ipc.mapped());
    EXPECT_EQ(run_c_reader(name).out, "record_count=0 sequence=0 retries=0\n");

    ipc.write_messages(batch_of(50, "old"));
    ipc.write_messages(batch_of(2, "c"));
    const std::string expected =
        "record_count=2 sequence=4 retries=0\n"
        "record 0: source_id=\"c0\" protocol=\"serial\" timestamp=1000.000000 payload_size=7 payload={\"i\":0}\n"
        "record 1: source_id=\"c1\" protocol=\"serial\" timestamp=1001.000000 payload_size=7 payload={\"i\":1}\n";
    for (const std::string& arg : {name, "/" + name}) {
        const ReaderRun run = run_c_reader(arg);
        EXPECT_EQ(run.status, 0) << arg;
        EXPECT_EQ(run.out, expected) << arg;
    }

    // A writer that died mid-batch leaves the number odd: the reader gives up.
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    const std::uint64_t odd = 5;
    ASSERT_EQ(::pwrite(fd, &odd, 8, 65528), 8);
    ::close(fd);
    const ReaderRun dead = run_c_reader(name + " --tries 30");
    EXPECT_EQ(dead.status, 3);
    EXPECT_EQ(dead.out, "");

    EXPECT_EQ(run_c_reader(unique_name("absent")).status, 1);
    EXPECT_EQ(run_c_reader(name + " --tries x").status, 2);
}
#endif
// A batch handed over as two runs (as the ring shows a wrapped queue) leaves
// the segment byte for byte as the same batch in one vector, for every split
// and for batches shorter and longer than the segment holds.
TEST(IPCManager, TwoRunsWriteWhatOneBatchWrites) {
    const std::string joined_name = unique_name("joined");
    const std::string split_name = unique_name("split");
    IPCManager joined(joined_name, 65536);
    IPCManager split(split_name, 65536);
    SegmentView joined_view(joined_name, 65536);
    SegmentView split_view(split_name, 65536);
    ASSERT_TRUE(joined_view.ok() && split_view.ok());

    struct Case { std::size_t total, in_first; };
    for (const Case c : {Case{1, 0}, Case{1, 1}, Case{50, 20}, Case{105, 0}, Case{105, 104}, Case{300, 0},
                         Case{300, 60}, Case{300, 105}, Case{300, 200}}) {
        const auto batch = batch_of(c.total, "r" + std::to_string(c.total) + "_" + std::to_string(c.in_first));
        const std::span<const SensorMessage> all(batch);
        const std::size_t want = joined.write_messages(batch);
        EXPECT_EQ(split.write_records(all.first(c.in_first), all.subspan(c.in_first)), want);
        EXPECT_EQ(split.messages_written(), joined.messages_written());
        EXPECT_EQ(split_view.count(), joined_view.count()) << c.total << "/" << c.in_first;
        for (std::size_t k = 0; k < 105; ++k)
            ASSERT_TRUE(same_bytes(split_view.record(k), joined_view.record(k))) << c.total << "/" << c.in_first << " record " << k;
    }
    EXPECT_EQ(split.write_records({}, {}), 0u);
}

namespace {

// Whether some descriptor anywhere holds a writer lock on the object behind
// `fd`, asked without taking any lock, as a reader asks.
bool writer_lock_held(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

}  // namespace

// A reader can tell a segment that its writer still holds from one left
// behind: the lock lasts as long as the writer's descriptor, in a forked
// child's copy too, and goes with a writer that is killed.
TEST(IPCManager, HoldsAWriterLockExactlyWhileItHoldsTheSegment) {
    const std::string name = unique_name("lock");
    IPCManager ipc(name, 65536);
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writer_lock_held(fd));

    const pid_t child = ::fork();
    if (child == 0) {
        ipc.detach();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(writer_lock_held(fd)) << "a child letting go of its copy leaves ours";
    ipc.destroy_shm();
    EXPECT_FALSE(writer_lock_held(fd));
    ::close(fd);

    // A writer killed before it could remove the name leaves it unlocked.
    const std::string killed = unique_name("killed");
    const pid_t writer = ::fork();
    if (writer == 0) {
        IPCManager mine(killed, 65536);
        ::kill(::getpid(), SIGKILL);
    }
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    const int left = ::shm_open(killed.c_str(), O_RDONLY, 0);
    ASSERT_GE(left, 0) << "the name stays";
    EXPECT_FALSE(writer_lock_held(left));
    IPCManager next(killed, 65536);  // a new writer replaces it, and holds the new one
    EXPECT_FALSE(writer_lock_held(left));
    const int now = ::shm_open(killed.c_str(), O_RDONLY, 0);
    ASSERT_GE(now, 0);
    EXPECT_TRUE(writer_lock_held(now));
    ::close(now);
    ::close(left);
}
