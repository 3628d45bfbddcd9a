"""``orvix modbus read`` and ``scan``, and ``orvix run`` with a Modbus
source, as real processes against pymodbus's server."""

import json
import struct

import pytest

from modbus_peer import HostilePeer, ModbusPeer, free_port, mbap_answer
from orvix_process import orvix, segment_name

# 230.5 as float32, its words low first (CDAB), then 1.5 as float64 in ABCD.
F32_CDAB = [0x8000, 0x4366]
F64 = [w for w in struct.unpack(">4H", struct.pack(">d", 1.5))]


@pytest.fixture
def peer(tmp_path):
    made = []

    def make(transport="tcp"):
        made.append(ModbusPeer(transport, {"1": {"holding": {"0": F32_CDAB + F64}, "coil": {"0": [1, 0, 1]}},
                                           "3": {"holding": {"9": [1]}}}, tmp_path))
        return made[-1]
    yield make
    for p in made:
        p.close()


def line_args(p):
    if p.transport == "tcp":
        return ["--tcp", f"127.0.0.1:{p.port}"]
    return ["--rtu", p.options["port"], "--baudrate", str(p.options["baudrate"])]


def test_read_shows_every_order(peer):
    p = peer()
    status, out, err = orvix("modbus", "read", *line_args(p), "0", "2")
    assert status == 0, err
    text = out.decode()
    assert "0        0x8000  32768   -32768" in text.splitlines()
    assert "  CDAB  uint32 1130790912  int32 1130790912  float32 230.5" in text.splitlines()


def test_read_json_holds_every_type_of_the_first_pair_and_quadruple(peer):
    p = peer()
    status, out, err = orvix("modbus", "read", *line_args(p), "--json", "2", "4")
    assert status == 0, err
    got = json.loads(out)
    raw = struct.pack(">4H", *F64)
    swapped = b"".join(raw[i:i + 2][::-1] for i in range(0, 8, 2))

    def orders(fmt, size):
        abcd, badc = raw[:size], swapped[:size]
        words = lambda b: [b[i:i + 2] for i in range(0, size, 2)]  # noqa: E731
        cdab, dcba = b"".join(words(abcd)[::-1]), b"".join(words(badc)[::-1])
        return {o: struct.unpack(fmt, b)[0] for o, b in
                (("ABCD", abcd), ("CDAB", cdab), ("BADC", badc), ("DCBA", dcba))}
    want = {"registers": F64, "uint16": F64, "int16": [struct.unpack(">h", struct.pack(">H", w))[0] for w in F64],
            "uint32": orders(">I", 4), "int32": orders(">i", 4), "float32": orders(">f", 4),
            "uint64": orders(">Q", 8), "int64": orders(">q", 8), "float64": orders(">d", 8)}
    assert got == want
    assert got["float64"]["ABCD"] == 1.5


@pytest.mark.parametrize("args, line", [
    (["--unit", "1", "100", "2"],
     "Modbus unit 1 on {conn} answered exception 2 (illegal data address) to a read of holding 100-101"),
    (["--unit", "7", "--timeout-ms", "100", "0"], "Modbus unit 7 on {conn} did not answer within 100 ms"),
])
def test_read_without_an_answer_says_why(peer, args, line):
    p = peer()
    status, out, err = orvix("modbus", "read", *line_args(p), *args)
    assert (status, out, err) == (1, b"", "orvix: " + line.format(conn=f"127.0.0.1:{p.port}") + "\n")


def test_read_bits_and_a_refused_connection():
    port = free_port()
    status, _, err = orvix("modbus", "read", "--tcp", f"127.0.0.1:{port}", "0")
    assert (status, err) == (1, f"orvix: Failed to connect to Modbus TCP 127.0.0.1:{port}: Connection refused\n")


@pytest.mark.parametrize("transport", ["tcp", "rtu"])
def test_scan_lists_the_units_that_answer(peer, transport):
    p = peer(transport)
    # A timeout that a Python server answering its first request meets.
    status, out, err = orvix("modbus", "scan", *line_args(p), "--units", "1-4,9", "--timeout-ms", "500")
    assert status == 0, err
    assert out.decode().splitlines() == ["unit 1: answered", "unit 3: answered exception 2 (illegal data address)"]
    status, out, _ = orvix("modbus", "read", *line_args(p), "--table", "coil", "0", "3")
    assert (status, out.decode().split()) == (0, ["address", "value", "0", "1", "1", "0", "2", "1"])


def test_scan_with_no_unit_answering_fails(peer):
    p = peer()
    status, out, err = orvix("modbus", "scan", *line_args(p), "--units", "5,6", "--timeout-ms", "50")
    assert (status, out, err) == (1, b"", f"orvix: no unit answered on 127.0.0.1:{p.port} (2 units asked for "
                                          "holding 0, 50 ms each)\n")


@pytest.fixture
def hostile():
    made = []

    def make(**misbehaviour):
        made.append(HostilePeer(**misbehaviour))
        return made[-1]
    yield make
    for p in made:
        p.close()


def test_read_and_scan_take_no_frame_sent_before_their_request(hostile):
    # A stale answer waits on every new connection: one register (read would
    # print it), then one of two registers (scan would take unit 1 for
    # broken), both with the first transaction id a client counting from 1 uses.
    p = hostile(on_accept=mbap_answer(1, 1, [HostilePeer.STRAY]))
    status, out, err = orvix("modbus", "read", "--tcp", f"127.0.0.1:{p.port}", "--json", "0")
    assert status == 0, err
    assert json.loads(out)["registers"] == [100]
    p = hostile(on_accept=mbap_answer(1, 1, [HostilePeer.STRAY] * 2))
    status, out, err = orvix("modbus", "scan", "--tcp", f"127.0.0.1:{p.port}", "--units", "1-2",
                             "--timeout-ms", "200")
    assert (status, out.decode().splitlines()) == (0, ["unit 1: answered"]), err


def test_scan_goes_on_after_a_gateway_drops_the_connection(hostile):
    # The gateway closes the connection when asked for a unit it does not
    # have; the scan opens a new one for the next unit and says what happened.
    p = hostile(units=(3,), drop_unknown=True)
    status, out, err = orvix("modbus", "scan", "--tcp", f"127.0.0.1:{p.port}", "--units", "1-4",
                             "--timeout-ms", "500")
    assert (status, out.decode().splitlines()) == (0, ["unit 3: answered"]), err
    assert err == (f"orvix: the connection to 127.0.0.1:{p.port} was lost while asking units 1, 2, 4 "
                   "(closed by the peer); the scan reconnected and went on\n")
    assert p.connections == 4


def test_run_reads_a_modbus_source(peer, tmp_path):
    p = peer()
    config = tmp_path / "modbus.json"
    config.write_text(json.dumps({"shm_name": segment_name(), "sources": [
        {"id": "plc", "protocol": "modbus", "options": {
            **p.options, "poll_interval_us": 20000,
            "registers": [{"name": "temp", "type": "float32", "order": "CDAB", "address": 0},
                          {"name": "relay", "table": "coil", "address": 2}]}}]}))
    status, out, err = orvix("run", str(config), "--duration", "1")
    assert status == 0, err
    records = [json.loads(line) for line in out.splitlines()]
    assert records and all(r["source_id"] == "plc" and r["protocol"] == "modbus" for r in records)
    assert {json.dumps(r["payload"]) for r in records} == {'{"relay": true, "temp": 230.5}'}
