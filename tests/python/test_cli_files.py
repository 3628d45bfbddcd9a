"""``orvix run`` file sinks as a service restarted by its supervisor:
nothing an earlier run wrote is overwritten, a Parquet run killed with
SIGKILL at any moment loses no record older than its flush interval, and
rotated files are each complete."""

import json
import os
import shutil
import signal
import stat
import threading
import time

import pytest

from orvix_process import Orvix, feed, parquet_rows, remove_segment, wait_raw, write_config
from support import serial_source, wait_for


def _records(path):
    if path.suffix == ".parquet":
        return [json.loads(p)["n"] for p in parquet_rows(path)["payload"]]
    return [json.loads(line)["payload"]["n"] for line in path.read_bytes().splitlines()]


def feed_until_finished(line, finished, files=3):
    """Sends records {"n": 0}, {"n": 1}, ... twenty at a time, each time
    waiting for one more finished file, until `finished()` lists `files`;
    returns how many were sent."""
    sent = 0
    while len(finished()) < files:
        count = len(finished())
        feed(line, [b'{"n":%d}\n' % (sent + k) for k in range(20)])
        sent += 20
        assert wait_for(lambda: len(finished()) > count, timeout=30)
    return sent


def test_restart_keeps_what_was_written(tmp_path, pty_line):
    # Both file sinks in one run; the JSON Lines file shows when the records are in.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    paths = [tmp_path / "r.jsonl", tmp_path / "r.parquet"]
    args = ["run", config, "--jsonl", str(paths[0]), "--parquet", str(paths[1])]
    for run_number in range(2):
        run = Orvix(tmp_path, *args)
        wait_raw(line)
        feed(line, [b'{"n":%d}\n' % (run_number * 100 + k) for k in range(50)])
        assert wait_for(lambda: paths[0].exists() and paths[0].read_bytes().count(b"\n") == 50, timeout=30)
        run.signal(signal.SIGTERM)
        assert run.wait() == 0, run.stderr()
    # The first run's files were finished as r.1.*, never replaced; the second's are PATH.
    for path in paths:
        finished = path.with_name(path.name.replace(".", ".1."))
        assert f"orvix: {path} was there already; kept as {finished}\n" in run.stderr()
        assert _records(finished) == list(range(50))
        assert _records(path) == list(range(100, 150))


FLUSH = 0.5


class PacedSource:
    """Writes {"n": k} lines to a pty from a thread, one every 20 ms, while
    `proc` runs, noting when each was written."""

    def __init__(self, line, proc, first):
        self.fed = []
        self._line, self._proc, self._next = line, proc, first
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            if self._proc.poll() is not None:
                return
            self._line.write(b'{"n":%d}\n' % self._next)
            self.fed.append((self._next, time.time()))
            self._next += 1
            time.sleep(0.02)

    def stop(self):
        """Stops; returns the next number."""
        self._stop.set()
        self._thread.join()
        return self._next

    def due(self, killed_at):
        """The numbers written more than the flush interval before `killed_at`."""
        return {n for n, at in self.fed if at < killed_at - FLUSH}


def kill_at(calls, path, trace, when=1):
    """A command prefix: strace kills the command (SIGKILL) as it enters its
    `when`-th call of `calls` on `path`, before that call does anything, and
    notes the time in `trace` (see death())."""
    names = ",".join(calls)
    return ["strace", "-f", "-qq", "-ttt", "-o", str(trace), "-e", "signal=none", "-e", f"trace={names}",
            "-P", str(path), "-e", f"inject={names}:signal=KILL:when={when}"]


def death(trace):
    """When the command entered the call it was killed at (strace's -ttt
    clock, as time.time()): the last call traced, the one that never returned."""
    last = trace.read_text().splitlines()[-1].split()
    assert last[-1] == "?", last
    return float(last[1])


WRITE, UNLINK = ["write"], ["?unlink", "unlinkat"]


