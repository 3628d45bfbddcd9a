"""Modbus sources end to end against pymodbus's server in its own process:
over TCP on a loopback port and over RTU through a socat pty pair."""

import json
import math
import os
import struct
import select
import threading
import time

import pytest

from _orvix_core import OrvixRuntime
from modbus_peer import HostilePeer, ModbusPeer, free_port, mbap_answer, wait_until_listening
from orvix_process import segment_name
from support import stats_of, wait_for

ORDERS = ("ABCD", "CDAB", "BADC", "DCBA")
# type: (struct format, a value that shows every byte's place)
TYPES = {
    "uint16": (">H", 51234),
    "int16": (">h", -1234),
    "uint32": (">I", 3_000_000_001),
    "int32": (">i", -200_000_003),
    "uint64": (">Q", 2**63 + 0x0102030405),
    "int64": (">q", -(2**40) - 0x0708),
    "float32": (">f", 230.5),
    "float64": (">d", -1234.5678),
}


def words_of(fmt, value, order):
    """The registers a device holding `value` in `order` sends: big-endian
    bytes, each word's two bytes swapped for BADC and DCBA, the words low
    first for CDAB and DCBA."""
    raw = struct.pack(fmt, value)
    words = [raw[i:i + 2] for i in range(0, len(raw), 2)]
    if order in ("BADC", "DCBA"):
        words = [w[::-1] for w in words]
    if order in ("CDAB", "DCBA"):
        words.reverse()
    return [int.from_bytes(w, "big") for w in words]


def config(*sources, **top):
    return json.dumps({"shm_name": segment_name("modbus"), **top, "sources": list(sources)})


def source(source_id, peer_options, registers, **options):
    return {"id": source_id, "protocol": "modbus",
            "options": {**peer_options, "poll_interval_us": 20000, "timeout_ms": 1000,
                        "registers": registers, **options}}


def payloads(runtime, want, source_id=None, timeout=20.0):
    """Drains until `want` payloads (of `source_id`, if given) arrived."""
    got = []

    def more():
        for m in runtime.get_messages():
            if source_id is None or m.source_id == source_id:
                got.append(json.loads(m.payload))
        return len(got) >= want
    wait_for(more, timeout=timeout)
    return got


def settled(stats, polls_key="messages_sent", per_poll=1):
    """A running source's counters, read while a request may be in flight:
    every request but the one in flight answered, `per_poll` to a poll."""
    in_flight = stats["requests"] - stats["responses"]
    return in_flight in (0, 1) and stats["requests"] - in_flight == per_poll * stats[polls_key]


def log_line(logs, level, text, timeout=20.0):
    """Waits until the log has the line (level, text); all lines read so far."""
    seen = []
    wait_for(lambda: seen.extend(logs()) or (level, text) in seen, timeout=timeout)
    return seen


def driver(runtime, source_id):
    return next(d for d in stats_of(runtime)["drivers"] if d["source_id"] == source_id)


@pytest.fixture
def peer(tmp_path):
    made = []

    def make(transport, devices, port=None):
        made.append(ModbusPeer(transport, devices, tmp_path, port))
        return made[-1]
    yield make
    for p in made:
        p.close()


@pytest.fixture
def hostile():
    made = []

    def make(**misbehaviour):
        made.append(HostilePeer(**misbehaviour))
        return made[-1]
    yield make
    for p in made:
        p.close()


