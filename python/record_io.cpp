#include "python/record_io.hpp"

#include <cstring>

#include "core/ring/sensor_message.hpp"

namespace nb = nanobind;

namespace orvix::python {

MessageList::MessageList() : type_(nb::type<SensorMessage>()) {}

void MessageList::add(const RecordRuns& runs) {
    // The list grows once per piece (a drain usually has one), not per record.
    const Py_ssize_t at = PyList_GET_SIZE(list_.ptr());
    const Py_ssize_t count = static_cast<Py_ssize_t>(runs.size());
    nb::list grown = nb::steal<nb::list>(PyList_New(at + count));
    if (!grown.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < at; ++i)
        PyList_SET_ITEM(grown.ptr(), i, Py_NewRef(PyList_GET_ITEM(list_.ptr(), i)));
    // Until every slot is filled the list holds nulls, which its deallocation
    // skips, so a failure part-way frees only what was built.
    Py_ssize_t next = at;
    runs.for_each([&](const SensorMessage& msg) {
        // The record is copied into the new object's own storage; no
        // constructor runs, as a copy of a trivially copyable type needs none.
        nb::object obj = nb::inst_alloc(type_);
        std::memcpy(nb::inst_ptr<SensorMessage>(obj), &msg, sizeof msg);
        nb::inst_mark_ready(obj);
        PyList_SET_ITEM(grown.ptr(), next++, obj.release().ptr());
    });
    list_ = std::move(grown);
}

namespace {

// Record bytes written over object pointers (a NumPy array of dtype object,
// or a structured one with such a field) would be taken for references.
// Struct formats name such items 'O'; field names sit between colons.
bool holds_object_pointers(const char* format) {
    if (format == nullptr) return false;  // plain unsigned bytes
    bool in_name = false;
    for (const char* c = format; *c != '\0'; ++c) {
        if (*c == ':') in_name = !in_name;
        else if (!in_name && *c == 'O') return true;
    }
    return false;
}

}  // namespace

CallerBuffer::CallerBuffer(nb::handle object) {
    if (!PyObject_CheckBuffer(object.ptr())) {
        PyErr_Format(PyExc_TypeError, "a writable buffer is required, not '%.200s'",
                     Py_TYPE(object.ptr())->tp_name);
        throw nb::python_error();
    }
    // Asked for read-only with strides first, so that a read-only buffer and
    // a non-contiguous one can be told apart (asking for a writable,
    // contiguous one fails with BufferError for both).
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_FULL_RO) != 0) throw nb::python_error();
    if (view_.readonly) {
        PyBuffer_Release(&view_);
        PyErr_Format(PyExc_TypeError, "a writable buffer is required, '%.200s' is read-only",
                     Py_TYPE(object.ptr())->tp_name);
        throw nb::python_error();
    }
    if (holds_object_pointers(view_.format)) {
        PyBuffer_Release(&view_);
        PyErr_Format(PyExc_TypeError,
                     "a buffer of plain bytes is required, '%.200s' holds Python objects",
                     Py_TYPE(object.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!PyBuffer_IsContiguous(&view_, 'C')) {
        PyBuffer_Release(&view_);
        PyErr_SetString(PyExc_BufferError, "the buffer is not C-contiguous");
        throw nb::python_error();
    }
    // Now ask as a writer, which an exporter may treat differently.
    PyBuffer_Release(&view_);
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw nb::python_error();
}

CallerBuffer::~CallerBuffer() { PyBuffer_Release(&view_); }

std::size_t CallerBuffer::room() const {
    return static_cast<std::size_t>(view_.len) / sizeof(SensorMessage);
}

void CallerBuffer::append(const RecordRuns& runs) {
    runs.copy_to(static_cast<unsigned char*>(view_.buf) + written_ * sizeof(SensorMessage));
    written_ += runs.size();
}

}  // namespace orvix::python