@pytest.mark.one_interpreter
@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_sigkill_at_any_moment_loses_nothing_older_than_the_flush_interval(tmp_path, pty_line):
    # Five runs of a service restarted after SIGKILLs at four moments:
    # between two writes of the journal, while a start rebuilds a journal
    # (after the rebuilt file took its name, before the journal went), at a
    # write of the journal, and inside a rotation (footer written, journal
    # not yet removed). Every record written more than the flush interval
    # before each kill is in a readable file afterwards, once.
    import pyarrow.parquet as pq

    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    path = tmp_path / "r.parquet"
    journal = tmp_path / ".r.parquet.journal"
    args = ["run", config, "--parquet", str(path), "--parquet-flush-seconds", str(FLUSH)]
    due, first = set(), 0
    trace = tmp_path / "trace"

    def started(run):
        assert run.wait_for_stderr("Opened serial port"), run.stderr()
        return PacedSource(line, run.proc, first)

    def killed(run, source, killed_at=None):
        nonlocal first
        assert run.wait() in (-signal.SIGKILL, 128 + signal.SIGKILL), run.stderr()
        first = source.stop() if source else first
        if source:
            due.update(source.due(killed_at or death(trace)))
        remove_segment(config)

    # 1. Between two writes of the journal: just after one.
    run = Orvix(tmp_path, *args)
    source = started(run)
    assert wait_for(lambda: journal.exists() and journal.stat().st_size > 0, timeout=30)
    for _ in range(3):
        size = journal.stat().st_size
        assert wait_for(lambda: journal.stat().st_size > size, timeout=30)
    killed_at = time.time()
    run.proc.kill()
    killed(run, source, killed_at)

    # 2. While the next start rebuilds that journal.
    run = Orvix(tmp_path, *args, prefix=kill_at(UNLINK, journal, trace))
    killed(run, None)
    assert (tmp_path / "r.1.parquet").exists() and journal.exists()

    # 3. At the second record batch written to the new journal; this start
    # finds the rebuild done and says it.
    run = Orvix(tmp_path, *args, prefix=kill_at(WRITE, journal, trace, when=3))
    source = started(run)
    killed(run, source)
    assert f"orvix: recovered {pq.read_metadata(tmp_path / 'r.1.parquet').num_rows} records of {path} into " \
           f"{tmp_path / 'r.1.parquet'}\n" in run.stderr()
    assert journal.exists()

    # 4. Inside a rotation (its start removes the journal once; the rotation
    # would be the second time).
    run = Orvix(tmp_path, *args, "--rotate-minutes", "0.01", prefix=kill_at(UNLINK, journal, trace, when=2))
    source = started(run)
    killed(run, source)
    assert f"into {tmp_path / 'r.2.parquet'}\n" in run.stderr()
    assert journal.exists() and pq.read_metadata(path).num_rows > 0

    # 5. A clean run.
    seen = tmp_path / "seen.jsonl"
    run = Orvix(tmp_path, *args, "--jsonl", str(seen))
    source = started(run)
    assert wait_for(lambda: seen.exists() and seen.read_bytes().count(b"\n") >= 20, timeout=30)
    last = source.stop()
    assert wait_for(lambda: seen.read_bytes().count(b"\n") >= last - first, timeout=30)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    assert f"orvix: {path} was there already; kept as {tmp_path / 'r.3.parquet'}\n" in run.stderr()
    due.update(range(first, last))

    names = sorted(f.name for f in tmp_path.iterdir()
                   if f.name.startswith(("r.", ".r.")) and f.name != ".r.parquet.lock")
    # Every file is readable (the journal is gone; nothing is broken), and the
    # earlier files are the ones each start finished, in order. (The output's
    # lock file stays, as it always does.)
    assert names == ["r.1.parquet", "r.2.parquet", "r.3.parquet", "r.parquet"]
    got = [n for name in names for n in _records(tmp_path / name)]
    assert len(got) == len(set(got))
    assert sorted(due - set(got)) == [], (sorted(due), got)


def test_jsonl_rotates_by_age(tmp_path, pty_line):
    # JSON Lines files are finished by age as Parquet ones are: each holds
    # whole lines, and the finished files and PATH together hold every
    # record once, in order.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    path = tmp_path / "r.jsonl"
    finished = lambda: sorted(tmp_path.glob("r.*.jsonl"), key=lambda f: int(f.name.split(".")[1]))
    run = Orvix(tmp_path, "run", config, "--jsonl", str(path), "--rotate-minutes", "0.005")
    wait_raw(line)
    sent = feed_until_finished(line, finished)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    files = finished() + ([path] if path.exists() else [])
    assert all(f.read_bytes().endswith(b"\n") for f in files if f.stat().st_size)
    assert [n for f in files for n in _records(f)] == list(range(sent))


