"""Reads the batches that an OrvixRuntime publishes in shared memory.

Needs nothing but the standard library, so any local process can use it (or
copy it). The segment "orvix_shm" (file /dev/shm/orvix_shm on Linux) holds:

    offset 0            uint32 record_count, native byte order
    offset 4 + 624*k    record k: source_id (64 bytes, zero-terminated UTF-8),
                        protocol (32 bytes, same), timestamp (float64, seconds
                        since the epoch), payload (512 bytes, the first
                        payload_size carry compact JSON, possibly cut at 512),
                        payload_size (uint32), 4 bytes of padding

The writer gives no synchronisation: a read that overlaps a batch being
written can see a new count with older or half-copied records. Read twice and
compare when that matters, or read right after the producer's get_messages().

    python shm_reader.py              # print the current batch once
    python shm_reader.py --watch 0.2  # print each change, every 0.2 s
    python shm_reader.py --json       # the batch as JSON (payload in hex too)
    python shm_reader.py --summary 0.5  # one line per new batch
"""

import argparse
import json
import mmap
import struct
import sys
import time

SEGMENT = "/dev/shm/orvix_shm"
HEADER = struct.Struct("=I")
RECORD = struct.Struct("=64s32sd512sI4x")  # packed, native order: 624 bytes
assert RECORD.size == 624


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def decode_record(raw: bytes) -> dict:
    source_id, protocol, timestamp, payload, size = RECORD.unpack(raw)
    payload = payload[: min(size, 512)]
    return {"source_id": _text(source_id), "protocol": _text(protocol),
            "timestamp": timestamp, "payload": payload}


def read_segment(path: str = SEGMENT, stale: bool = False) -> tuple[int, list[dict]]:
    """(record_count, records). With `stale`, every slot that fits is
    returned, including those left over from earlier, longer batches."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) as seg:
        (count,) = HEADER.unpack_from(seg, 0)
        capacity = (len(seg) - HEADER.size) // RECORD.size
        n = capacity if stale else min(count, capacity)
        records = [decode_record(seg[HEADER.size + RECORD.size * k:
                                     HEADER.size + RECORD.size * (k + 1)]) for k in range(n)]
    return count, records


def _print_batch(count: int, records: list[dict]) -> None:
    print(f"record_count={count}")
    for r in records:
        print(f"  {r['timestamp']:.6f} {r['source_id']} ({r['protocol']}): "
              f"{r['payload'].decode('utf-8', errors='replace')}")


def _summarise(path: str, interval: float) -> int:
    last = None
    while True:
        count, records = read_segment(path)
        if records and records != last:
            sources = sorted({r["source_id"] for r in records})
            newest = records[-1]
            print(f"batch of {count}: sources {', '.join(sources)}; newest "
                  f"{newest['source_id']} {newest['payload'].decode('utf-8', errors='replace')}",
                  flush=True)
            last = records
        time.sleep(interval)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--path", default=SEGMENT)
    parser.add_argument("--json", action="store_true", help="print the batch as JSON")
    parser.add_argument("--stale", action="store_true", help="include slots past record_count")
    parser.add_argument("--watch", type=float, metavar="SECONDS",
                        help="keep printing each new batch at this interval")
    parser.add_argument("--summary", type=float, metavar="SECONDS",
                        help="keep printing one line per new batch at this interval")
    args = parser.parse_args(argv)
    try:
        if args.json:
            count, records = read_segment(args.path, args.stale)
            for r in records:
                r["payload_hex"] = r["payload"].hex()
                r["payload"] = r["payload"].decode("utf-8", errors="replace")
            print(json.dumps({"record_count": count, "records": records}))
            return 0
        if args.summary is not None:
            return _summarise(args.path, args.summary)
        last = None
        while True:
            snapshot = read_segment(args.path, args.stale)
            if snapshot != last:
                _print_batch(*snapshot)
                last = snapshot
            if args.watch is None:
                return 0
            time.sleep(args.watch)
    except FileNotFoundError:
        print(f"no segment at {args.path} (is a runtime alive?)", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
