"""The module's log lines through Python's :mod:`logging`.

``forward()`` moves the native log lines into the module's queue
(``_orvix_core.set_log_target("queue")``) and starts a daemon thread that
waits on ``_orvix_core.log_fileno()`` and hands every record to a logger, so
a program's own handlers, levels and formats apply to the module's lines as
to its own. Driver threads only queue their lines; this thread is the one
that calls into Python.

At exit, before the module stops its runtimes, what is still queued is
emitted and the target becomes "stderr": the lines written while the
program ends (the drivers' "Stopping driver" lines, say) appear there. A
child made by ``os.fork()`` starts with an empty queue writing to standard
error and without the thread; it may call ``forward()`` again.

The program's handlers run on the forwarding thread. One that raises loses
that record (the first such error is reported on standard error) and the
forwarding goes on. One that blocks is waited for at exit at most
EXIT_WAIT seconds; then the program ends without it (logging's own flush at
exit leaves it out, which would wait for it for ever).
"""

from __future__ import annotations

import atexit
import logging
import os
import select
import sys
import threading
import traceback

import _orvix_core

__all__ = ["forward"]

# At exit, how long the forwarding thread is waited for (a handler of the
# program's that blocks).
EXIT_WAIT = 5.0

# The native level words and the logging levels they become. "trace" is
# below DEBUG: it maps to a level registered under the name "TRACE" when the
# program has registered one (logging.addLevelName(5, "TRACE")), else DEBUG.
_LEVELS: dict[str, int] = {
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
    "critical": logging.CRITICAL,
}


def _level_of(word: str) -> int:
    if word == "trace":
        return logging.getLevelNamesMapping().get("TRACE", logging.DEBUG)
    return _LEVELS.get(word, logging.WARNING)


