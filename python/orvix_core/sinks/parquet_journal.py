"""The journal of a Parquet file being written, and what a start does with
the files a crash left.

A Parquet file can be read only once its footer is written, at its end. So
beside ``PATH`` the sink keeps ``.<name>.journal``: the same records as an
Arrow IPC stream (zstd-compressed batches), each batch handed to the
operating system as it is written. A record reaches the journal before it
reaches a row group of ``PATH``, so the journal holds every record of the
file, and those taken since the last row group as well. When the file is
finished (footer written, synced) the journal is removed; a process killed
before that leaves both.

At the next start (`settle`), in that order:

- ``PATH`` complete (it has its footer): finished as any file found at start;
  a journal beside it is what a finish left before it could remove it, and
  holds nothing the file does not.
- a journal whose records were already rebuilt into the newest finished file
  (a start that stopped before it could remove the journal): removed, with
  the incomplete ``PATH``.
- a journal with records: they are written into a new Parquet file (under a
  hidden name, synced) that takes the next finished name, then the journal
  and the incomplete ``PATH`` are removed. Its batches are read up to the
  first that a crash cut short.
- what holds no record (an empty ``PATH``, one with the Parquet magic only,
  an empty journal): removed.
- anything else, which cannot be read back (a ``PATH`` without footer or
  journal, as earlier versions left them; a journal that is not an Arrow
  stream): finished as ``<stem>.<N><suffix>.broken``.
"""

from __future__ import annotations

import os
import secrets
from typing import Any, Callable

from . import naming

# The journal's own id, in its schema's metadata; a file rebuilt from it
# carries it as the id it was recovered from.
JOURNAL_ID = b"orvix.journal"
RECOVERED_FROM = b"orvix.recovered_from"
MAGIC = b"PAR1"
# Rows of a rebuilt file's row groups, as the sink writes them.
REBUILT_ROW_GROUP = 65536


def journal_path(path: str) -> str:
    """Where `path`'s journal lives: ``.<name>.journal`` in the same folder."""
    head, name = os.path.split(path)
    return os.path.join(head, f".{name}.journal")


def rebuild_path(path: str) -> str:
    """Where a start writes the file it rebuilds from `path`'s journal."""
    head, name = os.path.split(path)
    return os.path.join(head, f".{name}.recovery")


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class _Parts:
    """What an IPC writer writes, gathered, so each batch reaches the file in one write."""

    closed = False

    def __init__(self) -> None:
        self.parts: list[bytes] = []

    def write(self, data: Any) -> int:
        self.parts.append(bytes(data))
        return len(data)

    def flush(self) -> None:
        pass

    def take(self) -> bytes:
        data = b"".join(self.parts)
        self.parts.clear()
        return data


class Journal:
    """A new journal for `path`, of record batches with `schema`. The schema
    reaches the file at once, in a small write of its own, so a crash in a
    later write never cuts into it."""

    def __init__(self, pa: Any, path: str, schema: Any) -> None:
        self.path = journal_path(path)
        self.id = secrets.token_hex(8)
        self._fd = naming.open_new(self.path, append=False)
        try:
            self._parts = _Parts()
            codec = "zstd" if pa.Codec.is_available("zstd") else None
            self._writer = pa.ipc.new_stream(self._parts, schema.with_metadata({JOURNAL_ID: self.id}),
                                             options=pa.ipc.IpcWriteOptions(compression=codec))
            self.append(pa.record_batch([pa.array([], type=field.type) for field in schema], schema=schema))
        except BaseException:
            self.close()
            raise

    def append(self, batch: Any) -> None:
        """Writes `batch` (OSError when the file system refuses it)."""
        self._writer.write_batch(batch)
        write_all(self._fd, self._parts.take())

    def close(self) -> None:
        if self._fd >= 0:
            fd, self._fd = self._fd, -1
            os.close(fd)

    def remove(self) -> None:
        """The file it journals is finished: the journal is no longer needed."""
        self.close()
        os.unlink(self.path)


def complete(pq: Any, path: str) -> bool:
    """True for a Parquet file whose footer can be read."""
    try:
        pq.read_metadata(path)
    except Exception:  # pyarrow's errors for a file without a footer vary by case
        return False
    return True


def holds_nothing(path: str) -> bool:
    """True for a file a crash left before it held any record: empty, or
    the Parquet magic alone."""
    try:
        if os.lstat(path).st_size > len(MAGIC):
            return False
        with open(path, "rb") as f:
            return f.read() in (b"", MAGIC)
    except FileNotFoundError:
        return True


