"""Serial ingest through _orvix_core against the same job written with pyserial,
measured side by side in one run.

Usage: serial_ingest.py [--reps R] [--lines N] [--idle-seconds S] [--stops K]
                        [--drain-samples D]

Every measurement runs in a fresh child process, so the OS accounting of that
child (user + system time of all its threads, from getrusage) covers exactly
one variant. This process is the device: it owns each pseudo-terminal and
writes the lines into its master side as fast as the pty takes them. Each
repetition runs the variants back to back, in rotating order, so load from
other work on a shared machine falls on all of them alike; the ratios are
taken within a repetition and the table shows medians with the spread
(min-max).

  ingest    N csv lines (about 26 bytes) into one serial source. The native
            caller waits on the runtime's fileno() and takes what is queued
            with get_messages_into() into one preallocated buffer, as the
            docs recommend at such rates; lines the ring had to drop (a
            caller that got no core in time) count as part of the stream,
            so the run ends when taken + dropped = written. pyserial's
            readline() as users write it is taken from its queue every
            10 ms; a pyserial reader that takes whatever is waiting runs as
            a reference, and a plain C reader (poll(), read() what is
            waiting, count line feeds; built from line_count_reader.cpp) as
            the ceiling.
  modes     the native source in each parser mode ("csv", "json" with one
            flat object per line, "raw"): the reader thread's CPU per line
            for each (the payload step alone, against its JSON value
            reference, is bench/payload_writers.cpp).
  formats   the same four fields in other line formats: json objects with
            keys out of order and reversed, csv with "csv_types", and NMEA
            GGA sentences (their time of day counting the lines);
            reader-thread CPU per line against the sorted json object and
            the plain csv line
  idle      the same source with nothing arriving, caller still polling
  bus       an I2C source polled every 10 ms against the test bus emulation
            (busemu, preloaded into the child as the tests do)
  stop      OrvixRuntime.stop() of an idle serial source and of a bus source
            in the middle of a 10-minute interval, K times each
  drain     one get_messages() (and SensorBuffer.drain()) with 16383 waiting

Besides the whole process (getrusage), the reader's own thread is measured
from /proc/self/task/<tid>: its CPU time (schedstat) and its voluntary
context switches, each of which is one sleep and so one wake-up. The native
reader is found by its name, "orvix:<id>". The process-wide figures include
the caller's own polling, which would hide what an idle reader costs.

A child that makes no progress for STALL seconds reports what it saw and
ends; any such problem (or a child that dies) ends the benchmark with an
error after the tables, so a broken harness fails instead of waiting.

The C reader and the bus emulation are compiled with the system's C++
compiler ($CXX, else c++) into build/bench/serial_ingest/ when missing or
older than their sources.
"""

import argparse
import ctypes
import json
import os
import queue
import resource
import select
import shutil
import statistics
import struct
import subprocess
import sys
import termios
import threading
import time

FIELDS = ["temperature", "humidity", "pressure", "seq"]
POLL_PERIOD = 0.010      # how often a polling caller takes what has arrived
READ_TIMEOUT = 1.0       # pyserial's timeout, as its examples set it
RING_FULL = 16383        # records a full ring holds
WRITE_CHUNK = 1 << 16
STALL = 20.0             # seconds without a record before a child gives up
BUS_INTERVAL_US = 10_000 # the bus source's poll interval
LONG_INTERVAL_US = 600_000_000  # ten minutes: stop() comes in the middle of it

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "build", "bench", "serial_ingest")
READER = os.path.join(TOOLS, "line_count_reader")
BUSEMU = os.path.join(TOOLS, "libbusemu.so")


def csv_lines(count, first=0):
    """Readings as a thermo/hygro/barometer would send them, CRLF-ended."""
    return b"".join(
        b"%.2f,%.1f,%.2f,%d\r\n"
        % (18.0 + (i % 997) / 100, 40.0 + (i % 211) / 10, 1013.25 - (i % 503) / 100, i)
        for i in range(first, first + count)
    )


def json_lines(count, first=0):
    """The same readings as one flat JSON object per line, keys in order."""
    return b"".join(
        b'{"humidity": %.1f, "pressure": %.2f, "seq": %d, "temperature": %.2f}\r\n'
        % (40.0 + (i % 211) / 10, 1013.25 - (i % 503) / 100, i, 18.0 + (i % 997) / 100)
        for i in range(first, first + count)
    )


