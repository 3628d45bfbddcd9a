"""Every class and function of _orvix_core used with type annotations, and
the standard-library follower of the record stream; the test suite
type-checks this file against the installed stubs with mypy."""

import argparse
import json
import logging
import os
import select
import sys
import tempfile
from pathlib import Path

import _orvix_core
from _orvix_core import RECORD_FIELDS, RECORD_SIZE, MqttClient, OrvixRuntime, SensorBuffer, SensorMessage
import orvix_core
from orvix_core import logs
from orvix_core.records import Batch, RecordTaker
from orvix_core import follow as follow_command
from orvix_core import modbus as modbus_command
from orvix_core.exits import EXIT_FAILED, EXIT_OK, CommandError
from orvix_core.shm import (EXIT_WRITER_GONE, GaveUp, NotSharedMemory, Snapshot, decode_record, open_snapshot,
                            read_segment, record_line, segment_path, writer_lock_held)
from orvix_core import checking
from orvix_core.checking import Problem, check
from orvix_core.notify import Notifier
from orvix_core.sinks import JsonLinesSink, SinkError, compress, naming, outputs
from orvix_core.stream import Follower, Record, StreamTruncated, Writer
from orvix_core import stream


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


def raw_records(msg: SensorMessage) -> bytearray:
    buffer = SensorBuffer()
    buffer.push(msg)
    buffer.push(msg)
    room = bytearray(RECORD_SIZE)  # room for one record: the second stays queued
    taken: int = buffer.drain_into(room)
    assert taken == 1 and buffer.size() == 1
    assert RECORD_FIELDS["itemsize"] == RECORD_SIZE
    # The record as orvix read and orvix follow print it.
    line: str = record_line(0, decode_record(bytes(room)))
    assert line.startswith('record 0: source_id="' + msg.source_id + '"')
    return room


def run(config: str) -> dict[str, object]:
    with OrvixRuntime(config_json=config) as runtime:
        fd: int = runtime.fileno()
        ready, _, _ = select.select([fd], [], [], 0)
        batch: list[SensorMessage] = runtime.get_messages()
        into: int = runtime.get_messages_into(memoryview(bytearray(4 * RECORD_SIZE)))
        assert not ready and into == 0
        text: str = runtime.get_stats()
    runtime.start()
    runtime.stop()
    stats: dict[str, object] = json.loads(text)
    stats["batch"] = [m.to_dict() for m in batch]
    return stats


def follow(shm_name: str) -> tuple[list[Record], int]:
    # "stream": every record taken is also appended to a ring in shared
    # memory that other processes follow; here this one follows itself.
    name = shm_name + "_stream"
    config = json.dumps({"shm_name": shm_name, "stream": {"name": name, "records": 1024}})
    with OrvixRuntime(config) as runtime, Follower(name, from_oldest=True) as follower:
        runtime.get_messages()
        arrived: bool = follower.wait(timeout=0.01)
        try:
            records, missed = follower.read(max_records=100)
        except StreamTruncated as e:  # another process cut the object short: nothing more to follow there
            print(e, file=sys.stderr)
            return [], 0
        # The same records left as the stream holds them, 624 bytes each.
        numbers, raw, lost = follower.read_raw(max_records=100)
        assert numbers == [] and raw == b"" and lost == 0
        for number, source_id, protocol, timestamp, payload in records:
            print(number, source_id, protocol, timestamp, payload.decode())
        writer: Writer = follower.writer
        alive: bool = follower.writer_alive()
        idle: float = follower.heartbeat_age()
        assert not arrived and alive and writer.slots == 1024 and idle >= 0
        assert follower.cursor == follower.next_number() and follower.changes == 0
        # Times the stream's header and its slots disagreed (a stray write).
        resyncs: int = follower.resyncs
        assert resyncs == 0
    try:
        Follower(path="/dev/null")  # a character device: refused, not opened as a stream
    except stream.NotSharedMemory as e:
        assert str(e) == "/dev/null is a character device, not a shared-memory object"
    return records, missed


