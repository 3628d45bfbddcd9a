"""The orvix command against the best plain Python loop on the module, side
by side in one run.

Usage: orvix_command.py [--lines N] [--rate LINES_PER_SECOND] [--rounds N]

Each round streams the same N csv lines (200000 by default) through a
pseudo-terminal that one serial source reads, three times in turn. The
lines are written at a steady rate (100000 a second by default, in bursts
every 2 ms): a pty written flat out feeds the driver faster than any Python
consumer takes records, and the ring would overflow for every program alike.

  orvix run       ``orvix run CONFIG --jsonl /dev/null --log-level off``
  loop, _into     a plain loop: selectors on fileno(), get_messages_into()
                  into one reused bytearray, the same JSON Lines bytes
                  (struct.iter_unpack and one %-format per record), written
                  to /dev/null in 1 MiB writes
  loop, list      the same with get_messages() and SensorMessage attributes

Every program is a process of its own, started and set up before the first
line is written. CPU is the process's user and system time from the first
line written to its exit (so it counts the stop and the last writes, not the
start-up); lines/s is the number of lines over the time from the first line
written until the source has read them all. Each program reports how many
records it took; any record lost is shown. The order of the three rotates each round.
"""

import argparse
import fcntl
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import textwrap
import time

PLAIN_LOOP = textwrap.dedent('''
    import json, os, selectors, signal, struct, sys
    import _orvix_core

    RECORD = struct.Struct("=96sd512sI4x")
    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    rt = _orvix_core.OrvixRuntime(open(sys.argv[1]).read())
    rt.start()
    out = os.open(os.devnull, os.O_WRONLY)
    starts = {}

    def start_of(source_id, protocol):
        return ('{"source_id":%s,"protocol":%s,"timestamp":' % (
            json.dumps(source_id, ensure_ascii=False), json.dumps(protocol, ensure_ascii=False))).encode()

    def checked(payload):
        try:
            json.loads(payload)
            return b',"payload":' + payload
        except ValueError:
            return b',"payload_text":' + json.dumps(payload.decode("utf-8", "replace"),
                                                     ensure_ascii=False).encode()

    if sys.argv[2] == "into":
        buffer = bytearray(RECORD.size * 16383)
        view = memoryview(buffer)

        def take():
            n = rt.get_messages_into(buffer)
            lines = []
            for head, ts, payload, size in RECORD.iter_unpack(view[:n * RECORD.size]):
                start = starts.get(head)
                if start is None:
                    start = starts[head] = start_of(head[:64].split(b"\\0")[0].decode(),
                                                    head[64:].split(b"\\0")[0].decode())
                if 0 < size < 512:
                    lines.append(b'%s%r,"payload":%s}\\n' % (start, ts, payload[:size]))
                else:
                    lines.append(b"%s%r%s}\\n" % (start, ts, checked(payload[:512])))
            return lines
    else:
        def take():
            lines = []
            for m in rt.get_messages():
                key = (m.source_id, m.protocol)
                start = starts.get(key)
                if start is None:
                    start = starts[key] = start_of(*key)
                payload = m.payload
                if 0 < len(payload) < 512:
                    lines.append(b'%s%r,"payload":%s}\\n' % (start, m.timestamp, payload))
                else:
                    lines.append(b"%s%r%s}\\n" % (start, m.timestamp, checked(payload)))
            return lines

    pending, size, taken = [], 0, 0

    def write(lines):
        global pending, size, taken
        taken += len(lines)
        data = b"".join(lines)
        pending.append(data)
        size += len(data)
        if size >= 1 << 20:
            os.write(out, b"".join(pending))
            pending, size = [], 0

    selector = selectors.DefaultSelector()
    selector.register(rt.fileno(), selectors.EVENT_READ)
    while not stop:
        if selector.select(0.25):
            write(take())
    rt.stop()
    while lines := take():
        write(lines)
    os.write(out, b"".join(pending))
    print("TAKEN", taken, flush=True)
''')


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def slave_waiting(slave):
    return int.from_bytes(fcntl.ioctl(slave, termios.FIONREAD, b"\0\0\0\0"), "little")