class _JournalReader:
    """The batches of a journal, read up to the first one a crash cut short."""

    def __init__(self, pa: Any, path: str) -> None:
        self._pa = pa
        self.problem = ""
        self.schema = None
        self.id: bytes | None = None
        self._file = pa.OSFile(path, "rb")
        try:
            self._reader = pa.ipc.open_stream(self._file)
        except (OSError, pa.ArrowException) as e:
            self.problem = str(e)
            return
        self.schema = self._reader.schema
        self.id = (self.schema.metadata or {}).get(JOURNAL_ID)
        self.schema = self.schema.remove_metadata()

    def batches(self) -> Any:
        if self.schema is None:
            return
        while True:
            try:
                batch = self._reader.read_next_batch()
                batch.validate(full=True)
            except StopIteration:
                return
            except (OSError, self._pa.ArrowException):  # cut short by the crash
                return
            if batch.num_rows:
                yield batch

    def close(self) -> None:
        self._file.close()


def _recovered_from(pq: Any, name: str) -> bytes | None:
    try:
        metadata = pq.read_metadata(name).metadata or {}
    except Exception:
        return None
    return metadata.get(RECOVERED_FROM)


def _rebuild(pa: Any, pq: Any, reader: _JournalReader, target: str) -> int:
    """Writes the journal's records into a new Parquet file at `target`,
    synced; returns how many."""
    assert reader.schema is not None and reader.id is not None
    schema = reader.schema.with_metadata({RECOVERED_FROM: reader.id})
    records = 0
    fd = naming.open_new(target, append=False)
    with os.fdopen(fd, "wb") as f:
        writer = pq.ParquetWriter(f, schema)
        waiting: list[Any] = []
        rows = 0
        for batch in reader.batches():
            waiting.append(batch)
            rows += batch.num_rows
            if rows >= REBUILT_ROW_GROUP:
                writer.write_table(pa.Table.from_batches(waiting, schema=reader.schema), row_group_size=rows)
                records += rows
                waiting, rows = [], 0
        if rows:
            writer.write_table(pa.Table.from_batches(waiting, schema=reader.schema), row_group_size=rows)
            records += rows
        writer.close()
        f.flush()
        os.fsync(f.fileno())
    return records


def _remove(*paths: str) -> None:
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def settle(pa: Any, pq: Any, path: str, report: Callable[[str], None]) -> bool:
    """At start: what an earlier run left at `path` and in its journal
    becomes finished files (see the module's text), each said on a line of
    its own to `report`; `path` and its journal are gone afterwards. True
    when a finished file appeared (retention has work)."""
    journal, rebuilt = journal_path(path), rebuild_path(path)
    # A rebuild a crash cut short; or one already linked under its finished
    # name, which keeps it. The journal still holds its records either way.
    _remove(rebuilt)
    naming.remove_temporaries(path)
    has_path = os.path.lexists(path)
    if os.path.lexists(journal):
        if has_path and complete(pq, path):
            _remove(journal)
            return _finish_found(path, report)
        return _recover(pa, pq, path, journal, rebuilt, report) | _settle_path(pq, path, report)
    return _settle_path(pq, path, report)


def _finish_found(path: str, report: Callable[[str], None]) -> bool:
    name = naming.finish(path)
    if name is None:
        return False
    report(f"{path} was there already; kept as {name}")
    return True


def _settle_path(pq: Any, path: str, report: Callable[[str], None]) -> bool:
    """`path` without a journal of records to rebuild it from."""
    if not os.path.lexists(path):
        return False
    present = naming.finished_files(path, broken=True)
    if complete(pq, path) or (present and os.path.samefile(path, present[-1][1])):
        return _finish_found(path, report)
    if holds_nothing(path):
        _remove(path)
        return False
    name = naming.finish(path, broken=True)
    report(f"{path} cannot be read back (it has no Parquet footer and no journal to rebuild it from); "
           f"kept as {name}")
    return True


def _recover(pa: Any, pq: Any, path: str, journal: str, rebuilt: str, report: Callable[[str], None]) -> bool:
    """Rebuilds the records of `journal`; `path`, incomplete, holds none
    that the journal does not, and is removed once they are safe."""
    reader = _JournalReader(pa, journal)
    try:
        if reader.schema is None:
            if os.lstat(journal).st_size == 0:
                _remove(journal)
                return False
            name = naming.finish(path, broken=True, source=journal)
            report(f"{journal} cannot be read back ({reader.problem}); kept as {name}")
            return True
        present = naming.finished_files(path)
        if present and reader.id is not None and _recovered_from(pq, present[-1][1]) == reader.id:
            # An earlier start rebuilt it and stopped before it removed the journal.
            name = present[-1][1]
            records = pq.read_metadata(name).num_rows
        else:
            records = _rebuild(pa, pq, reader, rebuilt)
            name = naming.finish(path, source=rebuilt) if records else None
    finally:
        reader.close()
    _remove(journal, rebuilt)
    if name is None:
        return False
    if os.path.lexists(path) and not complete(pq, path):
        _remove(path)
    report(f"recovered {records} records of {path} into {name}")
    return True
