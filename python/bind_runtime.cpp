#include <cerrno>
#include <string>
#include <system_error>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.hpp"
#include "python/record_io.hpp"
#include "runtime/orvix_runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvix::python {

void bind_runtime(nb::module_& m) {
    nb::class_<OrvixRuntime>(m, "OrvixRuntime",
                             "Sensor acquisition runtime built from one JSON configuration text.")
        .def(nb::init<const std::string&>(), "config_json"_a,
             "Parse the configuration, create the ring and the shared-memory segment.")
        .def("start", &OrvixRuntime::start, "Start one driver per configured source.")
        .def("stop", &OrvixRuntime::stop, "Stop and join every driver.")
        .def(
            "get_messages",
            [](OrvixRuntime& runtime) {
                MessageList messages;
                runtime.take_messages([&](const RecordRuns& runs) { messages.add(runs); });
                return messages.take();
            },
            nb::sig("def get_messages(self) -> list[SensorMessage]"),
            "Drain the ring (at most 16383 records, oldest first), export the head of\n"
            "the batch to shared memory, and return it as new objects. If memory runs\n"
            "out part-way (MemoryError), nothing is taken, exported or counted.")
        .def(
            "get_messages_into",
            [](OrvixRuntime& runtime, nb::handle out) {
                CallerBuffer into(out);
                return runtime.take_messages([&](const RecordRuns& runs) { into.append(runs); },
                                             into.room());
            },
            "buffer"_a, nb::sig("def get_messages_into(self, buffer: collections.abc.Buffer) -> int"),
            "Copy as many whole queued records as fit (624 bytes each, laid out as\n"
            "RECORD_FIELDS describes) into a writable, C-contiguous buffer, oldest\n"
            "first, export them as get_messages() does, and return how many; the\n"
            "rest stay queued. TypeError for an object without the buffer protocol\n"
            "or a read-only one, BufferError for a non-contiguous one, both before\n"
            "anything is taken.")
        .def(
            "fileno",
            [](OrvixRuntime& runtime) {
                try {
                    return runtime.readiness_fd();
                } catch (const std::system_error& e) {
                    errno = e.code().value();
                    PyErr_SetFromErrno(PyExc_OSError);
                    throw nb::python_error();
                }
            },
            "A descriptor that is readable while messages are queued, for selectors,\n"
            "select.poll or asyncio's loop.add_reader; a drain that takes everything\n"
            "clears it. Owned by the runtime: do not close it. Raises OSError when the\n"
            "descriptor cannot be made.")
        .def(
            "get_stats", [](const OrvixRuntime& runtime) { return runtime.get_stats().dump(); },
            "Counters of the ring, the export and every driver, as compact JSON text.")
        .def(
            "__enter__",
            [](OrvixRuntime& runtime) -> OrvixRuntime& {
                runtime.start();
                return runtime;
            },
            nb::rv_policy::reference, "Start, and return this very runtime.")
        .def(
            "__exit__",
            [](OrvixRuntime& runtime, const nb::object&, const nb::object&, const nb::object&) {
                runtime.stop();
            },
            nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(),
            "Stop; an exception raised in the with-block propagates.");

    // A program may end with runtimes still running. Their driver threads
    // must be joined while the interpreter and the logger still exist, not
    // during static destruction after the interpreter has gone.
    nb::module_::import_("atexit").attr("register")(
        nb::cpp_function([] { OrvixRuntime::stop_all(); }));
}

}  // namespace orvix::python
