/*
 * Keeps records on disk in numbered segment files until they are acknowledged, so that a later run
 * can go on where this one stopped. append() writes frames to the newest, open segment; next()
 * reads them back at cursor_ and notes each in handed_; acknowledged() moves position_ over the
 * acknowledged front of handed_. Behind them a thread writes position_ to its file, removes
 * segments that lie before it and syncs. All of this state is shared under mutex_, which the
 * thread releases for its disk work. recover() rebuilds the state at construction, before the
 * thread exists.
 */
#include "mqtt/spool/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <spdlog/fmt/fmt.h>

#include "core/fd/descriptor.hpp"
#include "drivers/worker/thread_name.hpp"
#include "mqtt/spool/spool_frame.hpp"

namespace orvix {

namespace {

// Reading ahead by this much lets many small frames come out of one pread.
constexpr std::size_t kReadChunk = 256 * 1024;

std::system_error os_error(int err, const std::string& what) {
    return std::system_error(err, std::system_category(), what);
}

// "<16 hex digits>.open" or "<16 hex digits>-<records>.seg".
struct SegmentName {
    std::uint64_t seq = 0;
    std::uint64_t records = 0;
    bool open = false;
};

// "000000000000000a-25.seg" gives seq 10 and records 25: the rest is "-25.seg", 7 characters, of
// which 7 - 5 = 2 are the count. All 16 digits must be consumed, and other names in the folder
// (the position file, say) are refused, so recover() passes over them.
bool parse_name(std::string_view name, SegmentName& out) {
    if (name.size() < 17) return false;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + 16, out.seq, 16);
    if (ec != std::errc() || end != name.data() + 16) return false;
    const std::string_view rest = name.substr(16);
    if (rest == ".open") {
        out.open = true;
        return true;
    }
    if (rest.size() < 6 || rest.front() != '-' || rest.substr(rest.size() - 4) != ".seg") return false;
    const std::string_view count = rest.substr(1, rest.size() - 5);
    const auto [cend, cec] = std::from_chars(count.data(), count.data() + count.size(), out.records);
    return cec == std::errc() && cend == count.data() + count.size() && !count.empty();
}

// Checks the options, then makes the folder if need be: nothing is made for
// a spool that could not work.
const std::string& prepared_folder(const SpoolOptions& options, std::uint64_t max_bytes) {
    // Written as a negation so that NaN is refused too.
    if (!(options.sync_seconds >= 0)) throw std::invalid_argument("the spool's sync interval must be 0 or more");
    // A segment is an eighth of the spool, so each eighth must have room for the magic and at
    // least an empty frame. A max_mib out of range arrives here as 0 bytes and is refused as well.
    if (max_bytes < 8 * (spool::kMagic.size() + spool::frame_bytes(0, 0)))
        throw std::invalid_argument(fmt::format("a spool of {:g} MiB cannot hold a record", options.max_mib));
    if (options.dir.empty()) throw std::invalid_argument("the spool's folder is empty");
    std::filesystem::create_directories(options.dir);
    return options.dir;
}

// Both names must stay readable by parse_name(), which counts on exactly 16 hex digits: seq 26 is
// 000000000000001a.
std::string open_name(std::uint64_t seq) { return fmt::format("{:016x}.open", seq); }
std::string finished_name(std::uint64_t seq, std::uint64_t records) { return fmt::format("{:016x}-{}.seg", seq, records); }

}  // namespace

// Members initialise in the order of their declaration, and prepared_folder() reads options_ and
// max_bytes_, so both must be declared before lock_file_. The limit on max_mib keeps llround() in
// range: 1e12 MiB is about 1.05e18 bytes, below 2^63. NaN fails the comparisons and becomes 0. The
// thread starts last, so recover() needs no lock, and if it throws there is no thread to join.
Spool::Spool(SpoolOptions options, Report report)
    : options_(std::move(options)),
      max_bytes_(options_.max_mib > 0 && options_.max_mib < 1e12
                     ? static_cast<std::uint64_t>(std::llround(options_.max_mib * 1024 * 1024))
                     : 0),
      segment_max_(max_bytes_ / 8),
      report_(std::move(report)),
      lock_file_(prepared_folder(options_, max_bytes_)),
      position_file_(options_.dir + "/position") {
    recover();
    next_sync_ = std::chrono::steady_clock::now();
    syncer_ = std::make_unique<std::thread>([this] { sync_loop(); });
}

