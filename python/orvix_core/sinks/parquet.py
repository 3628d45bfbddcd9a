"""Parquet: the records as a table, written with pyarrow (the extra
``orvix-core[parquet]``), in one of two layouts (`parquet_layout`), with a
journal beside the file so that a crash loses at most the last few seconds
(`parquet_journal`)."""

from __future__ import annotations

import os
import time
from typing import Any, Callable

from ..records import Batch, Source
from . import naming
from .errors import MissingExtra, SinkError, not_written
from .outputs import NEVER, Output, OutputFile, Waits, open_special
from .parquet_journal import Journal, settle
from .parquet_layout import LAYOUTS, ColumnsLayout, PayloadLayout, declared_columns

# A row group is written once this many records are waiting, or once the
# oldest has waited this long.
ROW_GROUP_RECORDS = 65536
ROW_GROUP_SECONDS = 5.0
# Records reach the journal at most this long after they were taken (the
# default of --parquet-flush-seconds).
FLUSH_SECONDS = 5.0
# The command calls tick() at least this often (see orvix_core.sinks).
TICK_AT_LEAST = 0.25


def _pyarrow() -> tuple[Any, Any]:
    try:
        import pyarrow  # type: ignore[import-untyped]
        import pyarrow.ipc  # type: ignore[import-untyped]
        import pyarrow.parquet  # type: ignore[import-untyped]
    except ImportError:
        raise MissingExtra("--parquet", "pyarrow", "parquet") from None
    return pyarrow, pyarrow.parquet


