"""Parquet: the records as a table, written with pyarrow (the extra
``orvix-core[parquet]``)."""

from __future__ import annotations

import os
import time
from typing import Any, Callable

from ..records import Batch
from . import naming
from .errors import MissingExtra, SinkError, not_written
from .outputs import NEVER, Output, OutputFile, Waits, open_special

# A row group is written once this many records are waiting, or once the
# oldest has waited this long.
ROW_GROUP_RECORDS = 65536
ROW_GROUP_SECONDS = 5.0


def _pyarrow() -> tuple[Any, Any]:
    try:
        import pyarrow  # type: ignore[import-untyped]
        import pyarrow.parquet  # type: ignore[import-untyped]
    except ImportError:
        raise MissingExtra("--parquet", "pyarrow", "parquet") from None
    return pyarrow, pyarrow.parquet


class ParquetSink:
    """Writes the records to a Parquet file at `path` with the columns
    source_id (dictionary-encoded string), protocol (string), timestamp
    (timestamp[us, UTC]) and payload (the JSON text as a string, bytes that
    are not UTF-8 replaced). The file is complete and readable once
    ``close()`` has returned. Files follow the rule of `naming`: a `path`
    found at start is first finished (renamed to ``<stem>.<N><suffix>``).
    With `rotate_mb` or `rotate_minutes`, checked after each row group and
    on each tick, the file is closed complete, finished, and a new `path`
    started; `keep` keeps only the newest finished files. A `path` that is
    a symbolic link is written through, and one that is not a regular file
    never holds the sink for ever, as for JsonLinesSink (`waits`). `report`
    gets the command's lines."""

    def __init__(self, path: str, *, rotate_mb: float | None = None,
                 rotate_minutes: float | None = None, keep: int | None = None,
                 report: Callable[[str], None] = lambda line: None, waits: Waits = NEVER) -> None:
        pa, pq = _pyarrow()
        self._pa = pa
        self._pq = pq
        self.path = path
        self.name = f"parquet {path}"
        # Records in the row groups written so far, and records handed to
        # write(). A failed write leaves the file without the footer that
        # makes its row groups readable, so after a failure (close
        # included) none counts as written.
        self.records = 0
        self.taken = 0
        self.failed = False
        self.closed = False
        self.row_groups = 0
        self.files = 1
        self._in_file = 0
        self._finished_records = 0
        self._finished: str | None = None
        self._waits = waits
        self._report = report
        try:
            # The file the rule applies to: where a symbolic link leads.
            self._path = naming.resolve(path)
        except OSError as e:
            raise SinkError(self.name, f"cannot open {path}: {e.strerror or e}") from None
        self._special = naming.special(self._path)
        if self._special:
            rotate_mb = rotate_minutes = keep = None
        self._rotation = naming.Rotation(rotate_mb, rotate_minutes, keep, report)
        self.schema = pa.schema([
            ("source_id", pa.dictionary(pa.int32(), pa.string())),
            ("protocol", pa.string()),
            ("timestamp", pa.timestamp("us", tz="UTC")),
            ("payload", pa.string()),
        ])
        try:
            if not self._special:
                self._rotation.finish_leftover(self._path)
        except OSError as e:
            raise SinkError(self.name, f"cannot keep the {self._path} found: {e.strerror or e}") from None
        self._open()
        self._clear()

    def _open(self, fd: int | None = None) -> None:
        """Starts writing a file: `fd` is the new file rotate() opened, else
        `path` is opened."""
        self._file: Any
        try:
            if self._special:
                special = open_special(self._path, waits=self._waits, report=self._report)
                self._file = OutputFile(Output(special, self._waits))
            else:
                # Create-only: always a new file, never one truncated behind our back.
                self._file = os.fdopen(naming.open_new(self._path, append=False) if fd is None else fd, "wb")
        except OSError as e:
            raise SinkError(self.name, f"cannot open {self._path}: {e.strerror or e}") from None
        try:
            self._writer = self._pq.ParquetWriter(self._file, self.schema)
        except (OSError, self._pa.lib.ArrowException) as e:
            self._file.close()
            raise SinkError(self.name, f"cannot open {self.path}: {e}") from None
        self._in_file = 0
        self._rotation.started()

    def _close_file(self) -> None:
        try:
            self._writer.close()
        finally:
            self._file.close()

    def _rotate(self) -> None:
        try:
            self._close_file()
        except (OSError, self._pa.lib.ArrowException) as e:
            raise self._failed(e) from None
        self._finished_records += self._in_file
        try:
            self._finished, fd = naming.rotate(self._path, append=False)
        except OSError as e:
            self.failed = True
            raise SinkError(self.name, f"cannot start the next file at {self._path}: {e.strerror or e}") from None
        self._rotation.prune(self._path)
        self.files += 1
        self._open(fd)

    def _rotate_if_due(self, now: float) -> None:
        if self._in_file and (self._rotation.too_old(now)
                              or self._rotation.too_big(os.fstat(self._file.fileno()).st_size)):
            self._rotate()

    def _clear(self) -> None:
        self._source_ids: list[str] = []
        self._protocols: list[str] = []
        self._micros: list[int] = []
        self._payloads: list[str] = []
        self._since: float | None = None

    def write(self, records: Batch) -> None:
        if not len(records):
            return
        self.taken += len(records)
        if self.failed:
            return
        timestamps, payloads = records.fields()
        self._source_ids += [s.source_id for s in records.sources]
        self._protocols += [s.protocol for s in records.sources]
        self._micros += [round(t * 1e6) for t in timestamps]
        self._payloads += [p.decode("utf-8", errors="replace") for p in payloads]
        if self._since is None:
            self._since = time.monotonic()
        while len(self._micros) >= ROW_GROUP_RECORDS:
            self._write_group(ROW_GROUP_RECORDS)

    def _write_group(self, count: int) -> None:
        pa = self._pa
        table = pa.Table.from_arrays([
            pa.array(self._source_ids[:count], type=self.schema.field("source_id").type),
            pa.array(self._protocols[:count], type=pa.string()),
            pa.array(self._micros[:count], type=self.schema.field("timestamp").type),
            pa.array(self._payloads[:count], type=pa.string()),
        ], schema=self.schema)
        try:
            self._writer.write_table(table, row_group_size=count)
        except (OSError, pa.lib.ArrowException) as e:
            raise self._failed(e) from None
        rest = (self._source_ids[count:], self._protocols[count:], self._micros[count:], self._payloads[count:])
        self._clear()
        self._source_ids, self._protocols, self._micros, self._payloads = rest
        if self._micros:
            self._since = time.monotonic()
        self.records += count
        self.row_groups += 1
        self._in_file += count
        self._rotate_if_due(time.monotonic())

    def _failed(self, e: Exception) -> SinkError:
        self.failed = True
        self._clear()
        # The file being written has no footer now: only finished files
        # hold records that can be read.
        self.records = self._finished_records
        # pyarrow's text wraps the OS reason in its own words.
        reason = os.strerror(e.errno) if isinstance(e, OSError) and e.errno else str(e)
        return SinkError(self.name, reason)

    def tick(self, now: float) -> None:
        if self.failed:
            return
        if self._since is not None and (now - self._since >= ROW_GROUP_SECONDS
                                        or self._rotation.too_old(now)):
            self._write_group(len(self._micros))
        self._rotate_if_due(now)

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        try:
            if self._micros and not self.failed:
                self._write_group(len(self._micros))
        finally:
            try:
                self._close_file()
            except (OSError, self._pa.lib.ArrowException) as e:
                if not self.failed:
                    raise self._failed(e) from None

    def summary(self) -> str:
        where = f", {self.files} files (last finished {self._finished})" if self._finished else ""
        if self.failed:
            return f"{self.name}: {self.records} records written{not_written(True, self.taken, self.records)}{where}"
        return f"{self.name}: {self.records} records in {self.row_groups} row groups{where}"
