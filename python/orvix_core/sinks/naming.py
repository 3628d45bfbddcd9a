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
anything else under such a name is never removed or written.

A finished file that is to be compressed (JSON Lines with ``--compress``)
is finished under a hidden name, ``.<stem>.<N><suffix>``, and appears under
one public name only, once compressed: ``<stem>.<N><suffix>.zst`` (or
``.gz``; see `compress`). N is never used twice: it is one more than the
largest N of any file of the family (finished, compressed, ``.broken``,
hidden), and than the largest given so far, which the output's lock file
remembers on its second line, so that retention removing every finished
file does not bring an N back.

Retention (`prune`) removes the oldest finished files beyond a count, older
than an age (by modification time) or past a total size; never ``PATH``,
never a hidden file still to be compressed, never a ``.broken`` file."""

from __future__ import annotations

import errno
import os
import re
import secrets
import stat
import time
from typing import Callable

__all__ = ["finish", "finished_name", "finished_files", "open_new", "prune", "remove_temporaries", "resolve",
           "rotate", "special", "kind", "Rotation", "BROKEN_SUFFIX", "COMPRESSED_SUFFIXES", "hidden_files",
           "compressed_name", "publish", "RETAIN_EVERY"]

MIB = 1 << 20
# What rotate()'s temporary files end with (``.readings.jsonl.<random>.new``).
TEMPORARY_SUFFIX = ".new"
# What a finished file that cannot be read back ends with (``readings.12.parquet.broken``).
BROKEN_SUFFIX = ".broken"
# What a compressed finished file ends with (``readings.7.jsonl.zst``), for
# each codec --compress knows; numbering and retention know them all,
# whatever the run compresses with.
COMPRESSED_SUFFIXES = (".zst", ".gz")
# What the hidden temporary of a compression ends with (``.readings.7.jsonl.zst.tmp``).
COMPRESSING_SUFFIX = ".tmp"
# Retention runs at least this often (seconds), so that an age limit holds
# while no file is finished.
RETAIN_EVERY = 3600.0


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


def _family(path: str) -> list[tuple[int, str, str]]:
    """(N, name, what) of every file of `path`'s family in its folder, what
    being "finished" (a public finished name, compressed or not), "broken",
    "hidden" (finished, not yet compressed) or "compressing" (a
    compression's hidden temporary)."""
    stem, suffix = split(path)
    folder = os.path.dirname(path)
    compressed = "|".join(re.escape(c) for c in COMPRESSED_SUFFIXES)
    pattern = re.compile(r"(\.)?" + re.escape(os.path.basename(stem)) + r"\.([0-9]+)" + re.escape(suffix)
                         + f"({compressed})?" + f"({re.escape(BROKEN_SUFFIX)}|{re.escape(COMPRESSING_SUFFIX)})?$")
    try:
        names = os.listdir(folder or ".")
    except OSError:
        return []
    found = []
    for name in names:
        m = pattern.match(name)
        if not m:
            continue
        hidden, number, packed, tail = m[1], int(m[2]), m[3], m[4]
        if not hidden and tail is None:
            what = "finished"
        elif not hidden and not packed and tail == BROKEN_SUFFIX:
            what = "broken"
        elif hidden and not packed and tail is None:
            what = "hidden"
        elif hidden and packed and tail == COMPRESSING_SUFFIX:
            what = "compressing"
        else:
            continue
        found.append((number, os.path.join(folder, name), what))
    return sorted(found)


def finished_files(path: str, *, broken: bool = False) -> list[tuple[int, str]]:
    """(N, name) of everything present under a finished name of `path`
    (compressed ones included), oldest (smallest N) first: finished files,
    and whatever else took such a name (a directory, say), which numbering
    must step over too; with `broken`, the ``.broken`` ones among them too."""
    return [(n, name) for n, name, what in _family(path) if what == "finished" or (broken and what == "broken")]


def hidden_files(path: str) -> list[tuple[int, str]]:
    """(N, name) of the hidden finished files of `path` still to be
    compressed (``.readings.7.jsonl``), oldest first."""
    return [(n, name) for n, name, what in _family(path) if what == "hidden"]


def hidden_name(path: str, number: int) -> str:
    """The hidden name finished file `number` of `path` is finished under
    when it is to be compressed (``.readings.7.jsonl``)."""
    head, name = os.path.split(finished_name(path, number))
    return os.path.join(head, "." + name)


def compressed_name(hidden: str, suffix: str) -> str:
    """The public name of hidden finished file `hidden` once compressed
    into a file ending in `suffix` (``readings.7.jsonl.zst``)."""
    head, name = os.path.split(hidden)
    return os.path.join(head, name[1:] + suffix)


def _numbers_file(path: str) -> str:
    from ..locks import lock_path
    return lock_path(path)


def given_number(path: str) -> int:
    """The largest N given to a finished file of `path`, as the output's
    lock file remembers it (its second line; 0 where it has none)."""
    try:
        fd = os.open(_numbers_file(path), os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return 0
    try:
        lines = os.pread(fd, 128, 0).split(b"\n")
    except OSError:
        return 0
    finally:
        os.close(fd)
    return int(lines[1]) if len(lines) > 2 and lines[1].isdigit() else 0


def _remember_number(path: str, number: int) -> None:
    """Writes `number` as the second line of the lock file of `path`, where
    there is one (the command takes it before it touches `path`); the pid
    on its first line stays as it is."""
    try:
        fd = os.open(_numbers_file(path), os.O_RDWR | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return
    try:
        first = os.pread(fd, 64, 0).split(b"\n", 1)[0]
        if first.isdigit():
            text = first + b"\n%d\n" % number
            os.pwrite(fd, text, 0)
            os.ftruncate(fd, len(text))
    except OSError:
        pass
    finally:
        os.close(fd)


def finish(path: str, *, keep_path: bool = False, broken: bool = False, source: str | None = None,
           hidden: bool = False, after: int = 0) -> str | None:
    """Renames `path` to its next finished name; returns that name, or None
    when there is no `path`. A name another process took meanwhile is
    skipped, never replaced. With `keep_path` the file is only linked under
    its finished name and `path` is left for rotate() to replace (where the
    file system has no hard links it is renamed all the same). With `broken`
    the name ends in ``.broken``; with `hidden` it is the hidden name of a
    file still to be compressed (``.readings.7.jsonl``). With `source`, that
    file (one rebuilt from what a crash left) takes the next finished name
    of `path` instead. The N taken is more than `after` too (the largest a
    sink has seen: retention may have removed it since)."""
    file = path if source is None else source
    while True:
        if not os.path.lexists(file):
            return None
        family = _family(path)
        last = family[-1][0] if family else 0
        # A crash between the link and the unlink (or the replacing
        # rename) below: already finished.
        for n, name, what in family:
            if n == last and what in ("finished", "broken", "hidden") and _same_file(file, name):
                if not keep_path:
                    os.unlink(file)
                return name
        number = max(last, given_number(path), after) + 1
        target = (hidden_name if hidden else finished_name)(path, number) + (BROKEN_SUFFIX if broken else "")
        if not publish(file, target, keep=keep_path):
            continue
        _remember_number(path, number)
        return target


def publish(file: str, target: str, *, keep: bool = False) -> bool:
    """Gives `file` the name `target`, never replacing a file of that name
    (False then); with `keep`, `file` keeps its own name too, where the file
    system has hard links."""
    try:
        # A hard link fails rather than replace a file of that name.
        os.link(file, target, follow_symlinks=False)
    except FileExistsError:
        return False
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV):
            raise
        # A file system without hard links (vfat on a card): a rename
        # after a look, which only a racing writer could beat.
        if os.path.lexists(target):
            return False
        os.rename(file, target)
        return True
    if not keep:
        os.unlink(file)
    return True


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


def rotate(path: str, *, append: bool = True, hidden: bool = False, after: int = 0) -> tuple[str | None, int]:
    """Finishes `path` and opens a new, empty file in its place: (the
    finished name, the new file's descriptor). Where the file system has
    hard links `path` is never missing meanwhile, so a reader that opens it
    gets the old file or the new one: the old file is first linked under its
    finished name (with `hidden`, its hidden name: it is to be compressed),
    then a new one made under a hidden temporary name is renamed over
    `path`. `after` as for finish()."""
    finished = finish(path, keep_path=True, hidden=hidden, after=after)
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
    create and rename left (never one that holds data), and the hidden
    temporaries of compressions a crash or a stop cut short (whose hidden
    original is still there, to be compressed again)."""
    for _, name, what in _family(path):
        if what == "compressing":
            try:
                os.unlink(name)
            except OSError:  # not a file (a directory of that name): not ours
                pass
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


def prune(path: str, keep: int | None = None, *, days: float | None = None, megabytes: float | None = None,
          now: float | None = None, left: Callable[[str, str], None] | None = None) -> list[str]:
    """Removes the oldest finished files of `path` (compressed ones
    included) beyond the newest `keep`, those last modified more than `days`
    days before `now` (a time.time() value; default now), and the oldest
    while all of them together take more than `megabytes` MiB, whichever
    limits are given; returns their names, oldest first. Only regular files
    count and go: anything else under a finished name stays. ``.broken``
    files, and hidden files still to be compressed, are neither counted nor
    removed: they are kept for whoever looks into them, or not finished
    yet. With `left`, what stays is told to it, with its name and why ("is
    a directory, not a finished file"), and a file that cannot be removed is
    told too rather than raised."""
    if keep is None and days is None and megabytes is None:
        return []
    present: list[tuple[str, os.stat_result]] = []
    for _, name in finished_files(path):
        try:
            st = os.lstat(name)
        except FileNotFoundError:
            continue
        if stat.S_ISREG(st.st_mode):
            present.append((name, st))
        elif left is not None:
            left(name, f"is {kind(st.st_mode)}, not a finished file")
    doomed = [False] * len(present)
    if keep is not None:
        for k in range(max(0, len(present) - keep)):
            doomed[k] = True
    if days is not None:
        before = (time.time() if now is None else now) - days * 86400.0
        for k, (_, st) in enumerate(present):
            doomed[k] = doomed[k] or st.st_mtime < before
    if megabytes is not None:
        total = sum(st.st_size for k, (_, st) in enumerate(present) if not doomed[k])
        for k, (_, st) in enumerate(present):
            if total <= megabytes * MIB:
                break
            if not doomed[k]:
                doomed[k] = True
                total -= st.st_size
    gone = []
    for k, (name, _) in enumerate(present):
        if not doomed[k]:
            continue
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
    never); and which finished files it keeps: the newest `keep`, those
    modified within `keep_days` days, the newest that fit in `keep_mb` MiB
    (any of them; none: all). `report` gets the command's lines (a finished
    file found at start, what retention leaves)."""

    def __init__(self, megabytes: float | None = None, minutes: float | None = None,
                 keep: int | None = None, report: Callable[[str], None] = lambda line: None, *,
                 keep_days: float | None = None, keep_mb: float | None = None) -> None:
        self.limit = None if megabytes is None else max(1, int(megabytes * MIB))
        self.seconds = None if minutes is None else minutes * 60.0
        self.keep = keep
        self.keep_days = keep_days
        self.keep_mb = keep_mb
        self.report = report
        self.opened = time.monotonic()
        # When retention last ran (time.monotonic()).
        self.pruned = self.opened
        # The largest N seen before retention last ran: the next file's N
        # is larger, also once retention has removed every finished file.
        self.given = 0
        self._left_said: set[str] = set()

    def started(self, now: float | None = None) -> None:
        """A new file was opened (its age counts from here)."""
        self.opened = time.monotonic() if now is None else now

    def too_big(self, size: int) -> bool:
        return self.limit is not None and size > self.limit

    def too_old(self, now: float) -> bool:
        return self.seconds is not None and now - self.opened >= self.seconds

    @property
    def retains(self) -> bool:
        """Whether any retention limit is set."""
        return (self.keep, self.keep_days, self.keep_mb) != (None, None, None)

    def retention_due(self, now: float) -> bool:
        """Whether retention has not run for RETAIN_EVERY seconds (`now`, a
        time.monotonic() value): an age limit is reached with no file finished."""
        return self.retains and now - self.pruned >= RETAIN_EVERY

    def prune(self, path: str) -> list[str]:
        """prune() with this rotation's limits. Retention never stops a
        sink: what it leaves (not a finished file, or a file it cannot
        remove) is said once."""
        self.pruned = time.monotonic()
        family = _family(path)
        self.given = max(self.given, family[-1][0] if family else 0)
        try:
            return prune(path, self.keep, days=self.keep_days, megabytes=self.keep_mb, left=self._left)
        except OSError as e:  # a finished file that cannot even be looked at
            self._left(e.filename or path, f"cannot be looked at ({e.strerror or e})")
            return []

    def _left(self, name: str, why: str) -> None:
        if name not in self._left_said:
            self._left_said.add(name)
            option = "--keep" if self.keep is not None else "--keep-days" if self.keep_days is not None \
                else "--keep-mb"
            self.report(f"{name} {why}: {option} leaves it alone")

    def finish_leftover(self, path: str, compressed: str | None = None) -> list[str]:
        """At start: a `path` left by an earlier run becomes a finished file,
        and retention runs. With `compressed` (the suffix of --compress's
        files, ``.zst``), `path` is finished under its hidden name, to be
        compressed. Hidden files an earlier run left to compress are
        compressed ones whose original a crash kept (removed), files to
        compress (with `compressed`) or, without it, finished as they are.
        Returns the hidden files to compress, oldest first."""
        remove_temporaries(path)
        name = finish(path, hidden=compressed is not None)
        if name is not None:
            shown = name
            if compressed is not None and os.path.basename(name).startswith("."):
                shown = compressed_name(name, compressed)
            self.report(f"{path} was there already; kept as {shown}")
        pending = []
        for number, hidden in hidden_files(path):
            public = finished_name(path, number)
            if any(os.path.lexists(public + c) for c in COMPRESSED_SUFFIXES) or _same_file(hidden, public):
                # Compressed (or finished) and synced before a crash kept the original.
                os.unlink(hidden)
            elif compressed is not None:
                pending.append(hidden)
            elif publish(hidden, public):
                self.report(f"{hidden} was left to compress; kept uncompressed as {public}")
        self.prune(path)
        return pending
