"""Reads the batches that an OrvixRuntime publishes in shared memory
(``orvix read``).

Needs nothing but the standard library: any local process can import it, and
this one file can be copied where the package is not installed. The segment (file /dev/shm/NAME on Linux; NAME is
"orvix_shm" unless the runtime's configuration sets "shm_name") holds:

    offset 0            uint32 record_count, native byte order
    offset 4 + 624*k    record k: source_id (64 bytes, zero-terminated UTF-8),
                        protocol (32 bytes, same), timestamp (float64, seconds
                        since the epoch), payload (512 bytes, the first
                        payload_size carry compact JSON, possibly cut at 512),
                        payload_size (uint32), 4 bytes of padding
    offset 65528        uint64 sequence number (in general the last
                        8-byte-aligned 8 bytes behind the records)

The writer makes the sequence number odd before it touches the count or a
record and even again when the batch is complete (0: no batch yet). A copy is
taken only while the number is even and kept only if the number is the same
after it; otherwise the reader tries again, a bounded number of times (a
writer that died mid-batch leaves the number odd for good). Bytes are copied
raw inside that loop and decoded only once the copy is accepted.

Python has no memory fences, so this reader relies on the processor keeping
loads in program order: x86 (TSO) does, and there the check is exact. On
weaker orderings (ARM, POWER) a torn copy can slip through rarely; use the C
reader (examples/c_reader in the source tree), which has real fences, where
that matters.

    orvix read [NAME]         # print the current batch once
    orvix read --watch 0.2    # print each change, every 0.2 s
    orvix read --json         # the batch as JSON (payload in hex too)
    orvix read --summary 0.5  # every 0.5 s, one line if the batch changed
    orvix read --tries 50     # give up sooner on a busy or dead writer

Is the batch current? A runtime keeps a shared open-file-description lock
on its segment for as long as it holds it (the kernel drops it with the
writer's last descriptor, also when the writer is killed). The reader asks
for it without taking it: no such lock means no process holds the segment
any more, and the batch is the last one a writer left behind (killed before
it could remove the name). An idle writer still holds its lock. Where the
system has no such locks (not Linux, or a kernel before 3.15) nothing can be
told, and nothing is said.

Exit status: 0 printed a batch, 1 no segment (or one not sized yet: its
writer is still creating it), 2 usage, 3 gave up (the sequence number never
stood still and even: the writer died mid-batch?), 4 printed a batch that no
process holds any more (its writer is gone). --watch and --summary wait for
a segment that is missing or not sized yet, and go on when it comes back;
they say when its writer goes, and when one holds it again.
"""

from __future__ import annotations

import argparse
import errno
import fcntl
import json
import mmap
import os
import stat
import struct
import sys
import time
from typing import Any, Callable, NamedTuple, Optional, Sequence

SEGMENT_NAME = "orvix_shm"
HEADER = struct.Struct("=I")
RECORD = struct.Struct("=64s32sd512sI4x")  # packed, native order: 624 bytes
SEQUENCE = struct.Struct("=Q")  # native size: CPython reads it with one 8-byte load
assert RECORD.size == 624
DEFAULT_TRIES = 1000
EXIT_NO_SEGMENT = 1
EXIT_GAVE_UP = 3
EXIT_WRITER_GONE = 4
# struct flock as fcntl(2) takes it: type, whence, start, length, pid (the
# kernel's struct is padded to 32 bytes on 64-bit systems; room is left).
FLOCK = struct.Struct("@hhqqi")


def segment_path(name_or_path: str = SEGMENT_NAME) -> str:
    """The file of a segment: a segment name ("x" and "/x" name the same
    object, /dev/shm/x), or a path, which has a slash after its first
    character (returned as it is)."""
    if "/" in name_or_path[1:]:
        return name_or_path
    return "/dev/shm/" + (name_or_path[1:] if name_or_path.startswith("/") else name_or_path)


SEGMENT = segment_path()


def sequence_offset(size: int) -> Optional[int]:
    """Where a segment of `size` bytes keeps its sequence number, if anywhere."""
    if size < 12:
        return None
    tail = HEADER.size + (size - HEADER.size) // RECORD.size * RECORD.size
    at = (size - 8) & ~7
    return at if at >= tail else None