def json_lines_ordered(order):
    """The readings as flat JSON objects with their keys in `order`."""
    def make(count, first=0):
        out = []
        for i in range(first, first + count):
            values = {"humidity": b"%.1f" % (40.0 + (i % 211) / 10),
                      "pressure": b"%.2f" % (1013.25 - (i % 503) / 100),
                      "seq": b"%d" % i, "temperature": b"%.2f" % (18.0 + (i % 997) / 100)}
            out.append(b"{" + b", ".join(b'"%s": %s' % (k.encode(), values[k]) for k in order) + b"}\r\n")
        return b"".join(out)
    return make


def nmea_gga_lines(count, first=0):
    """GGA sentences as a receiver sends them once a second; the time of day
    counts the lines, so the last one can be checked."""
    out = []
    for i in range(first, first + count):
        s = i % 86400
        body = (b"GPGGA,%02d%02d%02d.00,%09.4f,N,%010.4f,E,1,%02d,%.1f,%.1f,M,46.9,M,,"
                % (s // 3600, s // 60 % 60, s % 60, 4807.038 + (i % 997) / 1e4, 1131.0 + (i % 503) / 1e4,
                   4 + i % 9, 0.5 + (i % 20) / 10, 500.0 + (i % 211) / 10))
        checksum = 0
        for byte in body:
            checksum ^= byte
        out.append(b"$%s*%02X\r\n" % (body, checksum))
    return b"".join(out)


# What each parser mode reads in the modes measurement.
MODE_LINES = {"csv": csv_lines, "json": json_lines, "raw": csv_lines}

# The same readings in more line formats, each a parser mode and its
# options: the payload writers only, their reader-thread CPU against the
# sorted json and the plain csv of the modes measurement.
FORMATS = {
    "json-unsorted": (json_lines_ordered(["temperature", "humidity", "pressure", "seq"]), {"parser": "json"}),
    "json-reversed": (json_lines_ordered(["temperature", "seq", "pressure", "humidity"]), {"parser": "json"}),
    "csv-typed": (csv_lines, {"parser": "csv", "csv_fields": FIELDS,
                              "csv_types": {"temperature": "number", "humidity": "number",
                                            "pressure": "number", "seq": "integer"}}),
    "nmea-gga": (nmea_gga_lines, {"parser": "nmea"}),
}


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


