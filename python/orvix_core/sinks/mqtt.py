"""MQTT: one message per record, published with paho-mqtt (the extra
``orvix-core[mqtt]``) to a broker that may come and go.

paho queues whatever it is handed without bound while the broker is away,
so records are handed to it only while it is connected, at most
``MAX_IN_FLIGHT`` not yet acknowledged at a time. The rest wait in this
sink's own queue, which keeps the newest ``queue_size`` and counts each
record it drops."""

from __future__ import annotations

import collections
import os
import threading
import time
import urllib.parse
from typing import Any, Callable

from ..records import Batch, Source
from .errors import MissingExtra, SinkError

DEFAULT_PREFIX = "orvix"
DEFAULT_PORTS = {"mqtt": 1883, "mqtts": 8883}
# Messages handed to paho and not yet acknowledged (QoS 1) or written to
# the socket (QoS 0). Enough to keep a link with tens of milliseconds of
# round trip busy at thousands of records a second.
MAX_IN_FLIGHT = 1000
PASSWORD_VARIABLE = "ORVIX_MQTT_PASSWORD"
# A broker that takes the TCP connection and then never answers CONNECT
# (a wrong port, a proxy, a hung broker) is said to be so after this long,
# not only in the summary.
CONNECT_ANSWER_WAIT = 10.0


def _paho() -> Any:
    try:
        import paho.mqtt.client as mqtt
    except ImportError:
        raise MissingExtra("--mqtt", "paho-mqtt", "mqtt") from None
    return mqtt


