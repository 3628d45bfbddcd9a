#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fd/unique_fd.hpp"

namespace orvix::spool {

// Where the records not yet acknowledged begin: in segment `segment`, at
// byte `offset`, after `index` whole records of it.
struct Position {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    std::uint64_t index = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

// The spool's position file: two slots of 32 bytes written in turn, each
// with a generation number and a CRC, so a write torn by a power cut leaves
// the other slot to read. A slot: u64 generation, u64 segment, u64 offset,
// u32 index, u32 CRC-32 of the 28 bytes before it, all little-endian.
class PositionFile {
public:
    static constexpr std::size_t kSlotBytes = 32;

    // Opens (creating) `path`; std::system_error when it cannot be.
    explicit PositionFile(const std::string& path);

    // The newest slot that reads whole, or nothing.
    std::optional<Position> read();

    // Writes `position` over the older slot (not synced).
    void write(const Position& position);

    // fdatasync.
    void sync();

    int fd() const noexcept { return fd_.get(); }

private:
    std::string path_;
    UniqueFd fd_;
    std::uint64_t generation_ = 0;
};

}  // namespace orvix::spool