def route_logs() -> list[tuple[str, float, str]]:
    """Log lines into a file, then into the queue, then back as they were."""
    level: str = _orvix_core.get_log_level()
    _orvix_core.set_log_level("warning")
    with tempfile.TemporaryDirectory() as folder:
        _orvix_core.set_log_target(Path(folder) / "orvix.log")
        _orvix_core.set_log_target(os.path.join(folder, "orvix.log"))
    dropped: int = _orvix_core.log_lines_dropped()  # nothing a file target could not take at once
    _orvix_core.set_log_target("queue")
    OrvixRuntime(json.dumps({"shm_name": "not/one/name"}))  # an error line, queued
    ready, _, _ = select.select([_orvix_core.log_fileno()], [], [], 0)
    records: list[tuple[str, float, str]] = _orvix_core.take_log_records()
    _orvix_core.set_log_target("stdout")
    _orvix_core.set_log_level(level)
    assert ready and records[0][0] == "error" and dropped == 0
    return records


def record_and_read(config: str, name: str, path: str) -> tuple[int, int]:
    """What `orvix run --jsonl` does with one take, and what `orvix read`
    sees of the same runtime: (records written, records in the segment)."""
    sink = JsonLinesSink(path, rotate_mb=1.0)
    with OrvixRuntime(config) as runtime:
        batch: Batch = RecordTaker(runtime).take()
        try:
            sink.write(batch)
            sink.tick(0.0)
        except SinkError as e:
            print(f"{e.sink}: {e.reason}")
        finally:
            sink.close()
        # Records handed to the sink, and whether a write failed (then
        # sink.records, those written, falls short of them).
        taken: int = sink.taken
        failed: bool = sink.failed
        assert failed or taken == sink.records
        try:
            count, records = read_segment(name, tries=10)
            # Is the batch current? True while a process holds the segment,
            # False once none does (a writer killed), None where nobody can tell.
            snap: Snapshot = open_snapshot(segment_path(name), tries=10)
            current: bool | None = snap.writer_alive
            with open(segment_path(name), "rb") as f:
                held: bool | None = writer_lock_held(f.fileno())
            assert current is not False and held is not False and EXIT_WRITER_GONE == 4
        except (FileNotFoundError, GaveUp, NotSharedMemory):
            count = -1
    return sink.records, count


def follow_options() -> argparse.Namespace:
    """`orvix follow`'s options on a parser of one's own."""
    parser = argparse.ArgumentParser()
    follow_command.add_arguments(parser)
    args = parser.parse_args(["plant_stream", "--json", "--from-oldest"])
    path: str = follow_command.path_of(args.name)
    assert path == "/dev/shm/plant_stream" and args.json and args.from_oldest
    status: int = follow_command.EXIT_OK  # what follow_command.run(args) returns once stopped
    assert status == EXIT_OK == 0
    return args


def service_parts(folder: str) -> list[str]:
    """What `orvix run` uses as a service, from one's own program: the
    configuration's check, the file naming rule, the service manager's
    notifications (silent without NOTIFY_SOCKET)."""
    problems: list[Problem] = check({"sources": [{"id": "gps", "protocol": "serial",
                                                  "options": {"baud": 9600}}]})
    lines = [p.line("sensors.json") for p in problems if p.severity == "warning"]
    assert checking.schema()["$schema"].endswith("2020-12/schema") and checking.schema_path()
    path = os.path.join(folder, "readings.jsonl")
    open(path, "w").close()
    kept: str | None = naming.finish(path)
    os.mkdir(naming.finished_name(path, 2))  # not a finished file: --keep leaves it
    left: list[str] = []
    gone: list[str] = naming.prune(path, keep=0, left=lambda name, why: left.append(f"{name} {why}"))
    assert kept == naming.finished_name(path, 1) and gone == [kept] and len(left) == 1
    assert naming.resolve(path) == path and naming.kind(os.stat(folder).st_mode) == "a directory"
    # A sink waits on an output that is not a regular file until its stop;
    # NEVER is a stop that never comes (the command passes its own).
    waits: outputs.Waits = outputs.NEVER
    try:
        JsonLinesSink(os.devnull, waits=waits).close()
    except outputs.Stopped:
        pass
    # A file that cannot be read back takes the next number, under a name no glob of good files matches.
    open(path, "w").close()
    broken: str | None = naming.finish(path, broken=True)
    assert broken == naming.finished_name(path, 3) + naming.BROKEN_SUFFIX
    assert naming.finished_files(path) == [(2, naming.finished_name(path, 2))]
    finished_files_compressed(folder)
    notifier = Notifier({}, report=print)
    notifier.ready()
    notifier.close()
    assert notifier.dropped == 0
    return lines


