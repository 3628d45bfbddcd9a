"""The standard-library reader of the segment (orvix_core.shm, `orvix read`): its
sequence protocol on crafted segments, where the tests play the writer at
exact points through the reader's hooks; its command line on real segments;
and, under a writer running flat out, that no snapshot it accepts is torn."""

import fcntl
import json
import os
import signal
import platform
import select
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from _orvix_core import OrvixRuntime
from support import serial_source, stats_of, wait_for

import orvix_core.shm as shm_reader

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parents[1] / "examples"

SIZE = 65536
SEQ_AT = 65528


def unique_name(tag):
    return f"orvix_test_{os.getpid()}_{tag}"


class Writer:
    """A crafted segment and the writer's side of the protocol, by hand."""

    def __init__(self, size=SIZE):
        self.seg = bytearray(size)

    @property
    def sequence(self):
        return struct.unpack_from("=Q", self.seg, SEQ_AT)[0]

    @sequence.setter
    def sequence(self, value):
        struct.pack_into("=Q", self.seg, SEQ_AT, value)

    def publish(self, tag, count, sequence):
        for k in range(count):
            payload = f'{{"{tag}":{k}}}'.encode()
            struct.pack_into("=64s32sd512sI4x", self.seg, 4 + 624 * k, tag.encode(), b"serial",
                             1000.0 + k, payload, len(payload))
        struct.pack_into("=I", self.seg, 0, count)
        if len(self.seg) == SIZE:
            self.sequence = sequence


def test_standing_batch_is_accepted_at_once_and_decoded():
    w = Writer()
    w.publish("abc", 3, 6)
    snap = shm_reader.take_snapshot(w.seg, pause=pytest.fail)
    assert (snap.record_count, snap.sequence, snap.retries) == (3, 6, 0)
    assert snap.records()[2] == {"source_id": "abc", "protocol": "serial", "timestamp": 1002.0,
                                 "payload_size": 9, "payload": b'{"abc":2}'}


def test_odd_number_is_retried_until_the_batch_is_complete():
    w = Writer()
    w.publish("old", 5, 10)
    w.sequence = 11  # a batch is being written
    pauses, copies = [], []

    def pause(attempt):
        pauses.append(attempt)
        if attempt == 3:
            w.publish("new", 2, 12)

    snap = shm_reader.take_snapshot(w.seg, pause=pause, after_copy=copies.append)
    assert pauses == [1, 2, 3] and copies == [3], "nothing is copied while the number is odd"
    assert (snap.record_count, snap.sequence, snap.retries) == (2, 12, 3)
    assert [r["source_id"] for r in snap.records()] == ["new", "new"]


def test_number_that_changes_during_the_copy_rejects_it():
    w = Writer()
    w.publish("first", 4, 10)
    copies = []

    def overlapping_writer(attempt):
        copies.append(attempt)
        if attempt < 2:  # a whole batch lands between the copy and its check
            w.publish(f"late{attempt}", 1, w.sequence + 2)

    snap = shm_reader.take_snapshot(w.seg, pause=lambda attempt: None, after_copy=overlapping_writer)
    assert copies == [0, 1, 2]
    assert (snap.record_count, snap.sequence, snap.retries) == (1, 14, 2)
    assert snap.records()[0]["source_id"] == "late1"


def test_try_limit_ends_the_read_with_gave_up():
    w = Writer()
    w.publish("dead", 2, 20)
    w.sequence = 21  # the writer died mid-batch
    pauses = []
    with pytest.raises(shm_reader.GaveUp) as e:
        shm_reader.take_snapshot(w.seg, tries=7, pause=pauses.append)
    assert (e.value.tries, e.value.sequence) == (7, 21)
    assert pauses == list(range(1, 7))
    assert str(e.value) == ("gave up after 7 tries: the sequence number stayed odd "
                            "(last 21; did the writer die mid-batch?)")

    # A writer that never lets one copy stand also ends the read.
    with pytest.raises(shm_reader.GaveUp, match="kept changing"):
        w.sequence = 22
        shm_reader.take_snapshot(w.seg, tries=4, pause=lambda a: None,
                                 after_copy=lambda a: setattr(w, "sequence", w.sequence + 2))