class _Forwarder:
    """The one forwarding thread of this process and what it writes to."""

    def __init__(self) -> None:
        self.logger: logging.Logger = logging.getLogger("orvix")
        self._reset()
        self.exit_hooked = False
        self.handler_failed = False

    def _reset(self) -> None:
        self.pid = os.getpid()
        # Held while records are taken and emitted, so that the thread and
        # the exit handler never emit two batches out of order.
        self.emitting = threading.Lock()
        self.starting = threading.Lock()
        self.thread: threading.Thread | None = None
        self.stop_read = -1
        self.stop_write = -1
        self.stopping = False

    def _forget_parent(self) -> None:
        """In a child made by os.fork(): the thread exists only in the
        parent (whose locks it may have held), and the native side has
        emptied the child's queue and moved its target to standard error.
        Found by the process id rather than with os.register_at_fork, whose
        callbacks would keep the native module's objects alive past its
        own end-of-interpreter checks."""
        if self.pid == os.getpid():
            return
        for fd in (self.stop_read, self.stop_write):
            if fd >= 0:
                os.close(fd)
        self._reset()

    def start(self, logger: logging.Logger) -> None:
        self._forget_parent()
        with self.starting:
            self.logger = logger
            _orvix_core.set_log_target("queue")
            if self.thread is None:
                self._start_thread()

    def _start_thread(self) -> None:
        ready = _orvix_core.log_fileno()
        self.stop_read, self.stop_write = os.pipe2(os.O_CLOEXEC)
        self.thread = threading.Thread(target=self._run, args=(ready, self.stop_read),
                                       name="orvix-log-forward", daemon=True)
        self.thread.start()
        if not self.exit_hooked:
            # Registered after the module's own exit hook, so it runs first.
            atexit.register(self._at_exit)
            self.exit_hooked = True

    def _run(self, ready: int, stop: int) -> None:
        poller = select.poll()
        poller.register(ready, select.POLLIN)
        poller.register(stop, select.POLLIN)
        while True:
            events = poller.poll()
            if self.stopping or any(fd == stop for fd, _ in events):
                # The exit: this thread, not the exiting one, calls the
                # handlers a last time, so that one that blocks holds up
                # the exit no longer than the exit handler waits for it.
                self.emit_queued()
                # Lines from here on (the module's exit hook stops the
                # drivers next) go straight to standard error; what came
                # in meanwhile is emitted.
                _orvix_core.set_log_target("stderr")
                self.emit_queued()
                return
            self.emit_queued()

    def emit_queued(self, timeout: float = -1) -> None:
        if not self.emitting.acquire(timeout=timeout):
            return
        try:
            for word, created, text in _orvix_core.take_log_records():
                level = _level_of(word)
                if not self.logger.isEnabledFor(level):
                    continue
                record = self.logger.makeRecord(self.logger.name, level, "(orvix)", 0, text, (), None)
                # The time the native line was logged, not the time it was
                # taken here.
                record.relativeCreated += (created - record.created) * 1000.0
                record.created = created
                record.msecs = float(int((created - int(created)) * 1000))
                try:
                    self.logger.handle(record)
                except Exception:
                    self._report_handler_error()
        finally:
            self.emitting.release()

    def _report_handler_error(self) -> None:
        """Once per process: a handler that raises on every record would
        otherwise bury the program's own output."""
        if self.handler_failed:
            return
        self.handler_failed = True
        try:
            sys.stderr.write(f"orvix_core.logs: a handler of logger {self.logger.name!r} raised; "
                             "that record is lost, forwarding goes on (later errors are not "
                             "reported):\n" + traceback.format_exc())
            sys.stderr.flush()
        except (OSError, ValueError):
            pass

    def _at_exit(self) -> None:
        self._forget_parent()
        if self.thread is None:
            return
        self.stopping = True
        os.write(self.stop_write, b"x")
        # The thread emits what is left and ends, unless a handler of the
        # program's blocks; then the exit goes on without it.
        self.thread.join(timeout=EXIT_WAIT)
        if self.thread.is_alive():
            _orvix_core.set_log_target("stderr")
            self._leave_blocked_handler()

    def _leave_blocked_handler(self) -> None:
        """The thread is stuck in a handler, holding that handler's lock:
        the records still queued go to standard error as they are, and
        logging's flush at exit (registered before us, so it runs next)
        leaves out the handlers it would wait for."""
        try:
            sys.stderr.write(f"orvix_core.logs: a handler of logger {self.logger.name!r} has not "
                             f"returned for {EXIT_WAIT:g} s; exiting without it\n")
            for word, _, text in _orvix_core.take_log_records():
                sys.stderr.write(f"[{word}] {text}\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            pass
        stuck = []
        logger: logging.Logger | None = self.logger
        while logger is not None:
            for handler in logger.handlers:
                lock = handler.lock
                if lock is None or lock.acquire(timeout=0.1):
                    if lock is not None:
                        lock.release()
                else:
                    stuck.append(handler)
            logger = logger.parent if logger.propagate else None
        # logging keeps its handlers (weak references) in a private list,
        # the one shutdown() goes through by default; the rest of it is
        # flushed and closed as usual, now.
        everyone = getattr(logging, "_handlerList", None)
        if stuck and everyone is not None:
            atexit.unregister(logging.shutdown)
            logging.shutdown([ref for ref in everyone if ref() not in stuck])


_forwarder = _Forwarder()


def forward(logger: logging.Logger | None = None) -> None:
    """Send the module's log lines to ``logger`` (by default
    ``logging.getLogger("orvix")``) from now on.

    Sets the log target to "queue" and starts one daemon thread that emits
    each queued record through the logger, oldest first: levels map trace
    to DEBUG (or to a registered "TRACE" level), debug, info, warning, error
    and critical to their namesakes, and a record's ``created`` and
    ``msecs`` are the time the native line was logged. The module's level
    (``_orvix_core.set_log_level``) still decides which lines are queued at
    all; the logger's level and handlers then decide as for any record.

    Calling it again only changes the logger. At exit, what is still queued
    is emitted and the target becomes "stderr".

    A handler that raises loses its record; the first such error is
    reported on standard error and forwarding goes on. A handler that
    blocks delays the exit by at most EXIT_WAIT (5 s); the records still
    queued then go to standard error as they are.
    """
    _forwarder.start(logging.getLogger("orvix") if logger is None else logger)
