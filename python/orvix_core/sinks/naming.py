"""The one naming rule of the file sinks. ``PATH`` is always the file being
written (``tail -F PATH`` follows it); a finished file is renamed once, to
``<stem>.<N><suffix>`` (``readings.7.parquet``, ``readings.7.jsonl``) with N
one more than the largest present, and never renamed again, so a job that
picks finished files up never sees one change. A ``PATH`` found at start (a
previous run's, or one a crash left half-written) is finished the same way
before anything is written, never truncated or appended to."""

from __future__ import annotations

import errno
import os
import re
import time
from typing import Callable

__all__ = ["finish", "finished_name", "finished_files", "prune", "special", "Rotation"]

MIB = 1 << 20


def special(path: str) -> bool:
    """True for a `path` that is there and not a regular file (/dev/null, a
    FIFO, a terminal): written to as it is, never renamed or rotated."""
    return os.path.exists(path) and not os.path.isfile(path)


def split(path: str) -> tuple[str, str]:
    """(stem with its directory, suffix): ``/d/readings.jsonl`` gives
    (``/d/readings``, ``.jsonl``); a name without a suffix gives ``""``."""
    head, name = os.path.split(path)
    stem, dot, suffix = name.rpartition(".")
    if not dot or not stem:
        return path, ""
    return os.path.join(head, stem), "." + suffix


def finished_name(path: str, number: int) -> str:
    """The name finished file `number` of `path` gets."""
    stem, suffix = split(path)
    return f"{stem}.{number}{suffix}"


def finished_files(path: str) -> list[tuple[int, str]]:
    """(N, name) of every finished file of `path` present, oldest (smallest N) first."""
    stem, suffix = split(path)
    folder = os.path.dirname(path) or "."
    pattern = re.compile(re.escape(os.path.basename(stem)) + r"\.([0-9]+)" + re.escape(suffix) + "$")
    found = []
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    for name in names:
        m = pattern.match(name)
        if m:
            found.append((int(m[1]), os.path.join(os.path.dirname(path), name)))
    return sorted(found)


def finish(path: str) -> str | None:
    """Renames `path` to its next finished name; returns that name, or None
    when there is no `path`. A name another process took meanwhile is
    skipped, never replaced."""
    while True:
        if not os.path.lexists(path):
            return None
        present = finished_files(path)
        if present and os.path.samefile(path, present[-1][1]):
            # A crash between the link and the unlink below: already finished.
            os.unlink(path)
            return present[-1][1]
        target = finished_name(path, present[-1][0] + 1 if present else 1)
        try:
            # A hard link fails rather than replace a file of that name.
            os.link(path, target, follow_symlinks=False)
        except FileExistsError:
            continue
        except OSError as e:
            if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV):
                raise
            # A file system without hard links (vfat on a card): a rename
            # after a look, which only a racing writer could beat.
            if os.path.lexists(target):
                continue
            os.rename(path, target)
            return target
        os.unlink(path)
        return target


def prune(path: str, keep: int | None) -> list[str]:
    """Removes the oldest finished files of `path` beyond the newest
    `keep`; returns their names."""
    if keep is None:
        return []
    present = finished_files(path)
    gone = []
    for _, name in present[:max(0, len(present) - keep)]:
        try:
            os.unlink(name)
            gone.append(name)
        except FileNotFoundError:
            pass
    return gone


class Rotation:
    """When a file sink finishes its file and starts the next: past
    `megabytes` MiB, after `minutes` minutes (either or both; neither:
    never), keeping the newest `keep` finished files. `report` gets the
    command's lines (a finished file found at start)."""

    def __init__(self, megabytes: float | None = None, minutes: float | None = None,
                 keep: int | None = None, report: Callable[[str], None] = lambda line: None) -> None:
        self.limit = None if megabytes is None else max(1, int(megabytes * MIB))
        self.seconds = None if minutes is None else minutes * 60.0
        self.keep = keep
        self.report = report
        self.opened = time.monotonic()

    def started(self, now: float | None = None) -> None:
        """A new file was opened (its age counts from here)."""
        self.opened = time.monotonic() if now is None else now

    def too_big(self, size: int) -> bool:
        return self.limit is not None and size > self.limit

    def too_old(self, now: float) -> bool:
        return self.seconds is not None and now - self.opened >= self.seconds

    def finish_leftover(self, path: str) -> None:
        """At start: a `path` left by an earlier run becomes a finished file."""
        name = finish(path)
        if name is not None:
            self.report(f"{path} was there already; kept as {name}")
            prune(path, self.keep)
