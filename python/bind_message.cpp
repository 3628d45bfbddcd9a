/*
 * Exposes the fixed-size sensor record to Python as an object with readable and writable fields.
 * Text fields are decoded on each read and cut to size by the record's setters on each write; the
 * payload travels as bytes in both directions. Reading a text field or calling to_dict() decodes
 * strictly and can raise, while repr() replaces what it cannot decode, so a damaged record can
 * still be printed.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "core/ring/sensor_message.hpp"
#include "python/bindings.hpp"

namespace nb = nanobind;

namespace orvix::python {

namespace {

// Strict UTF-8: a text cut inside a multi-byte character raises
// UnicodeDecodeError rather than being patched up.
nb::str to_str(std::string_view text) {
    // The length is passed explicitly, so the view needs no terminating zero.
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (str == nullptr) throw nb::python_error();
    // The decoder returned a new reference; steal takes it over without adding another, which
    // would leak the string.
    return nb::steal<nb::str>(str);
}

// Makes a copy, so the bytes object stays as it is when the record is changed or destroyed later.
// The length is the one payload_view() reports.
nb::bytes payload_of(const SensorMessage& msg) {
    const std::string_view bytes = msg.payload_view();
    return nb::bytes(bytes.data(), bytes.size());
}

// Payload bytes shown by repr(); the rest is summarised by its size.
constexpr std::size_t kReprPayloadBytes = 48;

// For people reading a REPL or a log, so it never fails on the record's
// contents: text that is not UTF-8 shows replacement characters.
nb::str repr_of(const SensorMessage& msg) {
    // Returns an owning object rather than a bare pointer. Those temporaries live until the whole
    // formatting expression below has ended, which keeps each .ptr() valid during the call.
    auto lenient = [](std::string_view text) {
        PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (str == nullptr) throw nb::python_error();
        return nb::steal(str);
    };
    const std::string_view payload = msg.payload_view();
    // A payload of 48 bytes is shown whole; one of 49 shows its first 48, followed by "... (49
    // bytes)".
    const bool cut = payload.size() > kReprPayloadBytes;
    const nb::bytes shown(payload.data(), cut ? kReprPayloadBytes : payload.size());
    // PyUnicode_FromFormat has no conversion for a C double, so the timestamp becomes a Python
    // float and is printed through %R like the others. %R also adds the quotes and escapes control
    // characters.
    const nb::float_ timestamp(msg.timestamp);
    PyObject* text = cut ? PyUnicode_FromFormat(
                               "<SensorMessage source_id=%R protocol=%R timestamp=%R payload=%R... (%zu bytes)>",
                               lenient(msg.source_id_text()).ptr(), lenient(msg.protocol_text()).ptr(),
                               timestamp.ptr(), shown.ptr(), payload.size())
                         : PyUnicode_FromFormat("<SensorMessage source_id=%R protocol=%R timestamp=%R payload=%R>",
                                                lenient(msg.source_id_text()).ptr(),
                                                lenient(msg.protocol_text()).ptr(), timestamp.ptr(),
                                                shown.ptr());
    // Null means that formatting itself failed, for instance for lack of memory, and the Python
    // error is already set.
    if (text == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

}  // namespace

void bind_message(nb::module_& m) {
    nb::class_<SensorMessage>(m, "SensorMessage", "One sensor reading: a fixed 624-byte record.")
        .def(nb::init<>(), "A zeroed record.")
        .def_prop_rw(
            "source_id", [](const SensorMessage& msg) { return to_str(msg.source_id_text()); },
            [](SensorMessage& msg, const std::string& text) { msg.set_source_id(text); },
            "Source identifier; at most 63 UTF-8 bytes are kept.")
        .def_prop_rw(
            "protocol", [](const SensorMessage& msg) { return to_str(msg.protocol_text()); },
            [](SensorMessage& msg, const std::string& text) { msg.set_protocol(text); },
            "Protocol name; at most 31 UTF-8 bytes are kept.")
        .def_rw("timestamp", &SensorMessage::timestamp, "Seconds since the Unix epoch.")
        .def_rw("payload_size", &SensorMessage::payload_size,
                "Count of meaningful payload bytes; not tied to the payload on assignment.")
        .def_prop_rw(
            "payload", &payload_of,
            [](SensorMessage& msg, const nb::bytes& bytes) {
                // Built with the size, because a payload may contain zero bytes and c_str() alone
                // would end at the first one.
                msg.set_payload(std::string_view(bytes.c_str(), bytes.size()));
            },
            "Payload bytes; at most 512 are kept and payload_size is set to the count.")
        .def(
            "to_dict",
            [](const SensorMessage& msg) {
                // Uses the same strict decoding as the properties, so text that is not UTF-8
                // raises here as well. payload_size gets no entry of its own; the length of the
                // payload tells it.
                nb::dict d;
                d["source_id"] = to_str(msg.source_id_text());
                d["protocol"] = to_str(msg.protocol_text());
                d["timestamp"] = msg.timestamp;
                d["payload"] = payload_of(msg);
                return d;
            },
            nb::sig("def to_dict(self) -> dict[str, str | float | bytes]"),
            "The record as a dict: source_id, protocol, timestamp, payload.")
        .def("__repr__", &repr_of,
             "Source id, protocol, timestamp and payload (the first 48 bytes, with the\n"
             "full size when cut); undecodable text shows replacement characters.");
}

}  // namespace orvix::python