def test_every_type_and_order_reads_exactly(peer, logs):
    # One source per type (a payload keeps 512 bytes), each reading its
    # value in the four orders from one merged request: the values sit one
    # unused register apart.
    holding, sources, expected = [], [], {}
    for type_name, (fmt, value) in TYPES.items():
        registers = []
        for order in ORDERS:
            registers.append({"name": order, "address": len(holding), "type": type_name, "order": order})
            holding += words_of(fmt, value, order) + [0xDEAD]
        sources.append((type_name, registers))
        expected[type_name] = dict.fromkeys(ORDERS, value)
    # The other tables, a scaled value and a NaN.
    nan = words_of(">f", math.nan, "ABCD")
    devices = {"1": {"holding": {"0": holding}, "input": {"3": [2305, 0, 0, 0, 0, 0, 0] + nan},
                     "coil": {"0": [1, 0, 1]}, "discrete": {"7": [1]}}}
    sources.append(("other", [
        {"name": "volts", "table": "input", "address": 3, "scale": 0.1, "offset": 0.5},
        {"name": "nothing", "table": "input", "address": 10, "type": "float32"},
        {"name": "relay_0", "table": "coil", "address": 0},
        {"name": "relay_1", "table": "coil", "address": 1, "type": "bool"},
        {"name": "relay_2", "table": "coil", "address": 2},
        {"name": "door", "table": "discrete", "address": 7}]))
    expected["other"] = dict(volts=231.0, nothing=None, relay_0=True, relay_1=False, relay_2=True,
                             door=True)
    p = peer("tcp", devices)
    text = config(*(source(name, p.options, regs) for name, regs in sources))
    with OrvixRuntime(text) as rt:
        got = {name: payloads(rt, 1, name, timeout=20)[:1] for name, _ in sources}
        stats = {d["source_id"]: d for d in stats_of(rt)["drivers"]}
    assert got == {name: [want] for name, want in expected.items()}
    assert all(list(got[name][0]) == sorted(want) for name, want in expected.items())  # keys in byte order
    for name, _ in sources:
        s = stats[name]
        assert s["protocol"] == "modbus" and s["timeouts"] == s["frame_errors"] == s["exceptions"] == 0, s
        # One request a poll for a type's four entries, one per table for the others.
        assert settled(s, per_poll=3 if name == "other" else 1), s
    assert [line for line in logs() if line[0] != "info"] == []
    # What ran cleanly, orvix check passes without a word.
    from orvix_core import checking
    assert checking.check(json.loads(text)) == []


def test_three_units_on_one_rtu_line_one_silent(peer, tmp_path, logs):
    p = peer("rtu", {"1": {"holding": {"0": [101, 102]}}, "2": {"input": {"4": [202]}}})
    link = tmp_path / "by-id-link"
    os.symlink(p.options["port"], link)  # one device under two names: one line
    rtu = {k: v for k, v in p.options.items() if k != "port"}
    sources = [
        source("meter", {**rtu, "port": p.options["port"]}, [{"name": "a", "address": 0, "type": "uint32"}],
               unit=1),
        source("probe", {**rtu, "port": str(link)}, [{"name": "t", "table": "input", "address": 4}], unit=2),
        source("ghost", {**rtu, "port": p.options["port"]}, [{"name": "x", "address": 0}], unit=9,
               timeout_ms=150),
    ]
    with OrvixRuntime(config(*sources)) as rt:
        got = []
        def enough():
            got.extend((m.source_id, json.loads(m.payload)) for m in rt.get_messages())
            return driver(rt, "ghost")["timeouts"] >= 3 and {s for s, _ in got} >= {"meter", "probe"}
        assert wait_for(enough, timeout=30)
        stats = {d["source_id"]: d for d in stats_of(rt)["drivers"]}
        got.extend((m.source_id, json.loads(m.payload)) for m in rt.get_messages())
    for name in ("meter", "probe"):
        s = stats[name]
        assert s["timeouts"] == s["frame_errors"] == s["exceptions"] == 0, s
        assert settled(s), s
    assert stats["ghost"]["responses"] == 0 and stats["ghost"]["messages_sent"] == 0
    assert {s for s, _ in got} == {"meter", "probe"}
    assert all(v == ({"a": 101 << 16 | 102} if s == "meter" else {"t": 202}) for s, v in got)
    text = [m for _, m in logs()]
    assert text.count(f"Modbus unit 9 on {p.options['port']} did not answer within 150 ms") == 1
    assert not any("unit 1 " in m or "unit 2 " in m for m in text)


