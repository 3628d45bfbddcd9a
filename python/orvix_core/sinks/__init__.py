"""Where ``orvix run`` sends records. Every sink takes the batches of one
run in order (``write``), may do periodic work (``tick``, called at least
four times a second, or every ``tick_every`` seconds where a sink has that
attribute and it is shorter), and finishes with ``close``; ``summary`` says
what it did. A sink that can no longer do its job raises SinkError.

    JsonLinesSink   one JSON object per line, to a file or standard output
    ParquetSink     a Parquet file (needs pyarrow: orvix-core[parquet])
    MqttSink        one MQTT message per record (the module's own client), waiting in
                    memory or in a disk spool until the broker has it
"""

from __future__ import annotations

from typing import Protocol

from ..records import Batch
from .jsonl import JsonLinesSink
from .errors import MissingExtra, SinkError
from .mqtt import MqttSink
from .parquet import ParquetSink


class Sink(Protocol):
    """What the command needs of a sink."""

    name: str

    def write(self, records: Batch) -> None: ...

    def tick(self, now: float) -> None: ...

    def close(self) -> None: ...

    def summary(self) -> str: ...


__all__ = ["Sink", "SinkError", "MissingExtra", "JsonLinesSink", "ParquetSink", "MqttSink"]