class ParquetSink:
    """Writes the records to a Parquet file at `path`, in `layout`
    ``"payload"`` (columns source_id, dictionary-encoded string; protocol,
    string; timestamp, timestamp[us, UTC]; payload, the JSON text as a
    string, bytes that are not UTF-8 replaced) or ``"columns"`` (source_id,
    protocol, timestamp and a typed column per payload key, see
    `parquet_layout`; `config`, the parsed configuration, names the columns
    known from the start). The file is complete and readable once
    ``close()`` has returned.

    Files follow the rule of `naming`. Beside `path` a journal holds the
    same records, each written out at most `flush_seconds` after it was
    taken; a start rebuilds what a crash left from it (`parquet_journal`),
    and says so through `report`. With `rotate_mb` or `rotate_minutes`,
    checked after each row group and on each tick, the file is closed
    complete, finished, and a new `path` started; retention (`keep`,
    `keep_days`, `keep_mb`) as for JsonLinesSink. Parquet files are not
    compressed again: their column chunks are compressed inside. In the
    columns layout a batch that needs a wider schema does the same, said
    through `info`. A `path` that is a symbolic
    link is written through, and one that is not a regular file never holds
    the sink for ever, as for JsonLinesSink (`waits`). `report` gets the
    command's lines."""

    def __init__(self, path: str, *, rotate_mb: float | None = None,
                 rotate_minutes: float | None = None, keep: int | None = None,
                 keep_days: float | None = None, keep_mb: float | None = None,
                 report: Callable[[str], None] = lambda line: None, layout: str = "payload",
                 flush_seconds: float = FLUSH_SECONDS, config: Any = None,
                 info: Callable[[str], None] = lambda line: None, waits: Waits = NEVER) -> None:
        if layout not in LAYOUTS:
            raise ValueError(f"unknown Parquet layout {layout!r}: {' or '.join(LAYOUTS)}")
        if not flush_seconds > 0:
            raise ValueError(f"flush_seconds must be more than 0, not {flush_seconds}")
        pa, pq = _pyarrow()
        self._pa = pa
        self._pq = pq
        self.path = path
        self.name = f"parquet {path}"
        self._info = info
        # Records in the row groups written so far, and records handed to
        # write(). A failed write leaves the file without the footer that
        # makes its row groups readable, so after a failure (close
        # included) none counts as written (the next start rebuilds what
        # its journal holds).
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
            rotate_mb = rotate_minutes = keep = keep_days = keep_mb = None
        self._rotation = naming.Rotation(rotate_mb, rotate_minutes, keep, report, keep_days=keep_days,
                                         keep_mb=keep_mb)
        self._layout: PayloadLayout | ColumnsLayout
        if layout == "columns":
            declared, payload = declared_columns(config)
            self._layout = ColumnsLayout(pa, declared, payload=payload)
        else:
            self._layout = PayloadLayout(pa)
        # Ticks often enough that a record waits at most flush_seconds: the
        # journal is written once the oldest has waited all but two ticks.
        self.tick_every = min(TICK_AT_LEAST, flush_seconds / 4)
        self.flush_seconds = flush_seconds
        self._flush_after = flush_seconds - 2 * self.tick_every
        # Records taken and not yet in the journal, as their parts.
        self._sources: list[Source] = []
        self._micros: list[int] = []
        self._payloads: list[bytes] = []
        self._since: float | None = None
        # Record batches in the journal and not yet in a row group.
        self._batches: list[Any] = []
        self._batched = 0
        self._group_since: float | None = None
        self._writer: Any = None
        self._journal: Journal | None = None
        # pyarrow's first conversion loads what it may need (pandas, where
        # installed: seconds on a gateway): here, not when the first records
        # are due in the journal.
        self._layout.batch([], [], [])
        # The schema of the file being written, from its first records on.
        self._file_schema: Any = None
        try:
            if not self._special:
                settle(pa, pq, self._path, report)
                self._rotation.prune(self._path)
        except OSError as e:
            raise SinkError(self.name, f"cannot keep the {self._path} found: {e.strerror or e}") from None
        except pa.lib.ArrowException as e:
            raise SinkError(self.name, f"cannot keep the {self._path} found: {e}") from None
        self._open()

    @property
    def schema(self) -> Any:
        """The schema of the file being written (the columns layout's grows)."""
        return self._layout.schema

    def _open(self, fd: int | None = None) -> None:
        """Starts a file: `fd` is the new file rotate() opened, else `path`
        is opened. Its Parquet writer and its journal come with its first
        records, in the schema they need."""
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
        self._writer = None
        self._file_schema = None
        self._in_file = 0
        self._rotation.started()

    def _start_writer(self) -> Any:
        self._writer = self._pq.ParquetWriter(self._file, self._file_schema or self.schema)
        return self._writer

    def _close_file(self) -> None:
        """Writes the footer (an empty file gets its schema), syncs, closes."""
        try:
            writer = self._writer or self._start_writer()
            writer.close()
            self._file.flush()
            if not self._special:
                os.fsync(self._file.fileno())
        finally:
            self._file.close()

    def _abandon_file(self) -> None:
        """After a failure: the file is closed without a footer, so that the
        journal stays the one complete account of its records."""
        self._file.close()
        if self._writer is not None:
            try:
                self._writer.close()  # fails on the closed file: no footer
            except Exception:
                pass
            self._writer.is_open = False
        if self._journal is not None:
            self._journal.close()

    def _finish(self) -> str | None:
        """Finishes the file being written, every record journaled so far
        in it, and starts the next; returns the finished name. A path that
        is not a regular file is never renamed: the next file follows in the
        same stream."""
        self._write_groups(every=True)
        if self._special:
            try:
                (self._writer or self._start_writer()).close()
            except (OSError, self._pa.lib.ArrowException) as e:
                raise self._failed(e) from None
            self._finished_records += self._in_file
            self._writer, self._file_schema, self._in_file = None, None, 0
            return self.path
        try:
            self._close_file()
            if self._journal is not None:
                self._journal.remove()
                self._journal = None
        except (OSError, self._pa.lib.ArrowException) as e:
            raise self._failed(e) from None
        self._finished_records += self._in_file
        try:
            self._finished, fd = naming.rotate(self._path, append=False, after=self._rotation.given)
        except OSError as e:
            self.failed = True
            raise SinkError(self.name, f"cannot start the next file at {self._path}: {e.strerror or e}") from None
        self._rotation.prune(self._path)
        self.files += 1
        self._open(fd)
        return self._finished

    def _rotate_if_due(self, now: float) -> None:
        if self._in_file and (self._rotation.too_old(now)
                              or self._rotation.too_big(os.fstat(self._file.fileno()).st_size)):
            self._finish()

    def write(self, records: Batch) -> None:
        if not len(records):
            return
        self.taken += len(records)
        if self.failed:
            return
        timestamps, payloads = records.fields()
        self._sources += records.sources
        self._micros += [round(t * 1e6) for t in timestamps]
        self._payloads += payloads
        if self._since is None:
            self._since = time.monotonic()
        if self._group_since is None:
            self._group_since = self._since
        if len(self._micros) + self._batched >= ROW_GROUP_RECORDS:
            self._write_groups()

    def _journal_waiting(self) -> None:
        """The records not yet in the journal go there, as one record batch."""
        if not self._micros:
            return
        sources, micros, payloads = self._sources, self._micros, self._payloads
        self._sources, self._micros, self._payloads = [], [], []
        since, self._since = self._since, None
        try:
            batch, change = self._layout.batch(sources, micros, payloads)
        except (ValueError, self._pa.lib.ArrowException) as e:
            raise self._failed(e) from None
        if change and (self._in_file or self._batched):
            finished = self._finish()
            self._info(f"{self.name}: {change}; finished {finished}, the next file has the wider schema")
        if self._file_schema is None:
            self._file_schema = batch.schema
        if not self._special:
            try:
                if self._journal is None:
                    self._journal = Journal(self._pa, self._path, batch.schema)
                self._journal.append(batch)
            except (OSError, self._pa.lib.ArrowException) as e:
                raise self._failed(e) from None
        self._batches.append(batch)
        self._batched += batch.num_rows
        if self._group_since is None:  # a wider schema's new file
            self._group_since = since

    def _write_groups(self, every: bool = False) -> None:
        """Row groups of ROW_GROUP_RECORDS records while that many wait;
        with `every`, of whatever waits too."""
        self._journal_waiting()
        pa = self._pa
        while self._batched >= ROW_GROUP_RECORDS or (every and self._batched):
            count = min(self._batched, ROW_GROUP_RECORDS)
            table = pa.Table.from_batches(self._batches)
            try:
                (self._writer or self._start_writer()).write_table(table.slice(0, count), row_group_size=count)
                # Out of this process's buffer: the size --rotate-mb looks at is the file's.
                self._file.flush()
            except (OSError, pa.lib.ArrowException) as e:
                raise self._failed(e) from None
            self._batches = table.slice(count).to_batches() if count < self._batched else []
            self._batched -= count
            self.records += count
            self.row_groups += 1
            self._in_file += count
        self._group_since = time.monotonic() if self._batched else None
        if not every:
            self._rotate_if_due(time.monotonic())

    def _failed(self, e: Exception) -> SinkError:
        self.failed = True
        self._sources, self._micros, self._payloads = [], [], []
        self._batches, self._batched = [], 0
        # The file being written has no footer now: only finished files
        # hold records that can be read.
        self.records = self._finished_records
        # pyarrow's text wraps the OS reason in its own words.
        reason = os.strerror(e.errno) if isinstance(e, OSError) and e.errno else str(e)
        return SinkError(self.name, reason)

    def tick(self, now: float) -> None:
        if self._rotation.retention_due(now):
            self._rotation.prune(self._path)
        if self.failed:
            return
        if self._since is not None and now - self._since >= self._flush_after:
            self._journal_waiting()
        if self._group_since is not None and (now - self._group_since >= ROW_GROUP_SECONDS
                                              or self._rotation.too_old(now)):
            self._write_groups(every=True)
        self._rotate_if_due(now)

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        try:
            if not self.failed:
                self._write_groups(every=True)
        finally:
            if self.failed:
                self._abandon_file()
            else:
                try:
                    self._close_file()
                    if self._journal is not None:
                        self._journal.remove()
                except (OSError, self._pa.lib.ArrowException) as e:
                    if self._journal is not None:
                        self._journal.close()
                    raise self._failed(e) from None

    def summary(self) -> str:
        where = f", {self.files} files (last finished {self._finished})" if self._finished else ""
        if self.failed:
            return f"{self.name}: {self.records} records written{not_written(True, self.taken, self.records)}{where}"
        return f"{self.name}: {self.records} records in {self.row_groups} row groups{where}"

