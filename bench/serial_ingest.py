"""Serial ingest through _orvix_core against the same job written with pyserial,
measured side by side in one run.

Usage: serial_ingest.py [--reps R] [--lines N] [--idle-seconds S]

Every measurement runs in a fresh child process, so the OS accounting of that
child (user + system time of all its threads, from getrusage) covers exactly
one variant. This process is the device: it owns each pseudo-terminal and
writes the lines into its master side as fast as the pty takes them. Each
repetition runs the variants back to back, in rotating order, so load from
other work on a shared machine falls on all of them alike; the ratios are
taken within a repetition and the table shows medians with the spread
(min-max).

  ingest    N csv lines (about 26 bytes) into one serial source; the caller
            takes what has arrived every 10 ms until all N are in. Besides
            pyserial's readline() as users write it, a pyserial reader that
            takes whatever is waiting runs as a reference.
  idle      the same source with nothing arriving, caller still polling
  drain     one get_messages() (and SensorBuffer.drain()) with 16383 waiting
"""

import argparse
import json
import os
import queue
import resource
import select
import statistics
import subprocess
import sys
import termios
import threading
import time

FIELDS = ["temperature", "humidity", "pressure", "seq"]
POLL_PERIOD = 0.010      # how often the caller takes what has arrived
READ_TIMEOUT = 1.0       # pyserial's timeout, as its examples set it
RING_FULL = 16383        # records a full ring holds
WRITE_CHUNK = 1 << 16
DEADLINE = 600.0         # a child that has not finished by then has failed


def csv_lines(count, first=0):
    """Readings as a thermo/hygro/barometer would send them, CRLF-ended."""
    return b"".join(
        b"%.2f,%.1f,%.2f,%d\r\n"
        % (18.0 + (i % 997) / 100, 40.0 + (i % 211) / 10, 1013.25 - (i % 503) / 100, i)
        for i in range(first, first + count)
    )


def write_all(fd, data, alive=lambda: True):
    """Writes `data` to a pty master in big chunks. A pty takes only what fits
    in its buffer, so writes come back short or would block; wait for room
    instead of spinning, and give up if the reader went away."""
    os.set_blocking(fd, False)
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view[:WRITE_CHUNK]):]
        except BlockingIOError:
            _, writable, _ = select.select([], [fd], [], 1.0)
            if not writable and not alive():
                raise RuntimeError("the reader stopped taking data")


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def read_calls():
    """read() system calls made by this process so far, all threads."""
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("syscr:"))


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.002)


def line_is_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return not termios.tcgetattr(fd)[3] & termios.ICANON
    finally:
        os.close(fd)


# --- the two ways to do the job ----------------------------------------------

class NativeSource:
    """One OrvixRuntime with one csv serial source."""

    def __init__(self, path):
        import _orvix_core

        config = {"sources": [{"id": "bench", "protocol": "serial", "options": {
            "port": path, "baudrate": 115200, "parser": "csv", "csv_fields": FIELDS}}]}
        self.runtime = _orvix_core.OrvixRuntime(json.dumps(config))
        self.runtime.start()
        # Bytes written before the driver has made the line raw would be
        # echoed and cooked by the line discipline.
        wait_until(lambda: line_is_raw(path), 10.0, "the driver to open the port")

    def take(self):
        return self.runtime.get_messages()

    def check(self, records, expected):
        stats = json.loads(self.runtime.get_stats())
        last = json.loads(records[-1].payload)["seq"] if records else None
        problems = []
        if stats["total_dropped"]:
            problems.append(f"{stats['total_dropped']} dropped by the ring")
        if last != expected - 1:
            problems.append(f"last seq {last}")
        return problems

    def close(self):
        self.runtime.stop()