def test_exceptions_leave_registers_out_and_a_refused_merge_is_split(peer, logs):
    # 0-1 and 5 exist, 2-4 do not: the merged read 0-5 is refused.
    p = peer("tcp", {"1": {"holding": {"0": [11, 12], "5": [15]}}})
    registers = [{"name": "a", "address": 0}, {"name": "b", "address": 1}, {"name": "c", "address": 5},
                 {"name": "gone", "address": 100}]
    with OrvixRuntime(config(source("dev", p.options, registers))) as rt:
        got = payloads(rt, 3)
        stats = driver(rt, "dev")
    assert got[:3] == [{"a": 11, "b": 12, "c": 15}] * 3
    assert stats["exceptions"] >= 1 + 3  # the merged read once, "gone" every poll
    text = [m for _, m in logs()]
    conn = f"127.0.0.1:{p.port}"
    assert text.count(f"Modbus unit 1 on {conn} refused the merged read of holding 0-5 (illegal data "
                      "address); its registers are read one entry at a time from now on") == 1
    assert text.count(f"Modbus unit 1 on {conn} answered exception 2 (illegal data address) to a read of "
                      "holding 100-100") == 1


def test_a_poll_where_every_request_fails_sends_nothing(peer, logs):
    p = peer("tcp", {"1": {"holding": {"0": [1]}}})
    with OrvixRuntime(config(source("dev", p.options, [{"name": "gone", "address": 7}]))) as rt:
        assert wait_for(lambda: driver(rt, "dev")["exceptions"] >= 3)
        assert rt.get_messages() == [] and driver(rt, "dev")["messages_sent"] == 0


BAD_TABLES = [
    ({"name": "x"}, 'not an array: {"name":"x"}'),
    ([], "the array is empty"),
    ([3], "entry 0 is not an object: 3"),
    ([{"address": 1}], "entry 0 has no name"),
    ([{"name": "", "address": 1}], 'entry 0 has no name: ""'),
    ([{"name": "a", "address": 1}, {"name": "a", "address": 2}], 'entry 1 ("a") repeats the name "a"'),
    ([{"name": "a", "address": 1, "table": "eeprom"}],
     'entry 0 ("a") has an unknown table: "eeprom" (holding, input, coil or discrete)'),
    ([{"name": "a", "address": 1, "type": "float16"}], 'entry 0 ("a") has an unknown type: "float16"'),
    ([{"name": "a", "address": 1, "order": "ACBD"}],
     'entry 0 ("a") has an unknown order: "ACBD" (ABCD, CDAB, BADC or DCBA)'),
    ([{"name": "a", "address": 1, "table": "coil", "type": "uint16"}],
     'entry 0 ("a"): table coil does not take type "uint16" (bool only)'),
    ([{"name": "a", "address": 1, "type": "bool"}],
     'entry 0 ("a"): table holding does not take type "bool" (bool is for coil and discrete)'),
    ([{"name": "a", "address": 65536}], 'entry 0 ("a") has an address outside 0-65535: 65536'),
    ([{"name": "a", "address": -1}], 'entry 0 ("a") has an address outside 0-65535: -1'),
    ([{"name": "a", "address": 2.5}], 'entry 0 ("a") has an address outside 0-65535: 2.5'),
    ([{"name": "a", "address": 5.0}], 'entry 0 ("a") has an address outside 0-65535: 5.0'),
    ([{"name": "a"}], 'entry 0 ("a") has no address'),
    ([{"name": "a", "address": 65535, "type": "float32"}], 'entry 0 ("a"): float32 at 65535 runs past 65535'),
    ([{"name": "a", "address": 65533, "type": "int64"}], 'entry 0 ("a"): int64 at 65533 runs past 65535'),
    ([{"name": "a", "address": 1, "scale": "10"}], 'scale of entry 0 ("a") is not a number: "10"'),
    ([{"name": "a", "address": 1, "type": 32}], 'type of entry 0 ("a") is not a string: 32'),
    ([{"name": "a", "address": 1, "decimals": 16}], 'entry 0 ("a") has decimals outside 0-15: 16'),
    ([{"name": "a", "address": 1, "decimals": 2.0}], 'entry 0 ("a") has decimals outside 0-15: 2.0'),
    ([{"name": "a", "address": 1, "decimals": "2"}], 'decimals of entry 0 ("a") is not a number: "2"'),
    (None, "the array is empty"),  # no "registers" at all
]
BAD_OPTIONS = [
    ({"transport": "udp"}, "Invalid transport for m: udp (tcp or rtu)"),
    ({"unit": 256}, 'Invalid options for m: "unit" 256 is outside 0-255 (tcp)'),
    ({"transport": "rtu", "port": "/dev/null", "unit": 0}, 'Invalid options for m: "unit" 0 is outside 1-247 (rtu)'),
    ({"transport": "rtu", "port": "/dev/null", "stop_bits": 3},
     'Invalid options for m: "stop_bits" 3 is neither 1 nor 2'),
    ({"transport": "rtu", "port": "/dev/null", "parity": "mark"},
     'Invalid options for m: "parity" "mark" is none of none, even, odd'),
    ({"transport": "rtu", "port": "/dev/null", "baudrate": 12345},
     'Invalid options for m: "baudrate" 12345 is no rate this port can run at'),
    ({"timeout_ms": 0}, 'Invalid options for m: "timeout_ms" 0 is not above 0'),
    ({"merge_gap": -1}, 'Invalid options for m: "merge_gap" -1 is below 0'),
]


