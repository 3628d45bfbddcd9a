#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/ring/sensor_message.hpp"
#include "core/json/utf8_prefix.hpp"

namespace orvix {

// Records a worker fills in place and hands to the ring as one run
// (SensorBuffer::push_many), so a burst of readings takes the producers'
// lock once rather than once per reading. The records are made once, with
// the source's id (cut to 63 bytes at a UTF-8 character boundary) and
// protocol already in them; each reading then writes only its timestamp and
// payload. Every record leaves here byte for byte as a fresh zeroed record
// filled by set_payload() would be: payload bytes a shorter payload no longer
// covers are zeroed again.
//
// A worker's own: one thread at a time, no locking. staged() views the
// stage's own records, valid until the next add() or clear(); the ring
// copies them (Driver::push_staged()), so nothing outlives the stage.
class RecordStage {
public:
    RecordStage(std::string_view source_id, std::string_view protocol, std::size_t capacity)
        : records_(capacity) {
        for (SensorMessage& record : records_) {
            // Padding included: what goes to the ring (and the shared
            // segment) is these bytes, never those of an earlier use.
            std::memset(static_cast<void*>(&record), 0, sizeof record);
            record.set_source_id(utf8_prefix(source_id, SensorMessage::kSourceIdBytes - 1));
            record.set_protocol(protocol);
        }
    }

    // Stages the next record (the stage must not be full): `timestamp`, and
    // the payload `write` puts into the JsonWriter it is given (512 bytes
    // kept). `write` returns false when there is no reading after all; the
    // record is then not staged, and add() returns false too.
    template <class Write>
    bool add(double timestamp, Write&& write) {
        SensorMessage& record = records_[size_];
        // Every payload byte at or past payload_size is zero, in every slot.
        const std::size_t before = record.payload_size;
        JsonWriter out(reinterpret_cast<char*>(record.payload), SensorMessage::kPayloadBytes);
        const bool written = write(out);
        const std::size_t size = out.size();
        // A writer may have started again (reset()) after writing further
        // than it finally did.
        const std::size_t dirty = std::max(before, out.reach());
        if (!written) {
            // Not staged: what was written stays, as bytes to zero next time.
            record.payload_size = static_cast<std::uint32_t>(dirty);
            return false;
        }
        if (size < dirty) std::memset(record.payload + size, 0, dirty - size);
        record.payload_size = static_cast<std::uint32_t>(size);
        record.timestamp = timestamp;
        ++size_;
        return true;
    }

    bool full() const noexcept { return size_ == records_.size(); }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const SensorMessage> staged() const noexcept { return {records_.data(), size_}; }
    void clear() noexcept { size_ = 0; }

private:
    std::vector<SensorMessage> records_;
    std::size_t size_ = 0;
};

}  // namespace orvix
