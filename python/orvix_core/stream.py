"""Follows the record stream of an OrvixRuntime configured with "stream":
every record the runtime hands out, in order, with the records this reader
lost counted exactly.

Needs nothing but the standard library, so any local process can use it (or
copy this file). The stream (file /dev/shm/NAME on Linux; NAME is the
runtime's segment name with "_stream" appended unless its configuration
names it) is a 64-byte header and a ring of 640-byte slots, little-endian:

    0   magic b"ORVXSTR1"          8   u32 layout version (1)
    12  u32 record size (624)      16  u32 slot count (a power of two)
    20  u32 slot size (640)        24  u32 writer pid       28  4 bytes zero
    32  u64 next: records ever written
    40  u64 heartbeat_ns: CLOCK_REALTIME of the last batch written
    48  u64 created_ns: CLOCK_REALTIME at creation          56  8 bytes zero
    64 + 640 * k   slot k, holding record n where k = n mod slots: u64
                   record number (all ones while rewritten), 8 bytes zero,
                   then the 624-byte record

A record is kept only when its slot's number reads its own number both
in the copy and after it: otherwise the writer rewrote the slot meanwhile,
and the record counts as missed. A follower more than a ring behind counts
what it skipped and goes on from the oldest record still held. So for every
follower, records read + records missed = records written since it began.

The follower reads the object with os.preadv on its descriptor and never
maps it: another process of the writer's user may truncate the object
(ftruncate on /dev/shm/NAME), and a mapping read past the new end kills the
reader with SIGBUS, while a read comes back short. A short read raises
StreamTruncated ("stream PATH was truncated by another process").

Python has no memory fences: this reader relies on the processor keeping
loads in program order, which x86 (TSO) does, and on the kernel's copy for
each read being made of such loads; there the check is exact (see
Follower._read_run). On weaker orderings (ARM, POWER) a torn copy can slip
through rarely; use the C reader (examples/c_reader/orvix_stream_reader.h),
which has real fences.

    from orvix_core.stream import Follower

    with Follower("orvix_shm_stream") as follower:
        while follower.writer_alive():
            follower.wait(1.0)
            records, missed = follower.read()
            for number, source_id, protocol, timestamp, payload in records:
                ...
"""

from __future__ import annotations

import errno
import fcntl
import os
import stat
import struct
import time
from types import TracebackType
from typing import NamedTuple, Optional

DEFAULT_NAME = "orvix_shm_stream"
MAGIC = b"ORVXSTR1"
LAYOUT_VERSION = 1
HEADER_SIZE = 64
SLOT_SIZE = 640
RECORD_OFFSET = 16
REWRITING = 2**64 - 1
# magic, version, record size, slots, slot size, writer pid, next,
# heartbeat_ns, created_ns
HEADER = struct.Struct("<8sIIIII4xQQQ8x")
RECORD = struct.Struct("<64s32sd512sI4x")
assert HEADER.size == HEADER_SIZE and RECORD.size + RECORD_OFFSET == SLOT_SIZE

# (number, source_id, protocol, timestamp, payload)
Record = tuple[int, str, str, float, bytes]


def stream_path(name: str = DEFAULT_NAME) -> str:
    """The file of stream `name`: "x" and "/x" name the same object."""
    return "/dev/shm/" + (name[1:] if name.startswith("/") else name)


class StreamNotReady(FileNotFoundError):
    """The stream's file exists but holds no complete header yet: its writer
    creates it empty, sizes it and writes the magic last. Treated as no
    stream yet."""


class NotSharedMemory(OSError):
    """The path names something other than a regular file (a FIFO, a
    directory, a device), which no runtime writes and which could block a
    reader that opened it as a stream. (orvix_core.shm has the same class:
    each file stands alone.)"""

    def __init__(self, path: str, mode: int):
        kind = next((k for test, k in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISDIR, "a directory"),
                                        (stat.S_ISCHR, "a character device"),
                                        (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))
                     if test(mode)), "not a regular file")
        super().__init__(errno.EINVAL, f"{path} is {kind}, not a shared-memory object", path)

    def __str__(self) -> str:
        return str(self.strerror)


