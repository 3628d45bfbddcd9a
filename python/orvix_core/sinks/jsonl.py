"""JSON Lines: one compact object per record and line, to a file (appended
to, optionally rotated) or to standard output."""

from __future__ import annotations

import errno
import os
import time
from typing import BinaryIO

from ..records import Batch
from .errors import SinkError

# Written lines reach the file at most this long after they were taken.
FLUSH_AFTER = 0.5
BUFFER_BYTES = 1 << 20
MIB = 1 << 20


class JsonLinesSink:
    """Writes each record as one line to `path` (``-``: standard output).
    With `rotate_mb`, a file that would grow past that many MiB is left
    and the next one started: PATH, then PATH.1, PATH.2, ... (numbers
    already taken are skipped). A line is never split between files."""

    def __init__(self, path: str, rotate_mb: float | None = None) -> None:
        if path == "-" and rotate_mb is not None:
            raise ValueError("--rotate-mb needs a file, not standard output")
        self.path = path
        self.name = "jsonl standard output" if path == "-" else f"jsonl {path}"
        self.records = 0
        self.files = 1
        self._number = 1
        self._limit = None if rotate_mb is None else max(1, int(rotate_mb * MIB))
        self._dirty_since: float | None = None
        self._current = path
        self._file = self._open(path)
        self._size = self._file.tell() if path != "-" else 0

    def _open(self, path: str) -> BinaryIO:
        try:
            if path == "-":
                return open(1, "wb", buffering=BUFFER_BYTES, closefd=False)
            return open(path, "ab", buffering=BUFFER_BYTES)
        except OSError as e:
            raise SinkError(self.name, f"cannot open {path}: {e.strerror or e}") from None

    def _failed(self, e: OSError) -> SinkError:
        return SinkError(self.name, e.strerror or str(e),
                         broken_pipe=self.path == "-" and e.errno == errno.EPIPE)

    def write(self, records: Batch) -> None:
        if not records.lines:
            return
        data = b"".join(records.lines)
        try:
            if self._limit is not None and self._size + len(data) > self._limit:
                self._write_rotating(records.lines)
            else:
                self._file.write(data)
                self._size += len(data)
        except OSError as e:
            raise self._failed(e) from None
        self.records += len(records.lines)
        if self._dirty_since is None:
            self._dirty_since = time.monotonic()

    def _write_rotating(self, lines: list[bytes]) -> None:
        assert self._limit is not None
        start = 0
        size = self._size
        for end, line in enumerate(lines):
            if size and size + len(line) > self._limit:
                self._file.write(b"".join(lines[start:end]))
                self._rotate()
                start, size = end, 0
            size += len(line)
        self._file.write(b"".join(lines[start:]))
        self._size = size

    def _rotate(self) -> None:
        self._file.close()
        while True:
            self._current = f"{self.path}.{self._number}"
            self._number += 1
            if not os.path.exists(self._current):
                break
        self.files += 1
        self._file = self._open(self._current)
        self._size = 0

    def tick(self, now: float) -> None:
        if self._dirty_since is not None and now - self._dirty_since >= FLUSH_AFTER:
            self._flush()

    def _flush(self) -> None:
        self._dirty_since = None
        try:
            self._file.flush()
        except OSError as e:
            raise self._failed(e) from None

    def close(self) -> None:
        try:
            self._flush()
        finally:
            try:
                self._file.close()
            except OSError:
                pass  # the flush above reported the failure

    def summary(self) -> str:
        where = f", {self.files} files (last {self._current})" if self.files > 1 else ""
        return f"{self.name}: {self.records} records written{where}"
