"""``orvix follow``: every record of a runtime's record stream, as it is
written, with the records this reader lost and the writers it saw come and
go on standard error.

    orvix follow [NAME] [--json] [--from-oldest]

NAME is the stream (default orvix_shm_stream, the stream of the runtime whose
segment is orvix_shm), or a path (a slash after its first character). Each
record is one line on standard output: ``record N: source_id="..." ...`` as
``orvix read`` prints them, or with --json one JSON Lines record exactly as
``orvix run --jsonl`` writes it. On standard error, each a line of its own:

    orvix: following /dev/shm/NAME (writer pid P) from record N
    orvix: missed K records before record N
    orvix: the writer of /dev/shm/NAME is gone; waiting for a new one
    orvix: a new writer (pid P) replaced /dev/shm/NAME; following it from record N
    orvix: no stream at /dev/shm/NAME; waiting for it
    orvix: the header of /dev/shm/NAME disagrees with its records; going on with the newest ones

It follows until SIGINT, SIGTERM or SIGHUP, or until standard output is closed by
its reader. A stream that is missing, not ready yet, or whose writer is gone
is waited for. Exit status: 0 stopped (by a signal or by the reader of its
standard output), 1 standard output failed otherwise, the stream could not
be opened (``orvix: cannot follow PATH: <reason>``, or ``orvix: PATH is a
FIFO, not a shared-memory object`` and the like for what is not a regular
file) or another process truncated it (``orvix: stream PATH was truncated by
another process``, at the start or while following), 2 usage, 3 a stream of
a layout this reader does not know.
"""

from __future__ import annotations

import argparse
import errno
import os
import signal
import sys
import time
from types import FrameType
from typing import Any, Optional

# Re-exported: the statuses this command ends with are among its documented names.
from .exits import EXIT_FAILED as EXIT_FAILED, EXIT_LAYOUT as EXIT_LAYOUT, EXIT_OK as EXIT_OK
from .exits import CommandError
from .records import RecordTaker
from .runner import say
from .shm import decode_record, record_line, segment_path
from .sinks import JsonLinesSink, SinkError
from .stream import DEFAULT_NAME, Follower, NotSharedMemory, StreamLayoutError, StreamTruncated

# Records handed on at a time: the most one take of the runtime holds.
BATCH = 16383
# How long a wait for a record lasts before the writer is looked at again.
LOOK_AGAIN = 0.5


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The command's options, on `parser`."""
    parser.add_argument("name", nargs="?", default=DEFAULT_NAME,
                        help=f"the stream: its name (default {DEFAULT_NAME}) or a path "
                             "(it has a slash after its first character)")
    parser.add_argument("--json", action="store_true",
                        help="print each record as JSON Lines, as orvix run --jsonl writes them")
    parser.add_argument("--from-oldest", action="store_true",
                        help="begin with the oldest record the stream holds, not the next one written")


def path_of(name_or_path: str) -> str:
    """The file of a stream given by name ("x" and "/x" are one object) or by
    path: the rule of a segment's name (orvix_core.shm.segment_path)."""
    return segment_path(name_or_path)


class _Raw:
    """What RecordTaker takes from: the raw records of one read, handed over
    as a runtime's get_messages_into() hands them, so that --json lines are
    made by the very code orvix run uses."""

    def __init__(self) -> None:
        self.records = b""

    def get_messages_into(self, buffer: Any) -> int:
        memoryview(buffer)[:len(self.records)] = self.records
        return len(self.records) // 624


class _Text:
    """The records as orvix read prints them, a line each."""

    def write(self, numbers: list[int], raw: bytes) -> None:
        lines = []
        for k, n in enumerate(numbers):
            lines.append(record_line(n, decode_record(raw[624 * k:624 * (k + 1)])) + "\n")
        data = memoryview("".join(lines).encode())
        while data:
            data = data[os.write(1, data):]