def with_options(base, options):
    """`base` with `options` over it; a None value takes the key away."""
    merged = {**base, **options}
    return {key: value for key, value in merged.items() if value is not None}


@pytest.mark.parametrize("options, line", [
    *(({"registers": r}, f"Invalid registers for m: {why}") for r, why in BAD_TABLES),
    *((o, line) for o, line in BAD_OPTIONS)])
def test_unusable_options_and_tables_end_the_source_before_it_connects(options, line, logs):
    port = free_port()  # nothing listens there: a connect would say so
    opts = with_options({"host": "127.0.0.1", "tcp_port": port, "registers": [{"name": "a", "address": 0}]}, options)
    with OrvixRuntime(config({"id": "m", "protocol": "modbus", "options": opts})) as rt:
        seen = log_line(logs, "error", line)
        assert wait_for(lambda: not driver(rt, "m")["running"])
        stats = driver(rt, "m")
    assert ("error", line) in seen
    assert not any("Modbus TCP" in text for _, text in seen + logs())
    assert stats["requests"] == 0
    assert stats["configuration_refused"] is True


@pytest.mark.parametrize("options", [
    *({"registers": r} for r, _ in BAD_TABLES), *(o for o, _ in BAD_OPTIONS)])
def test_the_configuration_check_refuses_what_the_driver_refuses(options):
    # orvix check's errors and the driver's refusals are two readings of one
    # rule set: every table and option above that ends the source is an error
    # there too, at that source's options; the same source without it is none.
    from orvix_core import checking

    good = {"host": "127.0.0.1", "registers": [{"name": "a", "address": 0}]}
    entry = {"id": "m", "protocol": "modbus", "options": with_options(good, options)}
    problems = checking.errors({"sources": [entry]})
    assert problems and all(p.place.startswith('sources[0] ("m") options') for p in problems), problems
    assert checking.errors({"sources": [{**entry, "options": good}]}) == []


@pytest.mark.parametrize("key, value, want", [
    ("unit", "1", "number"), ("timeout_ms", "100", "number"), ("transport", 1, "string"),
    ("rs485", 1, "boolean"), ("merge_gap", [8], "number")])
def test_a_wrong_option_type_raises_from_start(key, value, want):
    rt = OrvixRuntime(config({"id": "m", "protocol": "modbus", "options": {key: value}}))
    with pytest.raises(RuntimeError, match=rf"type_error\.302\] type must be {want}"):
        rt.start()
    rt.stop()


def test_connection_refused_ends_the_source(logs):
    port = free_port()
    src = {"id": "m", "protocol": "modbus",
           "options": {"tcp_port": port, "registers": [{"name": "a", "address": 0}]}}
    with OrvixRuntime(config(src)) as rt:
        line = f"Failed to connect to Modbus TCP 127.0.0.1:{port}: Connection refused"
        assert ("error", line) in log_line(logs, "error", line)
        assert wait_for(lambda: not driver(rt, "m")["running"])
        stats = driver(rt, "m")
    assert stats["requests"] == 0 and "connected" not in stats
    assert "configuration_refused" not in stats  # a device that cannot be reached may be there later


