"""JSON Lines: one compact object per record and line, to a file (a new
one, finished and started afresh by the naming rule) or to standard
output."""

from __future__ import annotations

import errno
import os
import time
from typing import Callable

from ..records import Batch
from . import naming
from .compress import CODECS, Compressor
from .errors import SinkError, not_written
from .outputs import NEVER, Output, Waits, open_special, standard_output

# Written lines reach the file at most this long after they were taken.
FLUSH_AFTER = 0.5
BUFFER_BYTES = 1 << 20


class JsonLinesSink:
    """Writes each record as one line to `path` (``-``: standard output).
    Files follow the rule of `naming`: a `path` found at start is first
    finished (renamed to ``<stem>.<N><suffix>``), and `path` is always the
    file being written. With `rotate_mb` (a file that would grow past that
    many MiB) or `rotate_minutes` (a file that old, checked on each write
    and tick), the file is finished and a new `path` started. Retention
    removes the oldest finished files beyond the newest `keep`, modified
    more than `keep_days` days ago, or past `keep_mb` MiB in all, at start,
    at each rotation and at least hourly. With `compress` (``"zstd"``, which
    needs zstandard, or ``"gzip"``) each finished file is compressed in the
    background (`compress`): ``readings.7.jsonl.zst``. A line is never
    split between files.
    A `path` that is a symbolic link is written through (the rule applies
    to the file it leads to). `report` gets the command's lines.

    A `path` that is not a regular file, and standard output, never hold
    the sink for ever (orvix_core.sinks.outputs): a FIFO without a reader is
    waited for until one comes or `waits` says the command stops (Stopped);
    a write the output does not take waits for it until then, and once the
    stop has begun an output that takes nothing for a second is given up
    (the sink fails).

    Lines are gathered here and written with plain ``os.write`` calls: no
    buffered file object is left holding bytes it would try to write again
    (and complain about) after standard output has gone."""

    def __init__(self, path: str, rotate_mb: float | None = None, *,
                 rotate_minutes: float | None = None, keep: int | None = None,
                 keep_days: float | None = None, keep_mb: float | None = None, compress: str | None = None,
                 report: Callable[[str], None] = lambda line: None, waits: Waits = NEVER) -> None:
        if path == "-" and (rotate_mb, rotate_minutes, keep, keep_days, keep_mb, compress) != (None,) * 6:
            raise ValueError("--rotate-mb, --rotate-minutes, --keep, --keep-days, --keep-mb and --compress "
                             "need a file, not standard output")
        if compress is not None and compress not in CODECS:
            raise ValueError(f"unknown compression {compress!r}: {' or '.join(CODECS)}")
        self.path = path
        self.name = "jsonl standard output" if path == "-" else f"jsonl {path}"
        # Records whose line has been written to the file (or standard
        # output), and records handed to write(); they differ by what is
        # still gathered here and, after a failure, by what never got out.
        self.records = 0
        self.taken = 0
        self.failed = False
        self.files = 1
        self._waits = waits
        try:
            # The file the rule applies to: where a symbolic link leads.
            self._file = path if path == "-" else naming.resolve(path)
        except OSError as e:
            raise SinkError(self.name, f"cannot open {path}: {e.strerror or e}") from None
        self._special = path != "-" and naming.special(self._file)
        if self._special:
            rotate_mb = rotate_minutes = keep = keep_days = keep_mb = compress = None
        self._rotation = naming.Rotation(rotate_mb, rotate_minutes, keep, report, keep_days=keep_days,
                                         keep_mb=keep_mb)
        self._limit = self._rotation.limit
        self._finished: str | None = None
        self._report = report
        # Before any file is touched: a codec whose package is missing refuses the start.
        self._compressor = None if compress is None else Compressor(compress)
        # Files left to compress at the stop (the next start compresses them).
        self.left_to_compress = 0
        self._pending: list[bytes] = []
        self._pending_bytes = 0
        self._dirty_since: float | None = None
        try:
            if path != "-" and not self._special:
                self._finish_leftover()
            self._out = self._open(report)
        except BaseException:
            if self._compressor is not None:
                self._compressor.close()
            raise
        self._fd = self._out.fd
        self._size = os.fstat(self._fd).st_size if path != "-" else 0

    def _finish_leftover(self) -> None:
        """What an earlier run left at the path becomes finished files; what
        it left to compress is compressed."""
        try:
            suffix = None if self._compressor is None else self._compressor.suffix
            for hidden in self._rotation.finish_leftover(self._file, suffix):
                self._compress(hidden)
        except OSError as e:
            raise SinkError(self.name, f"cannot keep the {self._file} found: {e.strerror or e}") from None

    def _open(self, report: Callable[[str], None]) -> Output:
        if self.path == "-":
            return standard_output(self._waits)
        try:
            # Create-only: the file is always a new one, so nothing is
            # appended to or truncated, also when a name was taken behind
            # our back.
            if not self._special:
                return Output(naming.open_new(self._file), self._waits)
            return Output(open_special(self._file, flags=os.O_APPEND, waits=self._waits, report=report),
                          self._waits)
        except OSError as e:
            raise SinkError(self.name, f"cannot open {self._file}: {e.strerror or e}") from None

    def _failed(self, e: OSError) -> SinkError:
        self._pending.clear()
        self._pending_bytes = 0
        self.failed = True
        closed = self.path == "-" and e.errno == errno.EBADF
        return SinkError(self.name, "standard output is closed" if closed else e.strerror or str(e),
                         broken_pipe=self.path == "-" and e.errno == errno.EPIPE)

    def write(self, records: Batch) -> None:
        lines = records.lines
        if not lines:
            return
        self.taken += len(lines)
        if self.failed:
            # Counted as taken and not written, as the summary says.
            return
        data = b"".join(lines)
        try:
            if self._size and self._rotation.too_old(time.monotonic()):
                self._rotate()
            if self._limit is not None and self._size + len(data) > self._limit:
                self._add_rotating(lines)
            else:
                self._add(data)
            if self._pending_bytes >= BUFFER_BYTES:
                self._flush(leave=True)
        except OSError as e:
            raise self._failed(e) from None
        except SinkError:  # the next file of a rotation could not be opened
            self._pending.clear()
            self._pending_bytes = 0
            self.failed = True
            raise
        if self._dirty_since is None:
            self._dirty_since = time.monotonic()

    def _add(self, data: bytes) -> None:
        self._pending.append(data)
        self._pending_bytes += len(data)
        self._size += len(data)

    def _add_rotating(self, lines: list[bytes]) -> None:
        assert self._limit is not None
        start, size = 0, self._size
        for end, line in enumerate(lines):
            if size and size + len(line) > self._limit:
                self._add(b"".join(lines[start:end]))
                self._rotate()
                start, size = end, 0
            size += len(line)
        self._add(b"".join(lines[start:]))

    def _rotate(self) -> None:
        self._write_out()
        self._out.close()
        self._fd = -1
        try:
            self._finished, self._fd = naming.rotate(self._file, hidden=self._compressor is not None,
                                                     after=self._rotation.given)
        except OSError as e:
            raise SinkError(self.name, f"cannot start the next file at {self._file}: {e.strerror or e}") from None
        self._out = Output(self._fd, self._waits)
        if self._finished is not None:
            self._compress(self._finished)
        self._rotation.prune(self._file)
        self.files += 1
        self._rotation.started()
        self._size = 0

    @property
    def compressing(self) -> int:
        """Finished files handed to the compressor and not yet compressed."""
        return 0 if self._compressor is None else self._compressor.pending()

    def _compress(self, finished: str) -> None:
        """Hands a file finished under its hidden name to the compressor;
        the summary names it by the public name it gets."""
        if self._compressor is not None and os.path.basename(finished).startswith("."):
            self._compressor.add(finished)
            self._finished = naming.compressed_name(finished, self._compressor.suffix)

    def _retain(self, now: float) -> None:
        """What the compressor has to say is said; a file it has compressed
        now counts for retention, which also runs at least hourly."""
        if self._compressor is not None:
            said, done = self._compressor.news()
            for line in said:
                self._report(line)
            if done:
                self._rotation.prune(self._file)
        if self._rotation.retention_due(now):
            self._rotation.prune(self._file)

    def _write_out(self, *, leave: bool = False) -> None:
        """Writes what is gathered. With `leave`, a stop that comes while the
        output takes nothing leaves the rest gathered for close()."""
        whole = b"".join(self._pending)
        data = memoryview(whole)
        self._pending.clear()
        self._pending_bytes = 0
        left = False
        try:
            while data:
                written = self._out.write(data, leave=leave)
                if not written:
                    left = True
                    break
                data = data[written:]
        finally:
            done = len(whole) - len(data)
            self.records += whole.count(b"\n", 0, done)
            if left:
                self._pending.append(whole[done:])
                self._pending_bytes = len(whole) - done
            elif data and not self._special and self.path != "-":
                self._cut_partial_line(whole[:done])

    def _cut_partial_line(self, written: bytes) -> None:
        """After a short write, takes the piece of a line it left at the
        end of the file back out, so that the file holds whole lines only
        (truncating frees space, so this works on a full disk too)."""
        partial = len(written) - (written.rfind(b"\n") + 1)
        if partial:
            try:
                os.ftruncate(self._fd, os.fstat(self._fd).st_size - partial)
            except OSError:
                pass

    def tick(self, now: float) -> None:
        self._retain(now)
        if self.failed:
            return
        if self._dirty_since is not None and now - self._dirty_since >= FLUSH_AFTER:
            self._flush(leave=True)
        # An empty file is not finished by age: no stream of empty files
        # from a quiet source.
        if self._size and self._rotation.too_old(now):
            try:
                self._rotate()
            except OSError as e:
                raise self._failed(e) from None

    def _flush(self, *, leave: bool = False) -> None:
        self._dirty_since = None
        try:
            self._write_out(leave=leave)
        except OSError as e:
            raise self._failed(e) from None
        if self._pending:
            self._dirty_since = time.monotonic()

    def close(self) -> None:
        try:
            if not self.failed:
                self._flush()
        finally:
            if self._compressor is not None:
                # Abandoned, and done again at the next start.
                self.left_to_compress = self._compressor.close()
                for line in self._compressor.news()[0]:
                    self._report(line)
            if self._fd != -1:
                self._fd = -1
                try:
                    self._out.close()
                except OSError as e:
                    # Some file systems report a failed write only here.
                    if not self.failed:
                        raise self._failed(e) from None

    def summary(self) -> str:
        where = f", {self.files} files (last finished {self._finished})" if self._finished else ""
        left = self.left_to_compress
        later = f", {left} finished file{'s' * (left > 1)} left to compress at the next start" if left else ""
        lost = not_written(self.failed, self.taken, self.records)
        return f"{self.name}: {self.records} records written{where}{later}{lost}"
