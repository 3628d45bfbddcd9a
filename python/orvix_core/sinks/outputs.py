"""Outputs that never hold the command for ever.

A path that is not a regular file (a FIFO, a terminal, a device) is opened
without blocking; a FIFO that has no reader yet is waited for, said once,
and the stop (a signal, the deadline) ends that wait. Such an output, and
standard output when it is a pipe, a terminal or a socket, is written
without blocking: while it takes nothing the sink waits for it, the stop
ends a wait that may be left, and once the stop has begun an output that
takes nothing for GIVE_UP seconds is given up (Stalled). A regular file is
written as it is: the kernel never makes a disk write wait for a reader."""

from __future__ import annotations

import errno
import fcntl
import os
import select
import socket
import stat
import time
from typing import Callable, Protocol

__all__ = ["GIVE_UP", "READER_LOOK", "Waits", "NoStop", "NEVER", "Stopped", "Stalled", "open_special", "Output",
           "standard_output", "OutputFile"]

# Once the stop has begun, an output that takes nothing for this long is
# given up, and what it never took is counted as not written.
GIVE_UP = 1.0
# How often a FIFO is looked at for a reader (opening it is the only way to ask).
READER_LOOK = 0.2


class Waits(Protocol):
    """What a sink's wait listens to: the command's stop."""

    def stop_requested(self) -> bool:
        """True once the command is stopping (a signal, its deadline, the end of its loop)."""
        ...

    def pause(self, seconds: float, writable: int = -1) -> None:
        """Waits at most `seconds` for descriptor `writable` (if any) to
        take data, or for the stop."""
        ...


class NoStop:
    """The waits of a sink used on its own: nothing ever stops them."""

    def stop_requested(self) -> bool:
        return False

    def pause(self, seconds: float, writable: int = -1) -> None:
        if writable >= 0:
            select.select([], [writable], [], seconds)
        else:
            time.sleep(seconds)


NEVER = NoStop()


class Stopped(Exception):
    """The stop came while the sink waited for a reader of `path`."""

    def __init__(self, path: str) -> None:
        super().__init__(f"stopped while waiting for a reader of {path}")
        self.path = path


class Stalled(OSError):
    """The output took nothing for GIVE_UP seconds once the stop had begun."""

    def __init__(self) -> None:
        super().__init__(f"it took nothing for {GIVE_UP:g} s")


def open_special(path: str, *, flags: int = 0, waits: Waits = NEVER,
                 report: Callable[[str], None] = lambda line: None) -> int:
    """A descriptor of `path`, not a regular file, opened for writing without
    blocking (O_NONBLOCK stays set; `flags` are added). A FIFO without a
    reader is opened again every READER_LOOK seconds until one comes, said
    once through `report`; the stop ends that wait (Stopped)."""
    said = False
    while True:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC | flags)
        except OSError as e:
            # ENXIO is also a device node with nothing behind it: only a FIFO waits.
            if e.errno != errno.ENXIO or not stat.S_ISFIFO(os.stat(path).st_mode):
                raise
        if not said:
            said = True
            report(f"waiting for a reader of {path}")
        if not waits.stop_requested():
            waits.pause(READER_LOOK)
        if waits.stop_requested():
            raise Stopped(path)


