"""Helpers for the Python suites: pseudo-terminal serial lines, log lines,
configuration texts, and waiting for conditions without timing assertions."""

import ctypes
import gc
import json
import os
import re
import struct
import sys
import termios
import time
from pathlib import Path

LOG_LINE = re.compile(r"^\[[^\]]+\] \[(\w+)\] (.*)$")
ROOT = Path(__file__).resolve().parents[2]

# The bus emulation's own build helper, shared with the demonstration.
sys.path.insert(0, str(ROOT / "busemu"))
from emulated_buses import build_library as build_busemu  # noqa: E402


def hidden_module(tmp_path, name):
    """An environment whose PYTHONPATH entry makes `import name` fail, as
    where it is not installed."""
    folder = tmp_path / f"without-{name}"
    (folder / name).mkdir(parents=True)
    (folder / name / "__init__.py").write_text(f"raise ImportError('no {name} here')\n")
    return dict(os.environ, PYTHONPATH=str(folder))


def wait_for(condition, timeout=10.0, interval=0.005):
    """Polls `condition` until it returns something truthy; returns that value
    (or the last falsy one after `timeout` seconds). A file the condition
    reads may be missing for a moment (a sink renames it and starts the
    next): FileNotFoundError counts as "not yet" until the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except FileNotFoundError:
            if time.monotonic() > deadline:
                raise
            value = None
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class PtyLine:
    """One pseudo-terminal: the driver opens `path` (the slave side), the test
    writes device output to the master. A slave descriptor stays open so the
    line never hangs up while the driver reopens or closes it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def raw(self):
        """True once a driver has put the line into raw mode."""
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def cook(self):
        """Puts the line back into canonical mode, as a driver that closes it
        does: what a killed one cannot. raw() then waits for the next."""
        attrs = termios.tcgetattr(self.slave)
        attrs[3] |= termios.ICANON
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)

    def write(self, data: bytes):
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def hang_up(self):
        """Closes the master side, as a device that is unplugged: the kernel
        hangs the line up and discards what the reader has not read yet."""
        os.close(self.master)
        self.master = -1

    def close(self):
        for fd in (self.master, self.slave):
            if fd < 0:
                continue  # already closed; the number may belong to someone else now
            try:
                os.close(fd)
            except OSError:
                pass
        self.master = self.slave = -1


def parse_log(text):
    """(level, message) for every log line in captured output."""
    return [m.groups() for m in map(LOG_LINE.match, text.splitlines()) if m]


def serial_source(source_id, line, **options):
    return {"id": source_id, "protocol": "serial", "options": {"port": line.path, **options}}


def config_text(*sources):
    return json.dumps({"sources": list(sources)})


def stats_of(runtime):
    return json.loads(runtime.get_stats())


def collect(runtime, want, timeout=10.0, batches=None):
    """Drains `runtime` until `want` messages have arrived (or the timeout).
    The size of every non-empty batch is appended to `batches` if given."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < want and time.monotonic() < deadline:
        batch = runtime.get_messages()
        if batch and batches is not None:
            batches.append(len(batch))
        got.extend(batch)
        time.sleep(0.005)
    return got


def thread_ids():
    return set(os.listdir("/proc/self/task"))


def voluntary_switches(tid):
    """How often thread `tid` of this process has gone to sleep of its own
    accord (a wait, a sleep, a blocking call)."""
    with open(f"/proc/self/task/{tid}/status") as status:
        for entry in status:
            if entry.startswith("voluntary_ctxt_switches:"):
                return int(entry.split()[1])
    raise AssertionError(f"no context switch count for thread {tid}")


def wakeups_during(tid, seconds):
    """How often thread `tid` went to sleep while this thread slept
    `seconds`: the wake-ups it made in that time."""
    start = voluntary_switches(tid)
    time.sleep(seconds)
    return voluntary_switches(tid) - start


def rests(tid, seconds=1.0, most_per_second=60):
    """True when thread `tid`, retrying a dead device, pauses between its
    tries: over `seconds` it goes to sleep at least twice (a thread that spins
    on the device never does) and at most `most_per_second` times a second (a
    pause of tens of milliseconds allows a few dozen; a thread that retries at
    once makes thousands)."""
    wakeups = wakeups_during(tid, seconds)
    print(f"thread {tid}: {wakeups} wake-ups in {seconds:g} s on a dead device")
    return 2 <= wakeups <= most_per_second * seconds


def under_address_sanitizer():
    """True when the AddressSanitizer runtime is loaded into this process: it
    keeps freed memory in quarantine, so resident memory says nothing there."""
    with open("/proc/self/maps") as maps:
        return "libclang_rt.asan" in maps.read()


def process_usage():
    """Open descriptors, threads and resident memory (KiB) of this process.
    The C allocator first gives back the free memory it holds: it keeps
    freed blocks (a released 10 MB ring, say) resident for reuse, by a
    margin that depends on the order of earlier calls, so without the trim
    resident memory moves by whole rings with no leak at all."""
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return {"fds": len(os.listdir("/proc/self/fd")),
            "threads": len(os.listdir("/proc/self/task")),
            "rss_kib": resident_pages * os.sysconf("SC_PAGE_SIZE") // 1024}


SEGMENT_PATH = "/dev/shm/orvix_shm"
SEGMENT_RECORD = struct.Struct("=64s32sd512sI4x")


def own_segment_fd():
    """This process's descriptor of its runtime's segment (the newest if it
    has several). Reading through it shows our own object even when another
    process has since removed or replaced the name."""
    found = []
    for entry in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{entry}")
        except OSError:
            continue
        if target.split(" (deleted)")[0] == SEGMENT_PATH:
            found.append(int(entry))
    assert found, "this process has no descriptor of the segment"
    return max(found)


def read_segment_fd(fd):
    """(record_count, [(source_id bytes, payload bytes), ...]) read through `fd`."""
    (count,) = struct.unpack("=I", os.pread(fd, 4, 0))
    records = []
    for k in range(count):
        raw = os.pread(fd, SEGMENT_RECORD.size, 4 + SEGMENT_RECORD.size * k)
        source_id, _, _, payload, size = SEGMENT_RECORD.unpack(raw)
        records.append((source_id.split(b"\0", 1)[0], payload[:size]))
    return count, records


def say(text):
    """Writes one line to descriptor 1 in a single write, so that a log line
    from another thread cannot land inside it (print() may write in pieces)."""
    os.write(1, (text + "\n").encode())


_batch_sources = {}


def sink_batch(*payloads, source="s", start=0):
    """A Batch of records of `source`, as the command hands sinks, with these
    payloads (bytes, or a value written as compact JSON with sorted keys, as
    the drivers write it); timestamps 1765870000 + start, + 1, ..."""
    from orvix_core.records import RECORD, Batch, Source
    view, sources = bytearray(), []
    known = _batch_sources.setdefault(source, Source(source, "serial"))
    for n, payload in enumerate(payloads):
        data = payload if isinstance(payload, bytes) else json.dumps(
            payload, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
        head = source.encode().ljust(64, b"\0") + b"serial".ljust(32, b"\0")
        view += RECORD.pack(head, 1765870000.0 + start + n, data[:512], len(data))
        sources.append(known)
    return Batch(memoryview(bytes(view)), [b""] * len(payloads), sources)