Spool::~Spool() {
    // An exception leaving a destructor would end the process.
    try {
        close();
    } catch (...) {
    }
}

// The name follows from `open` and `records`, so a caller about to change either must take the old
// path first, as roll() does.
std::string Spool::path_of(const Segment& segment) const {
    return options_.dir + "/" + (segment.open ? open_name(segment.seq) : finished_name(segment.seq, segment.records));
}

Spool::Segment* Spool::find(std::uint64_t seq) {
    for (Segment& segment : segments_)
        if (segment.seq == seq) return &segment;
    return nullptr;
}

spool::Position Spool::start_of(const Segment& segment) const {
    return spool::Position{segment.seq, spool::kMagic.size(), 0};
}

// The start of the segment after `segment` (the open one is always after
// any other).
spool::Position Spool::after(const Segment& segment) const {
    // With no later segment the result names seq + 1, the number roll() gives the next one.
    for (const Segment& later : segments_)
        if (later.seq > segment.seq) return start_of(later);
    return spool::Position{segment.seq + 1, spool::kMagic.size(), 0};
}

// A position in a segment that is gone (removed, or never there) moves to
// the start of the first segment after it.
void Spool::normalise(spool::Position& position) const {
    // Relies on segments_ being in ascending order. A position beyond the last segment is left as
    // it is.
    for (const Segment& segment : segments_) {
        if (segment.seq == position.segment) return;
        if (segment.seq > position.segment) {
            position = start_of(segment);
            return;
        }
    }
}

// Apart from recover(), callers hold mutex_ here, so report_ must not call back into the spool: it
// would wait for a lock its own thread holds.
void Spool::say(const std::string& line) {
    if (report_) report_(fmt::format("spool {}: {}", options_.dir, line));
}

