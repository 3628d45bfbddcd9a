"""``orvix run`` file sinks as a service restarted by its supervisor:
nothing an earlier run wrote is overwritten, a run killed with SIGKILL
loses at most the file it was writing, and rotated Parquet files are each
complete."""

import json
import os
import signal
import threading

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


def test_sigkill_with_rotation_loses_only_the_open_file(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    path = tmp_path / "r.parquet"
    args = ["run", config, "--parquet", str(path), "--rotate-minutes", "0.005"]
    finished = lambda: sorted(tmp_path.glob("r.*.parquet"), key=lambda f: int(f.name.split(".")[1]))
    run = Orvix(tmp_path, *args)
    wait_raw(line)
    sent = feed_until_finished(line, finished)
    # Killed once the next file is open (the kill may not wait for that in
    # life, but then this test would not know which file it was writing).
    assert wait_for(lambda: path.exists() and not os.path.samefile(path, finished()[-1]))
    run.proc.kill()
    run.wait()
    remove_segment(config)
    before = {f.name: f.read_bytes() for f in finished()}
    # Every finished file reads back complete, in order, none twice.
    got = [n for f in finished() for n in _records(f)]
    assert got == list(range(len(got))) and len(got) >= 3

    # The restart finishes the file the kill left (without its footer) under
    # the next number and touches none of the others.
    left = path.read_bytes()
    seen = tmp_path / "seen.jsonl"  # shows when the records are in
    run = Orvix(tmp_path, *args[:-2], "--jsonl", str(seen))
    # The line is still raw from the killed run: the open's own line says when.
    assert run.wait_for_stderr("Opened serial port")
    feed(line, [b'{"n":%d}\n' % k for k in range(1000, 1010)])
    assert wait_for(lambda: seen.exists() and seen.read_bytes().count(b"\n") == 10, timeout=30)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    kept = tmp_path / f"r.{len(before) + 1}.parquet"
    assert f"orvix: {path} was there already; kept as {kept}\n" in run.stderr()
    assert {f.name: f.read_bytes() for f in finished() if f != kept} == before
    assert kept.read_bytes() == left
    assert _records(path) == list(range(1000, 1010))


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
    assert not list(tmp_path.glob(".r.*"))  # no temporary file left behind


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