class PyserialSource:
    """What a Python user writes without the module: a reader thread on
    pyserial that parses each line and queues a record for the main thread."""

    def __init__(self, path):
        import serial

        self.port = serial.Serial(path, 115200, timeout=READ_TIMEOUT)
        self.records = queue.Queue()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopping.is_set():
            line = self.port.readline()
            if not line:
                continue
            values = line.decode("utf-8", "replace").strip().split(",")
            record = {name: float(v) for name, v in zip(FIELDS, values)}
            record["timestamp"] = time.time()
            self.records.put(record)

    def take(self):
        batch = []
        try:
            while True:
                batch.append(self.records.get_nowait())
        except queue.Empty:
            return batch

    def check(self, records, expected):
        last = int(records[-1]["seq"]) if records else None
        return [] if last == expected - 1 else [f"last seq {last}"]

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.port.close()


class PyserialChunkedSource(PyserialSource):
    """The same, reading whatever is waiting and splitting it into lines:
    a reference for what the per-byte reads of readline() cost."""

    def _read(self):
        pending = b""
        while not self.stopping.is_set():
            data = self.port.read(self.port.in_waiting or 1)
            if not data:
                continue
            *lines, pending = (pending + data).split(b"\n")
            for line in lines:
                values = line.decode("utf-8", "replace").strip().split(",")
                record = {name: float(v) for name, v in zip(FIELDS, values)}
                record["timestamp"] = time.time()
                self.records.put(record)


VARIANTS = {"native": NativeSource, "pyserial": PyserialSource, "chunked": PyserialChunkedSource}


# --- children: one measurement each ------------------------------------------

def child_ingest(variant, path, lines, report):
    source = VARIANTS[variant](path)
    cpu0, reads0, t0 = cpu_seconds(), read_calls(), time.perf_counter()
    report({"ready": True})  # the writer starts now
    deadline = t0 + DEADLINE
    count, tail = 0, []
    while count < lines and time.perf_counter() < deadline:
        time.sleep(POLL_PERIOD)
        batch = source.take()
        count += len(batch)
        tail = batch or tail
    wall = time.perf_counter() - t0
    cpu, reads = cpu_seconds() - cpu0, read_calls() - reads0
    problems = [] if count == lines else [f"{count} of {lines} arrived"]
    problems += source.check(tail, lines)
    source.close()
    report({"wall": wall, "cpu": cpu, "reads": reads, "count": count, "problems": problems})


def child_idle(variant, path, seconds, report):
    source = VARIANTS[variant](path)
    time.sleep(0.5)  # let start-up work settle
    cpu0, reads0, t0 = cpu_seconds(), read_calls(), time.perf_counter()
    count = 0
    while time.perf_counter() - t0 < seconds:
        time.sleep(POLL_PERIOD)
        count += len(source.take())
    wall = time.perf_counter() - t0
    cpu, reads = cpu_seconds() - cpu0, read_calls() - reads0
    source.close()
    report({"wall": wall, "cpu": cpu, "reads": reads,
            "problems": [f"{count} records arrived"] if count else []})


def child_drain(samples, report):
    """Times one get_messages() with a full ring, filled through a pty source
    the way acquisition fills it, and one SensorBuffer.drain() of a ring
    filled by push(). The two alternate, so load from other work on the
    machine falls on both alike."""
    import _orvix_core

    master, slave = os.openpty()
    source = NativeSource(os.ttyname(slave))
    runtime = source.runtime
    ring = _orvix_core.SensorBuffer()
    msg = _orvix_core.SensorMessage()
    msg.source_id, msg.protocol, msg.timestamp = "bench", "serial", time.time()
    msg.payload = b'{"humidity":40.2,"pressure":1013.25,"seq":12345,"temperature":21.53}'

    def ring_size():
        return json.loads(runtime.get_stats())["buffer_size"]

    def timed(take):
        t0 = time.perf_counter_ns()
        batch = take()
        elapsed = time.perf_counter_ns() - t0
        # Freeing the records is left out: it is not part of the call.
        return elapsed, len(batch)

    take_ns, drain_ns, problems = [], [], []
    for i in range(samples):
        write_all(master, csv_lines(RING_FULL, i * RING_FULL))
        wait_until(lambda: ring_size() == RING_FULL, 120.0, "a full ring")
        elapsed, taken = timed(runtime.get_messages)
        take_ns.append(elapsed)
        if taken != RING_FULL:
            problems.append(f"get_messages took {taken}")

        for _ in range(RING_FULL):
            ring.push(msg)
        elapsed, taken = timed(ring.drain)
        drain_ns.append(elapsed)
        if taken != RING_FULL:
            problems.append(f"drain took {taken}")
    source.close()
    os.close(master)
    os.close(slave)
    report({"get_messages_ns": take_ns, "drain_ns": drain_ns, "problems": problems})