class Output:
    """Writes to descriptor `fd` without ever blocking for ever: `fd` is
    non-blocking, or `guarded` (a descriptor whose blocking mode is not ours
    to change, written a pipe buffer's worth at a time once it is writable).
    `send` replaces os.write (a socket's send without waiting). close()
    closes `fd` when `own`, and calls `on_close`."""

    def __init__(self, fd: int, waits: Waits = NEVER, *, own: bool = True, guarded: bool = False,
                 send: Callable[[memoryview], int] | None = None,
                 on_close: Callable[[], None] | None = None) -> None:
        self.fd = fd
        self.waits = waits
        self._own = own
        self._guarded = guarded
        self._send = send
        self._on_close = on_close
        # Given up once: the rest is not waited for again (a writer library
        # that tries to finish its file at close, say).
        self._given_up = False

    def _try(self, data: memoryview) -> int:
        try:
            if self._send is not None:
                return self._send(data)
            if self._guarded:
                if not select.select([], [self.fd], [], 0)[1]:
                    return 0
                return os.write(self.fd, data[:select.PIPE_BUF])
            return os.write(self.fd, data)
        except BlockingIOError:
            return 0

    def write(self, data: memoryview, *, leave: bool = False) -> int:
        """Writes what the output takes of `data` now, at least one byte;
        while it takes nothing, waits for it. With `leave`, the stop ends the
        wait at once and 0 is returned (the caller keeps the rest for later);
        otherwise, once the stop has begun, the output has GIVE_UP seconds
        to take something (else Stalled, and at once from then on)."""
        if self._given_up:
            raise Stalled()
        stalled_since: float | None = None
        while True:
            written = self._try(data)
            if written:
                return written
            if not self.waits.stop_requested():
                self.waits.pause(3600.0, self.fd)
                continue
            if leave:
                return 0
            now = time.monotonic()
            if stalled_since is None:
                stalled_since = now
            if now - stalled_since >= GIVE_UP:
                self._given_up = True
                raise Stalled()
            select.select([], [self.fd], [], GIVE_UP - (now - stalled_since))

    def close(self) -> None:
        if self._on_close is not None:
            self._on_close()
        if self._own:
            os.close(self.fd)


def standard_output(waits: Waits = NEVER) -> Output:
    """Standard output as an Output. Its open file description is shared
    with whoever started the command, so its blocking mode is left alone: a
    pipe, FIFO or terminal is opened again (a description of our own, made
    non-blocking), a socket is sent to without waiting, a regular file is
    written as it is. A descriptor that cannot be written (closed, or
    read-only) is left to fail at the first write."""
    try:
        st = os.fstat(1)
        flags = fcntl.fcntl(1, fcntl.F_GETFL)
    except OSError:
        return Output(1, waits, own=False)
    if ((flags & os.O_ACCMODE) == os.O_RDONLY or flags & os.O_NONBLOCK
            or stat.S_ISREG(st.st_mode) or stat.S_ISBLK(st.st_mode)):
        return Output(1, waits, own=False)
    if stat.S_ISSOCK(st.st_mode):
        try:
            sock = socket.socket(fileno=os.dup(1))
        except OSError:
            return Output(1, waits, own=False, guarded=True)
        return Output(1, waits, own=False, send=lambda data: sock.send(data, socket.MSG_DONTWAIT),
                      on_close=sock.close)
    try:
        fd = os.open("/proc/self/fd/1", os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        # No /proc, or a pipe whose reader has gone (the first write says so).
        return Output(1, waits, own=False, guarded=True)
    reopened = os.fstat(fd)
    if (reopened.st_dev, reopened.st_ino) != (st.st_dev, st.st_ino):
        os.close(fd)
        return Output(1, waits, own=False, guarded=True)
    return Output(fd, waits)


class OutputFile:
    """An Output as the binary file a writer library takes (``write``,
    ``tell``, ``flush``, ``close``): every write is taken whole, waiting
    as Output.write does."""

    def __init__(self, output: Output) -> None:
        self._output = output
        self._position = 0
        self.closed = False

    def write(self, data: bytes | bytearray | memoryview) -> int:
        view = memoryview(data).cast("B")
        whole = len(view)
        while view:
            view = view[self._output.write(view):]
        self._position += whole
        return whole

    def tell(self) -> int:
        return self._position

    def flush(self) -> None:
        pass

    def writable(self) -> bool:
        return True

    def readable(self) -> bool:
        return False

    def seekable(self) -> bool:
        return False

    def fileno(self) -> int:
        return self._output.fd

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self._output.close()
