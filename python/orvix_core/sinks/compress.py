"""Finished JSON Lines files compressed in the background (``--compress``).

A file to compress is finished under its hidden name (``.readings.7.jsonl``,
see `naming`); a thread of the sink's own compresses it into a hidden
temporary (``.readings.7.jsonl.zst.tmp``), syncs that, gives it its public
name (``readings.7.jsonl.zst``, never replacing a file) and only then
removes the hidden original. So a finished file appears under one public
name only, and a crash at any moment leaves either the hidden original
(with, perhaps, a partial temporary: the next start removes the temporary
and compresses the original again) or the compressed file (with, perhaps,
the original still beside it: the next start removes it). The compressed
file keeps the original's modification time, which retention goes by.

The thread never holds up the record loop: it reads, compresses and writes
in pieces, outside the interpreter lock for the most part, at a lower CPU
priority where the system allows it. At the stop a compression in progress
is abandoned between two pieces (its temporary removed), and files still to
compress are left for the next start."""

from __future__ import annotations

import errno
import os
import threading
import zlib
from collections import deque
from typing import Any, Callable

from . import naming
from .errors import MissingExtra

# The codecs of --compress and the suffix of each one's files.
CODECS = {"zstd": ".zst", "gzip": ".gz"}
# What is read, compressed and written at a time: the stop abandons a
# compression between two pieces.
PIECE = 256 << 10
# How long the stop waits for the thread to leave a piece (seconds).
ABANDON_WAIT = 1.0
# The compression thread's nice value, above the record loop's.
NICE = 10
ZSTD_LEVEL = 3
GZIP_LEVEL = 6


def compressor(codec: str) -> Callable[[], Any]:
    """A maker of compression objects (``compress(data)``, ``flush()``) for
    `codec`, ``"zstd"`` (needs zstandard: MissingExtra without it) or
    ``"gzip"``. A zstd frame carries a checksum of its content, so a damaged
    file is told apart when it is read."""
    if codec == "zstd":
        try:
            import zstandard
        except ImportError:
            raise MissingExtra("--compress zstd", "zstandard", "zstd") from None
        context = zstandard.ZstdCompressor(level=ZSTD_LEVEL, write_checksum=True)
        return context.compressobj
    if codec == "gzip":
        # wbits 31: the gzip format (zcat, Python's gzip), not a bare zlib stream.
        return lambda: zlib.compressobj(GZIP_LEVEL, zlib.DEFLATED, 31)
    raise ValueError(f"unknown compression {codec!r}: {' or '.join(CODECS)}")


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def compress_file(hidden: str, suffix: str, make: Callable[[], Any],
                  abandoned: Callable[[], bool] = lambda: False) -> str | None:
    """Compresses the hidden finished file `hidden` into its public name
    (ending in `suffix`) with compression objects from `make`, in the order
    the module's text gives; returns the public name, or None when
    `abandoned()` said so between two pieces (the temporary is removed then,
    the original left). OSError when it cannot be done (the temporary is
    removed then too)."""
    public = naming.compressed_name(hidden, suffix)
    head, name = os.path.split(public)
    temporary = os.path.join(head, "." + name + naming.COMPRESSING_SUFFIX)
    source = os.open(hidden, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        if not _compress_into(source, temporary, make, abandoned) or abandoned():
            _remove(temporary)
            return None
        if not naming.publish(temporary, public):
            raise FileExistsError(errno.EEXIST, "a file of its compressed name is there already", public)
    except BaseException:
        _remove(temporary)
        raise
    finally:
        os.close(source)
    # The public name is on disk before the original goes.
    _sync_folder(head)
    os.unlink(hidden)
    return public


def _compress_into(source: int, temporary: str, make: Callable[[], Any], abandoned: Callable[[], bool]) -> bool:
    """Writes `source` compressed into `temporary`, with the source's
    times, synced; False when abandoned on the way."""
    original = os.fstat(source)
    # Ours alone (the output's lock is held): one a crash left is replaced.
    target = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    try:
        packer = make()
        while piece := os.read(source, PIECE):
            if abandoned():
                return False
            _write_all(target, packer.compress(piece))
        _write_all(target, packer.flush())
        os.utime(target, ns=(original.st_atime_ns, original.st_mtime_ns))
        os.fsync(target)
        return True
    finally:
        os.close(target)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


class Compressor:
    """Compresses the hidden finished files handed to ``add()``, one after
    the other, on a thread of its own (started with the first), with
    `codec`. What it has to say, and how many files it has compressed since,
    the sink's own thread takes with ``news()``, so that the command's lines
    are all written from one thread."""

    def __init__(self, codec: str) -> None:
        self.suffix = CODECS[codec]
        self._make = compressor(codec)
        # Files to compress, the one in progress first.
        self._jobs: deque[str] = deque()
        self._said: list[str] = []
        self._done = 0
        self._stopping = False
        self._cond = threading.Condition()
        self._thread: threading.Thread | None = None

    def add(self, hidden: str) -> None:
        with self._cond:
            self._jobs.append(hidden)
            self._cond.notify()
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="orvix-compress", daemon=True)
            self._thread.start()

    def pending(self) -> int:
        """Files handed over and not yet compressed (the one in progress included)."""
        with self._cond:
            return len(self._jobs)  # the one in progress leaves it once done

    def news(self) -> tuple[list[str], int]:
        """(lines to say, files compressed) since the last call."""
        with self._cond:
            said, done = self._said, self._done
            self._said, self._done = [], 0
        return said, done

    def close(self) -> int:
        """Abandons the compression in progress and leaves the rest to the
        next start; returns how many files are left (their hidden originals
        stay). Waits at most ABANDON_WAIT for the thread to leave its piece."""
        with self._cond:
            self._stopping = True
            self._cond.notify()
        if self._thread is not None:
            self._thread.join(ABANDON_WAIT)
        return self.pending()

    def _abandoned(self) -> bool:
        return self._stopping

    def _run(self) -> None:
        try:
            # On Linux a nice value is a thread's own: the record loop's
            # thread keeps the CPU it needs.
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), NICE)
        except (OSError, AttributeError):
            pass
        while True:
            with self._cond:
                while not self._jobs and not self._stopping:
                    self._cond.wait()
                if self._stopping:
                    return
                hidden = self._jobs[0]
            said = None
            try:
                done = compress_file(hidden, self.suffix, self._make, self._abandoned) is not None
            except Exception as e:  # OSError, or the codec's own (zstandard.ZstdError)
                said, done = self._keep_uncompressed(hidden, e), True
            with self._cond:
                if not done:  # abandoned: stays for the next start
                    return
                self._jobs.popleft()
                self._done += 1
                if said:
                    self._said.append(said)

    def _keep_uncompressed(self, hidden: str, e: Exception) -> str:
        """A file that cannot be compressed (a full disk, say) is finished as
        it is, so it is not left hidden."""
        reason = getattr(e, "strerror", None) or str(e)
        head, name = os.path.split(hidden)
        public = os.path.join(head, name[1:])
        try:
            if naming.publish(hidden, public):
                return f"cannot compress {hidden} ({reason}); kept uncompressed as {public}"
        except OSError as again:
            reason += f"; nor finish it as it is: {again.strerror or again}"
        return f"cannot compress {hidden} ({reason}); left for the next start"