void Spool::sync_dir() {
    // Syncing a file does not make its name durable; creations, renames and removals need the
    // folder itself synced.
    UniqueFd dir(::open(options_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) throw os_error(errno, options_.dir);
}

// What an earlier spool left: its open segments are finished (a torn tail
// cut off and said), segments wholly before the position are removed, and
// the records from the position on are this spool's earlier ones.
void Spool::recover() {
    // A map, because readdir() returns names in no order and segments_ must run from the oldest to
    // the newest.
    std::map<std::uint64_t, SegmentName> found;
    std::uint64_t last_seq = 0;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(options_.dir.c_str()), &::closedir);
        if (!dir) throw os_error(errno, options_.dir);
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            SegmentName name;
            if (!parse_name(entry->d_name, name)) continue;
            last_seq = std::max(last_seq, name.seq);
            found[name.seq] = name;
        }
    }
    for (auto& [seq, name] : found) {
        Segment segment;
        segment.seq = seq;
        segment.earlier = true;
        segment.records = name.records;
        segment.open = name.open;
        const std::string path = path_of(segment);
        if (name.open) {
            UniqueFd fd(keep_off_stdio(::open(path.c_str(), O_RDWR | O_CLOEXEC)));
            if (!fd) throw os_error(errno, path);
            const spool::SegmentScan scan = spool::scan_segment(fd.get());
            if (scan.size > scan.end) {
                if (scan.good_magic)
                    say(fmt::format("{} ends in {} bytes that are no whole record (cut short by a crash or a power cut); "
                                    "read up to its last whole record",
                                    open_name(seq), scan.size - scan.end));
                else if (scan.size > 0)
                    say(fmt::format("{} is no spool segment ({} bytes); left out", open_name(seq), scan.size));
                // The cut reaches the disk before the rename below, because a finished name
                // vouches for its count and later starts do not scan the file again.
                if (scan.good_magic && ::ftruncate(fd.get(), static_cast<off_t>(scan.end)) != 0) throw os_error(errno, path);
                if (scan.good_magic && ::fdatasync(fd.get()) != 0) throw os_error(errno, path);
            }
            // From here path_of(segment) gives the finished name, while `path` still holds the
            // open one; the rename needs both.
            segment.open = false;
            segment.records = scan.records;
            segment.bytes = scan.end;
            // An open file without a single whole record, or without the magic, is deleted and
            // gets no entry in segments_.
            if (!scan.good_magic || scan.records == 0) {
                if (::unlink(path.c_str()) != 0) throw os_error(errno, path);
                continue;
            }
            if (::rename(path.c_str(), path_of(segment).c_str()) != 0) throw os_error(errno, path);
        } else {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) throw os_error(errno, path);
            // A finished segment is taken at its name's word. Should the file hold less, next()
            // finds out when it gets there.
            segment.bytes = static_cast<std::uint64_t>(st.st_size);
        }
        segments_.push_back(segment);
    }
    // Where the acknowledged records end. A position before every segment,
    // or in one that is gone, starts at the next segment there is.
    const std::optional<spool::Position> read = position_file_.read();
    if (read) {
        position_ = *read;
        // written_ stands for what the file holds, so if the steps below move position_, the
        // thread sees the difference and writes it.
        written_ = *read;
        // New segments must come after the one it names, even where that
        // one is gone: a crash before the new position is written must not
        // make them look acknowledged.
        last_seq = std::max(last_seq, read->segment);
    }
    while (!segments_.empty() && read && segments_.front().seq < position_.segment) {
        const std::string path = path_of(segments_.front());
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, path);
        segments_.pop_front();
    }
    for (const Segment& segment : segments_) {
        total_bytes_ += segment.bytes;
        earlier_ += segment.records;
    }
    if (!segments_.empty()) {
        Segment& first = segments_.front();
        if (!read || position_.segment != first.seq) {
            position_ = start_of(first);
        } else if (position_.offset > first.bytes || position_.index > first.records || position_.offset < spool::kMagic.size()) {
            // The records it names as acknowledged were cut off by the crash.
            position_ = spool::Position{first.seq, first.bytes, first.records};
        }
        // Segments of 100 and 40 records with the position at index 30 of the first leave 140 - 30
        // = 110 earlier records to publish.
        earlier_ -= position_.index;
    }
    // New records never go into an earlier run's file, so `earlier` holds for a whole segment.
    start_segment(last_seq + 1);
    if (segments_.size() == 1) position_ = start_of(segments_.front());
    cursor_ = position_;
    sync_dir();
}

