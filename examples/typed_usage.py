"""Every class and function of _orvix_core used with type annotations; the
test suite type-checks this file against the installed stubs with mypy."""

import json
import os

import _orvix_core
from _orvix_core import OrvixRuntime, SensorBuffer, SensorMessage


def make_message(source: str, reading: dict[str, float]) -> SensorMessage:
    msg = SensorMessage()
    msg.source_id = source
    msg.protocol = "serial"
    msg.timestamp = 1.0
    msg.payload = json.dumps(reading).encode()
    size: int = msg.payload_size
    assert size == len(msg.payload)
    return msg


def roundtrip(msg: SensorMessage) -> list[SensorMessage]:
    buffer = SensorBuffer(capacity=16384)
    stored: bool = buffer.push(msg)
    counts: dict[str, int] = buffer.stats()
    assert stored and counts["size"] == buffer.size() == 1 and not buffer.empty()
    assert buffer.total_pushed() - buffer.total_dropped() == 1
    return buffer.drain()


def run(config: str) -> dict[str, object]:
    with OrvixRuntime(config_json=config) as runtime:
        batch: list[SensorMessage] = runtime.get_messages()
        text: str = runtime.get_stats()
    runtime.start()
    runtime.stop()
    stats: dict[str, object] = json.loads(text)
    stats["batch"] = [m.to_dict() for m in batch]
    return stats


def main() -> None:
    version: str = _orvix_core.version()
    bench: dict[str, int | float] = _orvix_core.benchmark_buffer(iterations=100)
    first = roundtrip(make_message("t1", {"t": 21.5}))[0]
    record: dict[str, str | float | bytes] = first.to_dict()
    # "shm_name": this runtime's own shared-memory segment, beside any other.
    config = json.dumps({"sources": [], "shm_name": f"orvix_typed_{os.getpid()}"})
    print(version, bench["messages_drained"], record["payload"], run(config)["total_pushed"])


if __name__ == "__main__":
    main()
