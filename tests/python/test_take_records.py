"""The three ways records leave the ring: new SensorMessage objects
(get_messages, drain), raw records in a caller's buffer (get_messages_into,
drain_into) viewed through RECORD_FIELDS, and the readiness descriptor
(fileno) that event loops wait on."""

import json
import os
import select
import selectors
import struct
import subprocess
import sys
import termios
from pathlib import Path

import numpy as np
import pytest

from _orvix_core import RECORD_FIELDS, RECORD_SIZE, OrvixRuntime, SensorBuffer, SensorMessage
from orvix_core.stream import Follower
from support import config_text, serial_source, stats_of, wait_for

SEGMENT = Path("/dev/shm/orvix_shm")
DTYPE = np.dtype(RECORD_FIELDS)


def message(i, payload=None):
    msg = SensorMessage()
    msg.source_id = f"s{i}"
    msg.protocol = "mock"
    msg.timestamp = i + 0.25
    msg.payload = payload if payload is not None else b'{"i":%d}' % i
    return msg


class BufferTaker:
    """A Python-owned SensorBuffer filled by push()."""

    def __init__(self):
        self.ring = SensorBuffer()

    def fill(self, n):
        for i in range(n):
            assert self.ring.push(message(i))
        return [b'{"i":%d}' % i for i in range(n)]

    def into(self, buffer):
        return self.ring.drain_into(buffer)

    def objects(self):
        return self.ring.drain()

    def queued(self):
        return self.ring.size()

    def exported(self):
        return 0


class RuntimeTaker:
    """A runtime whose ring a raw serial source on a pseudo-terminal fills."""

    def __init__(self, line, **top):
        """`top`: top-level configuration keys besides the source."""
        self.line = line
        self.rt = OrvixRuntime(json.dumps({**top, **json.loads(config_text(serial_source("dev", line,
                                                                                             parser="raw")))}))
        self.rt.start()
        assert wait_for(line.raw), "driver never configured its port"

    def fill(self, n):
        self.line.write(b"".join(b"%d\n" % i for i in range(n)))
        assert wait_for(lambda: self.queued() == n), stats_of(self.rt)
        return [b'{"raw":"%d"}' % i for i in range(n)]

    def into(self, buffer):
        return self.rt.get_messages_into(buffer)

    def objects(self):
        return self.rt.get_messages()

    def queued(self):
        return stats_of(self.rt)["buffer_size"]

    def exported(self):
        return stats_of(self.rt)["ipc_written"]


@pytest.fixture(params=["buffer", "runtime"])
def taker(request, pty_line):
    if request.param == "buffer":
        yield BufferTaker()
    else:
        t = RuntimeTaker(pty_line())
        yield t
        t.rt.stop()


def records(buf, n):
    return np.frombuffer(buf, dtype=DTYPE, count=n)


def payloads(view):
    return [bytes(r["payload"][:r["payload_size"]]) for r in view]


def test_record_constants():
    assert RECORD_SIZE == 624
    assert DTYPE.itemsize == RECORD_SIZE
    assert DTYPE.names == ("source_id", "protocol", "timestamp", "payload", "payload_size")
    assert [DTYPE.fields[n][1] for n in DTYPE.names] == [0, 64, 96, 104, 616]
    assert DTYPE["timestamp"] == np.dtype(np.float64) and DTYPE["payload_size"] == np.dtype(np.uint32)
    assert DTYPE["timestamp"].isnative and DTYPE["payload_size"].isnative
    assert DTYPE["payload"].shape == (512,) and DTYPE["payload"].base == np.dtype(np.uint8)


