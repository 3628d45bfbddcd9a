"""The service manager's notification protocol (``sd_notify``), spoken
over the datagram socket systemd names in ``NOTIFY_SOCKET`` (a path, or
an abstract name written ``@name``) to a unit of ``Type=notify``:
``READY=1`` once every source was started, ``STOPPING=1`` when the run
ends, and ``WATCHDOG=1`` at half of ``WATCHDOG_USEC`` while records are
being taken. Without ``NOTIFY_SOCKET`` every call does nothing.

A notification is sent without waiting: one the socket has no room for (its
reader is not reading) is dropped and counted, so the command never waits
for the service manager and never loses a record to it."""

from __future__ import annotations

import os
import socket
from typing import Callable

__all__ = ["Notifier"]


class Notifier:
    """Sends the states of one run; a socket that fails stays silent (the
    service manager is not there to hear anything else either). One that
    is full drops the notification: `dropped` counts them, and the first
    is said once through `report`."""

    def __init__(self, environ: dict[str, str] | None = None, *,
                 report: Callable[[str], None] = lambda line: None) -> None:
        env = os.environ if environ is None else environ
        path = env.get("NOTIFY_SOCKET", "")
        self._address = ("\0" + path[1:]) if path.startswith("@") else path
        self._socket: socket.socket | None = None
        self._report = report
        self.dropped = 0
        if path:
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC
                                         | socket.SOCK_NONBLOCK)
        usec = env.get("WATCHDOG_USEC", "")
        pid = env.get("WATCHDOG_PID", "")
        own = not pid or pid == str(os.getpid())
        # Half the watchdog's period, as the protocol asks.
        self.watchdog_every = int(usec) / 2e6 if usec.isdigit() and int(usec) > 0 and own else None
        self._next_watchdog = 0.0

    @property
    def active(self) -> bool:
        return self._socket is not None

    def send(self, state: str) -> None:
        if self._socket is None:
            return
        try:
            self._socket.sendto(state.encode(), self._address)
        except BlockingIOError:
            self.dropped += 1
            if self.dropped == 1:
                self._report("NOTIFY_SOCKET is not being read; notifications are dropped")
        except OSError:
            pass

    def ready(self) -> None:
        self.send("READY=1")

    def stopping(self) -> None:
        self.send("STOPPING=1")

    def alive(self, now: float) -> None:
        """WATCHDOG=1 when half the period has passed since the last one."""
        if self.watchdog_every is not None and now >= self._next_watchdog:
            self._next_watchdog = now + self.watchdog_every
            self.send("WATCHDOG=1")

    def close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None
