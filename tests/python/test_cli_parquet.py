"""``orvix run --parquet``: the file read back with pyarrow holds every
record taken, in its columns and types, after a normal end and after
SIGTERM."""

import datetime
import json
import signal

import pytest

from orvix_process import Orvix, feed, summary_counts, wait_raw, write_config
from support import serial_source, wait_for

@pytest.mark.parametrize("end", ["duration", "SIGTERM"])
def test_parquet_file(tmp_path, pty_line, end):
    import pyarrow as pa
    import pyarrow.parquet as pq

    lines = {"thermo": pty_line(), "gps": pty_line()}
    config = write_config(tmp_path / "c.json", serial_source("thermo", lines["thermo"], parser="csv"),
                          serial_source("gps", lines["gps"], parser="raw"))
    jsonl, parquet = tmp_path / "r.jsonl", tmp_path / "r.parquet"
    args = ["--duration", "3"] if end == "duration" else []
    run = Orvix(tmp_path, "run", config, "--jsonl", str(jsonl), "--parquet", str(parquet), *args)
    for line in lines.values():
        wait_raw(line)
    feed(lines["thermo"], [b"%d.5,40\n" % n for n in range(3000)])
    feed(lines["gps"], [b"$GPGGA,%d,\xff\n" % n for n in range(300)])
    if end == "SIGTERM":
        assert wait_for(lambda: jsonl.exists() and jsonl.read_bytes().count(b"\n") == 3300, timeout=30)
        run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    taken, _ = summary_counts(run.stderr())
    assert taken == {"thermo": 3000, "gps": 300}

    table = pq.read_table(parquet)
    assert table.schema == pa.schema([("source_id", pa.dictionary(pa.int32(), pa.string())),
                                      ("protocol", pa.string()),
                                      ("timestamp", pa.timestamp("us", tz="UTC")),
                                      ("payload", pa.string())])
    rows = table.to_pylist()
    records = [json.loads(r) for r in jsonl.read_bytes().splitlines()]
    assert len(rows) == len(records) == 3300
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    for row, record in zip(rows, records):
        assert (row["source_id"], row["protocol"]) == (record["source_id"], "serial")
        assert (row["timestamp"] - epoch) // datetime.timedelta(microseconds=1) == round(record["timestamp"] * 1e6)
        assert json.loads(row["payload"]) == record["payload"]
    assert [r for r in rows if r["source_id"] == "gps"][-1]["payload"] == '{"raw":"$GPGGA,299,\ufffd"}'


# --- --parquet-layout columns -----------------------------------------------

GGA = b"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"
RMC = b"$GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,171226,,,A,V*3A"
# 21.5 as float32 (ABCD), a uint16, and 2**63 + 5 as uint64.
MODBUS_REGISTERS = [0x41AC, 0x0000, 7, 0x8000, 0x0000, 0x0000, 0x0005]


def csv_case(line):
    source = serial_source("thermo", line, parser="csv", csv_fields=["time", "temp", "n"],
                           csv_types={"time": "text", "temp": "number", "n": "integer"})
    return [source], [[b"2026-12-17T21:22:%02d,21.%d,%d\n" % (k % 60, k % 10, k) for k in range(300)]]


def json_case(line):
    # A key that appears later, once the first records are in the file:
    # the next file, the same temp column.
    return [serial_source("room", line, parser="json")], [
        [b'{"temp": %d.25}\n' % (20 + k % 3) for k in range(200)],
        [b'{"temp": %d.5, "hum": %d}\n' % (18 + k % 4, 40 + k) for k in range(100)]]


def nmea_case(line):
    # A line that is no sentence goes to the payload column, known from the start.
    return [serial_source("gps", line, parser="nmea")], [[GGA + b"\n", RMC + b"\n", b"noise\n"] * 50]


def raw_case(line):
    return [serial_source("gps", line, parser="raw")], [[b"$GPGGA,%d,\xff\n" % k for k in range(200)]]


def modbus_case(peer):
    registers = [{"name": "temp", "address": 0, "type": "float32"}, {"name": "count", "address": 2},
                 {"name": "total", "address": 3, "type": "uint64"}, {"name": "relay", "table": "coil", "address": 0}]
    source = {"id": "meter", "protocol": "modbus",
              "options": {**peer.options, "poll_interval_us": 20000, "registers": registers}}
    return [source], []


