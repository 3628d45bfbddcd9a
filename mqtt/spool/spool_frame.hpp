#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvix::spool {

// A segment file: kMagic, then frames back to back. A frame:
//   u32 body length, u32 CRC-32 (zlib's) of the length's four bytes and the
//   body, both little-endian; the body: u16 topic length (little-endian),
//   the topic, the payload.
// A length of 0 cannot be a frame (a body holds at least its topic length):
// it is where a zero-filled tail begins. A frame whose length runs past the
// end of the file, or whose CRC does not match, is where a torn or damaged
// tail begins.
inline constexpr std::string_view kMagic{"orvxspl1", 8};
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kMaxTopicBytes = 65535;
// The largest body a frame may hold; larger is refused when taken.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;

// The bytes of the frame for `topic` and `payload`.
constexpr std::size_t frame_bytes(std::size_t topic, std::size_t payload) noexcept {
    return kHeaderBytes + 2 + topic + payload;
}

// Appends the frame to `out`.
void append_frame(std::string& out, std::string_view topic, std::string_view payload);

enum class FrameState {
    whole,    // a frame: `frame` is set
    partial,  // the bytes end inside a frame that looks sound: read more
    end,      // a zero-filled tail begins here
    damaged,  // not a frame: a wrong CRC, or a length that cannot be
};

struct Frame {
    std::string_view topic;
    std::string_view payload;
    std::size_t bytes = 0;  // the whole frame's
};

// Reads the frame at the start of `bytes`.
FrameState read_frame(std::string_view bytes, Frame& frame) noexcept;

// What a segment file holds, read from its start: its whole frames, and
// the byte where they end (the rest is a torn, zero-filled or damaged
// tail). `good_magic` is false for a file that is no segment (its whole
// content is then the tail).
struct SegmentScan {
    bool good_magic = false;
    std::uint64_t records = 0;
    std::uint64_t end = 0;   // the offset just after the last whole frame
    std::uint64_t size = 0;  // the file's size
};

// Scans the open file `fd` from its start. Throws std::system_error on a
// failed read.
SegmentScan scan_segment(int fd);

}  // namespace orvix::spool
