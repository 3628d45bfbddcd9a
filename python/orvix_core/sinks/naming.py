"""The one naming rule of the file sinks. ``PATH`` is always the file being
written (``tail -F PATH`` follows it) and, where the file system has hard
links, is never missing while files rotate; a finished file is renamed once, to
``<stem>.<N><suffix>`` (``readings.7.parquet``, ``readings.7.jsonl``) with N
one more than the largest present, and never renamed again, so a job that
picks finished files up never sees one change. A ``PATH`` found at start (a
previous run's, or one a crash left half-written) is finished the same way
before anything is written, never truncated or appended to. A file that
cannot be read back is finished as ``<stem>.<N><suffix>.broken`` instead: its
N is taken like a finished file's, but a ``*<suffix>`` glob does not match it,
and retention never removes it. A ``PATH`` that is a symbolic link is
written through: the file it leads to is the file being written, and its
finished files are named beside it. Only regular files are finished files:
anything else under such a name is never removed or written."""

from __future__ import annotations

import errno
import os
import re
import secrets
import stat
import time
from typing import Callable

__all__ = ["finish", "finished_name", "finished_files", "open_new", "prune", "remove_temporaries", "resolve",
           "rotate", "special", "kind", "Rotation", "BROKEN_SUFFIX"]

MIB = 1 << 20
# What rotate()'s temporary files end with (``.readings.jsonl.<random>.new``).
TEMPORARY_SUFFIX = ".new"
# What a finished file that cannot be read back ends with (``readings.12.parquet.broken``).
BROKEN_SUFFIX = ".broken"


