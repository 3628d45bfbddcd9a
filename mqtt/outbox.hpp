#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvix {

// One record taken for publishing: its topic and its payload (the JSON
// Lines object without its newline).
struct TakenRecord {
    std::string_view topic;
    std::string_view payload;
};

// What has become of the records an outbox took. Records of an earlier run
// (a disk spool's, found at start) are counted apart, so that for this
// run's records taken = published + waiting + dropped holds at any moment.
struct OutboxCounts {
    std::uint64_t taken = 0;
    std::uint64_t published = 0;     // acknowledged (QoS 1) or written to the connection (QoS 0)
    std::uint64_t waiting = 0;       // taken, not yet acknowledged (handed out or not)
    std::uint64_t dropped = 0;       // the oldest, dropped to keep the bound
    std::uint64_t earlier = 0;       // an earlier run's records found at start
    std::uint64_t earlier_published = 0;
    std::uint64_t earlier_waiting = 0;
    std::uint64_t earlier_dropped = 0;
    std::uint64_t unreadable = 0;    // an earlier run's records lost to a damaged segment
    std::uint64_t bytes = 0;         // a disk spool's segment files
    bool spool = false;
};

// Where records wait between being taken and being acknowledged, oldest
// first: in memory (MemoryQueue) or on disk (Spool). The client hands them
// out in order (next), at most a window of them unacknowledged, and tells
// the outbox of each acknowledgement. A record leaves the outbox only once
// acknowledged, so none is lost with a connection. Not thread-safe: the
// client calls it under its own lock.
class Outbox {
public:
    // A record handed out: its topic (NUL-terminated) and payload stay
    // valid until the next call on the outbox; `serial` names it in
    // acknowledged().
    struct Handed {
        const char* topic = nullptr;
        std::string_view payload;
        std::uint64_t serial = 0;
    };

    virtual ~Outbox() = default;

    // Takes `records`, in order. A bound may drop the oldest waiting ones
    // (counted). A disk spool's failure throws std::system_error; what was
    // taken before it stays taken.
    virtual void append(const std::vector<TakenRecord>& records) = 0;

    // The oldest record not yet handed out, if there is one.
    virtual bool next(Handed& out) = 0;

    // Takes back the record the last next() handed out, which the client
    // could not pass on: it is the next one handed out again.
    virtual void give_back() = 0;

    // The record handed out as `serial` was acknowledged.
    virtual void acknowledged(std::uint64_t serial) = 0;

    // Every record handed out and not acknowledged will be handed out again,
    // in order, before any other (a connection lost with QoS 0 records not
    // yet written: the library drops them).
    virtual void rewind() = 0;

    virtual OutboxCounts counts() const = 0;
};

}  // namespace orvix
