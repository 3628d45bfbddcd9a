/*
 * Exposes the MQTT client to Python, and mostly decides what runs with the interpreter lock and
 * what without it. Arguments are first turned into C++ values with the lock held; calls that may
 * wait or touch the disk then run with it released, and results or errors become Python objects
 * once it is back. Constructing, publish_lines() and fileno() go through released_os_errors(),
 * which also maps system failures to OSError. The network thread leaves messages and events in the
 * client, and Python collects them through take_incoming() and take_events().
 */
#include <Python.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "mqtt/mqtt_client.hpp"
#include "mqtt/spool/spool_lock.hpp"
#include "python/bindings.hpp"
#include "python/released_call.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvix::python {

namespace {

using released = nb::call_guard<ReleasedCall>;

// The client as Python holds it: nanobind runs the destructor with the
// interpreter lock held, so its waiting is done here with the lock released.
class BoundMqttClient : public MqttClient {
public:
    using MqttClient::MqttClient;
    // `release` is destroyed at the end of this body, before the base class destructor starts, so
    // ~MqttClient() runs with the interpreter lock held again. Whatever has to wait must therefore
    // happen in shutdown().
    ~BoundMqttClient() {
        ReleasedCall release;
        shutdown();
    }
};

// Needs the interpreter lock. The (errno, message) pair becomes the exception's arguments, so
// Python fills in errno and strerror and picks the subclass, such as PermissionError for EACCES.
[[noreturn]] void raise_os_error(int err, const std::string& message) {
    PyObject* args = Py_BuildValue("(is)", err, message.c_str());
    // If the tuple could not be built, Python has already recorded why, and that error is the one
    // thrown below.
    if (args != nullptr) {
        PyErr_SetObject(err == EWOULDBLOCK ? PyExc_BlockingIOError : PyExc_OSError, args);
        // PyErr_SetObject keeps a reference of its own, so the one from Py_BuildValue is given
        // back here.
        Py_DECREF(args);
    }
    throw nb::python_error();
}

// Runs `call` with the interpreter lock released. Spool and descriptor
// failures become OSError (their errno kept), a spool held by another
// process BlockingIOError, raised once the lock is held again; other
// exceptions go their usual way.
template <typename Call>
auto released_os_errors(Call&& call) {
    using Result = decltype(call());
    // Both outlive the block below on purpose. The catch clauses run while the interpreter lock is
    // still released, so they note plain C++ values and leave the raising to the last line.
    int err = 0;
    std::string message;
    {
        ReleasedCall release;
        try {
            // A void call has no value to pass on, so it needs a branch of its own. On success
            // both branches return from inside the block, and the destructor of `release` takes
            // the lock back on the way out.
            if constexpr (std::is_void_v<Result>) {
                call();
                return;
            } else {
                return call();
            }
        } catch (const spool::SpoolBusy& e) {
            // SpoolBusy is a runtime_error without an errno, so it would miss the clause below.
            // EWOULDBLOCK is the value raise_os_error() turns into BlockingIOError.
            err = EWOULDBLOCK;
            message = e.what();
        } catch (const std::system_error& e) {
            // In these two categories the value is an errno. Another category numbers its errors
            // its own way, and its value would name the wrong cause in an OSError, so the
            // exception goes on unchanged.
            if (e.code().category() != std::system_category() && e.code().category() != std::generic_category()) throw;
            err = e.code().value();
            message = e.what();
        }
    }
    // Reached after a caught failure and with the lock held. It does not return, which is why the
    // function can end here without a value.
    raise_os_error(err, message);
}

// Topics and event lines may hold bytes that are not UTF-8. They are replaced rather than refused,
// so one odd message does not make the rest of a batch unreadable.
nb::str decoded(std::string_view text) {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (str == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(str);
}

// A path argument: None, a str or an os.PathLike giving a str.
std::optional<std::string> optional_path(nb::handle value, const char* what) {
    // None gives an empty optional, which the constructor can tell apart from a path that was
    // given as an empty text.
    if (value.is_none()) return std::nullopt;
    // Runs Python code, possibly an object's own __fspath__, so it must be called with the
    // interpreter lock held. os.fspath() also accepts bytes, which the type check after it
    // refuses.
    nb::object path = nb::module_::import_("os").attr("fspath")(value);
    if (!nb::isinstance<nb::str>(path)) throw nb::type_error((std::string(what) + " must be a str path").c_str());
    return nb::cast<std::string>(path);
}

// stat() follows symbolic links, so a link to a folder counts as one. A path that does not exist
// gives false and is then treated as a file.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An unset variable and an empty one give the same result. The value is copied, so later changes
// to the environment do not reach it.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "The system's CAs" for a client that names none: $SSL_CERT_FILE and
// $SSL_CERT_DIR, else where this Python's own TLS finds them. The TLS
// library that came with the module (in a wheel) was built for another
// system's layout, so its own default may point where this one keeps
// nothing.
void system_cas(MqttOptions& options) {
    options.ca_file = environment("SSL_CERT_FILE");
    options.ca_path = environment("SSL_CERT_DIR");
    // One variable is enough to skip Python's defaults: with SSL_CERT_DIR alone set, ca_file stays
    // empty instead of being filled from the ssl module.
    if (!options.ca_file.empty() || !options.ca_path.empty()) return;
    nb::object paths = nb::module_::import_("ssl").attr("get_default_verify_paths")();
    nb::object cafile = paths.attr("cafile");
    nb::object capath = paths.attr("capath");
    // The ssl module gives None for a default location that does not exist. With None for both,
    // the two options stay empty.
    if (!cafile.is_none()) options.ca_file = nb::cast<std::string>(cafile);
    if (!capath.is_none()) options.ca_path = nb::cast<std::string>(capath);
}

}  // namespace

void bind_mqtt(nb::module_& m) {
    // Bound as BoundMqttClient rather than its base, so that the object Python destroys is the one
    // whose destructor releases the lock first.
    nb::class_<BoundMqttClient>(
        m, "MqttClient",
        "An MQTT 3.1.1 client (libmosquitto) that publishes records and takes the messages of\n"
        "its subscriptions, with its network on a thread of its own that never calls into\n"
        "Python. publish_lines() takes JSON Lines records and publishes each to\n"
        "PREFIX/SOURCE_ID, in order; they wait in a bounded memory queue, or with `spool` in\n"
        "a disk spool that keeps them across a crash, until the broker acknowledged them\n"
        "(QoS 1) or they were written to the connection (QoS 0). Connection changes and the\n"
        "spool's notices come as lines from take_events(); messages of subscriptions from\n"
        "take_incoming(), with fileno() readable while any wait. The client belongs to the\n"
        "process that made it: in a forked child its methods raise RuntimeError.")
        .def(
            "__init__",
            [](BoundMqttClient* self, const std::string& host, int port, bool tls, const std::string& prefix, int qos,
               const std::optional<std::string>& client_id, const std::optional<std::string>& user,
               const std::optional<std::string>& password, nb::handle ca_arg, nb::handle cert_arg,
               nb::handle key_arg, bool retain, const std::optional<std::string>& status_topic, long long queue_size,
               nb::handle spool_arg, double spool_mb, double spool_sync, int keepalive,
               const std::optional<std::string>& name) {
                // The four paths are resolved before anything else because this may run Python
                // code and raise; at this point no client exists that would need undoing.
                const std::optional<std::string> ca = optional_path(ca_arg, "ca");
                const std::optional<std::string> cert = optional_path(cert_arg, "cert");
                const std::optional<std::string> key = optional_path(key_arg, "key");
                const std::optional<std::string> spool = optional_path(spool_arg, "spool");
                // Filled with C++ values throughout, so the client's constructor can use it while
                // the interpreter lock is released.
                MqttOptions options;
                options.host = host;
                options.port = port;
                options.tls = tls;
                options.prefix = prefix;
                options.qos = qos;
                // A missing client id becomes an empty string, while user and password stay
                // optional, so None and "" remain different for those two.
                options.client_id = client_id.value_or("");
                options.user = user;
                options.password = password;
                // An explicit `ca` is taken over even without `tls`. The system's certificates are
                // looked up for a TLS client that names none, which spares others the import of
                // the ssl module.
                if (ca) {
                    (is_folder(*ca) ? options.ca_path : options.ca_file) = *ca;
                } else if (tls) {
                    system_cas(options);
                }
                options.cert = cert.value_or("");
                options.key = key.value_or("");
                options.retain = retain;
                options.status_topic = status_topic;
                // Checked while the number is still signed: converted first, -1 would turn into an
                // enormous queue size.
                if (queue_size < 1) throw nb::value_error("the queue must hold at least one record");
                options.queue_size = static_cast<std::size_t>(queue_size);
                if (spool) {
                    // Written as a negated comparison so that NaN is refused too, since each
                    // comparison with NaN is false. The upper bound also catches infinity.
                    if (!(spool_mb > 0) || spool_mb > 1e12) throw nb::value_error("spool_mb must be more than 0");
                    // Zero is allowed and means a sync at each publish_lines(); the negated form
                    // refuses NaN here as well.
                    if (!(spool_sync >= 0)) throw nb::value_error("spool_sync must be 0 or more");
                    options.spool = SpoolOptions{*spool, spool_mb, spool_sync};
                }
                options.keepalive = keepalive;
                options.name = name.value_or("");
                // nanobind passes `self` as raw memory, so the client is constructed in place. The
                // lock is released meanwhile because opening a spool can wait for the disk. If the
                // constructor throws, no client exists and the caller sees the exception.
                released_os_errors([&] { new (self) BoundMqttClient(std::move(options)); });
            },
            "host"_a, "port"_a = 1883, nb::kw_only(), "tls"_a = false, "prefix"_a = "orvix", "qos"_a = 1,
            "client_id"_a = nb::none(), "user"_a = nb::none(), "password"_a = nb::none(), "ca"_a.none() = nb::none(),
            "cert"_a.none() = nb::none(), "key"_a.none() = nb::none(), "retain"_a = false, "status_topic"_a = nb::none(),
            "queue_size"_a = 100000, "spool"_a.none() = nb::none(), "spool_mb"_a = 1024.0, "spool_sync"_a = 1.0,
            "keepalive"_a = 60, "name"_a = nb::none(),
            nb::sig("def __init__(self, host: str, port: int = 1883, *, tls: bool = False, prefix: str = 'orvix', "
                    "qos: int = 1, client_id: str | None = None, user: str | None = None, password: str | None = None, "
                    "ca: str | os.PathLike[str] | None = None, cert: str | os.PathLike[str] | None = None, "
                    "key: str | os.PathLike[str] | None = None, retain: bool = False, status_topic: str | None = None, "
                    "queue_size: int = 100000, spool: str | os.PathLike[str] | None = None, spool_mb: float = 1024.0, "
                    "spool_sync: float = 1.0, keepalive: int = 60, name: str | None = None) -> None"),
            "Start connecting to `host`:`port` in the background (with `tls`, checking the broker\n"
            "against `ca`, a file or a folder of CA certificates, by default $SSL_CERT_FILE and\n"
            "$SSL_CERT_DIR, else where Python's ssl module finds the system's; `cert` and `key`\n"
            "a client certificate). Records go to PREFIX/SOURCE_ID at `qos` 0 or 1, retained with\n"
            "`retain`. With `status_topic`, \"online\" is published there retained at every\n"
            "connect, and \"offline\" is the will and is published at close(). Without `spool`\n"
            "at most `queue_size` records wait in memory (past that the oldest are dropped and\n"
            "counted); with `spool` (a folder, made if missing, one process at a time) they\n"
            "wait on disk, at most `spool_mb` MiB (past that the oldest segment is dropped and\n"
            "counted), synced every `spool_sync` seconds (0: at each publish_lines()). `name`\n"
            "opens the client's lines (default \"mqtt HOST:PORT\"). ValueError for options or\n"
            "TLS files that cannot work, BlockingIOError for a spool another process holds,\n"
            "OSError for a spool that cannot be made or read.")
        .def(
            "publish_lines",
            [](BoundMqttClient& client, nb::bytes lines) {
                // A view without a copy. The `lines` argument keeps the bytes object alive for the
                // whole call and bytes cannot change, so reading it with the lock released is
                // sound.
                const std::string_view view(lines.c_str(), lines.size());
                return released_os_errors([&] { return client.publish_lines(view); });
            },
            "lines"_a, nb::sig("def publish_lines(self, lines: bytes) -> int"),
            "Take every JSON Lines record in `lines` (as orvix run writes them: each an object\n"
            "opening with \"source_id\", ending in a newline) for publishing to PREFIX/SOURCE_ID,\n"
            "and return how many. A line that is no such record raises ValueError and nothing\n"
            "is taken; a spool that cannot write raises OSError.")
        .def(
            "publish",
            [](BoundMqttClient& client, const std::string& topic, nb::bytes payload, int qos, bool retain) {
                const std::string_view view(payload.c_str(), payload.size());
                // Released directly rather than through released_os_errors(), so a
                // std::system_error from here would not be turned into OSError. The topic is
                // already a C++ string, and `payload` keeps the viewed bytes alive.
                ReleasedCall release;
                return client.publish(topic, view, qos, retain);
            },
            "topic"_a, "payload"_a, "qos"_a = 1, "retain"_a = false,
            nb::sig("def publish(self, topic: str, payload: bytes, qos: int = 1, retain: bool = False) -> bool"),
            "Publish one message now, outside the records' queue or spool; False when it\n"
            "could not be handed over (QoS 0 while not connected). At QoS 1 it waits across a\n"
            "lost connection.")
        .def("subscribe", &BoundMqttClient::subscribe, "pattern"_a, "qos"_a = 0,
             "Subscribe to `pattern` (wildcards allowed) now and after every reconnect.")
        .def("unsubscribe", &BoundMqttClient::unsubscribe, "pattern"_a, "Forget a subscription.")
        .def(
            "take_incoming",
            [](BoundMqttClient& client) {
                nb::list out;
                // take_incoming() hands over the batch in one call, and the loop builds the tuples
                // afterwards with the interpreter lock held. The payload is copied with its
                // length, so zero bytes in it survive; the topic is decoded leniently.
                for (IncomingMessage& message : client.take_incoming())
                    out.append(nb::make_tuple(decoded(message.topic), nb::bytes(message.payload.data(), message.payload.size()),
                                              message.retained));
                return out;
            },
            nb::sig("def take_incoming(self) -> list[tuple[str, bytes, bool]]"),
            "The messages of subscriptions that arrived since the last call, oldest first, as\n"
            "(topic, payload, retained). At most 10000 wait; past that the oldest are dropped\n"
            "and counted (stats()[\"incoming_dropped\"]).")
        .def(
            "fileno", [](BoundMqttClient& client) { return released_os_errors([&] { return client.incoming_fd(); }); },
            "A descriptor that is readable while messages of subscriptions wait, for selectors\n"
            "or asyncio's loop.add_reader; take_incoming() clears it. Owned by the client.")
        .def(
            "take_events",
            [](BoundMqttClient& client) {
                nb::list out;
                // Lines can quote text that came from outside, so they go through decoded() as
                // topics do.
                for (const std::string& line : client.take_events()) out.append(decoded(line));
                return out;
            },
            nb::sig("def take_events(self) -> list[str]"),
             "The client's lines since the last call, each opening with its name: connection\n"
             "changes (once per change), a broker that accepted the connection but has not\n"
             "answered CONNECT for 10 s, the spool's notices.")
        .def("flush", &BoundMqttClient::flush, "timeout"_a, released(),
             "Wait at most `timeout` seconds until every record taken (and every one an earlier\n"
             "run left in the spool) is acknowledged; True if so.")
        .def(
            "close", [](BoundMqttClient& client, double timeout) { client.close(timeout); }, "timeout"_a = 5.0,
            released(),
            "Wait at most `timeout` seconds as flush() does, publish \"offline\" to the status topic,\n"
            "disconnect and stop the client's thread. What is left is counted as waiting (and\n"
            "stays on disk with a spool). Idempotent; other calls raise RuntimeError after it.")
        .def(
            "stats",
            [](const BoundMqttClient& client) {
                // Fetched in one call, so the entries below are all filled from the same copy
                // rather than from repeated questions to a running client.
                const MqttCounts counts = client.counts();
                const OutboxCounts& o = counts.outbox;
                nb::dict d;
                d["connected"] = counts.connected;
                d["taken"] = o.taken;
                d["published"] = o.published;
                d["waiting"] = o.waiting;
                d["in_flight"] = counts.in_flight;
                d["dropped"] = o.dropped;
                d["incoming"] = counts.incoming;
                d["incoming_dropped"] = counts.incoming_dropped;
                // These keys are absent without a spool, not zero, so a caller has to test for
                // them before reading.
                if (o.spool) {
                    d["spool_bytes"] = o.bytes;
                    // Counts what waits from this run and from earlier ones: with 3 waiting and 5
                    // earlier_waiting it is 8, while "waiting" stays 3.
                    d["spool_records"] = o.waiting + o.earlier_waiting;
                    d["earlier"] = o.earlier;
                    d["earlier_published"] = o.earlier_published;
                    d["earlier_waiting"] = o.earlier_waiting;
                    d["earlier_dropped"] = o.earlier_dropped;
                    d["unreadable"] = o.unreadable;
                }
                return d;
            },
            nb::sig("def stats(self) -> dict[str, int | bool]"),
            "Counters: connected, taken, published, waiting (taken and not yet acknowledged),\n"
            "in_flight, dropped, incoming, incoming_dropped; with a spool also spool_bytes,\n"
            "spool_records, and an earlier run's records: earlier, earlier_published,\n"
            "earlier_waiting, earlier_dropped, unreadable (lost to a damaged segment). For the\n"
            "records of this run, taken = published + waiting + dropped.")
        .def_prop_ro("name", [](const BoundMqttClient& client) { return client.name(); }, "How the client's lines name it.")
        .def(
            "__enter__", [](BoundMqttClient& client) -> BoundMqttClient& { return client; }, nb::rv_policy::reference,
            "Return this very client.")
        .def(
            "__exit__",
            [](BoundMqttClient& client, const nb::object&, const nb::object&, const nb::object&) { client.close(5.0); },
            nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(), released(),
            "close(); an exception raised in the with-block propagates.");
}

}  // namespace orvix::python