def finished_files_compressed(folder: str) -> None:
    """--compress and retention by age and size, from one's own program: a
    finished file is compressed under its public name; a hidden one (still
    to compress) is neither counted nor removed by retention."""
    path = os.path.join(folder, "kept.jsonl")
    sink = JsonLinesSink(path, rotate_mb=1.0, keep_days=30.0, keep_mb=512.0, compress="gzip")
    sink.close()
    left: int = sink.left_to_compress + sink.compressing
    hidden: str | None = naming.finish(path, hidden=True)
    assert hidden is not None and naming.hidden_files(path) == [(1, hidden)] and left == 0
    make = compress.compressor("gzip")
    public: str | None = compress.compress_file(hidden, compress.CODECS["gzip"], make)
    assert public == naming.compressed_name(hidden, ".gz") and public.endswith(naming.COMPRESSED_SUFFIXES)
    assert naming.finished_files(path) == [(1, public)]
    gone: list[str] = naming.prune(path, days=0.5, megabytes=1e-6, now=None)  # 20 bytes are too many
    assert gone == [public] and naming.RETAIN_EVERY == 3600.0
    open(path, "w").close()
    assert naming.publish(path, naming.finished_name(path, 2)) and not os.path.exists(path)
    compressor = compress.Compressor("gzip")
    said: tuple[list[str], int] = compressor.news()
    assert compressor.pending() == 0 and compressor.close() == 0 and said == ([], 0)


def follow_refused() -> CommandError:
    """What `orvix follow` ends with where no stream can be: the command's
    error, its line (without "orvix: ") and exit status."""
    parser = argparse.ArgumentParser()
    follow_command.add_arguments(parser)
    with tempfile.NamedTemporaryFile() as f:
        try:
            follow_command.run(parser.parse_args([f.name + "/stream"]))
        except CommandError as e:
            message: str = e.message
            assert message.startswith("cannot follow ") and e.status == EXIT_FAILED
            return e
    raise AssertionError("followed a stream under a file")


def from_package(config: str) -> int:
    """The engine's names through the package, which loads the module on first use."""
    package_version: str = orvix_core.__version__
    assert package_version == orvix_core.version()
    with orvix_core.OrvixRuntime(config) as runtime:
        stats: dict[str, int] = json.loads(runtime.get_stats())
    records: int = orvix_core.RECORD_SIZE
    assert records == RECORD_SIZE
    return stats["total_pushed"]


def modbus_probe() -> str:
    """One Modbus read against a port nobody listens on, and what the words
    of a register read mean in each order."""
    words = [0x8000, 0x4366]  # 230.5, low word first
    value: int | float = _orvix_core.modbus_value(words, "float32", "CDAB")
    shown: dict[str, object] = modbus_command.interpretations(words)
    assert value == 230.5 and shown["uint16"] == words
    assert isinstance(shown["float32"], dict) and shown["float32"]["CDAB"] == value
    options = json.dumps({"transport": "tcp", "host": "127.0.0.1", "tcp_port": 1, "timeout_ms": 100})
    try:
        found: tuple[list[int], str] = _orvix_core.modbus_read(options, "holding", 0, 2)
        words, exception = found
        return exception or str(words)
    except RuntimeError as e:  # nothing there: "Failed to connect to Modbus TCP 127.0.0.1:1: ..."
        return str(e)