def test_stale_slots_and_a_segment_without_a_number():
    w = Writer()
    w.publish("long", 5, 2)
    w.publish("short", 2, 4)
    snap = shm_reader.take_snapshot(w.seg, stale=True)
    assert [r["source_id"] for r in snap.records()[:6]] == ["short"] * 2 + ["long"] * 3 + [""]
    assert len(snap.records()) == 105

    plain = Writer(size=65531)  # the tail has no aligned 8 bytes
    plain.publish("p", 1, 0)
    plain.seg[65530] = 1
    snap = shm_reader.take_snapshot(plain.seg, pause=pytest.fail)
    assert (snap.record_count, snap.sequence) == (1, None)
    assert [shm_reader.sequence_offset(n) for n in (65536, 65540, 65532, 65531, 16, 12)] == \
        [65528, 65528, None, None, 8, None]


@pytest.fixture
def crafted_segment():
    """A crafted segment under a unique name in /dev/shm, removed afterwards."""
    name = unique_name("cli")
    path = Path(shm_reader.segment_path(name))
    w = Writer()
    yield name, path, w
    path.unlink(missing_ok=True)


def hold_as_writer(path):
    """Holds `path` as a runtime holds its segment (a shared open-file-description
    lock on the whole file) until the returned descriptor is closed."""
    fd = os.open(path, os.O_RDONLY)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("@hhqqi", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0) + bytes(16))
    return fd


def run_reader(*args):
    return subprocess.run([sys.executable, "-m", "orvix_core", "read", *args],
                          capture_output=True, text=True, timeout=60)


def test_command_line_results_and_exit_status(crafted_segment):
    name, path, w = crafted_segment
    w.publish("cli", 2, 8)
    path.write_bytes(w.seg)
    printed = [
        "record_count=2 sequence=8 retries=0",
        'record 0: source_id="cli" protocol="serial" timestamp=1000.000000 payload_size=9 payload={"cli":0}',
        'record 1: source_id="cli" protocol="serial" timestamp=1001.000000 payload_size=9 payload={"cli":1}',
    ]
    held = hold_as_writer(path)
    for arg in (name, "/" + name, str(path)):
        run = run_reader(arg)
        assert (run.returncode, run.stderr) == (0, "")
        assert run.stdout.splitlines() == printed
    seen = json.loads(run_reader(name, "--json").stdout)
    assert (seen["record_count"], seen["sequence"], seen["retries"]) == (2, 8, 0)
    assert seen["records"][1]["payload"] == '{"cli":1}'
    assert seen["writer_alive"] is True

    # Nobody holds it any more: the batch is shown and said to be stale.
    os.close(held)
    gone = (f"no process holds {path} any more: its writer ended without removing it, "
            f"so the batch shown is the last it wrote, not a current one\n")
    run = run_reader(name)
    assert (run.returncode, run.stdout.splitlines(), run.stderr) == (shm_reader.EXIT_WRITER_GONE, printed, gone)
    run = run_reader(name, "--json")
    assert (run.returncode, json.loads(run.stdout)["writer_alive"], run.stderr) == (4, False, gone)

    w.sequence = 9  # a writer died mid-batch
    path.write_bytes(w.seg)
    run = run_reader(name, "--tries", "5")
    assert run.returncode == shm_reader.EXIT_GAVE_UP == 3
    assert run.stdout == ""
    assert "gave up after 5 tries: the sequence number stayed odd" in run.stderr

    assert run_reader(unique_name("absent")).returncode == shm_reader.EXIT_NO_SEGMENT == 1
    assert run_reader(name, "--tries", "0").returncode == 2