def write_paced(master, lines, rate):
    """Writes `lines` to the pty at `rate` lines a second, in bursts every 2 ms."""
    burst = max(1, int(rate * 0.002))
    start = time.monotonic()
    for k in range(0, len(lines), burst):
        view = memoryview(b"".join(lines[k:k + burst]))
        while view:
            view = view[os.write(master, view):]
        ahead = start + (k + burst) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def run_one(kind, data, rate, folder, round_no):
    lines = len(data)
    master, slave = os.openpty()
    config = folder / f"{kind}-{round_no}.json"
    config.write_text(json.dumps({"shm_name": f"orvix_bench_cmd_{os.getpid()}_{kind}", "sources": [
        {"id": "bench", "protocol": "serial", "options": {"port": os.ttyname(slave), "parser": "csv",
                                                           "csv_fields": ["t", "h"]}}]}))
    if kind == "orvix run":
        cmd = [sys.executable, "-m", "orvix_core", "run", str(config), "--jsonl", os.devnull, "--log-level", "off"]
    else:
        cmd = [sys.executable, "-c", PLAIN_LOOP, str(config), "into" if "_into" in kind else "list"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while termios.tcgetattr(slave)[3] & termios.ICANON:
        if time.monotonic() > deadline or proc.poll() is not None:
            sys.exit(f"{kind} never set the line up: {proc.communicate()}")
        time.sleep(0.01)
    time.sleep(0.3)  # the rest of its start-up
    ticks0 = cpu_ticks(proc.pid)
    t0 = time.monotonic()
    write_paced(master, data, rate)
    while slave_waiting(slave):
        time.sleep(0.001)
    read_all = time.monotonic() - t0
    proc.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(proc.pid, 0)
    out, err = proc.communicate()
    cpu = usage.ru_utime + usage.ru_stime - ticks0 / os.sysconf("SC_CLK_TCK")
    os.close(master)
    os.close(slave)
    if kind == "orvix run":
        m = re.search(r"bench \(serial\): (\d+) records", err.decode())
        ring = re.search(r"ring: (\d+) pushed, (\d+) dropped", err.decode())
        taken = int(m[1]) if m else -1
        dropped = int(ring[2]) if ring else -1
    else:
        taken, dropped = int(out.split()[-1]), 0
    if taken < 0:
        sys.exit(f"{kind} failed: {err.decode()[-2000:]}")
    return {"rate": lines / read_all, "cpu_per_line_us": cpu / taken * 1e6, "lost": lines - taken}


def spread(values, fmt="{:.2f}"):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))} - {fmt.format(max(values))})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=200000)
    parser.add_argument("--rate", type=float, default=100000.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    data = [b"%d.%d,%d\n" % (20 + n % 10, n % 100, 40 + n % 7) for n in range(args.lines)]
    kinds = ["orvix run", "loop, _into", "loop, list"]
    results = {k: [] for k in kinds}
    with tempfile.TemporaryDirectory() as folder:
        from pathlib import Path
        for r in range(args.rounds):
            order = kinds[r % 3:] + kinds[:r % 3]
            for kind in order:
                results[kind].append(run_one(kind, data, args.rate, Path(folder), r))
    print(f"{args.lines} csv lines through a pty at {args.rate:,.0f} lines/s, {args.rounds} rounds")
    print(f"{'program':<14}{'lines/s (median, range)':>34}{'CPU µs per line':>30}{'records lost':>16}")
    for kind in kinds:
        rates = [x["rate"] for x in results[kind]]
        cpu = [x["cpu_per_line_us"] for x in results[kind]]
        lost = sum(x["lost"] for x in results[kind])
        print(f"{kind:<14}{spread(rates, '{:,.0f}'):>34}{spread(cpu):>30}{lost:>16}")
    best = min(kinds[1:], key=lambda k: statistics.median(x["cpu_per_line_us"] for x in results[k]))
    ratios = [a["cpu_per_line_us"] / b["cpu_per_line_us"] for a, b in zip(results["orvix run"], results[best])]
    into_vs_list = [a["cpu_per_line_us"] / b["cpu_per_line_us"]
                    for a, b in zip(results["loop, _into"], results["loop, list"])]
    print(f"CPU per line, orvix run / best plain loop ({best}), per round: {spread(ratios)} (expected <= 1.25)")
    print(f"CPU per line, get_messages_into loop / get_messages loop, per round: {spread(into_vs_list)}")


if __name__ == "__main__":
    main()
