/*
 * Keeps a spool's position on disk so that an interrupted write leaves the previous position
 * readable. write() numbers each position and stores it in the slot chosen by that number's
 * parity; read() checks both slots and returns the valid one with the higher number. They share
 * generation_, so on an existing file read() has to come before the first write(), or the
 * numbering starts again at 1.
 */
#include "mqtt/spool/spool_position.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <zlib.h>

#include "core/fd/descriptor.hpp"

namespace orvix::spool {

namespace {

using Slot = std::array<unsigned char, PositionFile::kSlotBytes>;

void put(Slot& slot, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) slot[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// Works from the highest byte down, the reverse of put(): 0x0102 in 4 bytes is stored as 02 01 00
// 00 and comes back as 0x0102.
std::uint64_t get(const Slot& slot, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | slot[at + static_cast<std::size_t>(i)];
    return value;
}

std::uint32_t slot_crc(const Slot& slot) { return static_cast<std::uint32_t>(::crc32(0L, slot.data(), 28)); }

}  // namespace

PositionFile::PositionFile(const std::string& path) : path_(path) {
    fd_.reset(keep_off_stdio(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
    if (!fd_) throw std::system_error(errno, std::system_category(), path);
}

std::optional<Position> PositionFile::read() {
    std::optional<Position> best;
    std::uint64_t best_generation = 0;
    for (int i = 0; i < 2; ++i) {
        Slot slot{};
        const ssize_t n = ::pread(fd_.get(), slot.data(), slot.size(), static_cast<off_t>(i * kSlotBytes));
        // A new file is empty, so both reads come back short and the result is nothing.
        if (n != static_cast<ssize_t>(slot.size())) continue;
        if (get(slot, 28, 4) != slot_crc(slot)) continue;
        const std::uint64_t generation = get(slot, 0, 8);
        // write() counts up before it stores, so it does not start with generation 0.
        if (generation == 0 || (best && generation <= best_generation)) continue;
        best = Position{get(slot, 8, 8), get(slot, 16, 8), get(slot, 24, 4)};
        best_generation = generation;
    }
    // The next write() counts on from here: with generation 6 in the first slot and 5 in the
    // second, it stores 7 over the 5.
    if (best_generation > generation_) generation_ = best_generation;
    return best;
}

void PositionFile::write(const Position& position) {
    ++generation_;
    Slot slot{};
    put(slot, 0, generation_, 8);
    put(slot, 8, position.segment, 8);
    put(slot, 16, position.offset, 8);
    put(slot, 24, position.index, 4);
    // The checksum goes in last because it covers the 28 bytes filled above.
    put(slot, 28, slot_crc(slot), 4);
    const off_t at = static_cast<off_t>((generation_ % 2) * kSlotBytes);
    if (::pwrite(fd_.get(), slot.data(), slot.size(), at) != static_cast<ssize_t>(slot.size()))
        throw std::system_error(errno ? errno : EIO, std::system_category(), path_);
}

void PositionFile::sync() {
    if (::fdatasync(fd_.get()) != 0) throw std::system_error(errno, std::system_category(), path_);
}

}  // namespace orvix::spool
