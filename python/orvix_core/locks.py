"""One service per output and per device.

``orvix run`` holds an exclusive ``flock`` on ``.<name>.lock`` beside each
regular-file output PATH from before it touches PATH or anything beside it
until it ends; the file holds the pid of the run that took it last and is
never removed (a lock file removed and made again could be held by two
runs at once); its second line, where there is one, is the largest N the
naming rule gave a finished file of PATH (orvix_core.sinks.naming), so that
no N is used twice. Before it creates its runtime it also makes sure no other
process holds a serial or Modbus RTU port of its configuration: it opens
the port without blocking, tries an exclusive ``flock`` and lets it go at
once (the driver takes its own when it opens the port). Whatever another
process holds stops the command at start, with status 2 and one line of
one shape, the holder's pid named where it can be found (the lock file;
``/proc/locks`` for a device):

    orvix: /data/r.jsonl is being written by another orvix run (pid 1234)
    orvix: /dev/ttyUSB0 is in use by another process (pid 1234)
"""

from __future__ import annotations

import errno
import fcntl
import os
import stat
from typing import Any

from .exits import EXIT_USAGE, CommandError

WRITTEN_BY_ANOTHER_RUN = "is being written by another orvix run"
IN_USE = "is in use by another process"


class Held(CommandError):
    """What the command needs is held by another process (exit status 2)."""

    def __init__(self, what: str, holder: str, pid: int | None) -> None:
        super().__init__(f"{what} {holder}" + (f" (pid {pid})" if pid else ""), EXIT_USAGE)
        self.pid = pid


def lock_path(path: str) -> str:
    """``.<name>.lock`` beside `path`: hidden, and named like none of the
    finished (``<stem>.<N><suffix>``) or temporary (``.<name>.<random>.new``)
    files of the naming rule."""
    head, name = os.path.split(path)
    return os.path.join(head, f".{name}.lock")


def holder_of(st: os.stat_result) -> int | None:
    """The pid of a process holding a flock on the file of `st`, from
    /proc/locks (None where it cannot be told): its line names the file by
    its file system's major:minor in hex and its inode in decimal."""
    wanted = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    try:
        with open("/proc/locks") as f:
            for entry in f:
                fields = entry.split()
                # "1: FLOCK ADVISORY WRITE 1234 00:1a:5678 0 EOF"; waiters are "1: -> FLOCK ...",
                # and POSIX locks never conflict with a flock.
                if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == wanted and fields[4].isdigit():
                    return int(fields[4])
    except OSError:
        pass
    return None


def hold_output(path: str, shown: str | None = None) -> int | None:
    """Takes the lock of the regular-file output `path` (named `shown` in
    the refusal) and writes this process's pid into it; returns its
    descriptor, held until closed. Held when another process has it. None
    when no lock file can be made there: the sink then says what is wrong
    with the folder itself."""
    name = lock_path(path)
    flags = os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK
    try:
        fd = os.open(name, os.O_RDWR | flags, 0o644)
    except PermissionError:
        try:
            # Another user's lock file: it can still be locked, not written.
            fd = os.open(name, os.O_RDONLY | flags)
        except OSError:
            return None
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        pid = _pid_in(fd) or holder_of(os.fstat(fd))
        os.close(fd)
        raise Held(shown or path, WRITTEN_BY_ANOTHER_RUN, pid) from None
    except OSError:
        os.close(fd)
        return None
    # The pid is written over the old one before the rest is cut: a reader
    # meanwhile still finds a whole number on the first line. What follows
    # it (the largest finished number given, which the naming rule keeps
    # there) stays.
    try:
        rest = os.pread(fd, 128, 0).partition(b"\n")[2]
        rest = rest if rest.endswith(b"\n") and rest.count(b"\n") == 1 else b""
        text = f"{os.getpid()}\n".encode() + rest
        os.pwrite(fd, text, 0)
        os.ftruncate(fd, len(text))
    except OSError:
        pass
    return fd


def _pid_in(fd: int) -> int | None:
    try:
        first = os.pread(fd, 64, 0).split(b"\n", 1)[0]
    except OSError:
        return None
    return int(first) if first.isdigit() and int(first) > 0 else None


def check_port(path: str) -> None:
    """Held when another process holds the port `path` (a flock, or the
    exclusive mode of a terminal, TIOCEXCL). A port that is not there or
    cannot be opened is no lock problem: its driver says what is wrong."""
    try:
        st = os.stat(path)
    except OSError:
        return
    if not stat.S_ISCHR(st.st_mode):
        return
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.EBUSY:
            raise Held(path, IN_USE, holder_of(st)) from None
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise Held(path, IN_USE, holder_of(st)) from None
    except OSError:
        pass
    finally:
        os.close(fd)  # which lets the lock go


def ports(config: Any) -> list[str]:
    """The serial and Modbus RTU ports a parsed configuration names, each once, in order."""
    found: list[str] = []
    sources = config.get("sources") if isinstance(config, dict) else None
    for source in sources if isinstance(sources, list) else []:
        if not isinstance(source, dict) or not isinstance(source.get("options"), dict):
            continue
        options = source["options"]
        port = options.get("port")
        if not isinstance(port, str) or not port or port in found:
            continue
        if source.get("protocol") == "serial" or (source.get("protocol") == "modbus"
                                                  and options.get("transport") == "rtu"):
            found.append(port)
    return found
