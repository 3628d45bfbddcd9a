"""The Parquet sink's CPU per record, in both layouts, against a plain
pyarrow loop writing the same table, timed side by side in one run.

Usage: parquet_sink.py [--records N] [--rounds N] [--per-flush N]

The records are made once, as the command hands them to its sinks (batches
of 500 records, the raw 624-byte records of three csv-like sources whose
payloads hold three numbers), then each round writes them all, in turn, with:

  sink, payload layout   ParquetSink(layout="payload"): its journal written
                         and a row group every --per-flush records, synced
                         and closed at the end
  plain, payload layout  the same four columns built from the same records
                         and written with pyarrow.parquet.ParquetWriter, a
                         row group every --per-flush records
  sink, columns layout   ParquetSink(layout="columns"), the same way
  plain, columns layout  each payload parsed with json.loads and its known
                         keys put into typed columns, written the same way

The order rotates from round to round, so load from other work falls on each
alike. Timings are CPU time of this process (the sink works on the caller's
thread), per record; the ratios are of the medians.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq

from orvix_core.records import RECORD, Batch, Source
from orvix_core.sinks import ParquetSink

BATCH = 500
SOURCES = [Source(name, "serial") for name in ("thermo", "baro", "room")]
LATER = 1e12  # a tick this far on finds every wait over: the journal and a row group now


def make_batches(count):
    """Batches of the raw records, and the payload bytes of each."""
    batches = []
    for start in range(0, count, BATCH):
        view, sources = bytearray(), []
        for n in range(start, min(start + BATCH, count)):
            source = SOURCES[n % len(SOURCES)]
            payload = b'{"h":%d,"p":%d.25,"t":%d.5}' % (30 + n % 40, 1000 + n % 30, 15 + n % 12)
            head = source.source_id.encode().ljust(64, b"\0") + b"serial".ljust(32, b"\0")
            view += RECORD.pack(head, 1765870000.0 + n * 0.001, payload, len(payload))
            sources.append(source)
        batches.append(Batch(memoryview(bytes(view)), [b""] * len(sources), sources))
    return batches


def run_sink(batches, folder, layout, per_flush):
    sink = ParquetSink(os.path.join(folder, f"sink-{layout}.parquet"), layout=layout)
    since = 0
    for batch in batches:
        sink.write(batch)
        since += len(batch)
        if since >= per_flush:
            sink.tick(LATER)
            since = 0
    sink.close()
    return sink.records


def run_plain(batches, folder, layout, per_flush):
    """What a program of one's own would write: the same table, built from
    the same records with pyarrow, one row group per --per-flush records."""
    ts_type = pa.timestamp("us", tz="UTC")
    source_type = pa.dictionary(pa.int32(), pa.string())
    writer = None
    written = 0
    waiting = []

    def write_out():
        nonlocal writer, written
        ids, protocols, micros, payloads = [], [], [], []
        for batch in waiting:
            timestamps, raw = batch.fields()
            ids += [s.source_id for s in batch.sources]
            protocols += [s.protocol for s in batch.sources]
            micros += [round(t * 1e6) for t in timestamps]
            payloads += raw
        columns = {"source_id": pa.array(ids, source_type), "protocol": pa.array(protocols, pa.string()),
                   "timestamp": pa.array(micros, ts_type)}
        if layout == "payload":
            columns["payload"] = pa.array([p.decode("utf-8", errors="replace") for p in payloads], pa.string())
        else:
            rows = [json.loads(p) for p in payloads]
            for key in ("h", "p", "t"):
                columns[key] = pa.array([float(r[key]) for r in rows], pa.float64())
        table = pa.table(columns)
        if writer is None:
            writer = pq.ParquetWriter(os.path.join(folder, f"plain-{layout}.parquet"), table.schema)
        writer.write_table(table, row_group_size=len(table))
        written += len(table)
        waiting.clear()

    since = 0
    for batch in batches:
        waiting.append(batch)
        since += len(batch)
        if since >= per_flush:
            write_out()
            since = 0
    if waiting:
        write_out()
    writer.close()
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--per-flush", type=int, default=25000,
                        help="records per journal write and row group (5 s at 5000 records/s)")
    args = parser.parse_args()

    batches = make_batches(args.records)
    ways = {("sink", "payload"): run_sink, ("plain", "payload"): run_plain,
            ("sink", "columns"): run_sink, ("plain", "columns"): run_plain}
    names = list(ways)
    per_record = {name: [] for name in names}
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        # Once each before timing: pyarrow loads what it needs at first use.
        for (who, layout), way in ways.items():
            way(batches[:2], folder, layout, args.per_flush)
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
        for r in range(args.rounds):
            for who, layout in names[r % 4:] + names[:r % 4]:
                for batch in batches:
                    batch._fields = None  # each way decodes the records, as it would from a take
                start = time.process_time()
                written = ways[who, layout](batches, folder, layout, args.per_flush)
                per_record[who, layout].append((time.process_time() - start) / args.records * 1e6)
                if written != args.records:
                    problems.append(f"{who} {layout} wrote {written} of {args.records}")
                for name in os.listdir(folder):
                    os.unlink(os.path.join(folder, name))
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)

    def spread(values):
        return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"

    print(f"Writing {args.records} records in batches of {BATCH}, a journal write and a row group every "
          f"{args.per_flush}; median of {args.rounds} rounds (min-max), us of CPU per record:")
    for (who, layout), values in per_record.items():
        print(f"  {who + ', ' + layout + ' layout':24s} {spread(values)}")
    print("ratios (medians), the sink vs the plain loop:")
    for layout in ("payload", "columns"):
        ratio = statistics.median(per_record["sink", layout]) / statistics.median(per_record["plain", layout])
        print(f"  {layout + ' layout':24s} {ratio:6.2f}")
    for p in problems:
        print(f"PROBLEM: {p}")
    if problems:
        sys.exit(f"parquet_sink: {len(problems)} problem(s), see above")


if __name__ == "__main__":
    main()
