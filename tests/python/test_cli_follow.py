"""``orvix follow`` as a user runs it: real processes throughout, an
``orvix run`` with "stream" on pseudo-terminals as the writer, the follower
as another process; its records against what the run wrote, missed records
and writers that come and go on standard error, signals and errors."""

import json
import os
import re
import signal
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from orvix_process import Orvix, feed, orvix, segment_name, wait_raw
from support import serial_source, wait_for

RECORD_LINE = re.compile(r'record (\d+): source_id="(\w*)" protocol="(\w*)" timestamp=[\d.]+ '
                         r'payload_size=(\d+) payload=(.*)')


def stream_config(tmp_path, *sources, records=1024):
    """A configuration file with a stream of `records` slots; (path, stream file)."""
    shm = segment_name("follow")
    path = tmp_path / f"{shm}.json"
    path.write_text(json.dumps({"shm_name": shm, "stream": {"records": records}, "sources": list(sources)}))
    return str(path), f"/dev/shm/{shm}_stream"


def writer(tmp_path, config, stream):
    """``orvix run CONFIG --jsonl FILE`` once its stream exists; (run, FILE)."""
    out = tmp_path / f"run-{len(list(tmp_path.iterdir()))}.jsonl"
    run = Orvix(tmp_path, "run", config, "--jsonl", str(out))
    assert run.wait_for_stderr("Created stream: "), run.stderr()
    assert Path(stream).exists()
    return run, out


def lines_of(path_or_bytes):
    data = path_or_bytes.read_bytes() if isinstance(path_or_bytes, Path) and path_or_bytes.exists() \
        else path_or_bytes if isinstance(path_or_bytes, bytes) else b""
    return data.count(b"\n")


def test_follow_prints_every_record_as_the_run_writes_it(tmp_path, pty_line):
    lines = {"thermo": pty_line(), "probe": pty_line()}
    config, stream = stream_config(tmp_path, serial_source("thermo", lines["thermo"], parser="csv",
                                                           csv_fields=["t", "h"]),
                                   serial_source("probe", lines["probe"], parser="raw"))
    run, out = writer(tmp_path, config, stream)
    name = Path(stream).name
    as_json = Orvix(tmp_path, "follow", name, "--json")
    assert as_json.wait_for_stderr(f"orvix: following {stream} (writer pid {run.proc.pid}) from record 0\n")
    for line in lines.values():
        wait_raw(line)
    feed(lines["thermo"], [b"%d.5,40\n" % i for i in range(300)])
    feed(lines["probe"], [('ünï "côde" %d\n' % i).encode() for i in range(200)])
    assert wait_for(lambda: lines_of(out) == 500, timeout=60), run.stderr()
    assert wait_for(lambda: lines_of(as_json.stdout()) == 500, timeout=60), as_json.stderr()
    # The same lines, byte for byte, in the same order: the run's takes are
    # the stream's records.
    assert as_json.stdout() == out.read_bytes()

    # Started later, from the oldest record held: the same records as text.
    as_text = Orvix(tmp_path, "follow", stream, "--from-oldest")
    assert wait_for(lambda: lines_of(as_text.stdout()) == 500, timeout=60), as_text.stderr()
    taken = [json.loads(r) for r in out.read_bytes().splitlines()]
    for k, (text, record) in enumerate(zip(as_text.stdout().decode().splitlines(), taken)):
        match = RECORD_LINE.fullmatch(text)
        assert match, text
        assert (int(match[1]), match[2], match[3]) == (k, record["source_id"], "serial")
        assert json.loads(match[5]) == record["payload"]

    for follower, signum in ((as_json, signal.SIGINT), (as_text, signal.SIGTERM)):
        follower.signal(signum)
        assert follower.wait() == 0, follower.stderr()
        assert "Traceback" not in follower.stderr() and "missed" not in follower.stderr()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def numbers_printed(follower):
    return [int(RECORD_LINE.fullmatch(t)[1]) for t in follower.stdout().decode().splitlines()]


