/*
 * Checks that records kept on disk survive restarts, torn writes, damage and a size cap. The first
 * tests go at the parts directly: the scan of a segment's frames and the two-slot position file.
 * The rest drive a whole spool: append numbered records, hand some out, acknowledge them by
 * serial, close or drop the spool, then open another on the same folder and compare numbers and
 * counts. The folder is what one spool passes to the next, so the first must be gone before the
 * second opens.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/spool/spool.hpp"
#include "mqtt/spool/spool_frame.hpp"
#include "mqtt/spool/spool_lock.hpp"
#include "mqtt/spool/spool_position.hpp"

namespace fs = std::filesystem;
using orvix::Outbox;
using orvix::Spool;
using orvix::SpoolOptions;
using orvix::TakenRecord;

namespace {

// Gives a test its own folder and collects the lines its spools say. A spool made by open() calls
// back into this fixture, so it must not outlive the test body.
class SpoolFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test's name keep test processes running side by side out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("orvix_spool_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a killed run may have left, but does not create the folder: tests that write
        // files without a spool call create_directories first.
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    SpoolOptions options(std::uint64_t max_bytes = std::uint64_t{1} << 20) const {
        // The cap is passed in MiB. Division by a power of two keeps it exact: 4096 bytes become
        // 0.00390625, the figure the message about a full spool is later compared with.
        return SpoolOptions{dir_.string(), static_cast<double>(max_bytes) / (1 << 20), 1.0};
    }

    std::unique_ptr<Spool> open(std::uint64_t max_bytes = std::uint64_t{1} << 20) {
        return std::make_unique<Spool>(options(max_bytes), [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(said_mutex_);
            said_.push_back(line);
        });
    }

    std::vector<std::string> said() {
        // Returns a copy made under the lock, so a caller can look through the lines while a live
        // spool may still add more.
        std::lock_guard<std::mutex> lock(said_mutex_);
        return said_;
    }

    std::vector<fs::path> segments() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".seg") || name.ends_with(".open")) found.push_back(entry.path());
        }
        // Directory order is unspecified. Sorted by name, the first entry is the one the damage
        // test takes as the oldest segment.
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path dir_;
    std::mutex said_mutex_;
    std::vector<std::string> said_;
};

std::string payload(int n) { return "{\"source_id\":\"s\",\"n\":" + std::to_string(n) + "}"; }

void append_numbered(Outbox& outbox, int from, int to) {
    std::vector<std::string> payloads;
    // All payloads are built before the first record is made, so growth of this vector cannot move
    // a string that a record was made from.
    for (int n = from; n < to; ++n) payloads.push_back(payload(n));
    std::vector<TakenRecord> records;
    for (std::size_t i = 0; i < payloads.size(); ++i)
        records.push_back(TakenRecord{(from + static_cast<int>(i)) % 2 ? "plant/odd" : "plant/even", payloads[i]});
    outbox.append(records);
}

// Two lists in step: serials[i] is what acknowledges the record numbered numbers[i].
struct Got {
    std::vector<int> numbers;
    std::vector<std::uint64_t> serials;
};

// Hands out up to `n` records; each must carry its number's topic.
Got hand_out(Outbox& outbox, std::size_t n = 1000000) {
    Got got;
    Outbox::Handed handed;
    // The count is tested before next() is called. The other way round, one record more than asked
    // for would be handed out and then lost to the caller.
    while (got.numbers.size() < n && outbox.next(handed)) {
        const std::string text(handed.payload);
        // Skips the four characters of the key, and stoi stops at the closing brace: a payload
        // ending in "n":7} gives 7.
        const int number = std::stoi(text.substr(text.find("\"n\":") + 4));
        EXPECT_STREQ(handed.topic, number % 2 ? "plant/odd" : "plant/even");
        got.numbers.push_back(number);
        got.serials.push_back(handed.serial);
    }
    return got;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int n = from; n < to; ++n) out.push_back(n);
    return out;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the caller opens the file again.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// --- frames ---------------------------------------------------------------

std::string three_frames(std::vector<std::size_t>& ends) {
    std::string bytes(orvix::spool::kMagic);
    // The empty payload in the middle makes sure that a frame without content counts as a record
    // like the others. The ends noted here are the offsets at which a cut loses nothing.
    for (const char* p : {"{\"a\":1}", "", "{\"a\":\"a longer payload, to cross more of the cuts\"}"}) {
        orvix::spool::append_frame(bytes, "plant/x", p);
        ends.push_back(bytes.size());
    }
    return bytes;
}

TEST_F(SpoolFolder, EveryCutOfASegmentIsReadUpToItsLastWholeFrame) {
    std::vector<std::size_t> ends;
    const std::string whole = three_frames(ends);
    fs::create_directories(dir_);
    const fs::path path = dir_ / "cut";
    // Runs from an empty file to the uncut one, both included.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        write_bytes(path, whole.substr(0, cut));
        const int fd = ::open(path.c_str(), O_RDONLY);
        const auto scan = orvix::spool::scan_segment(fd);
        ::close(fd);
        std::uint64_t records = 0;
        std::uint64_t end = orvix::spool::kMagic.size();
        // The expected result is worked out from the frame ends alone: a cut one byte short of
        // ends[1] leaves one record, and the end stays at ends[0].
        for (const std::size_t e : ends)
            if (e <= cut) records++, end = e;
        EXPECT_EQ(scan.good_magic, cut >= orvix::spool::kMagic.size()) << cut;
        if (!scan.good_magic) continue;
        EXPECT_EQ(scan.records, records) << cut;
        EXPECT_EQ(scan.end, end) << cut;
        EXPECT_EQ(scan.size, cut);
    }
}

TEST_F(SpoolFolder, ZeroFilledAndDamagedTailsEndTheWholeFrames) {
    std::vector<std::size_t> ends;
    const std::string whole = three_frames(ends);
    fs::create_directories(dir_);
    const fs::path path = dir_ / "tail";
    struct Case {
        std::string bytes;
        std::uint64_t records;
    };
    std::string damaged = whole;
    // The third frame stays intact, yet one record is expected: the scan must stop at the damage
    // and not pick up again behind it.
    damaged[ends[0] + 12] ^= 0x20;  // inside the second frame
    std::string bad_length = whole.substr(0, ends[1]) + std::string("\xff\xff\xff\x7f", 4) + std::string(20, 'x');
    // A run of zeros must not pass for empty frames, whether it is long or, as with three bytes,
    // shorter than a frame.
    for (const Case& c : {Case{whole + std::string(4096, '\0'), 3}, Case{whole.substr(0, ends[1]) + std::string(3, '\0'), 2},
                          Case{damaged, 1}, Case{bad_length, 2}}) {
        write_bytes(path, c.bytes);
        const int fd = ::open(path.c_str(), O_RDONLY);
        const auto scan = orvix::spool::scan_segment(fd);
        ::close(fd);
        EXPECT_EQ(scan.records, c.records);
        EXPECT_EQ(scan.end, c.records == 0 ? orvix::spool::kMagic.size() : ends[c.records - 1]);
    }
}

TEST_F(SpoolFolder, PositionFileKeepsTheOtherSlotWhenOneIsTorn) {
    fs::create_directories(dir_);
    const std::string path = (dir_ / "position").string();
    {
        orvix::spool::PositionFile file(path);
        EXPECT_FALSE(file.read());
        file.write({1, 100, 3});
        // Has to land in the other slot than the first write, or there would be no older position
        // to fall back on below.
        file.write({2, 40, 1});
        EXPECT_EQ(file.read(), (orvix::spool::Position{2, 40, 1}));
    }
    // The newer slot torn (a byte of it changed): the older one is read.
    std::string bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 64u);
    // The file is two slots of 32 bytes. The one starting with byte 2 holds the second write, so
    // the test need not assume which slot is used first.
    const std::size_t newer = bytes[0] == 2 ? 0 : 32;
    bytes[newer + 10] ^= 1;
    write_bytes(path, bytes);
    orvix::spool::PositionFile file(path);
    EXPECT_EQ(file.read(), (orvix::spool::Position{1, 100, 3}));
    // And the next write goes over the torn one, not the good one.
    file.write({3, 8, 0});
    EXPECT_EQ(orvix::spool::PositionFile(path).read(), (orvix::spool::Position{3, 8, 0}));
}

// --- the spool ------------------------------------------------------------

TEST_F(SpoolFolder, WhatIsNotAcknowledgedIsHandedOutByTheNextSpoolInOrderWithItsTopic) {
    {
        auto spool = open();
        append_numbered(*spool, 0, 10);
        Got got = hand_out(*spool, 6);
        EXPECT_EQ(got.numbers, range(0, 6));
        for (int i = 0; i < 4; ++i) spool->acknowledged(got.serials[static_cast<std::size_t>(i)]);
        const auto counts = spool->counts();
        EXPECT_EQ(counts.taken, 10u);
        EXPECT_EQ(counts.published, 4u);
        // Waiting includes records handed out but not acknowledged: 10 taken less 4 published
        // leaves 6, two of which were already out.
        EXPECT_EQ(counts.waiting, 6u);
        spool->close();
    }
    auto spool = open();
    const auto counts = spool->counts();
    // Records found on opening are counted apart from those this spool takes itself, so 4 to 9 are
    // "earlier" and taken starts at 0.
    EXPECT_EQ(counts.earlier, 6u);
    EXPECT_EQ(counts.taken, 0u);
    append_numbered(*spool, 10, 12);
    Got got = hand_out(*spool);
    EXPECT_EQ(got.numbers, range(4, 12));
    for (const auto serial : got.serials) spool->acknowledged(serial);
    const auto after = spool->counts();
    EXPECT_EQ(after.earlier_published, 6u);
    EXPECT_EQ(after.published, 2u);
    EXPECT_EQ(after.earlier_waiting + after.waiting, 0u);
    EXPECT_TRUE(said().empty());
}

TEST_F(SpoolFolder, AcknowledgementsReachThePositionFileWithoutAClose) {
    // A crash: the process ends without closing its spool, after the
    // position had time to be written.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Never deleted, so no destructor can close the spool. The _exit below also keeps the
        // child from returning into the test runner, whose TearDown would remove the folder the
        // parent is about to read.
        auto* spool = new Spool(options(), nullptr);
        append_numbered(*spool, 0, 20);
        Got got = hand_out(*spool, 7);
        for (const auto serial : got.serials) spool->acknowledged(serial);
        std::this_thread::sleep_for(Spool::kPositionEvery * 4);
        ::_exit(got.numbers == range(0, 7) ? 0 : 1);
    }
    int status = 0;
    // The child must have ended before the parent opens the folder, since a second spool is
    // refused while the first holds it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto spool = open();
    EXPECT_EQ(spool->counts().earlier, 13u);
    EXPECT_EQ(hand_out(*spool).numbers, range(7, 20));
}

TEST_F(SpoolFolder, RewindHandsOutTheUnacknowledgedAgainAndGiveBackTheLastOne) {
    auto spool = open();
    append_numbered(*spool, 0, 5);
    Got got = hand_out(*spool, 3);
    spool->acknowledged(got.serials[0]);
    spool->give_back();
    spool->rewind();
    // Record 2 was given back and also lies within the rewind, yet must come once. Record 0 was
    // acknowledged and must not come again.
    EXPECT_EQ(hand_out(*spool).numbers, range(1, 5));
}

TEST_F(SpoolFolder, TornTailOfAnEarlierSegmentIsCutAndSaidOnce) {
    for (const bool zeros : {false, true}) {
        // SetUp runs once per test, not per round, so the second round clears the first one's
        // folder itself.
        fs::remove_all(dir_);
        {
            auto spool = open();
            append_numbered(*spool, 0, 5);
            spool->close();
        }
        const auto open_segments = segments();
        ASSERT_EQ(open_segments.size(), 1u);
        const fs::path path = open_segments[0];
        const auto size = fs::file_size(path);
        if (zeros)
            std::ofstream(path, std::ios::binary | std::ios::app) << std::string(8192, '\0');
        else
            fs::resize_file(path, size - 3);
        {
            // Drops lines from the first round, so that the count of one below speaks for this
            // opening alone.
            std::lock_guard<std::mutex> lock(said_mutex_);
            said_.clear();
        }
        auto spool = open();
        // Appended zeros leave all five frames whole, while cutting three bytes off the file
        // breaks the fifth.
        EXPECT_EQ(spool->counts().earlier, zeros ? 5u : 4u);
        EXPECT_EQ(hand_out(*spool).numbers, range(0, zeros ? 5 : 4));
        const auto lines = said();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(zeros ? "ends in 8192 bytes that are no whole record" : "bytes that are no whole record"),
                  std::string::npos)
            << lines[0];
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(lines[0].rfind("spool " + dir_.string() + ": ", 0), 0u) << lines[0];
    }
}

TEST_F(SpoolFolder, DamagedFinishedSegmentIsReadUpToTheDamageAndTheRestCounted) {
    {
        auto spool = open(4096);  // segments of 512 bytes: several
        append_numbered(*spool, 0, 40);
        spool->close();
    }
    auto files = segments();
    ASSERT_GE(files.size(), 3u);
    // The first segment's second frame gets a changed byte.
    std::string bytes = file_bytes(files[0]);
    // Reads the first frame to learn its length, so the changed byte falls in the second frame
    // whatever the size of a frame's header.
    std::size_t second = orvix::spool::kMagic.size();
    orvix::spool::Frame frame;
    ASSERT_EQ(orvix::spool::read_frame(std::string_view(bytes).substr(second), frame), orvix::spool::FrameState::whole);
    second += frame.bytes;
    bytes[second + 14] ^= 0x01;
    write_bytes(files[0], bytes);
    const std::string first_name = files[0].filename().string();
    // The record count stands in the file name, after 17 characters and before the four of the
    // extension. A name of 22 characters leaves one digit; if it is 5, records 0 to 4 are in this
    // file.
    const auto in_first = std::stoull(first_name.substr(17, first_name.size() - 21));
    auto spool = open(4096);
    const Got got = hand_out(*spool);
    std::vector<int> want{0};
    for (int n = static_cast<int>(in_first); n < 40; ++n) want.push_back(n);
    EXPECT_EQ(got.numbers, want);
    const auto counts = spool->counts();
    // The damaged frame counts as unreadable along with those behind it: of 5 records, 4 are lost
    // and reading goes on with number 5 from the next segment.
    EXPECT_EQ(counts.unreadable, in_first - 1);
    EXPECT_EQ(counts.earlier_waiting, want.size());
    const auto lines = said();
    ASSERT_EQ(lines.size(), 1u);
    // The offset reported is where the damaged frame starts, not the changed byte 14 further on.
    EXPECT_NE(lines[0].find(first_name + " is damaged at byte " + std::to_string(second) + "; its last " +
                            std::to_string(in_first - 1) + " records cannot be read"),
              std::string::npos)
        << lines[0];
}

TEST_F(SpoolFolder, PastTheCapTheOldestSegmentsAreDroppedAndCountedExactly) {
    const std::uint64_t cap = 4096;
    auto spool = open(cap);
    append_numbered(*spool, 0, 100);
    append_numbered(*spool, 100, 300);
    const auto counts = spool->counts();
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_EQ(counts.taken, 300u);
    // Nothing has been handed out yet, so each record taken is either still waiting or dropped.
    EXPECT_EQ(counts.waiting + counts.dropped, 300u);
    EXPECT_LE(counts.bytes, cap);
    std::uint64_t on_disk = 0;
    for (const auto& path : segments()) on_disk += fs::file_size(path);
    EXPECT_EQ(on_disk, counts.bytes);
    // What is left is the newest records, every one of them, in order.
    EXPECT_EQ(hand_out(*spool).numbers, range(static_cast<int>(counts.dropped), 300));
    const auto lines = said();
    // Said a single time, although two appends went into the full spool.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "spool " + dir_.string() + ": full (0.00390625 MiB): the oldest records are dropped");
}

TEST_F(SpoolFolder, HandedOutRecordsOfADroppedSegmentArePublishedWhenAcknowledgedElseDropped) {
    auto spool = open(4096);
    append_numbered(*spool, 0, 10);
    Got handed = hand_out(*spool, 4);
    append_numbered(*spool, 10, 200);  // the first segment goes while 4 of its records are out
    // Taken while four records are still out. Their fate is open, so they are not in this figure;
    // the two left unacknowledged join it at close.
    const std::uint64_t never_handed = spool->counts().dropped;
    spool->acknowledged(handed.serials[0]);
    spool->acknowledged(handed.serials[1]);
    spool->close();  // the other two are never acknowledged: dropped
    const auto counts = spool->counts();
    EXPECT_EQ(counts.published, 2u);
    EXPECT_EQ(counts.dropped, never_handed + 2);
    EXPECT_EQ(counts.taken, counts.published + counts.waiting + counts.dropped);
    // Lets go of the folder, as the next line opens it again.
    spool.reset();
    // What it counts as left is what the next spool hands out: the newest.
    EXPECT_EQ(hand_out(*open(4096)).numbers, range(static_cast<int>(200 - counts.waiting), 200));
}

TEST_F(SpoolFolder, ASecondSpoolOnTheFolderIsRefusedNamingTheHolder) {
    auto first = open();
    try {
        open();
        FAIL() << "a second spool opened";
    } catch (const orvix::spool::SpoolBusy& e) {
        // The holder is this very process: the lock has to refuse a second spool within one
        // process too, not just between two.
        EXPECT_EQ(e.holder(), ::getpid());
        EXPECT_EQ(std::string(e.what()), dir_.string() + " is used by another orvix run (pid " + std::to_string(::getpid()) + ")");
    }
    first.reset();
    EXPECT_NO_THROW(open());
}

}  // namespace