// O_EXCL makes an existing file of this number an error instead of overwriting it, and O_RDWR is
// needed because fill() reads the open segment through the same descriptor.
void Spool::start_segment(std::uint64_t seq) {
    Segment segment;
    segment.seq = seq;
    segment.open = true;
    const std::string path = path_of(segment);
    auto fd = std::make_shared<UniqueFd>(keep_off_stdio(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
    if (!*fd) throw os_error(errno, path);
    if (::pwrite(fd->get(), spool::kMagic.data(), spool::kMagic.size(), 0) != static_cast<ssize_t>(spool::kMagic.size()))
        throw os_error(errno ? errno : EIO, path);
    segment.bytes = spool::kMagic.size();
    total_bytes_ += segment.bytes;
    segments_.push_back(segment);
    // The old descriptor closes once its last holder lets go: read_fd_ or a sync under way may
    // still share it.
    write_fd_ = std::move(fd);
    dir_dirty_ = true;
}

void Spool::append(const std::vector<TakenRecord>& records) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw std::logic_error("the spool is closed");
    // An append() that threw may have left frames here. They were not counted in taken_ and must
    // not be written with this batch.
    frames_.clear();
    std::uint64_t framed = 0;
    for (const TakenRecord& record : records) {
        const std::size_t bytes = spool::frame_bytes(record.topic.size(), record.payload.size());
        if (record.topic.size() > spool::kMaxTopicBytes || bytes - spool::kHeaderBytes > spool::kMaxBodyBytes)
            throw std::invalid_argument("a record is too large for the spool");
        // Frames collected in frames_ are not yet part of open.bytes or total_bytes_, so both
        // bounds below add frames_.size() themselves.
        const Segment& open = segments_.back();
        // The second condition lets a segment with no frame yet take a record larger than
        // segment_max_. With a limit of 1000 bytes, a frame of 1500 first closes a segment that
        // has frames, then goes alone into the new one; without the condition each such record
        // would also leave an empty segment behind.
        if (open.bytes + frames_.size() + bytes > segment_max_ && open.bytes + frames_.size() > spool::kMagic.size()) {
            write_out(frames_, framed);
            framed = 0;
            roll();
        }
        while (total_bytes_ + frames_.size() + bytes > max_bytes_ && segments_.size() > 1) drop_oldest();
        // The loop above stops at the open segment, which is never dropped since write_fd_ belongs
        // to it.
        spool::append_frame(frames_, record.topic, record.payload);
        ++framed;
    }
    write_out(frames_, framed);
    // With an interval of 0 the records are on disk before append() returns. Syncing the open
    // segment is enough, as roll() has synced those it finished.
    if (options_.sync_seconds == 0 && !records.empty() && ::fdatasync(write_fd_->get()) != 0)
        throw os_error(errno, path_of(segments_.back()));
}

// Writes `frames` (`records` whole frames) at the end of the open segment.
// A write that fails part-way is cut back, so the segment holds whole frames
// only.
void Spool::write_out(std::string& frames, std::uint64_t records) {
    // The counters change only after the last byte is written. After a failure open.bytes still
    // marks the end of the whole frames, and the next write starts there again.
    Segment& open = segments_.back();
    std::size_t done = 0;
    while (done < frames.size()) {
        const ssize_t n = ::pwrite(write_fd_->get(), frames.data() + done, frames.size() - done,
                                   static_cast<off_t>(open.bytes + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            if (done != 0) (void)::ftruncate(write_fd_->get(), static_cast<off_t>(open.bytes));
            throw os_error(err, path_of(open));
        }
        done += static_cast<std::size_t>(n);
    }
    open.bytes += frames.size();
    open.records += records;
    total_bytes_ += frames.size();
    taken_ += records;
    data_dirty_ = data_dirty_ || records != 0;
    frames.clear();
}

// Finishes the open segment (synced, renamed with its record count) and
// starts the next.
void Spool::roll() {
    Segment& open = segments_.back();
    const std::string old_path = path_of(open);
    // The data must be on disk before the name says the segment is finished, since recover()
    // believes the count in that name without scanning.
    if (::fdatasync(write_fd_->get()) != 0) throw os_error(errno, old_path);
    open.open = false;
    if (::rename(old_path.c_str(), path_of(open).c_str()) != 0) {
        const int err = errno;
        // The file still has its old name, so path_of() must go on giving that one.
        open.open = true;
        throw os_error(err, old_path);
    }
    start_segment(open.seq + 1);
    sync_dir();
    dir_dirty_ = false;
}

void Spool::drop_oldest() {
    Segment& oldest = segments_.front();
    std::uint64_t never_handed = 0;
    // Counts the records the cursor has not reached: with 100 records and the cursor at index 30
    // of this segment, 70 are dropped now. The 30 handed out are left to handed_, which counts
    // them as published or dropped once their fate is known. A cursor already past the segment
    // adds nothing.
    if (cursor_.segment <= oldest.seq) never_handed = oldest.records - std::min(oldest.records, cursor_.segment == oldest.seq ? cursor_.index : 0);
    (oldest.earlier ? earlier_dropped_ : dropped_) += never_handed;
    // Entries are in the order they were handed out, so the first one of a later segment ends the
    // search. An orphan can still be acknowledged, but its place in the files is gone.
    for (Entry& entry : handed_) {
        if (entry.start.segment > oldest.seq) break;
        entry.orphan = true;
    }
    if (!said_full_) {
        said_full_ = true;
        say(fmt::format("full ({:g} MiB): the oldest records are dropped", options_.max_mib));
    }
    const std::string path = path_of(oldest);
    // A removed file keeps its disk space while a descriptor is open. Resetting this one also
    // invalidates the read buffer, as next() checks it.
    if (read_fd_ && read_seq_ == oldest.seq) read_fd_.reset();
    total_bytes_ -= oldest.bytes;
    segments_.pop_front();
    // Both may have pointed into the segment just removed and move to the start of the next; the
    // open segment is still there to receive them.
    normalise(cursor_);
    normalise(position_);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, path);
    dir_dirty_ = true;
}

// Reads at least `at_least` bytes of `segment` from `offset` (fewer where
// the segment ends sooner). False when nothing could be read there.
bool Spool::fill(const Segment& segment, std::uint64_t offset, std::size_t at_least) {
    if (!read_fd_ || read_seq_ != segment.seq) {
        if (segment.open) {
            // Sharing the descriptor keeps reading possible after roll() renames the file, with no
            // need to open it again.
            read_fd_ = write_fd_;
        } else {
            const std::string path = path_of(segment);
            auto fd = std::make_shared<UniqueFd>(keep_off_stdio(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
            if (!*fd) throw os_error(errno, path);
            read_fd_ = std::move(fd);
        }
        read_seq_ = segment.seq;
        read_bytes_ = 0;
    }
    // The bound is the length kept in memory, so a damaged length in a frame cannot ask for more
    // than the segment has.
    const std::uint64_t left = segment.bytes > offset ? segment.bytes - offset : 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::max(kReadChunk, at_least)));
    // The buffer grows and is never shrunk; read_bytes_, not its size, tells how much of it is
    // valid.
    if (read_buffer_.size() < want) read_buffer_.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(read_fd_->get(), read_buffer_.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error(errno, path_of(segment));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    read_offset_ = offset;
    read_bytes_ = got;
    return got != 0;
}

// The rest of `segment` from the cursor on cannot be read: its records are
// counted (an earlier spool's as unreadable) and said once, and the cursor
// moves past them.
void Spool::skip_damaged(Segment& segment, const char* what) {
    // With 50 records and the cursor at index 20, 30 are lost. In the open segment the count then
    // falls to 20, so the next record appended gets index 20 and the count stays in step with the
    // cursor.
    const std::uint64_t lost = segment.records > cursor_.index ? segment.records - cursor_.index : 0;
    if (!segment.said_damaged) {
        segment.said_damaged = true;
        say(fmt::format("{} {} at byte {}; its last {} records cannot be read", path_of(segment).substr(options_.dir.size() + 1),
                        what, cursor_.offset, lost));
    }
    (segment.earlier ? unreadable_ : dropped_) += lost;
    if (segment.open) {
        // Our own segment: appends go on after what cannot be read.
        segment.records = cursor_.index;
        cursor_.offset = segment.bytes;
        return;
    }
    cursor_ = after(segment);
}

// Each pass either hands out a record, finds nothing to hand out, or moves the cursor forward over
// a finished or damaged stretch and tries again.
bool Spool::next(Handed& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
        normalise(cursor_);
        Segment* segment = find(cursor_.segment);
        if (segment == nullptr) return false;  // past the open segment: cannot be
        if (cursor_.offset >= segment->bytes) {
            // The reader has caught up with append(), which may still add to this segment.
            if (segment->open) return false;
            if (cursor_.index < segment->records) {
                skip_damaged(*segment, "is shorter than its name says");
                continue;
            }
            cursor_ = after(*segment);
            continue;
        }
        // The buffer serves only if it came from this segment and covers the cursor. Records
        // appended since the last read lie beyond read_bytes_ and cause a new one.
        const bool buffered = read_fd_ && read_seq_ == segment->seq && cursor_.offset >= read_offset_ &&
                              cursor_.offset < read_offset_ + read_bytes_;
        if (!buffered && !fill(*segment, cursor_.offset, spool::kHeaderBytes)) {
            skip_damaged(*segment, "cannot be read");
            continue;
        }
        std::string_view bytes(read_buffer_.data() + (cursor_.offset - read_offset_),
                               read_bytes_ - static_cast<std::size_t>(cursor_.offset - read_offset_));
        spool::Frame frame;
        spool::FrameState state = spool::read_frame(bytes, frame);
        if (state == spool::FrameState::partial && cursor_.offset + bytes.size() < segment->bytes) {
            // The frame runs past what was read: read it whole.
            std::size_t needed = spool::kHeaderBytes + spool::kMaxBodyBytes;
            // The first four bytes are the body's length, lowest byte first: 2C 01 00 00 is 300,
            // so the header and 300 bytes are needed. With fewer than four at hand the largest
            // possible frame is asked for.
            if (bytes.size() >= 4)
                needed = spool::kHeaderBytes + (static_cast<unsigned char>(bytes[0]) | static_cast<std::size_t>(static_cast<unsigned char>(bytes[1])) << 8 |
                                                static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 16 |
                                                static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])) << 24);
            fill(*segment, cursor_.offset, needed);
            // fill() has just read from the cursor, so the frame now starts at the front of the
            // buffer.
            bytes = std::string_view(read_buffer_.data(), read_bytes_);
            state = spool::read_frame(bytes, frame);
        }
        if (state != spool::FrameState::whole) {
            skip_damaged(*segment, state == spool::FrameState::partial ? "is cut short" : "is damaged");
            continue;
        }
        // The copy provides the terminating NUL the caller needs. The payload is not copied and
        // points into read_buffer_, which a later call may refill.
        topic_.assign(frame.topic);
        Entry entry;
        entry.start = cursor_;
        entry.end = spool::Position{cursor_.segment, cursor_.offset + frame.bytes, cursor_.index + 1};
        entry.earlier = segment->earlier;
        handed_.push_back(entry);
        cursor_ = entry.end;
        out.topic = topic_.c_str();
        out.payload = frame.payload;
        // Serials are not stored but follow from the place in handed_: with first_serial_ at 40
        // and three entries, this one is 42.
        out.serial = first_serial_ + handed_.size() - 1;
        return true;
    }
}

