"""The loop of ``orvix run``: one runtime, records taken as they arrive
(readiness of ``fileno()``, no timer) and handed to every sink in order,
sources watched, and a clean end on a signal, a deadline, a failed sink or
the last source gone."""

from __future__ import annotations

import json
import os
import selectors
import signal
import socket
import sys
import time
from types import FrameType
from typing import Any, Callable, Sequence

import _orvix_core

from .exits import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK
from .records import Batch, RecordTaker
from .sinks import Sink, SinkError
from .watch import WATCH_EVERY, SourceWatch, summary_lines

# How often sinks get their periodic call and sources are looked at.
TICK = 0.25


# While a live view owns the terminal, the command's own lines go to it
# (each listener gets the line) instead of to standard error.
listeners: list[Callable[[str], None]] = []


def say(line: str) -> None:
    """One line of the command's own on standard error (or to the live view)."""
    text = f"orvix: {line}"
    if listeners:
        for listener in listeners:
            listener(text)
        return
    to_stderr(text + "\n")


def to_stderr(text: str) -> None:
    """Writes `text` to standard error; a terminal that has hung up (EIO)
    or a closed descriptor takes nothing more, which must not turn a
    clean stop into a traceback."""
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


# The signals that ask for a clean stop. SIGHUP is what a closed terminal
# or ssh session sends: the command rotates its own files, so it needs no
# "reopen your files" meaning and stops with everything written instead.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopper:
    """SIGINT, SIGTERM and SIGHUP ask the loop to stop; a second SIGINT ends the
    process at once. The signals also wake the loop's selector. Ending at
    once skips the runtime's own clean-up, so the names of its shared-memory
    objects (`names`: its segment, and its stream if it has one) are removed
    here, as the runtime would have."""

    def __init__(self, names: Sequence[str] = ()) -> None:
        self.reason: str | None = None
        self._names = list(names)
        self._read, self._write = socket.socketpair()
        self._read.setblocking(False)
        self._write.setblocking(False)
        self._old_fd = signal.set_wakeup_fd(self._write.fileno(), warn_on_full_buffer=False)
        self._old = {s: signal.signal(s, self._handle) for s in STOP_SIGNALS}

    def fileno(self) -> int:
        return self._read.fileno()

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self.reason is not None and signum == signal.SIGINT:
            os.write(2, b"orvix: interrupted again; exiting at once\n")
            self._remove_names()
            os._exit(EXIT_INTERRUPTED)
        if self.reason is None:
            self.reason = signal.Signals(signum).name

    def _remove_names(self) -> None:
        for name in self._names:
            path = "/dev/shm/" + name.lstrip("/")
            try:
                if os.stat(path).st_uid == os.geteuid():  # ours, as the runtime requires
                    os.unlink(path)
            except OSError:
                pass

    def drain(self) -> None:
        try:
            while self._read.recv(256):
                pass
        except BlockingIOError:
            pass

    def request(self, reason: str) -> None:
        if self.reason is None:
            self.reason = reason

    def close(self) -> None:
        """Puts the previous handlers back; a second SIGINT still ends the process."""
        signal.set_wakeup_fd(self._old_fd)
        for signum in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, self._old[signum])
        self._read.close()
        self._write.close()


