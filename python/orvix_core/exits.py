"""How an ``orvix`` command ends: every exit status of the command, and the
one error a command raises to end with a line of its own.

A command's ``run(args)`` returns its status, or raises CommandError;
``orvix_core.cli.main`` catches it, writes ``orvix: MESSAGE`` on standard
error and ends with its status. A status means one thing in every command
that uses it; ``orvix read`` keeps its own (the reader of orvix_core.shm
stands alone, so its statuses are defined there and only named here).
"""

from __future__ import annotations

from .shm import EXIT_GAVE_UP, EXIT_NO_SEGMENT, EXIT_WRITER_GONE

# Done: stopped by a signal, --duration, or the reader of standard output.
EXIT_OK = 0
# A sink or standard output failed, no source runs any more, a stream
# could not be opened.
EXIT_FAILED = 1
# Refused before anything started: an option, the configuration; also a
# run whose sources all ended, one of them on a configuration its driver
# refused (a restart would fail the same way).
EXIT_USAGE = 2
# A record stream of a layout this reader does not know.
EXIT_LAYOUT = 3
# A second SIGINT, or one that came before the command took over the signals.
EXIT_INTERRUPTED = 130

__all__ = ["EXIT_OK", "EXIT_FAILED", "EXIT_USAGE", "EXIT_LAYOUT", "EXIT_INTERRUPTED", "EXIT_NO_SEGMENT",
           "EXIT_GAVE_UP", "EXIT_WRITER_GONE", "CommandError"]


class CommandError(Exception):
    """Ends the command: `message` becomes its one ``orvix: `` line on
    standard error, `status` its exit status."""

    def __init__(self, message: str, status: int = EXIT_FAILED) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
