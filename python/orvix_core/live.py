"""The live view of ``orvix run --live`` and ``orvix demo``: every source
(state, records received, rate, parse errors, errors, connected where
reconnect is on, last payload), the ring, the shared-memory export and the
sinks, redrawn twice a second on a terminal. Without a terminal it writes
one summary line every 10 seconds instead.

On a terminal the module's log lines and the command's own lines would
scroll the view away, so while it is shown they are kept and drawn in a
panel of their own (through the module's "queue" log target)."""

from __future__ import annotations

import collections
import json
import os
import sys
import time
from typing import Any, Callable, Sequence, TextIO

import _orvix_core

from . import runner
from .records import Batch, Source

REDRAW = 0.5
LINE_EVERY = 10.0
LOG_LINES = 8
PAYLOAD_WIDTH = 60


def _payload_of(line: bytes) -> str:
    record = json.loads(line)
    if "payload" in record:
        return json.dumps(record["payload"], ensure_ascii=False, separators=(",", ":"))
    return str(record["payload_text"])


class LiveView:
    """Shows a running runtime on `out` (standard output by default).
    `title` heads the view; `extra` returns more lines to show under the
    table (the demonstration's segment reader, say); `sinks` are named in
    the export lines."""

    def __init__(self, runtime: Any, *, out: TextIO | None = None, title: str = "orvix run",
                 sinks: Sequence[Any] = (), extra: Callable[[], list[str]] | None = None,
                 started: float | None = None) -> None:
        self.out = out or sys.stdout
        self.tty = self.out.isatty()
        self.title = title
        self.sinks = list(sinks)
        self.extra = extra
        self.started = time.monotonic() if started is None else started
        self._sources: list[Source] = []
        self._last_line: dict[Source, bytes] = {}
        self._rate: dict[str, float] = {}
        self._counted: dict[str, tuple[float, int]] = {}
        self._next = self.started if self.tty else self.started + LINE_EVERY
        self._log: collections.deque[str] = collections.deque(maxlen=LOG_LINES)
        # On a terminal the module's lines go to the view's panel, through
        # the log queue; otherwise they go where the command sent them.
        self._queued_logs = self.tty
        if self._queued_logs:
            _orvix_core.set_log_target("queue")
        self._said: list[str] = []
        self._stderr_apart = not (self.tty and sys.stderr.isatty()
                                  and os.path.samestat(os.fstat(sys.stderr.fileno()),
                                                       os.fstat(self.out.fileno())))
        self._closed = False
        self._gone = False
        if self.tty:
            runner.listeners.append(self._hear)

    def _hear(self, line: str) -> None:
        self._log.append(line)
        self._to_stderr(line)

    def _to_stderr(self, line: str, at: float | None = None) -> None:
        """A line the panel shows, also for standard error with its time
        stamp: at once when standard error is not the view's terminal (a
        journal, a file), else kept until the view gives the terminal back."""
        at = time.time() if at is None else at
        stamped = f"[{time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(at))}.{int(at % 1 * 1000):03d}] {line}"
        if self._stderr_apart:
            runner.to_stderr(stamped + "\n")
        else:
            self._said.append(stamped)

    def take(self, batch: Batch) -> None:
        """Notes the newest record of each source in `batch`."""
        seen: set[Source] = set()
        for k in range(len(batch) - 1, -1, -1):
            source = batch.sources[k]
            if source not in seen:
                seen.add(source)
                self._last_line[source] = batch.lines[k]
                if source not in self._sources:
                    self._sources.append(source)
                if len(seen) == len(self._sources):
                    break

    def _received(self) -> dict[str, int]:
        received: dict[str, int] = {}
        for source in self._sources:
            received[source.source_id] = received.get(source.source_id, 0) + source.taken
        return received

    def tick(self, now: float, stats: dict[str, Any]) -> None:
        """Redraws when it is time (called with fresh statistics)."""
        received = self._received()
        for sid, count in received.items():
            then, before = self._counted.get(sid, (self.started, 0))
            if now - then >= 0.9:
                self._rate[sid] = (count - before) / (now - then)
                self._counted[sid] = (now, count)
        if now < self._next:
            return
        self._next = now + (REDRAW if self.tty else LINE_EVERY)
        if self.tty:
            self._collect_logs()
            self._show("\x1b[H\x1b[2J" + "\n".join(self.frame(now, stats, received)) + "\n")
        else:
            self._show(self.line(now, stats, received) + "\n")

    def _show(self, text: str) -> None:
        if self._gone:
            return
        try:
            self.out.write(text)
            self.out.flush()
        except OSError:
            # The terminal hung up (a closed ssh session, whose SIGHUP stops
            # the run): nothing can be shown any more, and the records go
            # on to the sinks. What the old stream still holds would fail
            # again at exit and turn the status into 120: it is let go.
            self._gone = True
            if self.out is sys.stdout:
                sys.stdout = open(os.devnull, "w")

    def _collect_logs(self) -> None:
        if self._queued_logs:
            for level, at, text in _orvix_core.take_log_records():
                self._log.append(f"[{level}] {text}")
                self._to_stderr(f"[{level}] {text}", at)

    def frame(self, now: float, stats: dict[str, Any], received: dict[str, int]) -> list[str]:
        """The lines of one screen."""
        out = [f"{self.title}   {now - self.started:6.1f} s   (Ctrl-C stops)", ""]
        out.append(f"{'source':<14}{'proto':<7}{'state':<9}{'received':>10}{'rate/s':>9}"
                   f"{'parse err':>10}{'errors':>7}{'conn':>6}  last payload")
        last = {s.source_id: self._last_line[s] for s in self._sources if s in self._last_line}
        for d in stats["drivers"]:
            sid = d["source_id"]
            state = ("hung up" if d.get("hung_up") else "waiting" if d.get("connected") is False
                     else "running" if d["running"] else "ended")
            connected = "-" if "connected" not in d else ("yes" if d["connected"] else "no")
            payload = _payload_of(last[sid]) if sid in last else ""
            out.append(f"{sid[:13]:<14}{d['protocol']:<7}{state:<9}{received.get(sid, 0):>10}"
                       f"{self._rate.get(sid, 0.0):>9.0f}{d.get('parse_errors', '-'):>10}{d['errors']:>7}"
                       f"{connected:>6}  {payload[:PAYLOAD_WIDTH]}")
        out += ["", self.ring_line(stats)]
        out += [f"  {sink.summary()}" for sink in self.sinks]
        if self.extra is not None:
            out += [""] + self.extra()
        if self._log:
            out += ["", "log:"] + [f"  {line[:110]}" for line in self._log]
        width = self._width()
        return out if width is None else [row[:width] for row in out]

    def _width(self) -> int | None:
        """The terminal's columns; None where it has no size (0 columns)."""
        try:
            return os.get_terminal_size(self.out.fileno()).columns or None
        except (OSError, ValueError):
            return None

    @staticmethod
    def ring_line(stats: dict[str, Any]) -> str:
        return (f"ring: queued {stats['buffer_size']}, pushed {stats['total_pushed']}, dropped "
                f"{stats['total_dropped']}   shared memory: {stats['ipc_written']} records exported")

    def line(self, now: float, stats: dict[str, Any], received: dict[str, int]) -> str:
        """The one-line summary written without a terminal."""
        parts = []
        for d in stats["drivers"]:
            sid = d["source_id"]
            state = "" if d["running"] else " ended"
            parts.append(f"{sid} {received.get(sid, 0)} ({self._rate.get(sid, 0.0):.0f}/s{state})")
        return (f"orvix: {now - self.started:.0f} s: " + ", ".join(parts)
                + f"; ring dropped {stats['total_dropped']}")

    def last_payloads(self) -> dict[str, str]:
        """The newest payload of each source seen, as text."""
        return {s.source_id: _payload_of(line) for s, line in self._last_line.items()}

    def close(self) -> None:
        """Gives the terminal back: lines kept for the panel go to standard
        error. Harmless when called again."""
        if self._closed:
            return
        self._closed = True
        if self.tty:
            runner.listeners.remove(self._hear)
        if self._queued_logs:
            _orvix_core.set_log_target("stderr")
            for level, at, text in _orvix_core.take_log_records():
                self._to_stderr(f"[{level}] {text}", at)
        for line in self._said:
            runner.to_stderr(line + "\n")
        self._said.clear()