@pytest.mark.parametrize("transport", ["tcp", "rtu"])
def test_stop_ends_a_long_wait_for_an_answer(peer, transport, logs):
    p = peer(transport, {"1": {"holding": {"0": [1]}}})
    src = source("m", p.options, [{"name": "a", "address": 0}], unit=42, timeout_ms=20000)
    rt = OrvixRuntime(config(src))
    rt.start()
    assert wait_for(lambda: driver(rt, "m")["requests"] == 1)
    stopper = threading.Thread(target=rt.stop)
    stopper.start()
    stopper.join(timeout=15)  # a guard against a hang: the answer's wait lasts 20 s
    assert not stopper.is_alive()
    seen = log_line(logs, "info", "Stopped driver: m")
    # Had the stop waited the timeout out, the driver would have said so first.
    assert not any("did not answer" in text for _, text in seen)


PEER_GONE = ("closed by the peer", "Connection reset by peer", "Broken pipe")


def test_tcp_reconnects_after_the_peer_restarts(peer, logs):
    p = peer("tcp", {"1": {"holding": {"0": [7]}}})
    src = source("m", p.options, [{"name": "a", "address": 0}], reconnect=True)
    with OrvixRuntime(config(src)) as rt:
        assert payloads(rt, 2)[:2] == [{"a": 7}] * 2
        p.stop_server()
        assert wait_for(lambda: not driver(rt, "m")["connected"])
        p.start()
        assert wait_until_listening(p.port)
        assert wait_for(lambda: driver(rt, "m")["reconnects"] == 1 and driver(rt, "m")["connected"])
        rt.get_messages()
        assert payloads(rt, 2)[:2] == [{"a": 7}] * 2
    text = [m for _, m in logs()]
    conn = f"127.0.0.1:{p.port}"
    # The peer's end comes as an orderly close or, with a request on its way, a reset.
    assert any(m in text for m in (f"Modbus connection {conn} lost: {why}" for why in PEER_GONE))
    assert any(m.startswith(f"Reopened Modbus connection {conn} after ") for m in text)


def test_a_lost_connection_without_reconnect_is_said_once_and_ends(peer, logs):
    p = peer("tcp", {"1": {"holding": {"0": [7]}}})
    with OrvixRuntime(config(source("m", p.options, [{"name": "a", "address": 0}]))) as rt:
        assert payloads(rt, 1)
        p.stop_server()
        assert wait_for(lambda: not driver(rt, "m")["running"])
    conn = f"127.0.0.1:{p.port}"
    seen = logs()
    assert any(("error", f"Modbus connection {conn} lost: {why}; it is not reopened "
                         '(set "reconnect": true to reopen it)') in seen for why in PEER_GONE)


def test_rs485_mode_refused_by_a_pty(peer, logs):
    p = peer("rtu", {"1": {"holding": {"0": [1]}}})
    with OrvixRuntime(config(source("m", p.options, [{"name": "a", "address": 0}], rs485=True))) as rt:
        assert wait_for(lambda: not driver(rt, "m")["running"])
        assert driver(rt, "m")["configuration_refused"] is True
    assert ("error", f"Failed to set RS-485 mode on {p.options['port']}: Inappropriate ioctl for device") in logs()


def test_sources_that_disagree_on_a_ports_settings_leave_it_to_the_first(peer, logs):
    p = peer("rtu", {"1": {"holding": {"0": [5]}}})
    fast = source("fast", p.options, [{"name": "a", "address": 0}])
    slow = source("slow", {**p.options, "baudrate": 9600}, [{"name": "a", "address": 0}])
    with OrvixRuntime(config(fast, slow)) as rt:
        line = (f"Modbus sources on {p.options['port']} disagree on line settings: "
                "baudrate 9600 against 115200")
        seen = log_line(logs, "error", line)
        assert wait_for(lambda: not driver(rt, "slow")["running"])
        assert driver(rt, "slow")["configuration_refused"] is True
        assert payloads(rt, 2, "fast")[:2] == [{"a": 5}] * 2
        assert "configuration_refused" not in driver(rt, "fast")
    assert ("error", line) in seen
    # orvix check refuses the later source, at its port.
    from orvix_core import checking
    problems = checking.errors(json.loads(config(fast, slow)))
    assert [(p.place, p.message) for p in problems] == [
        ('sources[1] ("slow") options.port', 'the port of sources[0] ("fast") with other line settings '
                                             "(baudrate 9600 against 115200); sources on one port must agree")]