def child_main(argv):
    job, channel = argv[0], int(argv[1])

    def report(message):
        os.write(channel, (json.dumps(message) + "\n").encode())

    if job == "ingest":
        child_ingest(argv[2], argv[3], int(argv[4]), report)
    elif job == "idle":
        child_idle(argv[2], argv[3], float(argv[4]), report)
    else:
        child_drain(int(argv[2]), report)


# --- the parent: the device side and the table -------------------------------

class Child:
    """A child running one job; it reports JSON lines on a pipe of its own,
    as the module's log lines take its standard output."""

    def __init__(self, *args):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--child", args[0], str(write_end), *map(str, args[1:])],
            pass_fds=[write_end], stdout=subprocess.DEVNULL)
        os.close(write_end)
        self.channel = os.fdopen(read_end)

    def alive(self):
        return self.proc.poll() is None

    def next_report(self):
        line = self.channel.readline()
        if not line:
            raise RuntimeError(f"child {self.proc.args[2:]} ended with status {self.proc.wait()}")
        return json.loads(line)

    def finish(self):
        report = self.next_report()
        self.proc.wait(timeout=30)
        self.channel.close()
        return report


def run_ingest(variant, data, lines):
    master, slave = os.openpty()
    try:
        child = Child("ingest", variant, os.ttyname(slave), lines)
        child.next_report()  # ready
        write_all(master, data, child.alive)
        return child.finish()
    finally:
        os.close(master)
        os.close(slave)


def run_idle(variant, seconds):
    master, slave = os.openpty()
    try:
        return Child("idle", variant, os.ttyname(slave), seconds).finish()
    finally:
        os.close(master)
        os.close(slave)