# Buffers of 0, 1, 2.5 and 20000 records against 300 queued: whole records
# only, oldest first; what does not fit is what the next call hands out.
@pytest.mark.parametrize("room_bytes, fits", [(0, 0), (RECORD_SIZE, 1), (RECORD_SIZE * 5 // 2, 2),
                                              (RECORD_SIZE * 20000, 300)])
def test_into_takes_whole_records_and_leaves_the_rest_next(taker, room_bytes, fits):
    expected = taker.fill(300)
    buf = bytearray(b"\xee" * room_bytes)
    assert taker.into(buf) == fits
    assert payloads(records(buf, fits)) == expected[:fits]
    assert buf[fits * RECORD_SIZE:] == b"\xee" * (room_bytes - fits * RECORD_SIZE), "bytes past the last whole record"
    assert taker.queued() == 300 - fits
    assert [m.payload for m in taker.objects()] == expected[fits:]


@pytest.mark.parametrize("make", [
    lambda n: bytearray(n * RECORD_SIZE),
    lambda n: memoryview(bytearray(n * RECORD_SIZE)),
    lambda n: np.zeros(n, dtype=DTYPE),
    lambda n: np.zeros((n, RECORD_SIZE), dtype=np.uint8),
    lambda n: memoryview(bytearray(n * RECORD_SIZE + 3))[3:],   # unaligned start
    # A field name with a capital O is a name, not an object item.
    lambda n: np.zeros(n, dtype=[("OBJ", "u1", RECORD_SIZE)]),
], ids=["bytearray", "memoryview", "structured", "2-d uint8", "unaligned", "field named O"])
def test_numpy_view_equals_to_dict(make):
    ring = SensorBuffer()
    reference = SensorBuffer()
    msgs = [message(0), message(1, b"ab\x00\x00"), message(2, b""), message(3, bytes(range(256)) * 2)]
    msgs[2].source_id = "x" * 70   # cut to 63 bytes
    msgs[3].protocol = "spi"
    for m in msgs:
        ring.push(m)
        reference.push(m)
    buf = make(4)
    assert ring.drain_into(buf) == 4
    view = np.frombuffer(buf, dtype=DTYPE, count=4)
    for rec, d in zip(view, [m.to_dict() for m in reference.drain()]):
        assert rec["source_id"].decode() == d["source_id"]
        assert rec["protocol"].decode() == d["protocol"]
        assert rec["timestamp"] == d["timestamp"]
        assert bytes(rec["payload"][:rec["payload_size"]]) == d["payload"]
    assert bytes(view[1]["payload"][:4]) == b"ab\x00\x00", "trailing zero bytes survive"


def strided_numpy():
    return np.zeros(4 * RECORD_SIZE * 2, dtype=np.uint8)[::2]


def readonly_numpy():
    a = np.zeros(4 * RECORD_SIZE, dtype=np.uint8)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("make, error", [
    (lambda: 42, TypeError),
    (lambda: None, TypeError),
    (lambda: "text" * 1000, TypeError),
    (lambda: bytes(4 * RECORD_SIZE), TypeError),
    (lambda: memoryview(bytes(4 * RECORD_SIZE)), TypeError),
    (readonly_numpy, TypeError),
    (lambda: memoryview(bytearray(8 * RECORD_SIZE))[::2], BufferError),
    (strided_numpy, BufferError),
    (lambda: np.zeros((RECORD_SIZE, 4), dtype=np.uint8).T, BufferError),   # Fortran order
    # Record bytes over object pointers would crash whoever touches the array.
    (lambda: np.empty(10000, dtype=object), TypeError),
    (lambda: np.zeros(10, dtype=[("a", "u1", RECORD_SIZE - 8), ("ref", object)]), TypeError),
], ids=["int", "None", "str", "bytes", "memoryview of bytes", "read-only numpy", "strided memoryview",
        "strided numpy", "fortran numpy", "object array", "object field"])
def test_refused_buffers_take_nothing(taker, make, error):
    expected = taker.fill(3)
    exported = taker.exported()
    with pytest.raises(error):
        taker.into(make())
    assert taker.queued() == 3 and taker.exported() == exported
    assert [m.payload for m in taker.objects()] == expected


def segment_records():
    data = SEGMENT.read_bytes()
    (count,) = struct.unpack_from("=I", data)
    return count, data[4:4 + count * RECORD_SIZE]


@pytest.mark.parametrize("room, taken, exported", [(150, 150, 105), (40, 40, 40), (1, 1, 1)])
def test_into_exports_what_it_took(pty_line, room, taken, exported):
    t = RuntimeTaker(pty_line())
    t.fill(150)
    buf = np.zeros(room, dtype=DTYPE)
    assert t.into(buf) == taken
    assert t.exported() == exported
    count, data = segment_records()
    assert count == exported
    assert data == buf.tobytes()[:exported * RECORD_SIZE]
    t.rt.stop()


def test_get_messages_exports_the_head_it_returns(pty_line):
    t = RuntimeTaker(pty_line())
    expected = t.fill(250)
    batch = t.rt.get_messages()
    assert [m.payload for m in batch] == expected
    count, data = segment_records()
    assert count == 105 and t.exported() == 105
    assert payloads(records(data, 105)) == expected[:105]
    t.rt.stop()


def test_drain_builds_independent_objects():
    ring = SensorBuffer()
    for i in range(3):
        ring.push(message(i))
    first = ring.drain()
    first[0].payload = b"changed"
    for i in range(3):
        ring.push(message(i))
    assert [m.payload for m in ring.drain()] == [b'{"i":0}', b'{"i":1}', b'{"i":2}']
    assert [m.source_id for m in first] == ["s0", "s1", "s2"]



def test_memory_error_part_way_loses_nothing(pty_line):
    """Allocations made to fail at several points of building the list:
    each call raises MemoryError and takes, exports and counts nothing."""
    capi = pytest.importorskip("_testcapi", reason="needs CPython's _testcapi to make allocations fail")
    shm = f"orvix_test_{os.getpid()}_nomemory"
    t = RuntimeTaker(pty_line(), shm_name=shm, stream={"records": 1024})
    follower = Follower(shm + "_stream")
    expected = t.fill(300)
    failures = 0
    for start in (0, 1, 5, 150, 299):
        capi.set_nomemory(start, 0)
        try:
            t.rt.get_messages()
        except MemoryError:
            failures += 1
        finally:
            capi.remove_mem_hooks()
        assert t.queued() == 300 and t.exported() == 0
        assert stats_of(t.rt)["stream_written"] == 0 and follower.next_number() == 0
    assert failures == 5
    assert [m.payload for m in t.rt.get_messages()] == expected
    assert t.exported() == 105
    records, missed = follower.read()
    assert (missed, [payload for *_, payload in records]) == (0, expected)
    follower.close()
    t.rt.stop()


def readable(fd):
    return bool(select.select([fd], [], [], 0)[0])


def test_descriptor_follows_the_queue(pty_line):
    t = RuntimeTaker(pty_line())
    fd = t.rt.fileno()
    assert fd > 2 and t.rt.fileno() == fd
    assert not readable(fd)
    t.line.write(b"a\n")
    assert select.select([fd], [], [], 10)[0] == [fd]
    with selectors.DefaultSelector() as sel:
        sel.register(fd, selectors.EVENT_READ)
        assert sel.select(timeout=10)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    assert poller.poll(10000)
    assert [m.payload for m in t.rt.get_messages()] == [b'{"raw":"a"}']
    assert not readable(fd), "a drain that empties the ring clears it"
    assert poller.poll(0) == []

    t.fill(3)
    assert readable(fd)
    assert t.into(bytearray(RECORD_SIZE)) == 1
    assert readable(fd), "records left queued keep it readable"
    assert t.into(bytearray(2 * RECORD_SIZE)) == 2
    assert not readable(fd)
    t.rt.stop()


@pytest.mark.parametrize("payload, source, shown", [
    (b'{"t":21.5}', "thermo", "<SensorMessage source_id='thermo' protocol='mock' timestamp=0.25 "
                              "payload=b'{\"t\":21.5}'>"),
    (b"x" * 300, "gps", "<SensorMessage source_id='gps' protocol='mock' timestamp=0.25 payload=b'"
                        + "x" * 48 + "'... (300 bytes)>"),
    (b"\xff\x00", "a" * 62 + "\u00e9", "<SensorMessage source_id='" + "a" * 62 + "\ufffd' protocol='mock' "
                                        "timestamp=0.25 payload=b'\\xff\\x00'>"),
])
def test_repr(payload, source, shown):
    msg = message(0, payload)
    msg.source_id = source
    assert repr(msg) == shown



def test_asyncio_example_wakes_on_readings(pty_line):
    """The example waits in asyncio on fileno() alone (no timer): every line
    written to the pty reaches it, in order, and it stops after --count. Its
    runtime runs the line at --baudrate and exports to --shm-name."""
    line = pty_line()
    example = Path(__file__).resolve().parents[2] / "examples" / "asyncio_consumer.py"
    segment = Path(f"/dev/shm/orvix_asyncio_{os.getpid()}")
    proc = subprocess.Popen([sys.executable, str(example), "--port", line.path, "--count", "40",
                             "--baudrate", "9600", "--shm-name", segment.name],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(line.raw), "the example's runtime never configured the port"
        assert termios.tcgetattr(line.slave)[5] == termios.B9600
        assert segment.exists()
        for i in range(40):
            line.write(b"%d.5,%d\n" % (i, i % 3))
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert not segment.exists(), "the example's runtime left its segment behind"
    readings = [ln.split(" ", 2) for ln in out.splitlines() if ln.startswith("thermo ")]
    assert [r[2] for r in readings] == [str({"h": i % 3, "t": i + 0.5}) for i in range(40)]
    assert "received 40 readings in " in out