@pytest.mark.parametrize("suffix", ["jsonl", "parquet"])
def test_path_is_never_missing_while_files_rotate(tmp_path, pty_line, suffix):
    # A reader that opens PATH at any moment finds a file: the old one or
    # the new one, never nothing, across twenty rotations.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    path = tmp_path / f"r.{suffix}"
    finished = lambda: len(list(tmp_path.glob(f"r.*.{suffix}")))
    run = Orvix(tmp_path, "run", config, f"--{suffix}", str(path), "--rotate-minutes", "0.001")
    wait_raw(line)
    assert wait_for(path.exists)
    missing, done = [], threading.Event()

    def look():
        while not done.is_set():
            try:
                os.stat(path)
            except FileNotFoundError:
                missing.append(path)

    watcher = threading.Thread(target=look)
    watcher.start()
    try:
        for n in range(20):
            count = finished()
            feed(line, [b'{"n":%d}\n' % n])
            assert wait_for(lambda: finished() > count, timeout=30)
    finally:
        done.set()
        watcher.join()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    assert missing == []
    assert not list(tmp_path.glob(".r.*.new"))  # no temporary file left behind


def test_a_start_removes_only_empty_temporaries(tmp_path):
    # What a crash between a rotation's create and rename leaves is empty; a
    # hidden file of that shape that holds anything is not ours to remove.
    from orvix_core.sinks import naming

    path = tmp_path / "r.jsonl"
    empty, full = tmp_path / ".r.jsonl.0a1b.new", tmp_path / ".r.jsonl.2c3d.new"
    empty.write_bytes(b"")
    full.write_bytes(b'{"n":1}\n')
    naming.Rotation().finish_leftover(str(path))
    assert not empty.exists() and full.read_bytes() == b'{"n":1}\n'


# --- names that are not what the rule expects (in-process) -----------------

def batch(*numbers):
    """A batch of JSON Lines records {"n": N}, as a sink takes it."""
    from orvix_core.records import Batch, Source
    source = Source("s", "serial")
    lines = [b'{"source_id":"s","protocol":"serial","timestamp":1.5,"payload":{"n":%d}}\n' % n for n in numbers]
    return Batch(memoryview(b""), lines, [source] * len(lines))


def make(tmp_path, entries):
    """Makes `entries` in `tmp_path`: name -> "file:TEXT", "dir", "fifo", or "link:TARGET"."""
    for name, what in entries.items():
        at = tmp_path / name
        at.parent.mkdir(parents=True, exist_ok=True)
        kind, _, rest = what.partition(":")
        if kind == "file":
            at.write_text(rest)
        elif kind == "dir":
            at.mkdir()
        elif kind == "fifo":
            os.mkfifo(at)
        else:
            at.symlink_to(rest)


def present(tmp_path):
    """{name: what} of everything in `tmp_path`, as make() takes it (files by their lines' n)."""
    found = {}
    for at in sorted(tmp_path.rglob("*")):
        name = str(at.relative_to(tmp_path))
        if at.name.startswith("."):
            continue  # the lock file
        if at.is_symlink():
            found[name] = f"link:{os.readlink(at)}"
        elif at.is_dir():
            found[name] = "dir"
        elif stat.S_ISFIFO(at.lstat().st_mode):
            found[name] = "fifo"
        else:
            text = at.read_text()
            numbers = [str(json.loads(x)["payload"]["n"]) for x in text.splitlines() if x.startswith("{")]
            found[name] = "file:" + (",".join(numbers) if numbers else text)
    return found


# Each record's line is 72 bytes: a file holds two.
TWO_RECORDS_MB = 144 / 2**20

KEPT = [
    # (case, entries before, entries after, lines said; each run writes
    # n = 1..6 one at a time, two records a file, with --keep 1)
    ("a directory under a finished name",
     {"r.1.jsonl": "dir", "r.jsonl": "file:old"},
     {"r.1.jsonl": "dir", "r.4.jsonl": "file:3,4", "r.jsonl": "file:5,6"},
     ["{d}/r.jsonl was there already; kept as {d}/r.2.jsonl",
      "{d}/r.1.jsonl is a directory, not a finished file: --keep leaves it alone"]),
    ("a symbolic link under a finished name",
     {"r.1.jsonl": "link:elsewhere/x.jsonl", "elsewhere/x.jsonl": "file:mine", "r.2.jsonl": "file:old 2"},
     {"r.1.jsonl": "link:elsewhere/x.jsonl", "elsewhere": "dir", "elsewhere/x.jsonl": "file:mine",
      "r.4.jsonl": "file:3,4", "r.jsonl": "file:5,6"},
     ["{d}/r.1.jsonl is a symbolic link, not a finished file: --keep leaves it alone"]),
    ("a FIFO under a finished name",
     {"r.3.jsonl": "fifo"},
     {"r.3.jsonl": "fifo", "r.5.jsonl": "file:3,4", "r.jsonl": "file:5,6"},
     ["{d}/r.3.jsonl is a FIFO, not a finished file: --keep leaves it alone"]),
]


