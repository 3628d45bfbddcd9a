/*
 * Exposes the sensor ring to Python, with two ways to empty it: drain() builds a list of new
 * objects, drain_into() copies raw records into memory the caller provides. Both go through a
 * Take, whose gather() hands runs of records to a callback and whose result is passed to commit().
 * The remaining methods report the ring's size and counters.
 */
#include <cstddef>

#include <nanobind/nanobind.h>

#include "core/ring/sensor_buffer.hpp"
#include "python/bindings.hpp"
#include "python/record_io.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvix::python {

void bind_buffer(nb::module_& m) {
    nb::class_<SensorBuffer>(m, "SensorBuffer",
                             "Ring of 16384 SensorMessage slots (at most 16383 queued).")
        .def(nb::init<std::size_t>(), "capacity"_a = SensorBuffer::kSlots,
             "Build an empty ring; `capacity` is accepted and ignored.")
        .def("push", &SensorBuffer::push, "msg"_a,
             "Copy the record in; False when the ring was full and it was dropped.")
        .def(
            "drain",
            [](SensorBuffer& buffer) {
                MessageList messages;
                SensorBuffer::Take take(buffer);
                // commit() is reached after gather() has returned, so an exception thrown while
                // the Python objects are being built skips it.
                take.commit(take.gather([&](const RecordRuns& runs) { messages.add(runs); }));
                return messages.take();
            },
            nb::sig("def drain(self) -> list[SensorMessage]"),
            "Every queued record, oldest first, as new objects.")
        .def(
            "drain_into",
            [](SensorBuffer& buffer, nb::handle out) {
                // Built before the Take, so an object that is no usable buffer raises while the
                // ring is still untouched.
                CallerBuffer into(out);
                SensorBuffer::Take take(buffer);
                // room() bounds how much gather() may hand over. With records of 624 bytes, a
                // buffer of 2000 bytes has room for 3 of them (1872 bytes), and the last 128 bytes
                // stay unused.
                take.commit(take.gather([&](const RecordRuns& runs) { into.append(runs); }, into.room()));
                return into.written();
            },
            "buffer"_a, nb::sig("def drain_into(self, buffer: collections.abc.Buffer) -> int"),
            "Copy as many whole queued records as fit (624 bytes each, laid out as\n"
            "RECORD_FIELDS describes) into a writable, C-contiguous buffer, oldest\n"
            "first, and return how many; the rest stay queued. TypeError for an\n"
            "object without the buffer protocol or a read-only one, BufferError for\n"
            "a non-contiguous one, both before anything is taken.")
        .def("size", &SensorBuffer::size, "Number of queued records.")
        .def("empty", &SensorBuffer::empty, "True when nothing is queued.")
        .def("total_pushed", &SensorBuffer::total_pushed, "Push calls so far.")
        .def("total_dropped", &SensorBuffer::total_dropped, "Pushes dropped so far.")
        .def(
            "stats",
            [](const SensorBuffer& buffer) {
                // The three figures come from separate calls, one after the other, so pushes made
                // by another thread in between can show in the later ones and not in the size.
                nb::dict d;
                d["size"] = buffer.size();
                d["total_pushed"] = buffer.total_pushed();
                d["total_dropped"] = buffer.total_dropped();
                return d;
            },
            nb::sig("def stats(self) -> dict[str, int]"),
            "{'size': ..., 'total_pushed': ..., 'total_dropped': ...}");
}

}  // namespace orvix::python
