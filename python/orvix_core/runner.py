"""The loop of ``orvix run``: one runtime, records taken as they arrive
(readiness of ``fileno()``, no timer) and handed to every sink in order,
sources watched, and a clean end on a signal, a deadline, a failed sink or
the last source gone."""

from __future__ import annotations

import json
import os
import select
import selectors
import signal
import socket
import sys
import time
from types import FrameType
from typing import Any, Callable, Sequence

import _orvix_core

from .exits import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE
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
    here, as the runtime would have.

    It is also what every wait of the command listens to (the sinks'
    orvix_core.sinks.outputs.Waits): a signal, the `deadline` (a
    time.monotonic() value, --duration) or the end of the loop
    (``begin_stop()``) ends them."""

    def __init__(self, names: Sequence[str] = ()) -> None:
        self.reason: str | None = None
        # When the command took the signals over (time.monotonic()): its start.
        self.started = time.monotonic()
        self.deadline: float | None = None
        self._stopping = False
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

    def begin_stop(self) -> None:
        """The loop has ended, whatever ended it: waits from here on are bounded."""
        self._stopping = True

    def stop_requested(self) -> bool:
        return (self.reason is not None or self._stopping
                or (self.deadline is not None and time.monotonic() >= self.deadline))

    def pause(self, seconds: float, writable: int = -1) -> None:
        if self.deadline is not None:
            seconds = max(0.0, min(seconds, self.deadline - time.monotonic()))
        woken = select.select([self._read], [writable] if writable >= 0 else [], [], seconds)[0]
        if woken:
            # Any handled signal writes here; a stop signal has set the
            # reason already, so the byte has said all it had to.
            self.drain()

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
    tick. The run counts from `started` (a time.monotonic() value; default
    now) and ends `duration` seconds after it, or at `deadline` when that is
    given. Returns the exit status from ``loop()``."""

    def __init__(self, runtime: Any, sinks: Sequence[Sink], *, duration: float | None = None,
                 view: Any = None, before_stop: Callable[[], None] | None = None,
                 notifier: Any = None, deadline: float | None = None, started: float | None = None) -> None:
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
        self.started = time.monotonic() if started is None else started
        self.deadline = deadline if deadline is not None or duration is None else self.started + duration
        # The first failure of each sink that failed, in order.
        self.failures: list[SinkError] = []
        # The statistics taken just before the stop, while the drivers and
        # their counters still exist.
        self.final_stats: dict[str, Any] = {}
        # Its grace for sources still starting counts from the runtime's start.
        self.watch = SourceWatch(time.monotonic(), say)

    @property
    def failure(self) -> SinkError | None:
        """The first sink failure, if any."""
        return self.failures[0] if self.failures else None

    def _failed(self, e: SinkError) -> None:
        if all(f.sink != e.sink for f in self.failures):  # one line per sink
            self.failures.append(e)

    def _deliver(self, batch: Batch) -> bool:
        """Hands `batch` to every sink, also after one failed on it or before
        (a failed sink counts what it is handed as taken and not written), so
        that each one's count of records taken is of the same records.
        True when a sink failed on it."""
        if not len(batch):
            return False
        failed = False
        for sink in self.sinks:
            try:
                sink.write(batch)
            except SinkError as e:
                self._failed(e)
                failed = True
        if self.view is not None:
            self.view.take(batch)
        return failed

    def _take_all(self) -> None:
        """Everything still queued (several buffers' worth, if need be)."""
        while True:
            batch = self.taker.take()
            self._deliver(batch)
            if not len(batch):
                return

    def _tick(self, now: float) -> bool:
        failed = False
        for sink in self.sinks:
            try:
                sink.tick(now)
            except SinkError as e:
                self._failed(e)
                failed = True
        return failed

    def loop(self, stopper: Stopper) -> int:
        status = EXIT_OK
        watch = self.watch
        selector = selectors.DefaultSelector()
        selector.register(self.runtime.fileno(), selectors.EVENT_READ, "records")
        selector.register(stopper.fileno(), selectors.EVENT_READ, "signal")
        deadline = self.deadline
        now = next_tick = next_watch = time.monotonic()
        take, deliver, select = self.taker.take, self._deliver, selector.select
        try:
            while stopper.reason is None:
                # Records arriving keep waking the loop: it waits only until
                # the next periodic call is due, so that call is never late.
                until = next_tick if deadline is None else min(next_tick, deadline)
                failed = False
                for key, _ in select(max(0.0, until - time.monotonic())):
                    if key.data == "records":
                        failed = deliver(take())
                    else:
                        stopper.drain()
                if failed:
                    break
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    break
                # Periodic work at most every tick, however often records wake the loop.
                if now < next_tick:
                    continue
                next_tick = now + self.tick
                if self._tick(now):
                    break
                if self.notifier is not None:
                    self.notifier.alive(now)
                if now >= next_watch:
                    next_watch = now + WATCH_EVERY
                    stats = json.loads(self.runtime.get_stats())
                    if self.view is not None:
                        self.view.tick(now, stats)
                    if not watch.look(stats, now) and deadline is None:
                        say("no source is running any more; stopping")
                        # A configuration a driver refused fails the same way
                        # at every restart: the status a supervisor leaves be.
                        status = EXIT_USAGE if watch.refused else EXIT_FAILED
                        break
            # However the loop ended, every record the sources stored is
            # taken and handed to the sinks (those that failed count it).
            stopper.begin_stop()
            if self.notifier is not None:
                self.notifier.stopping()
            if self.before_stop is not None:
                self.before_stop()
            self.final_stats = json.loads(self.runtime.get_stats())
            self.runtime.stop()
            self._take_all()
        finally:
            selector.close()
        return status

    def finish(self, status: int) -> int:
        """Closes every sink (each one, even after another failed), prints
        the summary unless standard output was closed under us, and returns
        the final exit status."""
        if self.view is not None:
            self.view.close()
        for sink in self.sinks:
            try:
                sink.close()
            except SinkError as e:
                self._failed(e)
        failures = self.failures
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
        dropped = getattr(self.notifier, "dropped", 0)
        if dropped:
            lines.append(f"  NOTIFY_SOCKET: {dropped} notifications dropped")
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
        view: Any = None, notifier: Any = None, metrics: Any = None) -> int:
    """Runs the started `runtime` into `sinks` until it is time to stop
    (`stopper`'s deadline, when it has one, else `duration` from the
    command's start); returns the exit status. `notifier` hears the run's
    states; `metrics` (a MetricsServer) is shown the records taken and the
    sources' watch."""
    session = Run(runtime, sinks, duration=duration, view=view, notifier=notifier, deadline=stopper.deadline,
                  started=stopper.started)
    if metrics is not None:
        metrics.follow(session.taker, session.watch)
    try:
        status = session.loop(stopper)
    except BaseException:
        runtime.stop()
        close_quietly(session.sinks)
        raise
    if stopper.reason is not None:
        status = EXIT_OK
    return session.finish(status)