def writer_lock_held(fd: int) -> Optional[bool]:
    """Whether a writer holds the segment behind `fd`: True while some process
    holds it as its writer, False when none does any more, None where the
    system cannot tell (no F_OFD_GETLK). Asked without taking any lock.
    (orvix_core.stream has the same function: each file stands alone.)"""
    getlk = getattr(fcntl, "F_OFD_GETLK", None)
    if getlk is None:
        return None
    try:
        out = fcntl.fcntl(fd, getlk, FLOCK.pack(fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0) + bytes(16))
    except OSError:
        return None
    return bool(FLOCK.unpack_from(out)[0] != fcntl.F_UNLCK)


class SegmentNotReady(FileNotFoundError):
    """The segment exists but is shorter than its record count: a writer
    creates it empty and sizes it just after, so a reader can meet it in
    between. Treated as no segment yet."""

    def __init__(self, path: str, size: int):
        self.size = size
        super().__init__(f"segment at {path} is {size} bytes, not sized yet "
                         f"(is its writer still creating it?)")


class NotSharedMemory(OSError):
    """The path names something other than a regular file (a FIFO, a
    directory, a device): nothing a runtime writes, and something that
    could block a reader that opened it as one."""

    def __init__(self, path: str, mode: int):
        super().__init__(errno.EINVAL, f"{path} is {_file_kind(mode)}, not a shared-memory object", path)

    def __str__(self) -> str:
        return str(self.strerror)


def _file_kind(mode: int) -> str:
    """What a file of st_mode `mode` is, in words ("a FIFO", ...)."""
    for test, kind in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISDIR, "a directory"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "not a regular file"