@pytest.mark.parametrize("clean_end", [True, False], ids=["name-removed-first", "killed"])
def test_a_writer_ending_while_a_reader_looks(crafted_segment, clean_end):
    # A reader that opened the segment just before its writer ended. A runtime
    # that ends cleanly removes the name before it lets go of its lock: that
    # is no segment, never a dead writer. One killed leaves the name linked.
    name, path, w = crafted_segment
    w.publish("end", 1, 2)
    path.write_bytes(w.seg)
    held = hold_as_writer(path)
    reader_fd = os.open(path, os.O_RDONLY)
    try:
        if clean_end:
            os.unlink(path)
        os.close(held)
        as_the_reader_opened_it = f"/proc/self/fd/{reader_fd}"
        if clean_end:
            with pytest.raises(FileNotFoundError):
                shm_reader.open_snapshot(as_the_reader_opened_it)
        else:
            assert shm_reader.open_snapshot(as_the_reader_opened_it).writer_alive is False
    finally:
        os.close(reader_fd)


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64", "i686", "i386"),
                    reason="the standard-library reader is exact only under x86's memory ordering")
def test_no_accepted_snapshot_is_torn_under_a_writer_running_flat_out(pty_line, logs, load_figures, tmp_path):
    name = unique_name("torn")
    tty = pty_line()
    rt = OrvixRuntime(json.dumps({"shm_name": name, "sources": [serial_source("torn", tty, parser="raw")]}))
    rt.start()
    assert wait_for(tty.raw)

    helper = [sys.executable, str(HERE / "shm_snapshots.py")]
    feeder = subprocess.Popen(helper + ["feed", str(tty.master)], pass_fds=[tty.master])
    report = tmp_path / "snapshots.json"  # a file: a full pipe would stall the reader
    with open(report, "w") as out:
        reader = subprocess.Popen(helper + ["read", name, "20000"], stdout=out)
    batches = []  # (first line number, records exported) of every non-empty batch, in order
    deadline = time.monotonic() + 300  # a hang guard only
    try:
        while reader.poll() is None and time.monotonic() < deadline:
            batch = rt.get_messages()
            if batch:
                batches.append((int(batch[0].payload[8:16]), min(len(batch), 105)))
        reader.wait(timeout=60)
    finally:
        for process in (feeder, reader):
            if process.poll() is None:
                process.kill()
            process.wait()
        rt.stop()
    assert reader.returncode == 0
    result = json.loads(report.read_text())
    assert stats_of(rt)["ipc_written"] == sum(n for _, n in batches)

    accepted = result["accepted"]
    assert len(accepted) + result["gave_up"] == 20000
    assert len(accepted) > 10000
    torn = [s for s in accepted if not s[3]]
    assert torn == [], torn[:5]
    # The sequence number names the batch: the count and the records match it.
    assert all(seq % 2 == 0 and seq > 0 for seq, *_ in accepted)
    wrong = [s for s in accepted if batches[s[0] // 2 - 1] != (s[2], s[1])]
    assert wrong == [], wrong[:5]

    written = set(batches)
    plain_torn = sum(1 for count, first, whole in result["plain"] if not whole or (first, count) not in written)
    load_figures(batches=len(batches), accepted=len(accepted), retries=result["retries"],
                 gave_up=result["gave_up"], plain_copies=len(result["plain"]), plain_torn=plain_torn)
    logs()


# --- segments that are not there yet ------------------------------------------

@pytest.fixture(scope="module")
def c_reader(tmp_path_factory):
    """The C example reader's command line, compiled as its build does."""
    out = tmp_path_factory.mktemp("c_reader") / "shm_reader"
    subprocess.run(["cc", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-O1",
                    "-I", str(EXAMPLES / "c_reader"), "-o", str(out),
                    str(EXAMPLES / "c_reader" / "shm_reader.c")], check=True)
    return out


@pytest.mark.parametrize("size", [0, 1, 3])
def test_a_segment_shorter_than_its_count_is_no_segment_yet(size, crafted_segment, c_reader):
    # A writer creates the segment empty and sizes it just after: a reader
    # polling a restarting writer meets it in between.
    name, path, _ = crafted_segment
    path.write_bytes(b"\0" * size)
    python = run_reader(name)
    c = subprocess.run([str(c_reader), name], capture_output=True, text=True, timeout=60)
    for run in (python, c):
        assert run.returncode == shm_reader.EXIT_NO_SEGMENT, run.stderr
        assert run.stdout == ""
        assert f"is {size} bytes, not sized yet" in run.stderr, run.stderr
        assert "Traceback" not in run.stderr and "Success" not in run.stderr
    with pytest.raises(FileNotFoundError):
        shm_reader.read_segment(str(path))


@pytest.mark.parametrize("mode", ["--watch", "--summary"])
def test_polling_reader_waits_for_a_segment_to_come(mode, crafted_segment):
    name, path, w = crafted_segment
    reader = subprocess.Popen([sys.executable, "-m", "orvix_core", "read", name, mode, "0.02"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(0.2)                  # absent
        path.write_bytes(b"")            # created, not sized yet
        time.sleep(0.2)
        w.publish("back", 1, 2)
        path.write_bytes(w.seg)          # sized and written
        # The batch is printed; the select's timeout is only a hang guard.
        first = b""
        while b"back" not in first:
            assert select.select([reader.stdout], [], [], 60)[0], "the reader never printed the batch"
            first += os.read(reader.stdout.fileno(), 65536)
        path.unlink()                    # gone again: still polling
        time.sleep(0.2)
        assert reader.poll() is None, reader.stderr.read()
    finally:
        reader.kill()
        _, err = reader.communicate(timeout=60)
    err = err.decode()
    assert "Traceback" not in err, err
    # Each absence is reported once, not once per poll.
    waits = [line for line in err.splitlines() if line.endswith("waiting for it")]
    assert 1 <= len(waits) <= 2, err


def test_summary_prints_one_line_per_interval_not_per_batch(crafted_segment):
    name, path, w = crafted_segment
    w.publish("one", 1, 2)
    path.write_bytes(w.seg)
    reader = subprocess.Popen([sys.executable, "-m", "orvix_core", "read", name, "--summary", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def next_line():
        # The select's timeout is only a hang guard.
        assert select.select([reader.stdout], [], [], 60)[0], "the reader printed nothing"
        return reader.stdout.readline().decode()

    try:
        first = next_line()
        # Three batches within one interval: the reader's next look finds the last.
        for sequence, tag in enumerate(("two", "three", "four"), start=2):
            w.publish(tag, 1, 2 * sequence)
            path.write_bytes(w.seg)
        second = next_line()
    finally:
        reader.kill()
        reader.communicate(timeout=60)
    assert "newest one " in first
    assert "newest four " in second


def test_a_writer_killed_leaves_a_batch_that_is_reported_stale(tmp_path, pty_line):
    from orvix_process import Orvix, wait_raw, write_config

    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("killed", line, parser="raw"))
    path = shm_reader.segment_path(json.loads(Path(config).read_text())["shm_name"])

    def start_writer():
        run = Orvix(tmp_path, "run", config, "--jsonl", str(tmp_path / "out.jsonl"))
        wait_raw(line)
        return run

    first = start_writer()
    line.write(b"last words\n")
    assert wait_for(lambda: "last words" in run_reader(path).stdout, timeout=30)
    watch = Orvix(tmp_path, "read", path, "--watch", "0.02")
    assert wait_for(lambda: b"last words" in watch.stdout(), timeout=30)
    run = run_reader(path)
    assert (run.returncode, run.stderr) == (0, "")

    first.signal(signal.SIGKILL)  # no clean-up at all: the name stays
    first.wait()
    run = run_reader(path)
    assert run.returncode == shm_reader.EXIT_WRITER_GONE, run.stderr
    assert 'payload={"raw":"last words"}' in run.stdout
    assert run.stderr == (f"no process holds {path} any more: its writer ended without removing it, "
                          f"so the batch shown is the last it wrote, not a current one\n")
    assert json.loads(run_reader(path, "--json").stdout)["writer_alive"] is False
    assert watch.wait_for_stderr(f"no process holds {path} any more")

    # A new runtime under the name holds it again; the watching reader says so.
    second = start_writer()
    assert watch.wait_for_stderr(f"a writer holds {path} again\n"), watch.stderr()
    assert run_reader(path).returncode == 0
    second.signal(signal.SIGTERM)
    assert second.wait() == 0
    watch.signal(signal.SIGINT)
    assert watch.wait() == 0
    assert watch.stderr().count("no process holds") == 1, watch.stderr()