@pytest.mark.parametrize("misbehaviour", [
    # A frame waiting before the first request, with the first transaction id
    # a client that counts from 1 would use.
    {"on_accept": mbap_answer(1, 1, [HostilePeer.STRAY])},
    # After every answer, a frame with the next request's transaction id.
    {"next_id": True},
], ids=["frame on accept", "answers ahead"])
def test_tcp_takes_an_answer_only_for_the_request_in_flight(hostile, misbehaviour):
    peer = hostile(**misbehaviour)
    with OrvixRuntime(config(source("m", peer.options, [{"name": "a", "address": 0}]))) as rt:
        got = payloads(rt, 5, timeout=10)
        stats = driver(rt, "m")
    assert got[:5] == [{"a": 100}] * 5
    assert stats["timeouts"] == 0 and stats["responses"] >= 5, stats
    # Each stray frame is dropped and counted once: the one on accept, or one
    # per answer (the newest may not have been looked at yet).
    if "on_accept" in misbehaviour:
        assert stats["frame_errors"] == 1, stats
    else:
        assert stats["responses"] - 1 <= stats["frame_errors"] <= stats["responses"], stats


def test_a_poll_keeps_what_was_answered_before_the_connection_was_lost(hostile, logs):
    # Two requests a poll; the peer closes after every answer, so the second
    # never gets one and every poll ends with the connection lost.
    peer = hostile(close_after=True)
    registers = [{"name": "a", "address": 0}, {"name": "b", "address": 100}]
    with OrvixRuntime(config(source("m", peer.options, registers, reconnect=True))) as rt:
        got = payloads(rt, 3, timeout=10)
        stats = driver(rt, "m")
    assert got[:3] == [{"a": 100}] * 3
    assert stats["reconnects"] >= 2, stats
    assert any(text.startswith(f"Modbus connection 127.0.0.1:{peer.port} lost: ") for _, text in logs())


def rtu_answer(unit, words):
    """An RTU answer to a holding-register read carrying `words`."""
    body = bytes([unit, 3, 2 * len(words)]) + b"".join(w.to_bytes(2, "big") for w in words)
    crc = 0xFFFF
    for byte in body:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return body + crc.to_bytes(2, "little")


def test_a_late_rtu_answer_on_a_busy_line_is_not_taken_for_the_next_request(pty_line):
    # The unit plays a slow device on a line that keeps talking: after the
    # request for register 0 it sends noise (a byte every 10 ms) past the
    # driver's timeout, then its answer 111, well after the 3.5 characters of
    # silence (58 ms at 600 baud) that part frames. Register 10 (the next
    # request, of the same function and length) it answers 222 at once. The
    # next request may only go out once the line has been silent for a whole
    # frame gap, so the late answer is read and dropped before it.
    line = pty_line()
    timeout_s = 0.3
    done = threading.Event()

    def unit():
        pending = b""
        while not done.is_set():
            if not select.select([line.master], [], [], 0.05)[0]:
                continue
            pending += os.read(line.master, 256)
            while len(pending) >= 8:
                request, pending = pending[:8], pending[8:]
                address = int.from_bytes(request[2:4], "big")
                if address == 10:
                    line.write(rtu_answer(1, [222]))
                    continue
                until = time.monotonic() + timeout_s + 0.1
                while time.monotonic() < until and not done.is_set():
                    line.write(b"\x00")
                    time.sleep(0.01)
                line.write(rtu_answer(1, [111]))

    player = threading.Thread(target=unit, daemon=True)
    player.start()
    registers = [{"name": "a", "address": 0}, {"name": "b", "address": 10}]
    src = source("m", {"transport": "rtu", "port": line.path, "baudrate": 600}, registers, merge_gap=0,
                 timeout_ms=int(timeout_s * 1000))
    try:
        with OrvixRuntime(config(src)) as rt:
            got = payloads(rt, 3, timeout=15)
    finally:
        done.set()
        player.join(timeout=10)
    assert got[:3] == [{"b": 222}] * 3
