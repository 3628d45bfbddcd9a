#include <cstddef>

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include "core/sensor_buffer.hpp"
#include "python/bindings.hpp"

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
        .def("drain", &SensorBuffer::drain, "Every queued record, oldest first, as new objects.")
        .def("size", &SensorBuffer::size, "Number of queued records.")
        .def("empty", &SensorBuffer::empty, "True when nothing is queued.")
        .def("total_pushed", &SensorBuffer::total_pushed, "Push calls so far.")
        .def("total_dropped", &SensorBuffer::total_dropped, "Pushes dropped so far.")
        .def(
            "stats",
            [](const SensorBuffer& buffer) {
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
