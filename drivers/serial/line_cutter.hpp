#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace orvix {

// Cuts a serial byte stream into text lines, whatever reads it arrives in:
// the lines a stream gives do not depend on where the reads split it.
//   - a line feed ends a line; a carriage return is dropped wherever it
//     stands (also one split from its line feed by a read boundary);
//   - an empty line (nothing but carriage returns, or nothing at all) gives
//     nothing;
//   - a line keeps its first kMaxLineBytes bytes (carriage returns not
//     counted); the rest of it up to the line feed is dropped, so a device
//     that never sends a line feed cannot grow the line without bound;
//   - bytes after the last line feed wait for the next feed(); drop_partial()
//     forgets them.
//
// A line that lies whole inside one feed() and holds no carriage return, or
// only one right before its line feed (the CRLF most devices send), is
// handed on in place, without a copy; only lines cut by a read boundary or
// holding other carriage returns are gathered in a buffer of the cutter's
// own.
// Used on one thread only.
class LineCutter {
public:
    static constexpr std::size_t kMaxLineBytes = 65536;

    // Calls on_line(std::string_view) for each non-empty line that `bytes`
    // completes, in stream order. The view lives until on_line returns.
    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line);

    // Forgets the unfinished line (the bytes after the last line feed).
    void drop_partial() { partial_.clear(); }

    // Bytes of the unfinished line held so far (carriage returns left out,
    // at most kMaxLineBytes).
    std::size_t partial_size() const { return partial_.size(); }

private:
    // Appends `bytes` to the unfinished line without carriage returns, up to
    // the cap.
    void gather(std::string_view bytes);

    std::string partial_;
};

template <class OnLine>
void LineCutter::feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
        const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
        if (lf == nullptr) {
            gather(bytes);
            return;
        }
        const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
        const std::string_view line = bytes.substr(0, length);
        bytes.remove_prefix(length + 1);
        if (partial_.empty()) {
            const std::string_view text = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
            if (text.size() <= kMaxLineBytes && std::memchr(text.data(), '\r', text.size()) == nullptr) {
                if (!text.empty()) on_line(text);
                continue;
            }
        }
        gather(line);
        if (!partial_.empty()) on_line(std::string_view(partial_));
        partial_.clear();
    }
}

inline void LineCutter::gather(std::string_view bytes) {
    while (!bytes.empty() && partial_.size() < kMaxLineBytes) {
        const void* cr = std::memchr(bytes.data(), '\r', bytes.size());
        const std::size_t run =
            cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data()) : bytes.size();
        partial_.append(bytes.data(), std::min(run, kMaxLineBytes - partial_.size()));
        bytes.remove_prefix(cr ? run + 1 : run);
    }
}

}  // namespace orvix