def mqtt_client(folder: str) -> dict[str, int | bool]:
    """The module's MQTT client against a port nobody listens on: records
    wait in a disk spool, messages of subscriptions would come through a
    descriptor, lines for the program through take_events()."""
    line = b'{"source_id":"t1","protocol":"serial","timestamp":1.5,"payload":{"t":21.5}}\n'
    with MqttClient("127.0.0.1", 1, prefix="plant", qos=1, spool=Path(folder) / "spool", spool_mb=1.0,
                    spool_sync=0.5, status_topic="plant/status", name="mqtt test") as client:
        taken: int = client.publish_lines(line * 3)
        client.subscribe("plant/+/set/#", qos=1)
        client.unsubscribe("plant/+/set/#")
        sent: bool = client.publish("plant/t1/set/x/result", b'{"ok": true}', qos=0)
        ready, _, _ = select.select([client.fileno()], [], [], 0)
        incoming: list[tuple[str, bytes, bool]] = client.take_incoming()
        done: bool = client.flush(0.01)
        lines: list[str] = client.take_events()
        label: str = client.name
        assert taken == 3 and not sent and not ready and incoming == [] and not done and label == "mqtt test"
        assert all(text.startswith("mqtt test: ") for text in lines)
        stats: dict[str, int | bool] = client.stats()
    assert stats["taken"] == stats["published"] + stats["waiting"] + stats["dropped"] == 3
    return stats


def main() -> None:
    version: str = _orvix_core.version()
    bench: dict[str, int | float] = _orvix_core.benchmark_buffer(iterations=100)
    first = roundtrip(make_message("t1", {"t": 21.5}))[0]
    record: dict[str, str | float | bytes] = first.to_dict()
    # "shm_name": this runtime's own shared-memory segment, beside any other.
    config = json.dumps({"sources": [], "shm_name": f"orvix_typed_{os.getpid()}"})
    _orvix_core.check_config(config_json=config)  # the runtime's own parse, nothing started
    try:
        _orvix_core.check_config('{"id": "\\ud800x"}')
        raise AssertionError("a lone surrogate escape passed the runtime's parse")
    except ValueError as refused:
        assert str(refused).startswith("[json.exception.parse_error.101]")
    shown: str = repr(first)
    assert shown.startswith("<SensorMessage source_id='t1'")
    assert raw_records(first)[:2] == b"t1"
    assert follow(f"orvix_typed_{os.getpid()}_follow") == ([], 0)
    follow_options()
    with tempfile.TemporaryDirectory() as folder:
        assert mqtt_client(folder)["spool_records"] == 3
    with tempfile.TemporaryDirectory() as folder:
        assert service_parts(folder)[0].endswith('unknown option "baud" (did you mean "baudrate"?): '
                                                 "nothing reads it")
    follow_refused()
    assert from_package(config) == 0
    assert modbus_probe().startswith("Failed to connect to Modbus TCP 127.0.0.1:1")
    assert route_logs()[0][2].startswith("Failed to create shared memory")
    # From here on the module's lines go through logging, to standard error.
    logging.basicConfig(stream=sys.stderr, level=logging.INFO)
    # At exit, a handler that blocks holds the program up at most this long.
    wait: float = logs.EXIT_WAIT
    assert wait > 0
    logs.forward(logging.getLogger("orvix.typed_usage"))
    written, exported = record_and_read(config, f"orvix_typed_{os.getpid()}", os.devnull)
    print(version, bench["messages_drained"], record["payload"], run(config)["total_pushed"], written, exported)


if __name__ == "__main__":
    main()