void Spool::give_back() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handed_.empty()) throw std::logic_error("nothing was handed out");
    // The entry's serial becomes free with it, and the next record handed out gets the same one.
    cursor_ = handed_.back().start;
    handed_.pop_back();
}

void Spool::acknowledged(std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Acknowledgements that come late, for serials a rewind() has retired, end here. The first
    // test also keeps the subtraction from wrapping.
    if (serial < first_serial_ || serial - first_serial_ >= handed_.size()) return;
    handed_[serial - first_serial_].acked = true;
    // Acknowledgements may come out of order, but position_ can name just one point. With serials
    // 10, 11 and 12 out, an acknowledgement of 11 is only marked; that of 10 then removes both and
    // moves the position behind 11.
    while (!handed_.empty() && handed_.front().acked) {
        const Entry& entry = handed_.front();
        (entry.earlier ? earlier_published_ : published_) += 1;
        // An orphan's segment is gone and position_ has already moved past it, so using its end
        // would set the position back.
        if (!entry.orphan) position_ = entry.end;
        handed_.pop_front();
        ++first_serial_;
    }
    normalise(position_);
}

// A record handed out that will not be handed out again: one of a removed
// segment. Acknowledged, it was published; if not, it is dropped.
void Spool::settle(Entry& entry) {
    if (entry.acked)
        (entry.earlier ? earlier_published_ : published_) += 1;
    else
        (entry.earlier ? earlier_dropped_ : dropped_) += 1;
}