def _open_regular(path: str) -> int:
    """A read-only descriptor of the regular file at `path`. Opened without
    blocking and checked before use, so that a FIFO or a device planted
    under the name (/dev/shm is writable by every user) is refused
    (NotSharedMemory) instead of waited on."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise NotSharedMemory(path, mode)
    return fd


class GaveUp(Exception):
    """No copy could be accepted within the tries allowed."""

    def __init__(self, tries: int, sequence: int):
        self.tries = tries
        self.sequence = sequence
        state = "stayed odd" if sequence & 1 else "kept changing"
        super().__init__(f"gave up after {tries} tries: the sequence number {state} "
                         f"(last {sequence}; did the writer die mid-batch?)")


class Snapshot(NamedTuple):
    """An accepted copy: the count as stored, the raw records copied, the
    sequence number it was taken under (None: the segment has none, so the
    copy may be torn), how many tries were thrown away before it, and
    whether a writer still held the segment (writer_lock_held; None: not
    asked, or the system cannot tell)."""
    record_count: int
    raw: bytes
    sequence: Optional[int]
    retries: int
    writer_alive: Optional[bool] = None

    def records(self) -> list[dict[str, Any]]:
        return [decode_record(self.raw[k:k + RECORD.size])
                for k in range(0, len(self.raw), RECORD.size)]


def default_pause(attempt: int) -> None:
    """Between tries: a batch takes microseconds, but its writer can lose the
    processor in the middle of one, so yield first, then sleep 1 ms; about a
    second of tries passes before a read gives up."""
    time.sleep(0 if attempt < 16 else 0.001)


def take_snapshot(seg: Any, *, stale: bool = False, tries: int = DEFAULT_TRIES,
                  pause: Callable[[int], None] = default_pause,
                  after_copy: Optional[Callable[[int], None]] = None) -> Snapshot:
    """One consistent copy of the segment mapped as `seg` (an mmap or any
    buffer). With `stale`, every slot is copied, also those past record_count.
    `pause(attempt)` runs before every try after the first; `after_copy`
    (attempt) between a copy and its check, where a test can play a writer.
    Raises GaveUp after `tries` tries."""
    size = len(seg)
    capacity = (size - HEADER.size) // RECORD.size if size >= HEADER.size else 0
    at = sequence_offset(size)
    before = 0
    for attempt in range(max(tries, 1)):
        if attempt:
            pause(attempt)
        if at is not None:
            (before,) = SEQUENCE.unpack_from(seg, at)
            if before & 1:
                continue
        (count,) = HEADER.unpack_from(seg, 0)
        n = capacity if stale else min(count, capacity)
        raw = bytes(seg[HEADER.size:HEADER.size + RECORD.size * n])
        if after_copy is not None:
            after_copy(attempt)
        if at is None:
            return Snapshot(count, raw, None, attempt)
        (after,) = SEQUENCE.unpack_from(seg, at)
        if after == before:
            return Snapshot(count, raw, before, attempt)
        before = after
    raise GaveUp(max(tries, 1), before)


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def decode_record(raw: bytes) -> dict[str, Any]:
    """One record's fields; texts decoded (bytes that are not UTF-8
    replaced), the payload as its first payload_size bytes."""
    source_id, protocol, timestamp, payload, size = RECORD.unpack(raw)
    return {"source_id": _text(source_id), "protocol": _text(protocol),
            "timestamp": timestamp, "payload_size": size, "payload": payload[: min(size, 512)]}


def open_snapshot(path: str = SEGMENT, stale: bool = False, tries: int = DEFAULT_TRIES) -> Snapshot:
    """Maps the segment file at `path` read-only and takes one snapshot,
    noting whether a writer still holds the segment.
    Raises FileNotFoundError when there is none (also when its runtime
    removed it while it was being read), SegmentNotReady (one of
    those) when it is not sized yet, NotSharedMemory when `path` is not a
    regular file."""
    with open(_open_regular(path), "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size < HEADER.size:
            raise SegmentNotReady(path, size)
        # Mapped at the size seen: a segment only ever grows from empty to
        # its size, and a new writer replaces the file rather than shrinking it.
        with mmap.mmap(f.fileno(), size, prot=mmap.PROT_READ) as seg:
            snap = take_snapshot(seg, stale=stale, tries=tries)
        alive = writer_lock_held(f.fileno())
        # A runtime removes the name before it lets go of the lock, so a lock
        # found free on a file no longer linked is a clean end seen halfway
        # (the name went while we looked), not a killed writer. Asked in this
        # order: the link count after the lock.
        if alive is False and os.fstat(f.fileno()).st_nlink == 0:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        return snap._replace(writer_alive=alive)


def read_segment(name_or_path: str = SEGMENT_NAME, stale: bool = False,
                 tries: int = DEFAULT_TRIES) -> tuple[int, list[dict[str, Any]]]:
    """(record_count, records) of one accepted snapshot of a segment, given
    by name (as the runtime's "shm_name") or by path (see segment_path).
    With `stale`, every slot that fits is returned, including those left
    over from earlier, longer batches. FileNotFoundError without such a
    segment, GaveUp when no consistent copy could be taken."""
    snap = open_snapshot(segment_path(name_or_path), stale, tries)
    return snap.record_count, snap.records()


def record_line(number: int, record: dict[str, Any]) -> str:
    """A record (as decode_record gives it) as ``orvix read`` and ``orvix
    follow`` print it, `number` its place: one line, no line end."""
    return (f'record {number}: source_id="{record["source_id"]}" protocol="{record["protocol"]}" '
            f'timestamp={record["timestamp"]:.6f} payload_size={record["payload_size"]} '
            f'payload={record["payload"].decode("utf-8", errors="replace")}')


def _print_snapshot(snap: Snapshot) -> None:
    sequence = "none (the copy may be torn)" if snap.sequence is None else snap.sequence
    print(f"record_count={snap.record_count} sequence={sequence} retries={snap.retries}")
    for k, r in enumerate(snap.records()):
        print(record_line(k, r))


class _Absence:
    """Reports, once per absence, a segment that a polling reader waits for."""

    def __init__(self) -> None:
        self.reported = False

    def note(self, error: FileNotFoundError) -> None:
        if not self.reported:
            reason = str(error) if isinstance(error, SegmentNotReady) else f"no segment at {error.filename}"
            print(f"{reason}; waiting for it", file=sys.stderr, flush=True)
            self.reported = True

    def clear(self) -> None:
        self.reported = False


class _Liveness:
    """Says, once per change, that no process holds the segment any more,
    and that one does again."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.gone = False

    def note(self, snap: Snapshot) -> None:
        if snap.writer_alive is False and not self.gone:
            print(f"no process holds {self.path} any more: its writer ended without removing it, "
                  f"so the batch shown is the last it wrote, not a current one", file=sys.stderr, flush=True)
            self.gone = True
        elif snap.writer_alive and self.gone:
            print(f"a writer holds {self.path} again", file=sys.stderr, flush=True)
            self.gone = False


def _summarise(path: str, interval: float, tries: int) -> int:
    last = None
    absence = _Absence()
    liveness = _Liveness(path)
    while True:
        try:
            snap = open_snapshot(path, tries=tries)
        except FileNotFoundError as e:
            absence.note(e)
        except GaveUp as e:
            print(e, file=sys.stderr, flush=True)
        else:
            absence.clear()
            records = snap.records()
            if records and records != last:
                sources = sorted({r["source_id"] for r in records})
                newest = records[-1]
                print(f"batch of {snap.record_count}: sources {', '.join(sources)}; newest "
                      f"{newest['source_id']} {newest['payload'].decode('utf-8', errors='replace')}"
                      f" (retries {snap.retries})", flush=True)
                last = records
            liveness.note(snap)
        time.sleep(interval)


def _tries(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The reader's options, on `parser`."""
    parser.add_argument("name", nargs="?", default=SEGMENT_NAME,
                        help="segment name, as the runtime's \"shm_name\" (default orvix_shm), "
                             "or a path (it has a slash after its first character)")
    parser.add_argument("--path", help="the segment's file (default /dev/shm/NAME)")
    parser.add_argument("--json", action="store_true", help="print the batch as JSON")
    parser.add_argument("--stale", action="store_true", help="include slots past record_count")
    parser.add_argument("--tries", type=_tries, default=DEFAULT_TRIES,
                        help=f"give up after this many tries (default {DEFAULT_TRIES})")
    parser.add_argument("--watch", type=float, metavar="SECONDS",
                        help="keep printing each new batch at this interval")
    parser.add_argument("--summary", type=float, metavar="SECONDS",
                        help="look at this interval and print one line when the batch changed "
                             "(batches written in between are not seen)")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The reader's command line on its own: python -m orvix_core.shm ..."""
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    add_arguments(parser)
    return run(parser.parse_args(argv))


def run(args: argparse.Namespace) -> int:
    """Reads as `args` (from add_arguments) ask; returns the exit status."""
    path = args.path or segment_path(args.name)
    try:
        if args.json:
            snap = open_snapshot(path, args.stale, args.tries)
            records = snap.records()
            for r in records:
                r["payload_hex"] = r["payload"].hex()
                r["payload"] = r["payload"].decode("utf-8", errors="replace")
            print(json.dumps({"record_count": snap.record_count, "records": records,
                              "sequence": snap.sequence, "retries": snap.retries,
                              "writer_alive": snap.writer_alive}), flush=True)
            _Liveness(path).note(snap)
            return EXIT_WRITER_GONE if snap.writer_alive is False else 0
        if args.summary is not None:
            return _summarise(path, args.summary, args.tries)
        last = None
        absence = _Absence()
        liveness = _Liveness(path)
        while True:
            try:
                snap = open_snapshot(path, args.stale, args.tries)
            except FileNotFoundError as e:
                if args.watch is None:
                    raise
                absence.note(e)
            except GaveUp as e:
                if args.watch is None:
                    raise
                print(e, file=sys.stderr, flush=True)
            else:
                absence.clear()
                if (snap.record_count, snap.raw) != last:
                    _print_snapshot(snap)
                    last = (snap.record_count, snap.raw)
                sys.stdout.flush()
                liveness.note(snap)
                if args.watch is None:
                    return EXIT_WRITER_GONE if snap.writer_alive is False else 0
            time.sleep(args.watch)
    except SegmentNotReady as e:
        print(e, file=sys.stderr)
        return EXIT_NO_SEGMENT
    except FileNotFoundError:
        print(f"no segment at {path} (is a runtime alive?)", file=sys.stderr)
        return EXIT_NO_SEGMENT
    except GaveUp as e:
        print(e, file=sys.stderr)
        return EXIT_GAVE_UP
    except NotSharedMemory as e:
        print(e, file=sys.stderr)
        return EXIT_NO_SEGMENT
    except OSError as e:
        print(f"cannot read {path}: {e.strerror or e}", file=sys.stderr)
        return EXIT_NO_SEGMENT
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
