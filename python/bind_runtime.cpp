#include <cerrno>
#include <string>
#include <system_error>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/log/log_output.hpp"
#include "mqtt/mqtt_client.hpp"
#include "python/bindings.hpp"
#include "python/released_call.hpp"
#include "python/record_io.hpp"
#include "runtime/config_parse.hpp"
#include "runtime/orvix_runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvix::python {

namespace {

// Construction, start(), stop(), destruction and the exit hook log and wait
// for driver threads. They do that with the interpreter lock released: where
// standard output is a pipe drained by a Python thread, a log line blocked on
// the full pipe (ours, or a driver's that we are joining) only goes through
// once that thread can run. get_messages() and get_stats() keep the lock, and
// wait for a runtime busy in another thread without it (see CallLock).
using released = nb::call_guard<ReleasedCall>;

// The runtime as Python holds it. nanobind runs an instance's destructor with
// the interpreter lock held, so the destructor's waiting is done here, before
// the base destructor, with the lock released.
class BoundRuntime : public OrvixRuntime {
public:
    using OrvixRuntime::OrvixRuntime;
    ~BoundRuntime() {
        ReleasedCall release;
        shutdown();
    }
};

}  // namespace

void bind_runtime(nb::module_& m) {
    CallLock::set_contended_wait(&ReleasedCall::wait_for_lock);
    ReleasedCall::reset_in_forked_children();

    nb::class_<BoundRuntime>(m, "OrvixRuntime",
                             "Sensor acquisition runtime built from one JSON configuration text.\n"
                             "It belongs to the process that created it: in a forked child create\n"
                             "a new one (start(), get_messages() and get_stats() raise RuntimeError\n"
                             "there; stop() and release only drop the child's copies).")
        .def(nb::init<const std::string&>(), "config_json"_a, released(),
             "Parse the configuration, create the ring and the shared-memory segment\n"
             "(named by the optional top-level \"shm_name\", default \"orvix_shm\") and,\n"
             "with the optional \"stream\", the record stream every take is appended to.")
        .def("start", &OrvixRuntime::start, released(),
             "Start one driver per configured source.")
        .def("stop", &OrvixRuntime::stop, released(), "Stop and join every driver.")
        .def(
            "get_messages",
            [](BoundRuntime& runtime) {
                MessageList messages;
                runtime.take_messages([&](const RecordRuns& runs) { messages.add(runs); });
                return messages.take();
            },
            nb::sig("def get_messages(self) -> list[SensorMessage]"),
            "Drain the ring (at most 16383 records, oldest first), export the head of\n"
            "the batch to shared memory (and all of it to the record stream, if one\n"
            "is configured), and return it as new objects. If memory runs out\n"
            "part-way (MemoryError), nothing is taken, exported or counted.")
        .def(
            "get_messages_into",
            [](BoundRuntime& runtime, nb::handle out) {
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
            [](BoundRuntime& runtime) {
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
            "get_stats", [](const BoundRuntime& runtime) { return runtime.get_stats().dump(); },
            "Counters of the ring, the export and every driver, as compact JSON text.")
        .def(
            "__enter__",
            [](BoundRuntime& runtime) -> BoundRuntime& {
                ReleasedCall release;
                runtime.start();
                return runtime;
            },
            nb::rv_policy::reference, "Start, and return this very runtime.")
        .def(
            "__exit__",
            [](BoundRuntime& runtime, const nb::object&, const nb::object&, const nb::object&) {
                ReleasedCall release;
                runtime.stop();
            },
            nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(),
            "Stop; an exception raised in the with-block propagates.");

    m.def(
        "check_config",
        [](const std::string& config_json) {
            std::string refusal;
            try {
                (void)parse_config(config_json);
                return;
            } catch (const ConfigParseError& e) {
                refusal = e.what();
            } catch (const nlohmann::json::exception& e) {
                refusal = e.what();  // a number too large for a double
            }
            // The parser quotes what it last read, which may be half a
            // character: decoded as the log line's reader would decode it.
            PyObject* text = PyUnicode_DecodeUTF8(refusal.data(), static_cast<Py_ssize_t>(refusal.size()), "replace");
            if (text == nullptr) throw nb::python_error();
            PyErr_SetObject(PyExc_ValueError, text);
            Py_DECREF(text);
            throw nb::python_error();
        },
        "config_json"_a, nb::sig("def check_config(config_json: str) -> None"),
        "Parse `config_json` exactly as OrvixRuntime does, and nothing more: no runtime, no\n"
        "segment, no log line. Raises ValueError with the reason the runtime would log after\n"
        "\"Failed to parse config: \" (not JSON, nested too deeply), or with the error that\n"
        "would make the runtime's construction fail (a number too large for a double).");

    // Benchmark only, not part of the interface: what get_messages() did
    // before it built its objects from the ring slots (drain into a vector,
    // export from it, convert it), kept as the yardstick bench/ measures
    // get_messages() against. It takes the runtime as Python holds it.
    m.def(
        "_bench_get_messages_via_vector", [](BoundRuntime& runtime) { return runtime.get_messages(); },
        "runtime"_a, "Benchmark only: get_messages() through an intermediate vector.");

    // A program may end with runtimes still running. Their driver threads
    // must be joined while the interpreter and the logger still exist, not
    // during static destruction after the interpreter has gone; and their
    // segments removed, as a runtime held by a daemon thread is never
    // released. Calls still running without the interpreter lock (in other
    // threads) get it back before the hook returns, and none releases it
    // after: see ReleasedCall.
    //
    // Lines still bound for the log queue then go to standard error: once
    // the program has ended, nothing takes from the queue any more, and the
    // drivers' stop lines would be lost in it. MQTT clients are closed with
    // no wait (their calls' waits end at once), their threads joined.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        ReleasedCall::run_exit_hook(+[] {
            LogOutput::process().leave_queue();
            OrvixRuntime::stop_all();
            MqttClient::stop_all();
        });
    }));
}

}  // namespace orvix::python