class StreamLayoutError(ValueError):
    """The file holds a stream of a layout this reader does not know."""


class StreamTruncated(OSError):
    """The stream's object is shorter than its header says: another process
    truncated it (any process of the writer's user can). Raised by Follower()
    for an object found so, and by read(), read_raw(), wait(),
    next_number() and heartbeat_age() once a read of it comes up short. The
    follower cannot go on with that object. str() is "stream PATH was
    truncated by another process"."""

    def __init__(self, path: str):
        super().__init__(errno.EIO, f"stream {path} was truncated by another process", path)

    def __str__(self) -> str:
        return str(self.strerror)


class Writer(NamedTuple):
    """Who writes the stream a follower is on: the pid and creation time the
    writer stored, the object's (device, inode), and its slot count."""
    pid: int
    created_ns: int
    object: tuple[int, int]
    slots: int


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


# struct flock as fcntl(2) takes it: type, whence, start, length, pid (the
# kernel's struct is padded to 32 bytes on 64-bit systems; room is left).
FLOCK = struct.Struct("@hhqqi")


def writer_lock_held(fd: int) -> Optional[bool]:
    """Whether a writer holds the object behind `fd` open: the runtime keeps a
    shared open-file-description lock on its segment and its stream for as
    long as it holds them, which the kernel drops with its last descriptor,
    also when it is killed. Asked without taking any lock. None where the
    system cannot tell (no F_OFD_GETLK: not Linux, or a kernel before 3.15)."""
    getlk = getattr(fcntl, "F_OFD_GETLK", None)
    if getlk is None:
        return None
    try:
        out = fcntl.fcntl(fd, getlk, FLOCK.pack(fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0) + bytes(16))
    except OSError:
        return None
    return bool(FLOCK.unpack_from(out)[0] != fcntl.F_UNLCK)


# Slots read by one os.preadv at most: each slot is scattered into two
# buffers (its 16-byte head and its record), and a call takes at most
# IOV_MAX (1024) buffers.
_CHUNK_SLOTS = 512
_HEAD_SIZE = RECORD_OFFSET  # a slot's number and 8 bytes of zero
_U64 = struct.Struct("<Q")