def topic_for(prefix: str, source_id: str) -> str:
    """PREFIX/SOURCE_ID, with the characters a topic name may not hold
    (the wildcards + and #, and NUL) replaced by _."""
    for c in "+#\0":
        source_id = source_id.replace(c, "_")
    return f"{prefix}/{source_id}"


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
    home-automation and fleet tools read."""

    def __init__(self, url: str, *, qos: int = 1, client_id: str | None = None,
                 user: str | None = None, password: str | None = None,
                 ca: str | None = None, cert: str | None = None, key: str | None = None,
                 queue_size: int = 100000, flush_timeout: float = 5.0,
                 report: Callable[[str], None] = lambda line: None,
                 status_topic: str | None = None, retain: bool = False) -> None:
        mqtt = _paho()
        tls, self.host, self.port, self.prefix = parse_url(url)
        if qos not in (0, 1):
            raise ValueError("the QoS must be 0 or 1")
        if queue_size < 1:
            raise ValueError("the queue must hold at least one record")
        self.name = f"mqtt {url}"
        self.qos = qos
        self.flush_timeout = flush_timeout
        self._report = report
        self._topics: dict[Source, str] = {}
        self._queue: collections.deque[tuple[str, bytes]] = collections.deque(maxlen=queue_size)
        self._cond = threading.Condition()
        self._connected = False
        self._closing = False
        self._last_state = ""
        # When paho's socket to the broker was opened, while CONNECT is not
        # answered yet (set on paho's thread, read on the command's).
        self._socket_opened: float | None = None
        self._silence_reported = False
        # Counters, changed under _cond: records handed to paho, and those
        # it has acknowledged (QoS 1: the broker's PUBACK; QoS 0: written).
        self.handed = 0
        self.published = 0
        self.dropped = 0
        self.lost = 0
        self.retain = retain
        self.status_topic = None if status_topic is None else (status_topic or self.prefix)
        # Status messages are no records: their acknowledgements are kept
        # out of `published` (see _status).
        self._status_mids: set[int] = set()
        self._status_window = False
        self._window_acks: set[int] = set()

        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=client_id or "")
        if user is not None:
            client.username_pw_set(user, password)
        if tls:
            try:
                client.tls_set(ca_certs=ca, certfile=cert, keyfile=key)
            except (OSError, ValueError) as e:
                raise SinkError(self.name, f"cannot set up TLS: {e}") from None
        client.max_inflight_messages_set(MAX_IN_FLIGHT)
        if self.status_topic is not None:
            client.will_set(self.status_topic, "offline", qos=1, retain=True)
        client.reconnect_delay_set(1, 5)
        client.on_connect = self._on_connect
        client.on_connect_fail = self._on_connect_fail
        client.on_socket_open = self._on_socket_open
        client.on_socket_close = self._on_socket_close
        client.on_disconnect = self._on_disconnect
        client.on_publish = self._on_publish
        self._client = client
        client.connect_async(self.host, self.port)
        client.loop_start()
        self._publisher = threading.Thread(target=self._publish_loop, name="orvix-mqtt", daemon=True)
        self._publisher.start()

    # --- paho's network thread ------------------------------------------
    # paho calls these holding its own locks: they only take _cond, and
    # nothing holds _cond while calling paho.

    def _state(self, line: str) -> None:
        if line != self._last_state:
            self._last_state = line
            self._report(f"{self.name}: {line}")

    def _on_socket_open(self, client: Any, userdata: Any, sock: Any) -> None:
        self._socket_opened = time.monotonic()

    def _on_socket_close(self, client: Any, userdata: Any, sock: Any) -> None:
        self._socket_opened = None

    def _on_connect(self, client: Any, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        self._socket_opened = None
        if reason.is_failure:
            self._state(f"the broker refused the connection: {reason}")
            return
        self._state("connected")
        self._silence_reported = False
        if self.status_topic is not None:
            self._status("online")
        with self._cond:
            self._connected = True
            self._cond.notify_all()

    def _on_connect_fail(self, client: Any, userdata: Any) -> None:
        self._state("cannot connect to the broker; trying again, records wait in the queue")

    def _on_disconnect(self, client: Any, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        with self._cond:
            was = self._connected
            self._connected = False
            if self.qos == 0:
                # paho discards QoS 0 messages it had not written yet.
                self.lost += self.handed - self.published
                self.handed = self.published
            self._cond.notify_all()
        if was and not self._closing:
            self._state(f"connection lost ({reason}); records wait in the queue")

    def _on_publish(self, client: Any, userdata: Any, mid: int, reason: Any, properties: Any) -> None:
        with self._cond:
            if mid in self._status_mids:
                self._status_mids.discard(mid)
                return
            if self._status_window:
                self._window_acks.add(mid)
            self.published += 1
            self._cond.notify_all()

    def _status(self, text: str) -> Any:
        """Publishes `text` retained to the status topic (any thread). Its
        message id is known only once paho returns, possibly after the
        acknowledgement came: one that came in between is taken back."""
        assert self.status_topic is not None
        with self._cond:
            self._status_window = True
        info = None
        try:
            info = self._client.publish(self.status_topic, text, 1, retain=True)
        finally:
            with self._cond:
                self._status_window = False
                if info is not None and info.mid in self._window_acks:
                    self.published -= 1
                elif info is not None:
                    self._status_mids.add(info.mid)
                self._window_acks.clear()
        return info

    # --- our publisher thread -------------------------------------------

    def _publish_loop(self) -> None:
        client = self._client
        while True:
            with self._cond:
                while not self._closing and not (
                        self._connected and self._queue and self.handed - self.published < MAX_IN_FLIGHT):
                    self._cond.wait()
                if self._closing:
                    return
                room = MAX_IN_FLIGHT - (self.handed - self.published)
                items = [self._queue.popleft() for _ in range(min(room, len(self._queue)))]
                self.handed += len(items)
            for n, (topic, payload) in enumerate(items):
                info = client.publish(topic, payload, self.qos, retain=self.retain)
                if info.rc != 0 and self.qos == 0:
                    # Not connected any more: QoS 0 is not kept by paho.
                    with self._cond:
                        self.handed -= len(items) - n
                        self.lost += len(items) - n
                    break

    # --- the command's thread -------------------------------------------

    def write(self, records: Batch) -> None:
        topics = self._topics
        items = []
        for source, line in zip(records.sources, records.lines):
            topic = topics.get(source)
            if topic is None:
                topic = topics[source] = topic_for(self.prefix, source.source_id)
            items.append((topic, line[:-1]))
        with self._cond:
            before = len(self._queue)
            self._queue.extend(items)
            self.dropped += before + len(items) - len(self._queue)
            self._cond.notify_all()

    def tick(self, now: float) -> None:
        opened = self._socket_opened
        if opened is not None and not self._silence_reported and now - opened >= CONNECT_ANSWER_WAIT:
            self._silence_reported = True
            self._report(f"mqtt {self.host}:{self.port} accepted the connection but has not answered "
                         f"CONNECT for {CONNECT_ANSWER_WAIT:g} s")

    def waiting(self) -> int:
        """Records not yet acknowledged: queued here or handed to paho."""
        with self._cond:
            return len(self._queue) + self.handed - self.published

    def close(self) -> None:
        deadline = time.monotonic() + self.flush_timeout
        with self._cond:
            while len(self._queue) + self.handed - self.published > 0:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            self._closing = True
            connected = self._connected
            self._cond.notify_all()
        self._publisher.join()
        if self.status_topic is not None and connected:
            # A clean disconnect sends no last will: say it here.
            info = self._status("offline")
            try:
                info.wait_for_publish(max(0.1, deadline - time.monotonic()))
            except (RuntimeError, ValueError):
                pass
        self._client.disconnect()
        self._client.loop_stop()

    def summary(self) -> str:
        with self._cond:
            waiting = len(self._queue) + self.handed - self.published
            lost = f", {self.lost} lost with the connection (QoS 0)" if self.lost else ""
            return (f"{self.name}: {self.published} published, {waiting} queued at exit, "
                    f"{self.dropped} dropped{lost}")


def read_password(path: str | None) -> str | None:
    """The broker password: the first line of `path`, else $ORVIX_MQTT_PASSWORD, else None."""
    if path is not None:
        with open(path, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    return os.environ.get(PASSWORD_VARIABLE)