class _Stop:
    """SIGINT, SIGTERM and SIGHUP (a closed terminal or ssh session) end the
    loop at its next look."""

    def __init__(self) -> None:
        self.asked = False
        self._old = {s: signal.signal(s, self._handle) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        self.asked = True

    def close(self) -> None:
        for signum, handler in self._old.items():
            signal.signal(signum, handler)


def _attach(path: str, from_oldest: bool, stop: _Stop) -> Optional[Follower]:
    """A follower of the stream at `path` once there is one (None: stopped)."""
    told = False
    while not stop.asked:
        try:
            follower = Follower(path=path, from_oldest=from_oldest)
        except FileNotFoundError as e:  # StreamNotReady included
            if not told:
                say(f"{e}; waiting for it" if e.filename is None else f"no stream at {path}; waiting for it")
                told = True
            time.sleep(0.1)
            continue
        say(f"following {path} (writer pid {follower.writer.pid}) from record {follower.cursor}")
        return follower
    return None


def _report_gaps(begun: int, numbers: list[int], end: int) -> None:
    """One line per run of records missed between `begun` and `end`, the
    numbers read being `numbers`."""
    expected = begun
    for n in numbers + [end]:
        if n > expected:
            say(f"missed {n - expected} records before record {n}")
        expected = n + 1


def run(args: argparse.Namespace) -> int:
    """Follows as `args` (from add_arguments) ask; returns the exit status."""
    path = path_of(args.name)
    stop = _Stop()
    sink: Any = None
    try:
        try:
            follower = _attach(path, args.from_oldest, stop)
        except StreamLayoutError as e:
            raise CommandError(str(e), EXIT_LAYOUT) from None
        if follower is None:
            return EXIT_OK
        raw = _Raw()
        taker = RecordTaker(raw, capacity=BATCH)
        sink = JsonLinesSink("-") if args.json else _Text()
        changes = follower.changes
        resyncs = follower.resyncs
        gone = False
        while not stop.asked:
            try:
                numbers, records, missed = follower.read_raw(BATCH)
            except StreamLayoutError as e:
                raise CommandError(str(e), EXIT_LAYOUT) from None
            # Every number from where this read began to the cursor was
            # either read or missed, so the gaps between the numbers read
            # are exactly the records lost, each reported where it fell.
            begun = follower.cursor - len(numbers) - missed
            if follower.changes != changes:
                changes = follower.changes
                gone = False
                say(f"a new writer (pid {follower.writer.pid}) replaced {path}; following it from record {begun}")
            if follower.resyncs != resyncs:
                resyncs = follower.resyncs
                say(f"the header of {path} disagrees with its records; going on with the newest ones")
            if missed:
                _report_gaps(begun, numbers, follower.cursor)
            if numbers:
                try:
                    if args.json:
                        raw.records = records
                        sink.write(taker.take())
                        # Written out now, not after the sink's usual half
                        # second: whoever reads a follower reads it as it goes.
                        sink.tick(float("inf"))
                    else:
                        sink.write(numbers, records)
                except OSError as e:
                    if e.errno == errno.EPIPE:
                        return EXIT_OK
                    if e.errno == errno.EBADF:  # closed before the start (see cli.main)
                        raise CommandError("standard output is closed", EXIT_FAILED) from None
                    raise CommandError(f"standard output: {e.strerror or e}", EXIT_FAILED) from None
                continue
            if not follower.writer_alive():
                if not gone:
                    say(f"the writer of {path} is gone; waiting for a new one")
                    gone = True
            follower.wait(LOOK_AGAIN)
        return EXIT_OK
    except SinkError as e:
        if e.broken_pipe:
            return EXIT_OK
        raise CommandError(str(e), EXIT_FAILED) from None
    except (NotSharedMemory, StreamTruncated) as e:
        raise CommandError(str(e), EXIT_FAILED) from None
    except OSError as e:  # the stream could not be opened or read (permissions, say)
        raise CommandError(f"cannot follow {path}: {e.strerror or e}", EXIT_FAILED) from None
    finally:
        stop.close()
        if isinstance(sink, JsonLinesSink):
            try:
                sink.close()
            except SinkError:
                pass


def main(argv: Optional[list[str]] = None) -> int:
    """The command on its own: python -m orvix_core.follow ..."""
    from .cli import call

    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    add_arguments(parser)
    return call(run, parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