class Follower:
    """Reads the stream `name` from its own cursor.

    The cursor starts at the next record written, or with `from_oldest` at
    the oldest record the stream still holds. `path` names the file directly
    instead (default /dev/shm/NAME). Raises FileNotFoundError when there is
    no stream (StreamNotReady while its writer is still creating it, or for
    an empty object), NotSharedMemory when the path is not a regular file (a
    FIFO, a directory, a device), StreamLayoutError for a stream of another
    layout and StreamTruncated for one cut short.

    The object is read with os.preadv on the follower's descriptor, never
    mapped, so a stream truncated under it is StreamTruncated, never a
    SIGBUS (see the module).

    A stream replaced under its name by a new writer (another object, or
    another creation time) is noticed by read(): what the old one still held
    is read first, then the follower moves to the new one, from its oldest
    record, and counts the change in `changes`. Not safe to share between
    threads without a lock.
    """

    def __init__(self, name: str = DEFAULT_NAME, from_oldest: bool = False, *,
                 path: Optional[str] = None) -> None:
        self.path = path if path is not None else stream_path(name)
        self.changes = 0  # writers replaced under the name since the start
        # Times the header and the slots were found to disagree (see
        # read_raw); `_disagreeing` while they still do.
        self.resyncs = 0
        self._disagreeing = False
        self._fd = -1
        # What chunks of slots are read into (see _read_chunk), made at the
        # first read.
        self._buffers: Optional[_Buffers] = None
        self._attach(from_oldest)

    # --- the object ---------------------------------------------------------

    def _attach(self, from_oldest: bool) -> None:
        # Without blocking: a FIFO planted under the name must not hold the
        # follower in open() (where no signal handler can end the wait).
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise NotSharedMemory(self.path, st.st_mode)
            header = bytearray(HEADER_SIZE)
            got = os.preadv(fd, [header], 0)
            # Its writer makes it empty, sizes it whole and writes the magic
            # last: an empty object, or one without the magic, is one still
            # being made (an object emptied by a truncation looks the same).
            if got == 0 or (got == HEADER_SIZE and header[:8] != MAGIC):
                raise StreamNotReady(f"stream at {self.path} is not ready yet "
                                     f"(is its writer still creating it?)")
            if got < HEADER_SIZE:
                raise StreamTruncated(self.path)
            magic, version, record_size, slots, slot_size, pid, next_, _, created_ns = HEADER.unpack(header)
            if (version, record_size, slot_size) != (LAYOUT_VERSION, RECORD.size, SLOT_SIZE) \
                    or slots == 0 or slots & (slots - 1):
                raise StreamLayoutError(
                    f"stream at {self.path} has layout version {version}, record size "
                    f"{record_size}, {slots} slots of {slot_size} bytes: not one this reader knows")
            if st.st_size < HEADER_SIZE + slots * SLOT_SIZE:
                raise StreamTruncated(self.path)
        except BaseException:
            os.close(fd)
            raise
        self.close()
        self._fd = fd
        self._writer = Writer(pid, created_ns, (st.st_dev, st.st_ino), slots)
        self._mask = slots - 1
        self.cursor = max(0, next_ - slots) if from_oldest else next_

    def close(self) -> None:
        """Closes the stream's descriptor. Idempotent."""
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __del__(self) -> None:
        self.close()

    def __enter__(self) -> Follower:
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    @property
    def writer(self) -> Writer:
        """The writer of the stream the follower is on now."""
        return self._writer

    # --- reading the object ---------------------------------------------------

    def _fd_now(self) -> int:
        if self._fd < 0:
            raise ValueError("the follower is closed")
        return self._fd

    def _read_chunk(self, first: int, count: int, buffers: list[memoryview]) -> None:
        """Reads slots first .. first + count - 1 (no wrap) into `buffers`:
        scattered into the first 2 count of them (a head, a record, a head,
        ...), or the first 640 count bytes of the only one."""
        fd = self._fd_now()
        offset = HEADER_SIZE + SLOT_SIZE * first
        parts = buffers[:2 * count] if len(buffers) > 1 else [buffers[0][:SLOT_SIZE * count]]
        while os.preadv(fd, parts, offset) != SLOT_SIZE * count:
            # Short: the object ends before the chunk does, unless the read
            # was cut short for another reason, which it then is not.
            if os.fstat(fd).st_size < offset + SLOT_SIZE * count:
                raise StreamTruncated(self.path)

    def _u64(self, offset: int) -> int:
        """The 8-byte word at `offset`. Its writer sizes the object whole at
        once, so a word it does not reach was cut off by another process."""
        word = os.pread(self._fd_now(), 8, offset)
        if len(word) < 8:
            raise StreamTruncated(self.path)
        return int(_U64.unpack(word)[0])

    # --- the header -----------------------------------------------------------

    def next_number(self) -> int:
        """Records ever written to the stream the follower is on."""
        return self._u64(32)

    def heartbeat_age(self) -> float:
        """Seconds since the writer last wrote a batch (or created the
        stream). Information only: an idle writer is not a dead one."""
        return time.time() - self._u64(40) / 1e9

    def writer_alive(self) -> bool:
        """True while the stream is still linked under its name (its runtime
        has not released it) and its writer still holds it: the writer lock
        (see writer_lock_held) where the system has one, which tells a killed
        writer from an idle one in any PID namespace; elsewhere, whether the
        writer's pid exists, which a process reusing that pid fools."""
        fd = self._fd_now()
        if os.fstat(fd).st_nlink == 0:
            return False
        held = writer_lock_held(fd)
        if held is not None:
            return held
        try:
            os.kill(self._writer.pid, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            pass  # exists, as another user's process
        return True

    # --- following ------------------------------------------------------------

    def _replacement(self) -> bool:
        """True when the name now names another stream than ours."""
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return False  # removed: nothing to move to (yet)
        if (st.st_dev, st.st_ino) != self._writer.object:
            return True
        return self._u64(48) != self._writer.created_ns

    def _switch(self) -> bool:
        """Moves to the stream that now has the name, from its oldest record.
        False while that one is not ready yet."""
        try:
            self._attach(from_oldest=True)
        except (StreamNotReady, FileNotFoundError, NotSharedMemory):
            return False
        self.changes += 1
        return True

    def read(self, max_records: Optional[int] = None) -> tuple[list[Record], int]:
        """(records, missed): the records from the cursor on, oldest first, at
        most `max_records` (default: one ring), each as (number, source_id,
        protocol, timestamp, payload); and how many records were lost since
        the last call (overwritten before they could be read). Checks for a
        new writer first (see the class). Raises StreamTruncated once the
        object is found cut short."""
        numbers, raw, missed = self.read_raw(max_records)
        records = [(n, _text(source_id), _text(protocol), timestamp, payload[:min(size, 512)])
                   for n, (source_id, protocol, timestamp, payload, size) in zip(numbers, RECORD.iter_unpack(raw))]
        return records, missed

    def read_raw(self, max_records: Optional[int] = None) -> tuple[list[int], bytes, int]:
        """As read(), with the records left as they are in the stream:
        (numbers, records, missed), `records` holding the 624-byte record of
        each number in turn, laid out as _orvix_core.RECORD_FIELDS says."""
        next_ = self.next_number()
        if self.cursor >= next_ and self._replacement() and self._switch():
            next_ = self.next_number()
        slots = self._writer.slots
        next_ = self._checked_next(next_)
        missed = 0
        if next_ - self.cursor > slots:  # lapped: the oldest held is next - slots
            missed += next_ - slots - self.cursor
            self.cursor = next_ - slots
        end = min(next_, self.cursor + (slots if max_records is None else max(0, max_records)))
        numbers: list[int] = []
        records: list[bytes] = []
        while self.cursor < end:
            first = self.cursor & self._mask
            count = min(end - self.cursor, slots - first, _CHUNK_SLOTS)  # up to the ring's end
            missed += self._read_run(first, count, numbers, records)
        return numbers, b"".join(records), missed

    def _slot_number(self, n: int) -> int:
        return self._u64(HEADER_SIZE + SLOT_SIZE * (n & self._mask))

    def _backed(self, n: int) -> bool:
        """Whether the slots bear out that records up to number n - 1 were
        written: the slot of record n - 1 holds that number, a later one,
        or is being rewritten. Slot numbers only ever grow."""
        if n == 0:
            return True
        number = self._slot_number(n - 1)
        return number == REWRITING or number >= n - 1

    def _news(self) -> bool:
        """Whether read() has something to do: a record past the cursor (as
        the header says, if the slots bear it out; else as the slot at the
        cursor says), or a cursor the slots do not bear out."""
        next_ = self.next_number()
        if next_ > self.cursor:
            if self._backed(next_):
                return True
            number = self._slot_number(self.cursor)
            return number != REWRITING and number >= self.cursor
        return not self._backed(self.cursor)

    def _slot_numbers(self, first: int, count: int) -> list[int]:
        """The numbers of slots first .. first + count - 1 (no wrap, at most
        _CHUNK_SLOTS): one read of those slots."""
        buffers = self._buffers_now()
        self._read_chunk(first, count, buffers.check)
        return buffers.check_numbers[:count].tolist()

    def _checked_next(self, next_: int) -> int:
        """`next_` as the header says it, when the slots bear it (and the
        cursor) out; otherwise the header and the slots disagree (the header
        was overwritten, by a stray write or on purpose): the newest record
        the slots hold decides, once reported in `resyncs`. A cursor beyond
        it goes back to it; records the follower is behind by count as
        missed, as for a lapped follower."""
        if self._backed(next_) and (self.cursor <= next_ or self._backed(self.cursor)):
            self._disagreeing = False
            return next_
        if not self._disagreeing:
            self._disagreeing = True
            self.resyncs += 1
        newest = 0
        for first in range(0, self._writer.slots, _CHUNK_SLOTS):
            held = [n for n in self._slot_numbers(first, min(_CHUNK_SLOTS, self._writer.slots - first))
                    if n != REWRITING]
            newest = max(newest, max(held, default=-1) + 1)
        self.cursor = min(self.cursor, newest)
        return newest

    def _buffers_now(self) -> _Buffers:
        if self._buffers is None:
            self._buffers = _Buffers()
        return self._buffers

    def _read_run(self, first: int, count: int, numbers: list[int], records: list[bytes]) -> int:
        """Reads `count` records from slot `first` on (no wrap, at most
        _CHUNK_SLOTS) into `numbers` and, as one piece, `records`; returns how
        many were lost.

        Two reads of the same slots, each one os.preadv: the copy, then the
        check. Record c = cursor + i is kept when slot i's number reads c in
        both. Why such a record is whole, without a mapping or a fence:

        - Every read this follower makes is done by the kernel with plain
          loads on this thread, and a read is done before the system call
          returns; so the loads of an earlier read come before those of a
          later one. On a processor that keeps loads in order (x86) they are
          also seen in that order against the writer's stores; within one
          read the order of the loads is the kernel's and is relied on for
          nothing.
        - `next` > c was read (an earlier read) before the copy. The writer
          stores `next` (release) after the records of its batch, so every
          byte of record c was in place before the copy began.
        - A rewrite of slot i for a later record begins by storing all ones
          in its number, then (after a release fence) the new bytes. The
          check, made after the whole copy, reads c: so that store was not
          yet visible when the check read the number, and none of the new
          bytes, stored after it, was visible to the copy, made before. The
          copy of slot i is record c and nothing else.
        - The number in the copy is read too: it cannot be older than c
          (record c was in place) and, were it newer, the check could not
          read c (slot numbers only grow). So it adds nothing to the proof;
          it is compared as a plain consistency check.

        A record whose slot the check finds rewritten (all ones, or a later
        number) or that was never written as c is counted missed, as with a
        mapping."""
        buffers = self._buffers_now()
        self._read_chunk(first, count, buffers.copy)
        self._read_chunk(first, count, buffers.check)
        n = self.cursor
        self.cursor = n + count
        wanted = list(range(n, n + count))
        copied = buffers.copy_numbers[:count].tolist()
        checked = buffers.check_numbers[:count].tolist()
        if copied == wanted and checked == wanted:  # as good as always
            numbers.extend(wanted)
            records.append(bytes(buffers.records[:RECORD.size * count]))
            return 0
        kept = [i for i in range(count) if copied[i] == n + i and checked[i] == n + i]
        numbers.extend(n + i for i in kept)
        records.append(b"".join(buffers.records[RECORD.size * i:RECORD.size * (i + 1)] for i in kept))
        return count - len(kept)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Sleeps until a record past the cursor is written or the stream is
        replaced by a new writer (True), or `timeout` seconds have passed
        (False; None waits for ever). The pause between looks grows from
        0.5 ms to 20 ms while nothing comes: no busy loop. Raises
        StreamTruncated once the object is found cut short."""
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = 0.0005
        while True:
            if self._news() or self._replacement():
                return True
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                return False
            time.sleep(pause if deadline is None else min(pause, deadline - now))
            pause = min(pause * 2, 0.02)


class _Buffers:
    """What a follower reads chunks of slots into. `copy` scatters each slot
    into its head (number and zero) and its record, so the records lie side
    by side in `records` as read_raw hands them out; `check` is one buffer
    of whole slots, read for their numbers."""

    def __init__(self) -> None:
        heads = memoryview(bytearray(_HEAD_SIZE * _CHUNK_SLOTS))
        self.records = memoryview(bytearray(RECORD.size * _CHUNK_SLOTS))
        self.copy = [part for i in range(_CHUNK_SLOTS)
                     for part in (heads[_HEAD_SIZE * i:_HEAD_SIZE * (i + 1)],
                                  self.records[RECORD.size * i:RECORD.size * (i + 1)])]
        slots = memoryview(bytearray(SLOT_SIZE * _CHUNK_SLOTS))
        self.check = [slots]
        # Slot i's number: the first 8-byte word of its head, of its slot.
        self.copy_numbers = heads.cast("Q")[::_HEAD_SIZE // 8]
        self.check_numbers = slots.cast("Q")[::SLOT_SIZE // 8]