def spread(values, fmt):
    values = sorted(values)
    return f"{fmt(statistics.median(values))} ({fmt(values[0])}-{fmt(values[-1])})"


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} cores, {model}, Python {sys.version.split()[0]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--lines", type=int, default=200_000)
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    args = parser.parse_args()

    data = csv_lines(args.lines)
    names = ["native", "pyserial"]          # the comparison the table judges
    everyone = names + ["chunked"]           # ingest only, as a reference
    ingest = {v: [] for v in everyone}
    idle = {v: [] for v in names}
    drains, problems = [], []
    for rep in range(args.reps):
        order = names if rep % 2 == 0 else names[::-1]
        for v in everyone[rep % 3:] + everyone[:rep % 3]:
            r = run_ingest(v, data, args.lines)
            ingest[v].append(r)
            problems += [f"{v} ingest: {p}" for p in r["problems"]]
        for v in order:
            r = run_idle(v, args.idle_seconds)
            idle[v].append(r)
            problems += [f"{v} idle: {p}" for p in r["problems"]]
        d = Child("drain", 5).finish()
        drains.append(d)
        problems += [f"drain: {p}" for p in d["problems"]]
        print(f"run {rep + 1}/{args.reps}: ingest "
              + ", ".join(f"{v} {ingest[v][-1]['wall']:.1f} s" for v in everyone)
              + "; idle " + ", ".join(f"{v} {100 * idle[v][-1]['cpu'] / idle[v][-1]['wall']:.2f}%"
                                      for v in order), flush=True)

    def rate(r):
        return args.lines / r["wall"]

    def cpu_per_100k(r):
        return r["cpu"] / args.lines * 100_000

    def idle_share(r):
        return 100 * r["cpu"] / r["wall"]

    def ratios_to(table, other, f):
        return [f(a) / f(b) for a, b in zip(table["native"], table[other])]

    def ratios(table, f):
        return ratios_to(table, "pyserial", f)

    def verdict(values, ok):
        return "PASS" if ok(statistics.median(values)) else "BELOW"

    line_bytes = len(data) / args.lines
    throughput = ratios(ingest, rate)
    cpu_ratio = ratios(ingest, cpu_per_100k)
    idle_ratio = ratios(idle, idle_share)
    get_ns = [ns / RING_FULL for d in drains for ns in d["get_messages_ns"]]
    drain_ns = [ns / RING_FULL for d in drains for ns in d["drain_ns"]]

    def i0(x):
        return f"{x:,.0f}"

    def f2(x):
        return f"{x:.2f}"

    def f3(x):
        return f"{x:.3f}"

    rows = [
        ("lines per second", spread([rate(r) for r in ingest["native"]], i0),
         spread([rate(r) for r in ingest["pyserial"]], i0),
         spread(throughput, lambda x: f"{x:.1f}"), ">= 5", verdict(throughput, lambda x: x >= 5)),
        ("CPU s per 100000 lines", spread([cpu_per_100k(r) for r in ingest["native"]], f2),
         spread([cpu_per_100k(r) for r in ingest["pyserial"]], f2),
         spread(cpu_ratio, f3), "<= 0.2", verdict(cpu_ratio, lambda x: x <= 0.2)),
        ("read() calls per line", *(f"{statistics.median(r['reads'] for r in ingest[v]) / args.lines:.1f}"
                                    for v in names), "", "", ""),
        ("idle source, % of a core", spread([idle_share(r) for r in idle["native"]], f2),
         spread([idle_share(r) for r in idle["pyserial"]], f2),
         spread(idle_ratio, lambda x: f"{x:.1f}"), "", ""),
        ("idle read() calls per s", *(i0(statistics.median(r["reads"] / r["wall"] for r in idle[v]))
                                      for v in names), "", "", ""),
    ]
    head = ("", "native", "pyserial", "native/pyserial", "expected", "")
    widths = [max(len(str(row[i])) for row in rows + [head]) for i in range(len(head))]

    print()
    print(f"Serial ingest: {args.lines} csv lines of {line_bytes:.0f} bytes through a pty, "
          f"taken every {POLL_PERIOD * 1000:.0f} ms; idle: {args.idle_seconds:g} s with no data.")
    print(f"Median of {args.reps} runs (min-max); {machine()}.")
    print()
    for row in [head] + rows:
        print("  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(row, widths))).rstrip())
    chunked = ingest["chunked"]
    print(f"Reference, pyserial taking what is waiting (read(in_waiting)) and splitting lines:")
    print(f"  {spread(list(map(rate, chunked)), i0)} lines/s, "
          f"{spread(list(map(cpu_per_100k, chunked)), f2)} CPU s per 100000 lines; native/that: "
          f"{spread(ratios_to(ingest, 'chunked', rate), f2)} throughput, "
          f"{spread(ratios_to(ingest, 'chunked', cpu_per_100k), f2)} CPU per line")
    print()
    print(f"With {RING_FULL} records waiting, median of {len(get_ns)} calls (min-max), ns per message:")
    print(f"  OrvixRuntime.get_messages()  {spread(get_ns, i0)}")
    print(f"  SensorBuffer.drain()         {spread(drain_ns, i0)}")
    for p in problems:
        print(f"PROBLEM: {p}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2:])
    else:
        main()