def test_follow_counts_what_it_missed_and_sees_writers_go_and_come(tmp_path, pty_line):
    line = pty_line()
    config, stream = stream_config(tmp_path, serial_source("feed", line, parser="raw"), records=1024)
    first, out = writer(tmp_path, config, stream)
    follow = Orvix(tmp_path, "follow", stream)
    assert follow.wait_for_stderr("from record 0\n")
    wait_raw(line)
    feed(line, [b"a%d\n" % i for i in range(10)])
    assert wait_for(lambda: numbers_printed(follow) == list(range(10)), timeout=60), follow.stderr()

    # Stopped while three rings' worth go by: on its return it has been
    # lapped, and counts exactly the records no longer held.
    follow.signal(signal.SIGSTOP)
    try:
        feed(line, [b"b%d\n" % i for i in range(3000)])
        assert wait_for(lambda: lines_of(out) == 3010, timeout=60), first.stderr()
    finally:
        follow.signal(signal.SIGCONT)
    assert follow.wait_for_stderr("orvix: missed 1976 records before record 1986\n"), follow.stderr()
    assert wait_for(lambda: len(numbers_printed(follow)) == 10 + 1024, timeout=60)
    assert numbers_printed(follow) == list(range(10)) + list(range(1986, 3010))

    # Killed: the name stays behind, the follower says its writer has gone.
    first.signal(signal.SIGKILL)
    first.wait()
    assert follow.wait_for_stderr(f"orvix: the writer of {stream} is gone; waiting for a new one\n")
    assert Path(stream).exists()

    # A new writer under the name: followed from its first record.
    second, _ = writer(tmp_path, config, stream)
    wait_raw(line)
    feed(line, [b"c%d\n" % i for i in range(5)])
    assert follow.wait_for_stderr(f"orvix: a new writer (pid {second.proc.pid}) replaced {stream}; "
                                  f"following it from record 0\n"), follow.stderr()
    assert wait_for(lambda: len(numbers_printed(follow)) == 1039, timeout=60)
    assert numbers_printed(follow)[-5:] == list(range(5))
    assert follow.stdout().decode().splitlines()[-1].endswith('payload={"raw":"c4"}')

    # Released at the end of a clean run: gone again, and said once more.
    second.signal(signal.SIGTERM)
    assert second.wait() == 0
    assert not Path(stream).exists()
    assert wait_for(lambda: follow.stderr().count("is gone; waiting for a new one") == 2, timeout=30)
    follow.signal(signal.SIGTERM)
    assert follow.wait() == 0
    assert follow.stderr().count("missed") == 1


def test_follow_ends_when_its_reader_closes_standard_output(tmp_path, pty_line):
    line = pty_line()
    config, stream = stream_config(tmp_path, serial_source("feed", line, parser="raw"))
    run, _ = writer(tmp_path, config, stream)
    read_end, write_end = os.pipe()
    follow = Orvix(tmp_path, "follow", stream, "--json", stdout=write_end)
    os.close(write_end)
    assert follow.wait_for_stderr("from record 0\n")
    wait_raw(line)
    line.write(b"first\n")
    with os.fdopen(read_end, "rb") as reader:
        assert json.loads(reader.readline())["payload"] == {"raw": "first"}
    # Nobody reads any more: the next record written ends it, quietly.
    feed(line, [b"more %d\n" % i for i in range(100)])
    assert follow.wait() == 0
    assert "Traceback" not in follow.stderr()
    # Standard output closed before the start (>&-): said as such.
    for args in ([], ["--json"]):
        closed = subprocess.Popen([sys.executable, "-m", "orvix_core", "follow", stream, *args],
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                  preexec_fn=lambda: os.close(1))
        assert " from record " in closed.stderr.readline()
        line.write(b"unseen\n")
        assert closed.wait(timeout=60) == 1
        assert closed.stderr.read().endswith("standard output is closed\n")
        closed.stderr.close()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def test_follow_waits_for_a_stream_and_refuses_what_it_cannot_follow(tmp_path):
    absent = f"/dev/shm/{segment_name('follow')}_stream"
    for signum in (signal.SIGTERM, signal.SIGHUP):
        waiting = Orvix(tmp_path, "follow", absent)
        assert waiting.wait_for_stderr(f"orvix: no stream at {absent}; waiting for it\n")
        waiting.signal(signum)
        assert waiting.wait() == 0, signum

    other = bytearray(64 + 1024 * 640)
    struct.pack_into("<8sIIII", other, 0, b"ORVXSTR1", 2, 624, 1024, 640)
    (tmp_path / "other").write_bytes(bytes(other))
    status, out, err = orvix("follow", str(tmp_path / "other"))
    assert (status, out) == (3, b"")
    assert err == (f"orvix: stream at {tmp_path / 'other'} has layout version 2, record size 624, "
                   f"1024 slots of 640 bytes: not one this reader knows\n")

    not_a_folder = tmp_path / "other" / "stream"
    status, out, err = orvix("follow", str(not_a_folder))
    assert (status, out, err) == (1, b"", f"orvix: cannot follow {not_a_folder}: Not a directory\n")

    status, out, err = orvix("follow", "--from-newest")
    assert (status, out) == (2, b"")
    assert err.startswith("orvix: unrecognized arguments: --from-newest")


NOT_FILES = [
    # (case, how to make it at PATH or the path itself, what the line calls it)
    ("FIFO", os.mkfifo, "a FIFO"),
    ("directory", os.mkdir, "a directory"),
    ("character device", "/dev/zero", "a character device"),
]


@pytest.mark.parametrize("command", [["follow"], ["read"], ["read", "--watch", "0.1"]], ids=" ".join)
@pytest.mark.parametrize("make, kind", [pytest.param(*case[1:], id=case[0]) for case in NOT_FILES])
def test_readers_refuse_what_is_not_a_regular_file(tmp_path, command, make, kind):
    # Anyone can plant a FIFO in /dev/shm: opening one as a file would
    # wait for a writer for ever, deaf to SIGTERM.
    if isinstance(make, str):
        path = make
    else:
        path = str(tmp_path / "planted")
        make(path)
    status, out, err = orvix(*command, path, timeout=30)
    prefix = "orvix: " if command[0] == "follow" else ""
    assert (status, out, err) == (1, b"", f"{prefix}{path} is {kind}, not a shared-memory object\n")
