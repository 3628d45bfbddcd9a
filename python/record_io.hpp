#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

#include "core/ring/record_runs.hpp"

namespace orvix::python {

// The Python ends of a drain: records leave the ring either as new
// SensorMessage objects or as raw 624-byte records in a caller's buffer,
// both straight from their ring slots.

// A list of new SensorMessage objects, each built directly from its slot.
// If building one fails (MemoryError), what was built so far is released
// with the error; the caller has taken nothing from the ring yet.
class MessageList {
public:
    MessageList();
    void add(const RecordRuns& runs);
    nanobind::list take() { return std::move(list_); }

private:
    nanobind::list list_;
    nanobind::handle type_;
};

// A writable, C-contiguous buffer of the caller's, held for one call. The
// constructor refuses before anything is taken: an object without the
// buffer protocol or a read-only one raises TypeError, a non-contiguous one
// BufferError.
class CallerBuffer {
public:
    explicit CallerBuffer(nanobind::handle object);
    ~CallerBuffer();
    CallerBuffer(const CallerBuffer&) = delete;
    CallerBuffer& operator=(const CallerBuffer&) = delete;

    // Whole records that fit in the buffer's bytes.
    std::size_t room() const;
    // Appends the records after those written so far; `runs` must fit.
    void append(const RecordRuns& runs);
    std::size_t written() const { return written_; }

private:
    Py_buffer view_{};
    std::size_t written_ = 0;
};

}  // namespace orvix::python