@pytest.mark.parametrize("before, after, said", [pytest.param(*c[1:], id=c[0]) for c in KEPT])
def test_keep_leaves_what_is_not_a_finished_file(tmp_path, before, after, said):
    # Retention removes finished files only: anything else under such a name
    # is left, said once, and never stops the sink, at start or later.
    from orvix_core.sinks import JsonLinesSink

    make(tmp_path, before)
    lines = []
    sink = JsonLinesSink(str(tmp_path / "r.jsonl"), TWO_RECORDS_MB, keep=1, report=lines.append)
    for n in range(1, 7):
        sink.write(batch(n))
    sink.close()
    assert not sink.failed
    assert present(tmp_path) == after
    assert lines == [line.format(d=tmp_path) for line in said]


LINKS = [
    # (case, entries before, entries after a run writing n = 1, 2 to r.jsonl)
    ("to a file that is there",
     {"r.jsonl": "link:data/t.jsonl", "data/t.jsonl": "file:old"},
     {"data": "dir", "data/t.1.jsonl": "file:old", "data/t.jsonl": "file:1,2", "r.jsonl": "link:data/t.jsonl"}),
    ("to a file that is not there yet",
     {"r.jsonl": "link:data/t.jsonl", "data/keep": "file:x"},
     {"data": "dir", "data/keep": "file:x", "data/t.jsonl": "file:1,2", "r.jsonl": "link:data/t.jsonl"}),
    ("through a chain of links",
     {"r.jsonl": "link:s.jsonl", "s.jsonl": "link:data/t.jsonl", "data/t.jsonl": "file:old"},
     {"data": "dir", "data/t.1.jsonl": "file:old", "data/t.jsonl": "file:1,2", "r.jsonl": "link:s.jsonl",
      "s.jsonl": "link:data/t.jsonl"}),
]


@pytest.mark.parametrize("before, after", [pytest.param(*c[1:], id=c[0]) for c in LINKS])
def test_a_path_that_is_a_symbolic_link_is_written_through(tmp_path, before, after):
    # The link is left as it is; the file it leads to is the file being
    # written, and finished files are named beside that file.
    from orvix_core.sinks import JsonLinesSink

    make(tmp_path, before)
    sink = JsonLinesSink(str(tmp_path / "r.jsonl"))
    sink.write(batch(1, 2))
    sink.close()
    assert present(tmp_path) == after


def test_a_rotating_path_that_is_a_symbolic_link(tmp_path):
    from orvix_core.sinks import JsonLinesSink

    make(tmp_path, {"r.jsonl": "link:data/t.jsonl", "data/t.1.jsonl": "file:1"})
    sink = JsonLinesSink(str(tmp_path / "r.jsonl"), TWO_RECORDS_MB, keep=2)
    for n in range(2, 8):
        sink.write(batch(n))
    sink.close()
    assert present(tmp_path) == {"data": "dir", "data/t.2.jsonl": "file:2,3", "data/t.3.jsonl": "file:4,5",
                                 "data/t.jsonl": "file:6,7", "r.jsonl": "link:data/t.jsonl"}


REFUSED = [
    # (case, entries, the sink's error)
    ("a directory as PATH", {"r.jsonl": "dir"}, "jsonl {d}/r.jsonl: cannot open {d}/r.jsonl: Is a directory"),
    ("a link that leads to itself", {"r.jsonl": "link:s.jsonl", "s.jsonl": "link:r.jsonl"},
     "jsonl {d}/r.jsonl: cannot open {d}/r.jsonl: Too many levels of symbolic links"),
    ("a link into a folder that is not there", {"r.jsonl": "link:none/t.jsonl"},
     "jsonl {d}/r.jsonl: cannot open {d}/none/t.jsonl: No such file or directory"),
]


@pytest.mark.parametrize("entries, error", [pytest.param(*c[1:], id=c[0]) for c in REFUSED])
def test_what_cannot_be_written_is_named_at_start(tmp_path, entries, error):
    from orvix_core.sinks import JsonLinesSink, SinkError

    make(tmp_path, entries)
    with pytest.raises(SinkError) as refused:
        JsonLinesSink(str(tmp_path / "r.jsonl"))
    assert str(refused.value) == error.format(d=tmp_path)