def thread_cpu(tid):
    """CPU seconds thread `tid` of this process has run, to the nanosecond
    where the kernel keeps schedstat, else in clock ticks."""
    try:
        with open(f"/proc/self/task/{tid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        with open(f"/proc/self/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_sleeps(tid):
    """Voluntary context switches of thread `tid`: each is one sleep, so one
    wake-up."""
    with open(f"/proc/self/task/{tid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))


def thread_named(name):
    """The id of this process's one thread called `name`, or None."""
    found = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().rstrip("\n") == name:
                    found.append(tid)
        except OSError:
            pass  # the thread has ended meanwhile
    if len(found) > 1:
        raise RuntimeError(f"several threads are named {name!r}: {found}")
    return found[0] if found else None


def source_thread(source_id):
    """The native reader of `source_id`: its worker is named "orvix:<id>"
    (cut to 15 bytes)."""
    name = ("orvix:" + source_id).encode()[:15].decode(errors="ignore")
    wait_until(lambda: thread_named(name) is not None, 10.0, f"a thread named {name!r}")
    return thread_named(name)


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
    """One OrvixRuntime with one serial source in `parser` mode, taken as
    the docs recommend at high rates: wait on fileno(), then
    get_messages_into() one preallocated buffer."""

    def __init__(self, path, parser="csv"):
        import _orvix_core

        options = {"port": path, "baudrate": 115200, "parser": parser}
        if parser == "csv":
            options["csv_fields"] = FIELDS
        if parser in FORMATS:
            options.update(FORMATS[parser][1])
        config = {"shm_name": f"orvix_bench_{os.getpid()}",
                  "sources": [{"id": "bench", "protocol": "serial", "options": options}]}
        self.parser = parser
        self.runtime = _orvix_core.OrvixRuntime(json.dumps(config))
        self.runtime.start()
        self.tid = source_thread("bench")
        self.ready = self.runtime.fileno()
        self.size = _orvix_core.RECORD_SIZE
        offsets = dict(zip(_orvix_core.RECORD_FIELDS["names"], _orvix_core.RECORD_FIELDS["offsets"]))
        self.payload_at, self.size_at = offsets["payload"], offsets["payload_size"]
        self.into = bytearray(RING_FULL * self.size)
        self.into[:] = bytes(len(self.into))  # every page touched before timing
        self.last = None
        # Bytes written before the driver has made the line raw would be
        # echoed and cooked by the line discipline.
        wait_until(lambda: line_is_raw(path), 10.0, "the driver to open the port")

    def take(self, timeout):
        """Waits up to `timeout` for records, takes every one queued and
        returns how many; keeps the last one's payload."""
        readable, _, _ = select.select([self.ready], [], [], timeout)
        if not readable:
            return 0
        n = self.runtime.get_messages_into(self.into)
        if n:
            at = (n - 1) * self.size
            (size,) = struct.unpack_from("=I", self.into, at + self.size_at)
            self.last = bytes(self.into[at + self.payload_at:at + self.payload_at + size])
        return n

    def dropped(self):
        return json.loads(self.runtime.get_stats())["total_dropped"]

    def check(self, lines):
        """What is wrong with the last record, if it was the stream's last
        line (a dropped last line leaves nothing to check)."""
        if self.last is None:
            return ["no record arrived"]
        reading = json.loads(self.last)
        if self.parser == "raw":
            last, want = reading.get("raw", "").split(",")[-1], lines - 1
        elif self.parser == "nmea-gga":
            last, want = reading.get("time_s"), float((lines - 1) % 86400)
        else:
            last, want = reading.get("seq"), lines - 1
        if str(last) != str(want) and not self.dropped():
            return [f"last record {self.last!r}"]
        return []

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
        self.last = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        wait_until(lambda: self.thread.native_id is not None, 10.0, "the reader thread")
        self.tid = str(self.thread.native_id)

    def _read(self):
        while not self.stopping.is_set():
            line = self.port.readline()
            if not line:
                continue
            values = line.decode("utf-8", "replace").strip().split(",")
            record = {name: float(v) for name, v in zip(FIELDS, values)}
            record["timestamp"] = time.time()
            self.records.put(record)

    def take(self, timeout):
        """Sleeps `timeout`, then takes every record queued; how many."""
        time.sleep(timeout)
        n = 0
        try:
            while True:
                self.last = self.records.get_nowait()
                n += 1
        except queue.Empty:
            return n

    def dropped(self):
        return 0  # the queue has no bound

    def check(self, lines):
        last = int(self.last["seq"]) if self.last else None
        return [] if last == lines - 1 else [f"last seq {last}"]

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

def child_ingest(variant, path, lines, report, parser="csv"):
    source = (VARIANTS[variant](path, parser) if variant == "native"
              else VARIANTS[variant](path))
    thread0 = thread_cpu(source.tid)
    cpu0, reads0, t0 = cpu_seconds(), read_calls(), time.perf_counter()
    report({"ready": True})  # the writer starts now
    count, dropped, problems = 0, 0, []
    progress = t0
    while count + dropped < lines:
        n = source.take(POLL_PERIOD)
        count += n
        now = time.perf_counter()
        if n:
            progress = now
            continue
        # Nothing for a while: the stream has ended (some of it dropped by
        # the ring), or the reader is stuck.
        dropped = source.dropped()
        if count + dropped < lines and now - progress > STALL:
            problems.append(f"stalled: {count} taken and {dropped} dropped of {lines} lines, "
                            f"nothing for {STALL:g} s")
            break
    wall = time.perf_counter() - t0
    cpu, reads = cpu_seconds() - cpu0, read_calls() - reads0
    thread = thread_cpu(source.tid) - thread0
    if not problems:
        if count + dropped != lines:
            problems.append(f"{count} taken and {dropped} dropped of {lines} lines")
        problems += source.check(lines)
    source.close()
    report({"wall": wall, "cpu": cpu, "thread_cpu": thread, "reads": reads, "count": count,
            "dropped": dropped, "problems": problems})


def child_idle(variant, path, seconds, report):
    source = VARIANTS[variant](path)
    time.sleep(0.5)  # let start-up work settle
    thread0, sleeps0 = thread_cpu(source.tid), thread_sleeps(source.tid)
    cpu0, reads0, t0 = cpu_seconds(), read_calls(), time.perf_counter()
    count = 0
    while time.perf_counter() - t0 < seconds:
        count += source.take(POLL_PERIOD)
    wall = time.perf_counter() - t0
    cpu, reads = cpu_seconds() - cpu0, read_calls() - reads0
    thread, sleeps = thread_cpu(source.tid) - thread0, thread_sleeps(source.tid) - sleeps0
    source.close()
    report({"wall": wall, "cpu": cpu, "reads": reads, "thread_cpu": thread, "thread_wakeups": sleeps,
            "problems": [f"{count} records arrived"] if count else []})


def bus_config(interval_us):
    return json.dumps({"shm_name": f"orvix_bench_{os.getpid()}", "sources": [{"id": "baro", "protocol": "i2c", "options": {
        "bus": "/busemu/i2c-1", "device_address": 0x76, "register_address": 0xF7, "read_length": 6,
        "poll_interval_us": interval_us, "sensor_type": "bmp280"}}]})


def child_bus(emulation, seconds, stops, report):
    """An I2C source every BUS_INTERVAL_US on an emulated bmp280: the worker's
    wake-ups and CPU per second; then stop() in the middle of a long
    interval, `stops` times."""
    import _orvix_core

    emu = ctypes.CDLL(emulation)  # the preloaded library itself
    emu.busemu_add_i2c(b"/busemu/i2c-1", 0x76)
    regs = bytes([0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00])
    emu.busemu_set_registers(b"/busemu/i2c-1", 0x76, 0xF7, regs, len(regs))

    def reads(runtime):
        return json.loads(runtime.get_stats())["drivers"][0]["reads"]

    runtime = _orvix_core.OrvixRuntime(bus_config(BUS_INTERVAL_US))
    runtime.start()
    tid = source_thread("baro")
    time.sleep(0.5)
    reads0, thread0, sleeps0, t0 = reads(runtime), thread_cpu(tid), thread_sleeps(tid), time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        time.sleep(POLL_PERIOD)
        runtime.get_messages()
    wall = time.perf_counter() - t0
    polls, thread, sleeps = reads(runtime) - reads0, thread_cpu(tid) - thread0, thread_sleeps(tid) - sleeps0
    runtime.stop()

    latencies = []
    runtime = _orvix_core.OrvixRuntime(bus_config(LONG_INTERVAL_US))
    for _ in range(stops):
        runtime.start()
        wait_until(lambda: reads(runtime) == 1, 10.0, "the first poll")
        time.sleep(0.005)  # well inside the interval
        t = time.perf_counter()
        runtime.stop()
        latencies.append(time.perf_counter() - t)
    report({"wall": wall, "polls": polls, "thread_cpu": thread, "thread_wakeups": sleeps,
            "stop": latencies, "problems": [] if polls else ["the bus source never polled"]})


def child_stop(stops, report):
    """stop() of a serial source that is waiting for data, `stops` times."""
    import _orvix_core

    master, slave = os.openpty()
    path = os.ttyname(slave)
    config = json.dumps({"shm_name": f"orvix_bench_{os.getpid()}",
                         "sources": [{"id": "s", "protocol": "serial", "options": {"port": path}}]})
    runtime = _orvix_core.OrvixRuntime(config)
    latencies = []
    for _ in range(stops):
        runtime.start()
        wait_until(lambda: line_is_raw(path), 10.0, "the driver to open the port")
        time.sleep(0.005)  # the reader is asleep in its wait
        t = time.perf_counter()
        runtime.stop()
        latencies.append(time.perf_counter() - t)
    os.close(master)
    os.close(slave)
    report({"stop": latencies, "problems": []})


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
        child_ingest(argv[2], argv[3], int(argv[4]), report, parser=argv[5])
    elif job == "idle":
        child_idle(argv[2], argv[3], float(argv[4]), report)
    elif job == "bus":
        child_bus(argv[2], float(argv[3]), int(argv[4]), report)
    elif job == "stop":
        child_stop(int(argv[2]), report)
    else:
        child_drain(int(argv[2]), report)


# --- the parent: the device side and the table -------------------------------

class Child:
    """A child running one job; it reports JSON lines on a pipe of its own,
    as the module's log lines take its standard output."""

    def __init__(self, *args, program=None, env=None):
        read_end, write_end = os.pipe()
        command = ([program, str(write_end)] if program
                   else [sys.executable, __file__, "--child", args[0], str(write_end)])
        self.proc = subprocess.Popen(
            command + [*map(str, args[1 if not program else 0:])],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, env=env)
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

    def last_words(self):
        """Why a child that stopped reading stopped: its report's problems,
        or how it ended."""
        try:
            return "; ".join(self.finish()["problems"]) or "no problem reported"
        except (RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
            return str(e)


def run_ingest(variant, data, lines, parser="csv"):
    master, slave = os.openpty()
    try:
        if variant == "ceiling":
            child = Child(os.ttyname(slave), lines, program=READER)
        else:
            child = Child("ingest", variant, os.ttyname(slave), lines, parser)
        child.next_report()  # ready
        try:
            write_all(master, data, child.alive)
        except RuntimeError as e:
            raise RuntimeError(f"{variant} {parser} ingest: {e}: {child.last_words()}") from None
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


def run_bus(seconds, stops):
    # A sanitizer runtime preloaded into this interpreter has to stay first
    # in the child too; the emulation comes after it.
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p] + [BUSEMU]
    env = dict(os.environ, LD_PRELOAD=":".join(preload))
    return Child("bus", BUSEMU, seconds, stops, env=env).finish()


def build_tools():
    """The C reader and the bus emulation, compiled when missing or stale."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    os.makedirs(TOOLS, exist_ok=True)
    for target, source, flags in (
            (READER, os.path.join(ROOT, "bench", "line_count_reader.cpp"), []),
            (BUSEMU, os.path.join(ROOT, "busemu", "busemu.cpp"),
             ["-shared", "-fPIC", "-ldl", "-pthread"])):
        if os.path.exists(target) and os.path.getmtime(target) >= os.path.getmtime(source):
            continue
        subprocess.run([compiler, "-std=c++20", "-O2", source, "-o", target, *flags], check=True)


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
    parser.add_argument("--stops", type=int, default=50)
    parser.add_argument("--drain-samples", type=int, default=5)
    args = parser.parse_args()
    build_tools()

    data = csv_lines(args.lines)
    mode_data = {mode: make(args.lines) for mode, make in MODE_LINES.items()}
    names = ["native", "pyserial"]                  # the comparison the first table judges
    everyone = names + ["chunked", "ceiling"]        # ingest only, as references
    ingest = {v: [] for v in everyone}
    idle = {v: [] for v in names}
    modes = {m: [] for m in MODE_LINES}  # parser mode -> runs
    format_data = {name: make(args.lines) for name, (make, _) in FORMATS.items()}
    formats = {name: [] for name in FORMATS}
    drains, buses, stops, problems = [], [], [], []
    for rep in range(args.reps):
        order = names if rep % 2 == 0 else names[::-1]
        k = rep % len(everyone)
        for v in everyone[k:] + everyone[:k]:
            r = run_ingest(v, data, args.lines)
            ingest[v].append(r)
            problems += [f"{v} ingest: {p}" for p in r["problems"]]
        keys = list(modes)
        k = rep % len(keys)
        for mode in keys[k:] + keys[:k]:
            r = run_ingest("native", mode_data[mode], args.lines, mode)
            modes[mode].append(r)
            problems += [f"{mode}: {p}" for p in r["problems"]]
        names_now = list(FORMATS)
        k = rep % len(names_now)
        for name in names_now[k:] + names_now[:k]:
            r = run_ingest("native", format_data[name], args.lines, name)
            formats[name].append(r)
            problems += [f"{name}: {p}" for p in r["problems"]]
        for v in order:
            r = run_idle(v, args.idle_seconds)
            idle[v].append(r)
            problems += [f"{v} idle: {p}" for p in r["problems"]]
        b = run_bus(args.idle_seconds, args.stops)
        buses.append(b)
        problems += [f"bus: {p}" for p in b["problems"]]
        st = Child("stop", args.stops).finish()
        stops.append(st)
        d = Child("drain", args.drain_samples).finish()
        drains.append(d)
        problems += [f"drain: {p}" for p in d["problems"]]
        print(f"run {rep + 1}/{args.reps}: ingest "
              + ", ".join(f"{v} {ingest[v][-1]['wall']:.2f} s" for v in everyone)
              + "; modes " + ", ".join(f"{m} {modes[m][-1]['wall']:.2f} s" for m in modes)
              + "; idle " + ", ".join(f"{v} {100 * idle[v][-1]['cpu'] / idle[v][-1]['wall']:.2f}%"
                                      for v in order), flush=True)

    def rate(r):
        """Lines delivered per second (dropped lines are not delivered)."""
        return r["count"] / r["wall"]

    def cpu_per_100k(r):
        return r["cpu"] / args.lines * 100_000

    def thread_per_100k(r):
        return r["thread_cpu"] / args.lines * 100_000

    def idle_share(r):
        return 100 * r["cpu"] / r["wall"]

    def thread_share(r):
        return 100 * r["thread_cpu"] / r["wall"]

    def wakeups_per_s(r):
        return r["thread_wakeups"] / r["wall"]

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

    def f1(x):
        return f"{x:.1f}"

    def f2(x):
        return f"{x:.2f}"

    def f3(x):
        return f"{x:.3f}"

    def us(x):
        return f"{x * 1e6:,.0f} us"

    def of(table, variant, f):
        return [f(r) for r in table[variant]]

    def table(head, rows):
        widths = [max(len(str(row[i])) for row in rows + [head]) for i in range(len(head))]
        for row in [head] + rows:
            print("  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                            for i, (c, w) in enumerate(zip(row, widths))).rstrip())

    print()
    print(f"Serial ingest: {args.lines} csv lines of {line_bytes:.0f} bytes through a pty, native taken on "
          f"fileno() readiness, pyserial's queue every {POLL_PERIOD * 1000:.0f} ms; idle: "
          f"{args.idle_seconds:g} s with no data.")
    print(f"Median of {args.reps} runs (min-max); {machine()}; load average {os.getloadavg()[0]:.2f} at the end.")
    print()
    table(("", "native", "pyserial", "native/pyserial", "expected", ""), [
        ("lines per second", spread(of(ingest, "native", rate), i0), spread(of(ingest, "pyserial", rate), i0),
         spread(throughput, f1), ">= 5", verdict(throughput, lambda x: x >= 5)),
        ("CPU s per 100000 lines", spread(of(ingest, "native", cpu_per_100k), f2),
         spread(of(ingest, "pyserial", cpu_per_100k), f2),
         spread(cpu_ratio, f3), "<= 0.2", verdict(cpu_ratio, lambda x: x <= 0.2)),
        ("  reader thread alone", spread(of(ingest, "native", thread_per_100k), f3),
         spread(of(ingest, "pyserial", thread_per_100k), f3),
         spread(ratios(ingest, thread_per_100k), f3), "", ""),
        ("read() calls per line", *(f"{statistics.median(r['reads'] for r in ingest[v]) / args.lines:.3f}"
                                    for v in names), "", "", ""),
        ("idle source, % of a core", spread(of(idle, "native", idle_share), f2),
         spread(of(idle, "pyserial", idle_share), f2), spread(idle_ratio, f1), "<= 1",
         verdict(idle_ratio, lambda x: x <= 1)),
        ("  reader thread alone", spread(of(idle, "native", thread_share), f3),
         spread(of(idle, "pyserial", thread_share), f3), "", "", ""),
        ("idle reader wake-ups per s", spread(of(idle, "native", wakeups_per_s), f1),
         spread(of(idle, "pyserial", wakeups_per_s), f1), "", "native 0",
         verdict(of(idle, "native", wakeups_per_s), lambda x: x == 0)),
        ("idle read() calls per s", *(i0(statistics.median(r["reads"] / r["wall"] for r in idle[v]))
                                      for v in names), "", "", ""),
        ("lines dropped by the ring (native)", spread(of(ingest, "native", lambda r: r["dropped"]), i0),
         "", "", "", ""),
    ])

    # Reader-thread CPU per line by parser mode.
    def us_per_line(r):
        return r["thread_cpu"] / args.lines * 1e6

    print()
    print(f"Reader thread CPU per line by parser mode ({args.lines} lines each; json: one flat object of "
          f"{len(mode_data['json']) / args.lines:.0f} bytes per line):")
    print()
    table(("", "us per line", "lines per second", "dropped by the ring"),
          [(mode, spread([us_per_line(r) for r in runs], f3), spread([rate(r) for r in runs], i0),
            spread([r["dropped"] for r in runs], i0)) for mode, runs in modes.items()])

    # The same four fields in other line formats, against the sorted json
    # object and the plain csv line measured in the same repetitions.
    print()
    print("Reader thread CPU per line by line format, the same four fields (payload writers):")
    print()
    sorted_json, plain_csv = modes["json"], modes["csv"]
    rows = [("json, keys sorted", spread([us_per_line(r) for r in sorted_json], f3), "", "", ""),
            ("csv", spread([us_per_line(r) for r in plain_csv], f3), "", "", "")]
    for name, base, base_name, target in [("json-unsorted", sorted_json, "json sorted", 1.3),
                                          ("json-reversed", sorted_json, "json sorted", 1.3),
                                          ("csv-typed", plain_csv, "csv", None),
                                          ("nmea-gga", plain_csv, "csv", 2.0)]:
        ratio = [us_per_line(a) / us_per_line(b) for a, b in zip(formats[name], base)]
        rows.append((f"{name}, against {base_name}", spread([us_per_line(r) for r in formats[name]], f3),
                     spread(ratio, f3), f"<= {target}" if target else "",
                     verdict(ratio, lambda x, t=target: x <= t) if target else ""))
    table(("", "us per line", "ratio", "target", ""), rows)

    chunked = ratios_to(ingest, "chunked", rate)
    ceiling = ratios_to(ingest, "ceiling", rate)
    chunked_cpu = ratios_to(ingest, "chunked", cpu_per_100k)
    chunked_thread = ratios_to(ingest, "chunked", thread_per_100k)
    print()
    print("Against the reader that takes what is waiting (pyserial read(in_waiting), split in Python)")
    print("and the ceiling (a C reader: poll(), read() what is waiting, count line feeds):")
    print()
    table(("", "native", "reference", "native/reference", "target", ""), [
        ("lines per second, pyserial taking what waits", spread(of(ingest, "native", rate), i0),
         spread(of(ingest, "chunked", rate), i0), spread(chunked, f2), ">= 2",
         verdict(chunked, lambda x: x >= 2)),
        ("lines per second, C ceiling", spread(of(ingest, "native", rate), i0),
         spread(of(ingest, "ceiling", rate), i0), spread(ceiling, f3), ">= 0.25",
         verdict(ceiling, lambda x: x >= 0.25)),
        ("CPU s per 100000 lines, process", spread(of(ingest, "native", cpu_per_100k), f3),
         spread(of(ingest, "chunked", cpu_per_100k), f3), spread(chunked_cpu, f2), "<= 0.5",
         verdict(chunked_cpu, lambda x: x <= 0.5)),
        ("CPU s per 100000 lines, reader thread", spread(of(ingest, "native", thread_per_100k), f3),
         spread(of(ingest, "chunked", thread_per_100k), f3), spread(chunked_thread, f2), "", ""),
        ("CPU s per 100000 lines, C ceiling", "", spread(of(ingest, "ceiling", cpu_per_100k), f3), "", "", ""),
    ])

    bus_wakeups = [b["thread_wakeups"] / b["wall"] for b in buses]
    serial_stop = sorted(x for st in stops for x in st["stop"])
    bus_stop = sorted(x for b in buses for x in b["stop"])
    print()
    table(("", "measured", "target", ""), [
        (f"bus source every {BUS_INTERVAL_US // 1000} ms: worker wake-ups per s", spread(bus_wakeups, f1),
         "<= 100", verdict(bus_wakeups, lambda x: x <= 100 * 1.02)),
        ("  polls per s", spread([b["polls"] / b["wall"] for b in buses], f1), "", ""),
        ("  worker thread, % of a core", spread([100 * b["thread_cpu"] / b["wall"] for b in buses], f3), "", ""),
        (f"stop() of a waiting serial source, median / worst of {len(serial_stop)}",
         f"{us(statistics.median(serial_stop))} / {us(serial_stop[-1])}", "< 1 ms",
         verdict(serial_stop, lambda x: x < 1e-3)),
        (f"stop() of a bus source mid-interval, median / worst of {len(bus_stop)}",
         f"{us(statistics.median(bus_stop))} / {us(bus_stop[-1])}", "< 1 ms",
         verdict(bus_stop, lambda x: x < 1e-3)),
    ])
    print()
    print(f"With {RING_FULL} records waiting, median of {len(get_ns)} calls (min-max), ns per message:")
    print(f"  OrvixRuntime.get_messages()  {spread(get_ns, i0)}")
    print(f"  SensorBuffer.drain()         {spread(drain_ns, i0)}")
    for p in problems:
        print(f"PROBLEM: {p}")
    if problems:
        sys.exit(f"serial_ingest: {len(problems)} problem(s), see above")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2:])
    else:
        main()