class Run:
    """One ``orvix run``: `runtime` started by the caller, records to
    `sinks`. `view` (the live view) is called with each batch and on each
    tick. Returns the exit status from ``loop()``."""

    def __init__(self, runtime: Any, sinks: Sequence[Sink], *, duration: float | None = None,
                 view: Any = None, before_stop: Callable[[], None] | None = None,
                 notifier: Any = None) -> None:
        self.runtime = runtime
        # The service manager's notifications (orvix_core.notify), if any.
        self.notifier = notifier
        self.sinks = list(sinks)
        self.duration = duration
        self.view = view
        # Called once the loop ends, before the runtime stops (the
        # demonstration stops its simulated sensors there).
        self.before_stop = before_stop
        # A sink may want its periodic call more often than TICK.
        self.tick = min([TICK] + [getattr(sink, "tick_every", TICK) for sink in self.sinks])
        self.taker = RecordTaker(runtime)
        self.started = time.monotonic()
        self.failure: SinkError | None = None
        # The statistics taken just before the stop, while the drivers and
        # their counters still exist.
        self.final_stats: dict[str, Any] = {}
        self.watch = SourceWatch(self.started, say)

    def _deliver(self, batch: Batch) -> None:
        if not len(batch):
            return
        # Every sink gets the batch, even after one failed on it, so that
        # each one's count of records taken is of the same records.
        failure = None
        for sink in self.sinks:
            try:
                sink.write(batch)
            except SinkError as e:
                failure = failure or e
        if failure is not None:
            raise failure
        if self.view is not None:
            self.view.take(batch)

    def _take_all(self) -> None:
        """Everything still queued (several buffers' worth, if need be)."""
        while True:
            batch = self.taker.take()
            self._deliver(batch)
            if not len(batch):
                return

    def loop(self, stopper: Stopper) -> int:
        status = EXIT_OK
        watch = self.watch
        selector = selectors.DefaultSelector()
        selector.register(self.runtime.fileno(), selectors.EVENT_READ, "records")
        selector.register(stopper.fileno(), selectors.EVENT_READ, "signal")
        deadline = None if self.duration is None else self.started + self.duration
        now = next_tick = next_watch = self.started
        take, deliver, select = self.taker.take, self._deliver, selector.select
        try:
            while stopper.reason is None:
                # Records arriving keep waking the loop: it waits only until
                # the next periodic call is due, so that call is never late.
                until = next_tick if deadline is None else min(next_tick, deadline)
                for key, _ in select(max(0.0, until - time.monotonic())):
                    if key.data == "records":
                        deliver(take())
                    else:
                        stopper.drain()
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    break
                # Periodic work at most every tick, however often records wake the loop.
                if now < next_tick:
                    continue
                next_tick = now + self.tick
                for sink in self.sinks:
                    sink.tick(now)
                if self.notifier is not None:
                    self.notifier.alive(now)
                if now >= next_watch:
                    next_watch = now + WATCH_EVERY
                    stats = json.loads(self.runtime.get_stats())
                    if self.view is not None:
                        self.view.tick(now, stats)
                    if not watch.look(stats, now) and deadline is None:
                        say("no source is running any more; stopping")
                        status = EXIT_FAILED
                        break
            if self.notifier is not None:
                self.notifier.stopping()
            if self.before_stop is not None:
                self.before_stop()
            self.final_stats = json.loads(self.runtime.get_stats())
            self.runtime.stop()
            self._take_all()
        except SinkError as e:
            self.failure = e
            self.final_stats = json.loads(self.runtime.get_stats())
            self.runtime.stop()
        finally:
            selector.close()
        return status

    def finish(self, status: int) -> int:
        """Closes every sink (each one, even after another failed), prints
        the summary unless standard output was closed under us, and returns
        the final exit status."""
        if self.view is not None:
            self.view.close()
        failures = [] if self.failure is None else [self.failure]
        for sink in self.sinks:
            try:
                sink.close()
            except SinkError as e:
                if all(f.sink != e.sink for f in failures):  # one line per sink
                    failures.append(e)
        if any(f.broken_pipe for f in failures):
            # Standard output closed by its reader: quietly, as ``| head``
            # expects; the other sinks were closed above.
            failures = [f for f in failures if not f.broken_pipe]
            if not failures:
                return EXIT_OK
        for failure in failures:
            say(f"{failure.sink} failed: {failure.reason}; stopping")
            status = EXIT_FAILED
        stats = json.loads(self.runtime.get_stats())
        lines = [f"orvix: stopped after {time.monotonic() - self.started:.1f} s"]
        taken: dict[tuple[str, str], int] = {}
        for source in self.taker.sources:
            key = (source.source_id, source.protocol)
            taken[key] = taken.get(key, 0) + source.taken
        lines += summary_lines({**stats, "drivers": self.final_stats.get("drivers", [])}, taken,
                               self.watch, time.monotonic())
        lines += [f"  {sink.summary()}" for sink in self.sinks]
        to_stderr("\n".join(lines) + "\n")
        return status


def close_quietly(sinks: Sequence[Sink]) -> None:
    """Closes sinks on the way out of a failed start: nothing was written
    to them, so there is nothing to report."""
    for sink in sinks:
        try:
            sink.close()
        except SinkError:
            pass


def route_module_logs(level: str | None) -> None:
    """Module log lines go to standard error, so standard output carries
    records only; `level` sets the module's level."""
    _orvix_core.set_log_target("stderr")
    if level is not None:
        _orvix_core.set_log_level(level)


def run(runtime: Any, sinks: Sequence[Sink], stopper: Stopper, *, duration: float | None,
        view: Any = None, notifier: Any = None) -> int:
    """Runs the started `runtime` into `sinks` until it is time to stop;
    returns the exit status. `notifier` hears the run's states."""
    session = Run(runtime, sinks, duration=duration, view=view, notifier=notifier)
    try:
        status = session.loop(stopper)
    except BaseException:
        runtime.stop()
        close_quietly(session.sinks)
        raise
    if stopper.reason is not None:
        status = EXIT_OK
    return session.finish(status)