void Spool::rewind() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Orphans cannot be read again, so their outcome is counted now. The other entries are not
    // counted, since they go out again from position_, including any acknowledged behind one that
    // was not.
    for (Entry& entry : handed_)
        if (entry.orphan) settle(entry);
    // Retires the old serials: with 40 as the first and three entries the next is 43, and a late
    // acknowledgement of 41 is ignored.
    first_serial_ += handed_.size();
    handed_.clear();
    normalise(position_);
    cursor_ = position_;
}

OutboxCounts Spool::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    OutboxCounts counts;
    counts.spool = true;
    counts.taken = taken_;
    counts.published = published_;
    counts.dropped = dropped_;
    // A record counts as published when it leaves the front of handed_, so one acknowledged ahead
    // of an older one is still waiting here.
    counts.waiting = taken_ - published_ - dropped_;
    counts.earlier = earlier_;
    counts.earlier_published = earlier_published_;
    counts.earlier_dropped = earlier_dropped_;
    counts.unreadable = unreadable_;
    counts.earlier_waiting = earlier_ - earlier_published_ - earlier_dropped_ - unreadable_;
    counts.bytes = total_bytes_;
    return counts;
}

void Spool::sync_loop() {
    name_this_thread("orvix:spool");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, kPositionEvery, [this] { return stop_; });
        // Taken before sync_step(), which releases the lock. If stop_ is set during that step, the
        // loop comes round once more for the full final one. No wake-up is lost either, as
        // wait_for() tests stop_ before it sleeps.
        const bool stopping = stop_;
        sync_step(lock, stopping);
        if (stopping) return;
    }
}

