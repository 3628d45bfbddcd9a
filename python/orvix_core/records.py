"""Records as the command hands them to its sinks: taken from a runtime into
one reused buffer and turned into JSON Lines once per batch, whatever the
number of sinks.

A JSON Lines record is one compact object, keys in this order:

    {"source_id":"thermo","protocol":"serial","timestamp":1765870000.5,"payload":{"h":40,"t":21.5}}

The timestamp is written as Python's ``repr`` writes the float. A payload
shorter than the 512-byte field is the compact JSON dump of a reading, so its
bytes go in as they are; one that fills the field may have been cut, so it is
parsed first, and one that does not parse goes in as ``"payload_text"``, a
string (bytes that are not UTF-8 replaced).
"""

from __future__ import annotations

import json
import struct
import time
from typing import Any, NoReturn

import _orvix_core

PAYLOAD_FIELD = 512
# One record: the two text fields together (they name the source), the
# timestamp, the payload field, payload_size, padding.
RECORD = struct.Struct("=96sd512sI4x")
assert RECORD.size == _orvix_core.RECORD_SIZE


class Source:
    """One source as records name it, with what every record of it shares."""

    __slots__ = ("source_id", "protocol", "line_start", "taken", "last_taken")

    def __init__(self, source_id: str, protocol: str) -> None:
        self.source_id = source_id
        self.protocol = protocol
        # Everything a JSON Lines record writes before its timestamp.
        self.line_start: bytes = ('{"source_id":%s,"protocol":%s,"timestamp":' % (
            json.dumps(source_id, ensure_ascii=False),
            json.dumps(protocol, ensure_ascii=False))).encode()
        self.taken = 0
        # time.monotonic() of the newest take that held a record of it.
        self.last_taken: float | None = None

    def __repr__(self) -> str:
        return f"Source({self.source_id!r}, {self.protocol!r})"


def _text(field: bytes) -> str:
    return field.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def _not_a_constant(name: str) -> NoReturn:
    raise ValueError(f"{name} is not JSON")


def payload_part(payload: bytes) -> bytes:
    """The payload's key and value for a payload that filled its field: the
    bytes as they are when they parse as JSON, else a ``"payload_text"``
    string."""
    try:
        json.loads(payload, parse_constant=_not_a_constant)
    except ValueError:  # UnicodeDecodeError included
        text = json.dumps(payload.decode("utf-8", errors="replace"), ensure_ascii=False)
        return b',"payload_text":' + text.encode()
    return b',"payload":' + payload


class Batch:
    """The records of one take, oldest first: ``lines`` holds each as a JSON
    Lines record (newline included) and ``sources`` its source. The other
    fields are decoded on demand, before the next take reuses the buffer."""

    __slots__ = ("lines", "sources", "_view", "_fields")

    def __init__(self, view: memoryview, lines: list[bytes], sources: list[Source]) -> None:
        self._view = view
        self.lines = lines
        self.sources = sources
        self._fields: tuple[list[float], list[bytes]] | None = None

    def __len__(self) -> int:
        return len(self.lines)

    def fields(self) -> tuple[list[float], list[bytes]]:
        """(timestamps, payloads) of the records, payloads as their raw bytes."""
        if self._fields is None:
            timestamps: list[float] = []
            payloads: list[bytes] = []
            for _, timestamp, payload, size in RECORD.iter_unpack(self._view):
                timestamps.append(timestamp)
                payloads.append(payload[:min(size, PAYLOAD_FIELD)])
            self._fields = (timestamps, payloads)
        return self._fields


class RecordTaker:
    """Takes every queued record of a runtime into one buffer it reuses, and
    keeps the sources it has seen (``sources``, in order of first record)."""

    def __init__(self, runtime: Any, capacity: int = 16383) -> None:
        self._runtime = runtime
        self._buffer = bytearray(RECORD.size * capacity)
        self._view = memoryview(self._buffer)
        self._known: dict[bytes, Source] = {}
        self.sources: list[Source] = []

    def _learn(self, head: bytes) -> Source:
        source = Source(_text(head[:64]), _text(head[64:]))
        self._known[head] = source
        self.sources.append(source)
        return source

    def take(self) -> Batch:
        """Whatever is queued now (at most one buffer's worth), as a batch."""
        count = self._runtime.get_messages_into(self._buffer)
        view = self._view[:count * RECORD.size]
        lines: list[bytes] = []
        sources: list[Source] = []
        known = self._known
        add_line = lines.append
        add_source = sources.append
        for head, timestamp, payload, size in RECORD.iter_unpack(view):
            source = known.get(head) or self._learn(head)
            if 0 < size < PAYLOAD_FIELD:
                add_line(b'%s%r,"payload":%s}\n' % (source.line_start, timestamp, payload[:size]))
            else:
                add_line(b"%s%r%s}\n" % (source.line_start, timestamp, payload_part(payload[:PAYLOAD_FIELD])))
            add_source(source)
        now = time.monotonic()
        for source in set(sources):  # a few sources: one pass each, in C
            source.taken += sources.count(source)
            source.last_taken = now
        return Batch(view, lines, sources)
