"""The processes of the stream tests, run as separate programs:

    stream_processes.py writer SHM_NAME STREAM_NAME SLOTS TOTAL SEED
        A runtime with one raw serial source on its own pseudo-terminal and
        the stream configured. Prints "READY" once constructed and started,
        waits for a line on standard input, then feeds TOTAL lines into the
        terminal (never more than the ring holds ahead of the takes, so none
        is dropped) while taking them in batches of varying size, by both
        ways of taking, with pauses of varying length. Prints "RESULT" and
        its statistics, then waits for another line on standard input
        (or its end) before it releases the runtime and exits.

    stream_processes.py follower STREAM_NAME
        A Follower from the next record written. Prints "ATTACHED", then
        reads until the writer is gone and nothing is left, checking every
        record it reads, and prints "RESULT" and what it found.

    stream_processes.py taker SHM_NAME STREAM_NAME
        A runtime as the writer's, fed by hand: prints "READY", then for
        each number N read from standard input feeds the next N lines, takes
        them all with one get_messages() and prints "TAKEN" and its
        statistics. Releases the runtime and exits at the end of its input.

Each line fed is "<i>:<body>:<crc>": i counts from 0, body is a stretch of
hex digits whose length and content depend on i, and crc is the CRC-32 of
"<i>:<body>". Line i becomes record number i of the stream (one source, no
drops), so a follower can check each record's number, content and order.
"""

import json
import os
import random
import sys
import threading
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

RING_ROOM = 12000  # lines fed ahead of the takes: less than the ring's 16383


def line_for(i):
    body = ("%08x" % zlib.crc32(b"%d" % i)) * (1 + i % 8)
    text = "%d:%s" % (i, body)
    return "%s:%08x" % (text, zlib.crc32(text.encode()))


def check_record(number, source_id, protocol, payload):
    """None when the record is the one written as number `number`, else why not."""
    try:
        raw = json.loads(payload)["raw"]
        i, body, crc = raw.split(":")
    except (ValueError, KeyError, TypeError):
        return f"record {number}: unreadable payload {payload[:80]!r}"
    if int(crc, 16) != zlib.crc32(f"{i}:{body}".encode()):
        return f"record {number}: checksum does not match {raw[:80]!r}"
    if int(i) != number or raw != line_for(number):
        return f"record {number} holds line {i}"
    if (source_id, protocol) != ("feed", "serial"):
        return f"record {number}: source {source_id!r}, protocol {protocol!r}"
    return None


def writer(shm_name, stream_name, slots, total, seed):
    from _orvix_core import OrvixRuntime
    from support import PtyLine, say, wait_for

    line = PtyLine()
    config = {"shm_name": shm_name, "stream": {"name": stream_name, "records": slots},
              "sources": [{"id": "feed", "protocol": "serial",
                           "options": {"port": line.path, "parser": "raw"}}]}
    rt = OrvixRuntime(json.dumps(config))
    rt.start()
    assert wait_for(line.raw, timeout=60)
    say("READY")
    sys.stdin.readline()

    taken = 0
    fed = 0
    lock = threading.Condition()

    def feed():
        nonlocal fed
        while fed < total:
            with lock:
                lock.wait_for(lambda: fed - taken < RING_ROOM // 2)
            upto = min(total, taken + RING_ROOM)
            if upto > fed:
                line.write("".join(line_for(i) + "\n" for i in range(fed, upto)).encode())
                fed = upto

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    rand = random.Random(seed)
    buffer = bytearray(4096 * 624)
    deadline = time.monotonic() + 600  # hang guard
    while taken < total and time.monotonic() < deadline:
        want = rand.choice((1, 2, 7, 64, 500, 1500, 4096))
        if rand.random() < 0.5:
            got = rt.get_messages_into(memoryview(buffer)[:want * 624])
        else:
            got = len(rt.get_messages())
        with lock:
            taken += got
            lock.notify_all()
        pause = rand.choice((0, 0, 0.0001, 0.001, 0.003))
        if pause or not got:
            time.sleep(pause or 0.0005)
    feeder.join(timeout=60)
    stats = json.loads(rt.get_stats())
    say("RESULT " + json.dumps({"taken": taken, "stats": stats}))
    sys.stdin.readline()
    del rt
    line.close()


def taker(shm_name, stream_name):
    from _orvix_core import OrvixRuntime
    from support import PtyLine, say, wait_for

    line = PtyLine()
    config = {"shm_name": shm_name, "stream": {"name": stream_name, "records": 1024},
              "sources": [{"id": "feed", "protocol": "serial",
                           "options": {"port": line.path, "parser": "raw"}}]}
    rt = OrvixRuntime(json.dumps(config))
    rt.start()
    assert wait_for(line.raw, timeout=60)
    say("READY")
    fed = 0
    for request in sys.stdin:
        n = int(request)
        line.write("".join(line_for(i) + "\n" for i in range(fed, fed + n)).encode())
        fed += n
        assert wait_for(lambda: json.loads(rt.get_stats())["buffer_size"] == n, timeout=30)
        taken = len(rt.get_messages())
        say("TAKEN " + json.dumps({"taken": taken, "stats": json.loads(rt.get_stats())}))
    del rt
    line.close()


def follower(stream_name):
    from orvix_core.stream import Follower
    from support import say

    f = Follower(stream_name)
    start = f.cursor
    say("ATTACHED")
    seen = missed = 0
    last = start - 1
    problems = []
    deadline = time.monotonic() + 900  # hang guard
    while time.monotonic() < deadline:
        records, lost = f.read()
        missed += lost
        for number, source_id, protocol, _, payload in records:
            if number <= last:
                problems.append(f"record {number} after record {last}")
            last = number
            problem = check_record(number, source_id, protocol, payload.decode("utf-8", "replace"))
            if problem:
                problems.append(problem)
        seen += len(records)
        if records or lost:
            continue
        if not f.writer_alive() and f.next_number() == f.cursor:
            break
        f.wait(0.5)
    say("RESULT " + json.dumps({"start": start, "seen": seen, "missed": missed,
                                "changes": f.changes, "problems": problems[:20]}))


if __name__ == "__main__":
    role, args = sys.argv[1], sys.argv[2:]
    if role == "writer":
        writer(args[0], args[1], int(args[2]), int(args[3]), int(args[4]))
    elif role == "taker":
        taker(args[0], args[1])
    else:
        follower(args[0])
