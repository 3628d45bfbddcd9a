"""The two helper processes of the torn-copy test.

    python shm_snapshots.py feed FD          # writes lines to FD until killed
    python shm_snapshots.py read NAME PAIRS  # takes PAIRS pairs of snapshots

The reader maps a segment, waits for the first batch, then takes snapshots in
pairs, one with the sequence protocol
(orvix_core.shm's take_snapshot) and one plain copy, and checks each
against the lines' own checksums. Prints one JSON object.

Every line the test streams in is f"{i:08d}-{filler}-{crc32:08x}", so a record
proves by itself whether it was copied whole, and the records of one batch
carry consecutive numbers i."""

import json
import mmap
import os
import sys
import time
import zlib

import orvix_core.shm as shm_reader


def line(i: int) -> bytes:
    """Line i: its number, a filler whose length and letter depend on i (so
    that two lines differ all along), and the checksum of both."""
    body = b"%08d-%s" % (i, bytes([97 + i % 26]) * (40 + i * 37 % 400))
    return body + b"-%08x\n" % zlib.crc32(body)


def feed(fd: int) -> int:
    i = 0
    while True:
        chunk = b"".join(line(k) for k in range(i, i + 50))
        i += 50
        view = memoryview(chunk)
        while view:
            view = view[os.write(fd, view):]


def line_number(record: dict):
    """The line's number if the record is one whole line, else None."""
    if record["source_id"] != "torn" or record["protocol"] != "serial":
        return None
    payload = record["payload"]
    if record["payload_size"] != len(payload) or not payload.startswith(b'{"raw":"') \
            or not payload.endswith(b'"}'):
        return None
    body, _, crc = payload[8:-2].rpartition(b"-")
    if len(crc) != 8 or zlib.crc32(body) != int(crc, 16):
        return None
    return int(body[:8])


def judge(count: int, raw: bytes):
    """(first line number, whole): whole when every record is a whole line,
    the records are consecutive lines and there are `count` of them."""
    records = shm_reader.Snapshot(count, raw, None, 0).records()
    numbers = [line_number(r) for r in records]
    if len(records) != count or not records or None in numbers:
        return None, False
    first = numbers[0]
    return first, numbers == list(range(first, first + count))


def read(name: str, pairs: int) -> int:
    with open(shm_reader.segment_path(name), "rb") as f, \
            mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) as seg:
        at = shm_reader.sequence_offset(len(seg))
        deadline = time.monotonic() + 60
        while shm_reader.SEQUENCE.unpack_from(seg, at)[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        accepted, plain, retries, gave_up = [], [], 0, 0
        for _ in range(pairs):
            try:
                snap = shm_reader.take_snapshot(seg)
            except shm_reader.GaveUp:
                gave_up += 1
            else:
                retries += snap.retries
                first, whole = judge(snap.record_count, snap.raw)
                accepted.append([snap.sequence, snap.record_count, first, whole])
            (count,) = shm_reader.HEADER.unpack_from(seg, 0)
            count = min(count, 105)
            first, whole = judge(count, seg[4:4 + 624 * count])
            plain.append([count, first, whole])
    print(json.dumps({"accepted": accepted, "plain": plain, "retries": retries, "gave_up": gave_up}))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "feed":
        sys.exit(feed(int(sys.argv[2])))
    sys.exit(read(sys.argv[2], int(sys.argv[3])))
