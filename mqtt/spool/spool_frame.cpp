/*
 * Encodes and decodes the length- and CRC-framed records of a segment file, and finds where its
 * readable part ends. append_frame and read_frame are inverses over memory and share the same byte
 * helpers and checksum, so a layout change must be made in both. scan_segment feeds a file through
 * read_frame piece by piece, reading on when a frame is partial and stopping at the first one that
 * is damaged or zero. No state is kept between calls.
 */
#include "mqtt/spool/spool_frame.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <zlib.h>

namespace orvix::spool {

namespace {

void put_u32(char* at, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const char* at) noexcept {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

// Chains two crc32 calls, so the result equals one CRC over the length followed by the body, and a
// corrupted length is caught too.
std::uint32_t frame_crc(const char* length, std::string_view body) noexcept {
    uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(length), 4);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return static_cast<std::uint32_t>(crc);
}

}  // namespace

// The caller keeps topic and body within kMaxTopicBytes and kMaxBodyBytes; neither is checked
// here. A 3-byte topic and a 5-byte payload give a body of 10 and a frame of 18 bytes.
void append_frame(std::string& out, std::string_view topic, std::string_view payload) {
    const std::size_t at = out.size();
    const std::size_t body = 2 + topic.size() + payload.size();
    out.resize(at + kHeaderBytes + 2);
    char* header = out.data() + at;
    put_u32(header, static_cast<std::uint32_t>(body));
    header[8] = static_cast<char>(topic.size() & 0xFF);
    header[9] = static_cast<char>((topic.size() >> 8) & 0xFF);
    out.append(topic);
    out.append(payload);
    header = out.data() + at;  // the appends may have moved it
    put_u32(header + 4, frame_crc(header, std::string_view(header + kHeaderBytes, body)));
}

FrameState read_frame(std::string_view bytes, Frame& frame) noexcept {
    if (bytes.size() < 4) return FrameState::partial;
    const std::uint32_t body = get_u32(bytes.data());
    if (body == 0) return FrameState::end;
    // Checked before the size test below, so that an impossible length ends the read instead of
    // asking for more bytes.
    if (body < 2 || body > kMaxBodyBytes) return FrameState::damaged;
    if (bytes.size() < kHeaderBytes + body) return FrameState::partial;
    const std::string_view content = bytes.substr(kHeaderBytes, body);
    if (frame_crc(bytes.data(), content) != get_u32(bytes.data() + 4)) return FrameState::damaged;
    const std::size_t topic = static_cast<unsigned char>(content[0]) | (static_cast<std::size_t>(static_cast<unsigned char>(content[1])) << 8);
    if (topic + 2 > body) return FrameState::damaged;
    // Both views point into the caller's bytes and last only as long as that buffer stays
    // unchanged.
    frame.topic = content.substr(2, topic);
    frame.payload = content.substr(2 + topic);
    frame.bytes = kHeaderBytes + body;
    return FrameState::whole;
}

SegmentScan scan_segment(int fd) {
    SegmentScan scan;
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::system_category(), "fstat");
    scan.size = static_cast<std::uint64_t>(st.st_size);
    std::string buffer(1u << 20, '\0');
    std::size_t held = 0;        // bytes in buffer from `base` on
    std::uint64_t base = 0;      // file offset of buffer[0]
    std::uint64_t read_to = 0;   // file offset read up to
    const auto fill = [&]() -> std::size_t {
        // Without room, pread would return 0 and look like the end of the file. The cap on body
        // length stops the doubling at 32 MiB.
        if (held == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::pread(fd, buffer.data() + held, buffer.size() - held, static_cast<off_t>(read_to));
        if (n < 0) throw std::system_error(errno, std::system_category(), "pread");
        held += static_cast<std::size_t>(n);
        read_to += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
    while (held < kMagic.size() && fill() != 0) {
    }
    if (held < kMagic.size() || std::string_view(buffer.data(), kMagic.size()) != kMagic) return scan;
    scan.good_magic = true;
    std::size_t at = kMagic.size();
    scan.end = kMagic.size();
    for (;;) {
        Frame frame;
        const FrameState state = read_frame(std::string_view(buffer.data() + at, held - at), frame);
        if (state == FrameState::whole) {
            at += frame.bytes;
            ++scan.records;
            scan.end = base + at;
            continue;
        }
        if (state != FrameState::partial) return scan;
        // Keep the unread part, read on.
        std::memmove(buffer.data(), buffer.data() + at, held - at);
        // With base 0, at 1000 and held 1500, this leaves held 500 and base 1000, so base + held
        // still equals read_to.
        held -= at;
        base += at;
        at = 0;
        // The file ends inside a frame; scan.end stays after the last whole one.
        if (fill() == 0) return scan;
    }
}

}  // namespace orvix::spool
