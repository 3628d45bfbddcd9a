#pragma once

#include <cstddef>
#include <cstring>
#include <span>

#include "core/ring/sensor_message.hpp"

namespace orvix {

// Queued records seen in place in the ring, oldest first: a run up to the
// ring's end and, when the queue wraps, a second run from slot 0. Both views
// stay valid only while the consumer holds the slots (see SensorBuffer::Take).
struct RecordRuns {
    std::span<const SensorMessage> first;
    std::span<const SensorMessage> second;

    std::size_t size() const noexcept { return first.size() + second.size(); }
    bool empty() const noexcept { return size() == 0; }

    // The records after the oldest `n` (none when there are fewer).
    RecordRuns drop(std::size_t n) const noexcept {
        if (n <= first.size()) return {first.subspan(n), second};
        n -= first.size();
        return {n < second.size() ? second.subspan(n) : second.subspan(second.size()), {}};
    }

    // Copies every record, byte for byte, to `dst` (room for size() records).
    void copy_to(void* dst) const noexcept {
        auto* out = static_cast<unsigned char*>(dst);
        if (!first.empty()) std::memcpy(out, first.data(), first.size_bytes());
        if (!second.empty()) std::memcpy(out + first.size_bytes(), second.data(), second.size_bytes());
    }

    template <class F>
    void for_each(F&& f) const {
        for (const SensorMessage& msg : first) f(msg);
        for (const SensorMessage& msg : second) f(msg);
    }
};

}  // namespace orvix
