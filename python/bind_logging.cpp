/*
 * Gives Python control of the process's one logger: its level, its target, and the queue from
 * which records can be taken. Binding the module installs the logger and applies the environment;
 * after that each function reaches the same logger through LogOutput::process(), so nothing is
 * captured or kept here. Failures of the system arrive as std::system_error and leave as OSError,
 * raised while the interpreter lock is held.
 */
#include <Python.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "core/log/log_file_sink.hpp"
#include "core/log/log_levels.hpp"
#include "core/log/log_output.hpp"
#include "python/bindings.hpp"
#include "python/released_call.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvix::python {

namespace {

// Goes through errno because that is where PyErr_SetFromErrno looks. Python then picks the
// subclass itself: ENOENT becomes FileNotFoundError, EACCES PermissionError. The caller must hold
// the interpreter lock, and the code must be an errno value.
[[noreturn]] void raise_os_error(const std::system_error& e, nb::handle filename = nb::handle()) {
    errno = e.code().value();
    if (filename) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    } else {
        PyErr_SetFromErrno(PyExc_OSError);
    }
    // nb::python_error takes over the Python error set just above, so one has to be pending when
    // it is constructed.
    throw nb::python_error();
}

nb::str decoded(const std::string& text) {
    // Texts are cut at a character boundary; bytes that were never UTF-8
    // (a device's, quoted in a message) must not make the take fail.
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    // The decoder replaces bad bytes instead of failing on them, so null here means another error,
    // such as no memory, and Python has already recorded it.
    if (str == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(str);
}

}  // namespace

void bind_logging(nb::module_& m) {
    // Before any runtime can exist: the one logger is installed now, and the
    // environment applied once.
    LogOutput& output = LogOutput::process();
    output.apply_environment();

    m.def(
        "set_log_level",
        [](const std::string& name) {
            // An unknown word gives no level, and the logger keeps the one it had.
            const auto level = log_level_from_word(name);
            if (!level) {
                throw nb::value_error(("unknown log level '" + name + "': use one of " +
                                       std::string(kLogLevelWords) + " (any case)")
                                          .c_str());
            }
            LogOutput::process().set_level(*level);
        },
        "name"_a,
        "Write log lines of this level and above only: \"trace\", \"debug\", \"info\"\n"
        "(the default), \"warning\" (or \"warn\"), \"error\", \"critical\" or \"off\", in any\n"
        "case. Anything else raises ValueError. ORVIX_LOG_LEVEL, read at import,\n"
        "sets the same.");

    // The level is turned back into its word on each call, so a level set by an alias or by the
    // environment reads back in its one standard spelling.
    m.def(
        "get_log_level",
        [] { return std::string(log_level_word(LogOutput::process().level())); },
        "The current log level as a lower-case word (\"warn\" reads back as \"warning\").");

    m.def(
        "set_log_target",
        [](nb::handle target) {
            // os.fspath() returns a str unchanged, so "stdout", "stderr" and "queue" take the same
            // way as file names. It also lets bytes through, which the next line refuses.
            nb::object path = nb::module_::import_("os").attr("fspath")(target);
            if (!nb::isinstance<nb::str>(path)) throw nb::type_error("a log target must be a str path");
            // Copied into a C++ string now, since Python objects must not be touched while the
            // interpreter lock is released below.
            const std::string text = nb::cast<std::string>(path);
            // Carries the failure out of the block below: raising OSError needs the interpreter
            // lock, which is back once `release` has been destroyed.
            std::optional<std::system_error> failure;
            {
                // A driver's line blocked on a full standard output holds
                // the lock the switch waits for, and may need a Python
                // thread to drain the pipe.
                ReleasedCall release;
                try {
                    LogOutput::process().set_target(text);
                } catch (const std::system_error& e) {
                    failure = e;
                }
            }
            // The path object, not the copied text, goes along so that the exception's filename is
            // what os.fspath() gave.
            if (failure) raise_os_error(*failure, path);
        },
        "target"_a, nb::sig("def set_log_target(target: str | os.PathLike[str]) -> None"),
        "Send log lines to \"stdout\" (the default), \"stderr\", \"queue\" (records\n"
        "for take_log_records()), or a file, appended to (created with mode 0644\n"
        "less the umask) and never waited for (see log_lines_dropped()). A file\n"
        "that cannot be opened at once (a FIFO without a reader) raises OSError\n"
        "and leaves the target as it was. Safe while drivers log: each line goes whole to\n"
        "the old target or the new one. ORVIX_LOG_TARGET, read at import, sets the\n"
        "same.");

    m.def(
        "log_lines_dropped", [] { return LogFileSink::lines_dropped(); },
        "Log lines a file target could not take at once and dropped since the\n"
        "process started (a FIFO whose reader stopped reading, a full disk): a file\n"
        "target is written without ever waiting. Lines dropped by the queue are\n"
        "reported by take_log_records() instead.");

    m.def(
        "log_fileno",
        [] {
            try {
                return LogOutput::process().queue().readiness_fd();
            } catch (const std::system_error& e) {
                // No file is involved, so the OSError carries the errno and its text without a
                // filename.
                raise_os_error(e);
            }
        },
        "A descriptor that is readable while log records wait in the queue, for\n"
        "selectors, select.poll or asyncio's loop.add_reader; take_log_records()\n"
        "clears it. Owned by the module: do not close it. Raises OSError when the\n"
        "descriptor cannot be made.");

    m.def(
        "take_log_records",
        [] {
            nb::list out;
            // take() hands over the waiting records in one call, and the loop then turns that
            // batch into Python objects, so lines logged meanwhile are left for the next call.
            for (const LogRecord& record : LogOutput::process().queue().take()) {
                // The level and time convert directly; the text goes through decoded() because it
                // may quote bytes from a device.
                out.append(nb::make_tuple(std::string(log_level_word(record.level)), record.time,
                                          decoded(record.text)));
            }
            return out;
        },
        nb::sig("def take_log_records() -> list[tuple[str, float, str]]"),
        "Remove and return the queued log records, oldest first, as (level,\n"
        "unix_time, text): the level word as get_log_level() spells it, the time\n"
        "the line was logged, and the message without time or level. The queue\n"
        "holds 4096 records; lines that found it full are dropped, and the next\n"
        "take ends with a warning record \"Log queue fell behind: <n> lines\n"
        "dropped\".");
}

}  // namespace orvix::python