COLUMNS_CASES = {
    # case: (sources and lines, {column: type} of the last file, files)
    "csv with types": (csv_case, {"time": "string", "temp": "double", "n": "int64"}, 1),
    "json that gains a key": (json_case, {"temp": "double", "hum": "double"}, 2),
    "nmea": (nmea_case, {"talker": "string", "lat": "double", "satellites": "int64", "valid": "bool",
                         "satellite_ids": "string", "payload": "string"}, 1),
    "raw": (raw_case, {"payload": "string"}, 1),
    "modbus": (modbus_case, {"temp": "double", "count": "int64", "total": "uint64", "relay": "bool"}, 1),
}


def expected_cell(value, arrow_type):
    """What a payload value reads back as from a column of `arrow_type`."""
    if value is None:
        return None
    if arrow_type == "double":
        return float(value)
    if arrow_type == "string" and not isinstance(value, str):
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return value


@pytest.mark.one_interpreter
@pytest.mark.parametrize("case", list(COLUMNS_CASES))
def test_columns_layout_read_by_pyarrow_and_duckdb(tmp_path, pty_line, case):
    import duckdb
    import pyarrow.parquet as pq

    make, want, file_count = COLUMNS_CASES[case]
    peer = None
    if case == "modbus":
        from modbus_peer import ModbusPeer
        peer = ModbusPeer("tcp", {"1": {"holding": {"0": MODBUS_REGISTERS}, "coil": {"0": [1]}}}, tmp_path)
        sources, lines = make(peer)
        line = None
    else:
        line = pty_line()
        sources, lines = make(line)
    try:
        config = write_config(tmp_path / "c.json", *sources)
        jsonl, parquet = tmp_path / "r.jsonl", tmp_path / "r.parquet"
        run = Orvix(tmp_path, "run", config, "--jsonl", str(jsonl), "--parquet", str(parquet),
                    "--parquet-layout", "columns", "--parquet-flush-seconds", "0.5")
        if line is not None:
            wait_raw(line)
            for phase in lines:
                feed(line, phase)
                assert wait_for((tmp_path / ".r.parquet.journal").exists, timeout=30)
        want_records = sum(map(len, lines)) or 50
        assert wait_for(lambda: jsonl.exists() and jsonl.read_bytes().count(b"\n") >= want_records, timeout=30)
        run.signal(signal.SIGTERM)
        assert run.wait() == 0, run.stderr()
    finally:
        if peer is not None:
            peer.close()
    records = [json.loads(r) for r in jsonl.read_bytes().splitlines()]
    files = sorted(tmp_path.glob("r.*.parquet"), key=lambda f: int(f.name.split(".")[1])) + [parquet]
    assert len(files) == file_count, run.stderr()
    if file_count > 1:
        assert f"orvix: parquet {parquet}: new column hum (double); finished {files[0]}, " \
               "the next file has the wider schema" in run.stderr()
    rows = []
    for f in files:
        table = pq.read_table(f)
        assert duckdb.sql(f"SELECT count(*) FROM '{f}'").fetchall() == [(table.num_rows,)]
        types = {field.name: str(field.type) for field in table.schema}
        rows += [(row, types) for row in table.to_pylist()]
    assert {k: v for k, v in types.items() if k in want} == want
    assert len(rows) == len(records)
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    for (row, types), record in zip(rows, records):
        assert (row["source_id"], row["protocol"]) == (record["source_id"], record["protocol"])
        assert (row["timestamp"] - epoch) // datetime.timedelta(microseconds=1) == round(record["timestamp"] * 1e6)
        payload = record["payload"]
        if "payload" in types and (not isinstance(payload, dict) or set(payload) == {"raw"}):
            assert json.loads(row["payload"]) == payload
            continue
        assert {k: row[k] for k in payload} == {k: expected_cell(v, types[k]) for k, v in payload.items()}
        assert all(row[k] is None for k in types if k not in payload and k not in (
            "source_id", "protocol", "timestamp"))
    if "temp" in want:
        # What a data person asks first, over every file of the run.
        names = ", ".join(f"'{f}'" for f in files)
        got = duckdb.sql(f"SELECT source_id, avg(temp) FROM read_parquet([{names}], union_by_name = true) "
                         "GROUP BY 1").fetchall()
        by_source = {}
        for record in records:
            by_source.setdefault(record["source_id"], []).append(record["payload"]["temp"])
        assert {s: pytest.approx(a, rel=1e-12) for s, a in got} == {
            s: sum(v) / len(v) for s, v in by_source.items()}
