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
