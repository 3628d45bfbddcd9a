#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.hpp"
#include "runtime/orvix_runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvix::python {

void bind_runtime(nb::module_& m) {
    nb::class_<OrvixRuntime>(m, "OrvixRuntime",
                             "Sensor acquisition runtime built from one JSON configuration text.")
        .def(nb::init<const std::string&>(), "config_json"_a,
             "Parse the configuration, create the ring and the shared-memory segment\n"
             "(named by the optional top-level \"shm_name\", default \"orvix_shm\").")
        .def("start", &OrvixRuntime::start, "Start one driver per configured source.")
        .def("stop", &OrvixRuntime::stop, "Stop and join every driver.")
        .def("get_messages", &OrvixRuntime::get_messages,
             "Drain the ring, export the batch to shared memory, and return it.")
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
