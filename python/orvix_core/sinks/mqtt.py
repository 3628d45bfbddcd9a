"""MQTT: one message per record, published by the module's own client
(``_orvix_core.MqttClient``, on libmosquitto) to a broker that may come and
go.

Records wait in the client's bounded memory queue (``queue_size``, the
oldest dropped and counted past it) or, with ``spool``, in a disk spool that
keeps them across a crash of the process. Either way the client hands them
to the broker only while connected, at most 1000 unacknowledged, from a
thread of its own that never calls into Python: its lines reach ``report``
at each ``tick``."""

from __future__ import annotations

import os
import time
import urllib.parse
from typing import Any, Callable

from ..records import Batch
from .errors import SinkError, not_written

DEFAULT_PREFIX = "orvix"
DEFAULT_PORTS = {"mqtt": 1883, "mqtts": 8883}
PASSWORD_VARIABLE = "ORVIX_MQTT_PASSWORD"
# close() waits for the broker in steps of at most this long.
FLUSH_STEP = 0.1


def topic_for(prefix: str, source_id: str) -> str:
    """PREFIX/SOURCE_ID, with the characters a topic name may not hold (the
    wildcards + and #, NUL, and the control characters U+0001 to U+001F and
    U+007F to U+009F, which brokers refuse) replaced by _: the topic the
    client publishes a record of `source_id` to."""
    cleaned = "".join("_" if c in "+#" or ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in source_id)
    return f"{prefix}/{cleaned}"


def parse_url(url: str) -> tuple[bool, str, int, str]:
    """(tls, host, port, prefix) of mqtt[s]://HOST[:PORT][/PREFIX]; ValueError if malformed."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in DEFAULT_PORTS or not parts.hostname:
        raise ValueError(f"{url!r} is not mqtt://HOST[:PORT][/PREFIX] or mqtts://...")
    if parts.query or parts.fragment or parts.username or parts.password:
        raise ValueError(f"{url!r}: only mqtt[s]://HOST[:PORT][/PREFIX] is accepted "
                         "(the user and password have options of their own)")
    if "#" in url or "+" in parts.path:
        raise ValueError(f"{url!r}: the topic prefix holds a wildcard (+ or #), which a topic name may not")
    port = parts.port or DEFAULT_PORTS[parts.scheme]
    prefix = parts.path.strip("/") or DEFAULT_PREFIX
    return parts.scheme == "mqtts", parts.hostname, port, prefix


class MqttSink:
    """Publishes every record's JSON Lines object (without the newline) to
    PREFIX/SOURCE_ID on the broker at `url`, at `qos` 0 or 1. Connection
    changes are reported through `report`; ``close()`` waits at most
    `flush_timeout` seconds for what is queued. With `retain`, records are
    published retained. With `status_topic` ("": PREFIX itself, which no
    PREFIX/SOURCE_ID can be), ``online`` is published there retained at
    every connect, and ``offline`` is the connection's retained last will
    and is published at ``close()``: the availability convention that
    home-automation and fleet tools read. With `spool` (a folder), records
    wait on disk instead of in memory: at most `spool_mb` MiB, synced every
    `spool_sync` seconds, and what is left at the end is published first by
    the next run with the same folder."""

    def __init__(self, url: str, *, qos: int = 1, client_id: str | None = None,
                 user: str | None = None, password: str | None = None,
                 ca: str | None = None, cert: str | None = None, key: str | None = None,
                 queue_size: int = 100000, flush_timeout: float = 5.0,
                 report: Callable[[str], None] = lambda line: None,
                 status_topic: str | None = None, retain: bool = False,
                 spool: str | None = None, spool_mb: float = 1024.0, spool_sync: float = 1.0) -> None:
        import _orvix_core

        tls, self.host, self.port, self.prefix = parse_url(url)
        if qos not in (0, 1):
            raise ValueError("the QoS must be 0 or 1")
        if queue_size < 1:
            raise ValueError("the queue must hold at least one record")
        self.name = f"mqtt {url}"
        self.qos = qos
        self.flush_timeout = flush_timeout
        self.retain = retain
        self.spool = spool
        self.status_topic = None if status_topic is None else (status_topic or self.prefix)
        self._report = report
        # Records handed to write(); they differ from the client's count
        # only after a spool that could not write.
        self.handed = 0
        self.failed = False
        self._closed = False
        try:
            self._client = _orvix_core.MqttClient(
                self.host, self.port, tls=tls, prefix=self.prefix, qos=qos, client_id=client_id, user=user,
                password=password, ca=ca, cert=cert, key=key, retain=retain, status_topic=self.status_topic,
                queue_size=queue_size, spool=spool, spool_mb=spool_mb, spool_sync=spool_sync, name=self.name)
        except BlockingIOError as e:
            raise ValueError(e.strerror) from None  # the spool is another run's
        except OSError as e:
            raise SinkError(self.name, f"cannot use the spool: {e.strerror or e}") from None
        except ValueError as e:
            if str(e).startswith("cannot set up TLS"):
                raise SinkError(self.name, str(e)) from None
            raise

    def write(self, records: Batch) -> None:
        self.handed += len(records)
        try:
            self._client.publish_lines(b"".join(records.lines))
        except OSError as e:
            self.failed = True
            raise SinkError(self.name, f"the spool cannot take records: {e.strerror or e}") from None
        except RuntimeError as e:
            self.failed = True
            raise SinkError(self.name, str(e)) from None

    def tick(self, now: float) -> None:
        for line in self._client.take_events():
            self._report(line)

    def stats(self) -> dict[str, Any]:
        """The client's counters (see MqttClient.stats)."""
        return self._client.stats()

    @property
    def published(self) -> int:
        return int(self._client.stats()["published"])

    @property
    def dropped(self) -> int:
        return int(self._client.stats()["dropped"])

    def waiting(self) -> int:
        """Records not yet acknowledged (with a spool, an earlier run's too)."""
        stats = self._client.stats()
        return int(stats.get("spool_records", stats["waiting"]))

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        # Waited for in short steps: signal handlers run only between them
        # (a second SIGINT must end the command at once).
        deadline = time.monotonic() + self.flush_timeout
        while not self._client.flush(max(0.0, min(FLUSH_STEP, deadline - time.monotonic()))):
            if time.monotonic() >= deadline:
                break
        self._client.close(max(0.0, deadline - time.monotonic()))
        self.tick(0.0)

    def summary(self) -> str:
        s = self._client.stats()
        failed = not_written(self.failed, self.handed, s["taken"])
        if self.spool is None:
            return (f"{self.name}: {s['published']} published, {s['waiting']} queued at exit, "
                    f"{s['dropped']} dropped{failed}")
        line = (f"{self.name}: {s['published']} published, {s['waiting']} left in the spool, "
                f"{s['dropped']} dropped{failed}")
        if s["earlier"]:
            unreadable = f", {s['unreadable']} unreadable (a damaged segment)" if s["unreadable"] else ""
            line += (f"\n  {self.name}: {s['earlier']} records from an earlier run's spool: "
                     f"{s['earlier_published']} published, {s['earlier_waiting']} left in the spool, "
                     f"{s['earlier_dropped']} dropped{unreadable}")
        return line


def read_password(path: str | None) -> str | None:
    """The broker password: the first line of `path`, else $ORVIX_MQTT_PASSWORD, else None."""
    if path is not None:
        with open(path, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    return os.environ.get(PASSWORD_VARIABLE)