def resolve(path: str) -> str:
    """Where `path` leads: `path` itself, or, when it is a symbolic link,
    the file its links end at (which need not exist yet). OSError (ELOOP)
    for links that never end."""
    for _ in range(40):
        if not os.path.islink(path):
            return path
        path = os.path.join(os.path.dirname(path), os.readlink(path))
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def kind(mode: int) -> str:
    """What a file of st_mode `mode` is, in words ("a directory", ...)."""
    for test, words in ((stat.S_ISREG, "a regular file"), (stat.S_ISDIR, "a directory"),
                        (stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a FIFO"),
                        (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                        (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return words
    return "not a regular file"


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


def finished_files(path: str, *, broken: bool = False) -> list[tuple[int, str]]:
    """(N, name) of everything present under a finished name of `path`,
    oldest (smallest N) first: finished files, and whatever else took such
    a name (a directory, say), which numbering must step over too; with
    `broken`, the ``.broken`` ones among them too."""
    stem, suffix = split(path)
    folder = os.path.dirname(path) or "."
    pattern = re.compile(re.escape(os.path.basename(stem)) + r"\.([0-9]+)" + re.escape(suffix)
                         + ("(?:" + re.escape(BROKEN_SUFFIX) + ")?" if broken else "") + "$")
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


def finish(path: str, *, keep_path: bool = False, broken: bool = False, source: str | None = None) -> str | None:
    """Renames `path` to its next finished name; returns that name, or None
    when there is no `path`. A name another process took meanwhile is
    skipped, never replaced. With `keep_path` the file is only linked under
    its finished name and `path` is left for rotate() to replace (where the
    file system has no hard links it is renamed all the same). With `broken`
    the name ends in ``.broken``. With `source`, that file (one rebuilt from
    what a crash left) takes the next finished name of `path` instead."""
    file = path if source is None else source
    while True:
        if not os.path.lexists(file):
            return None
        present = finished_files(path, broken=True)
        if present and _same_file(file, present[-1][1]):
            # A crash between the link and the unlink (or the replacing
            # rename) below: already finished.
            if not keep_path:
                os.unlink(file)
            return present[-1][1]
        target = finished_name(path, present[-1][0] + 1 if present else 1) + (BROKEN_SUFFIX if broken else "")
        try:
            # A hard link fails rather than replace a file of that name.
            os.link(file, target, follow_symlinks=False)
        except FileExistsError:
            continue
        except OSError as e:
            if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV):
                raise
            # A file system without hard links (vfat on a card): a rename
            # after a look, which only a racing writer could beat.
            if os.path.lexists(target):
                continue
            os.rename(file, target)
            return target
        if not keep_path:
            os.unlink(file)
        return target


def _same_file(one: str, other: str) -> bool:
    try:
        a, b = os.lstat(one), os.lstat(other)
    except FileNotFoundError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def open_new(path: str, *, append: bool = True) -> int:
    """A descriptor of a new, empty file at `path`, for writing. Create-only:
    a file of that name is never truncated or appended to (FileExistsError)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | (os.O_APPEND if append else 0)
    return os.open(path, flags, 0o644)


def _temporary_name(path: str) -> str:
    head, name = os.path.split(path)
    return os.path.join(head, f".{name}.{secrets.token_hex(6)}{TEMPORARY_SUFFIX}")


def rotate(path: str, *, append: bool = True) -> tuple[str | None, int]:
    """Finishes `path` and opens a new, empty file in its place: (the
    finished name, the new file's descriptor). Where the file system has
    hard links `path` is never missing meanwhile, so a reader that opens it
    gets the old file or the new one: the old file is first linked under its
    finished name, then a new one made under a hidden temporary name is
    renamed over `path`."""
    finished = finish(path, keep_path=True)
    if not os.path.lexists(path):
        return finished, open_new(path, append=append)
    while True:
        temporary = _temporary_name(path)
        try:
            fd = open_new(temporary, append=append)
            break
        except FileExistsError:
            continue
    try:
        os.rename(temporary, path)
    except OSError:
        os.close(fd)
        os.unlink(temporary)
        raise
    return finished, fd


def remove_temporaries(path: str) -> None:
    """Removes the empty temporary files of `path` a crash between rotate()'s
    create and rename left (never one that holds data)."""
    head, name = os.path.split(path)
    folder = head or "."
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for found in names:
        if found.startswith(f".{name}.") and found.endswith(TEMPORARY_SUFFIX):
            leftover = os.path.join(folder, found)
            try:
                if os.lstat(leftover).st_size == 0:
                    os.unlink(leftover)
            except OSError:
                pass


def prune(path: str, keep: int | None, *, left: Callable[[str, str], None] | None = None) -> list[str]:
    """Removes the oldest finished files of `path` beyond the newest
    `keep`; returns their names. Only regular files count and go: anything
    else under a finished name stays. ``.broken`` files are neither counted
    nor removed: they are kept for whoever looks into them. With `left`,
    what stays is told to it, with its name and why ("is a directory, not a
    finished file"), and a file that cannot be removed is told too rather
    than raised."""
    if keep is None:
        return []
    present = []
    for _, name in finished_files(path):
        try:
            mode = os.lstat(name).st_mode
        except FileNotFoundError:
            continue
        if stat.S_ISREG(mode):
            present.append(name)
        elif left is not None:
            left(name, f"is {kind(mode)}, not a finished file")
    gone = []
    for name in present[:max(0, len(present) - keep)]:
        try:
            os.unlink(name)
            gone.append(name)
        except FileNotFoundError:
            pass
        except OSError as e:
            if left is None:
                raise
            left(name, f"cannot be removed ({e.strerror or e})")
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
        self._left_said: set[str] = set()

    def started(self, now: float | None = None) -> None:
        """A new file was opened (its age counts from here)."""
        self.opened = time.monotonic() if now is None else now

    def too_big(self, size: int) -> bool:
        return self.limit is not None and size > self.limit

    def too_old(self, now: float) -> bool:
        return self.seconds is not None and now - self.opened >= self.seconds

    def prune(self, path: str) -> list[str]:
        """prune() with `keep`. Retention never stops a sink: what it leaves
        (not a finished file, or a file it cannot remove) is said once."""
        return prune(path, self.keep, left=self._left)

    def _left(self, name: str, why: str) -> None:
        if name not in self._left_said:
            self._left_said.add(name)
            self.report(f"{name} {why}: --keep leaves it alone")

    def finish_leftover(self, path: str) -> None:
        """At start: a `path` left by an earlier run becomes a finished file."""
        remove_temporaries(path)
        name = finish(path)
        if name is not None:
            self.report(f"{path} was there already; kept as {name}")
            self.prune(path)