// Writes a moved position, removes segments wholly acknowledged and, when
// it is time (or `everything`), syncs the open segment, the position file
// and the folder. The files are written with the lock released.
void Spool::sync_step(std::unique_lock<std::mutex>& lock, bool everything) {
    // What the disk work needs is copied while the lock is held, so that append() and next() can
    // change the members in the meantime.
    const spool::Position position = position_;
    const bool moved = !(position == written_);
    std::vector<std::string> finished;
    // A segment goes once the position is in a later one. The open one stays, as it takes the
    // appends.
    while (segments_.size() > 1 && !segments_.front().open && segments_.front().seq < position.segment) {
        finished.push_back(path_of(segments_.front()));
        total_bytes_ -= segments_.front().bytes;
        segments_.pop_front();
    }
    const auto now = std::chrono::steady_clock::now();
    const bool sync = everything || (now >= next_sync_ && (data_dirty_ || moved));
    // Holding a share keeps the descriptor open even if roll() replaces write_fd_ during the sync.
    const std::shared_ptr<UniqueFd> fd = write_fd_;
    // A segment made or removed is synced into the folder at once, not at
    // the next sync: a removed one must not come back after a power cut.
    const bool dir = dir_dirty_ || !finished.empty() || everything;
    // The marks are cleared before the lock is released, so a change made during the disk work
    // sets them again for the next step.
    dir_dirty_ = false;
    if (sync) {
        data_dirty_ = false;
        // With an interval of 0 the next sync is due at once, so each step that finds a change
        // syncs.
        next_sync_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::max(options_.sync_seconds, 0.0)));
    }
    lock.unlock();
    std::string failure;
    try {
        if (moved) position_file_.write(position);
        for (const std::string& path : finished)
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, path);
        if (sync) {
            if (fd && ::fdatasync(fd->get()) != 0) throw os_error(errno, options_.dir);
            position_file_.sync();
        }
        if (dir) sync_dir();
    } catch (const std::system_error& e) {
        failure = e.what();
    }
    lock.lock();
    if (moved) written_ = position;
    if (!failure.empty() && !said_sync_failure_) {
        said_sync_failure_ = true;
        say(fmt::format("cannot write to disk: {}", failure));
    }
}

void Spool::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A second call returns here. The open segment keeps its .open name after a close; the next
    // start's recover() finishes it.
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    // The thread needs the mutex to leave its wait and to end its last step, so joining it with
    // the lock held would never return.
    lock.unlock();
    wake_.notify_all();
    if (syncer_ && syncer_->joinable()) syncer_->join();
    lock.lock();
    for (Entry& entry : handed_)
        if (entry.orphan) settle(entry);
    std::erase_if(handed_, [](const Entry& entry) { return entry.orphan; });
}

}  // namespace orvix
