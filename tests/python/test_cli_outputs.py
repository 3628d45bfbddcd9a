"""``orvix run`` never stuck on an output: a FIFO without a reader is waited
for and the wait ends at a signal or the deadline; an output that takes
nothing is given up a second into the stop; a sink that fails leaves every
record to the others, and the summary's counts add up; a service manager's
socket that nobody reads drops notifications, never records."""

import fcntl
import os
import re
import signal
import socket
import termios
import struct

import pytest

from mqtt_broker import free_port
from orvix_process import Orvix, feed, feed_until_end, parquet_rows, summary_counts, wait_raw, write_config
from support import serial_source, wait_for

pytestmark = pytest.mark.one_interpreter

# A guard against a hang: each of these ends within a few seconds.
ENDS_WITHIN = 30


def unread(fd):
    """Bytes waiting in a pipe or FIFO."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def ring_line(stderr):
    """(pushed, dropped, taken) from the summary's ring line."""
    m = re.search(r"^  ring: (\d+) pushed, (\d+) dropped because the ring was full, (\d+) taken$", stderr, re.M)
    assert m, stderr
    return tuple(map(int, m.groups()))


@pytest.mark.parametrize("option, end", [("--jsonl", signal.SIGTERM), ("--jsonl", signal.SIGINT),
                                         ("--jsonl", "--duration"), ("--parquet", signal.SIGTERM)],
                         ids=["jsonl-SIGTERM", "jsonl-SIGINT", "jsonl-duration", "parquet-SIGTERM"])
def test_a_fifo_without_a_reader_is_waited_for_until_the_stop(tmp_path, pty_line, option, end):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    fifo = tmp_path / "out"
    os.mkfifo(fifo)
    extra = ["--duration", "1"] if end == "--duration" else []
    run = Orvix(tmp_path, "run", config, option, str(fifo), *extra)
    assert run.wait_for_stderr(f"orvix: waiting for a reader of {fifo}\n", timeout=ENDS_WITHIN), run.stderr()
    if end != "--duration":
        run.signal(end)
    assert run.wait(timeout=ENDS_WITHIN) == 0, run.stderr()
    assert run.stderr() == (f"orvix: waiting for a reader of {fifo}\n"
                            f"orvix: stopped while waiting for a reader of {fifo}\n")
    assert not line.raw(), "no source was started"


def test_a_reader_that_comes_later_gets_every_record(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    fifo = tmp_path / "out"
    os.mkfifo(fifo)
    run = Orvix(tmp_path, "run", config, "--jsonl", str(fifo))
    assert run.wait_for_stderr("orvix: waiting for a reader of", timeout=ENDS_WITHIN)
    reader = os.open(fifo, os.O_RDONLY)
    try:
        wait_raw(line)
        feed(line, [b'{"n":%d}\n' % n for n in range(100)])
        got = b""
        while got.count(b"\n") < 100:
            got += os.read(reader, 65536)
        run.signal(signal.SIGTERM)
        assert run.wait(timeout=ENDS_WITHIN) == 0, run.stderr()
    finally:
        os.close(reader)
    assert [int(x.split(b'"n":')[1].rstrip(b"}")) for x in got.splitlines()] == list(range(100))


@pytest.mark.parametrize("output", ["fifo", "standard output"])
def test_an_output_that_takes_nothing_is_given_up_a_second_into_the_stop(tmp_path, pty_line, output):
    # The reader is there but never reads: the pipe fills and the write
    # waits. SIGTERM starts the stop; a second later the output is given up,
    # what it never took is counted, and the run ends.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    if output == "fifo":
        fifo = tmp_path / "out"
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        run = Orvix(tmp_path, "run", config, "--jsonl", str(fifo))
        name = f"jsonl {fifo}"
    else:
        reader, writer = os.pipe()
        run = Orvix(tmp_path, "run", config, stdout=writer)
        os.close(writer)
        name = "jsonl standard output"
    try:
        wait_raw(line)
        feed(line, [b"%d,1\n" % n for n in range(2000)])
        assert wait_for(lambda: unread(reader) >= 60000, timeout=ENDS_WITHIN), unread(reader)
        run.signal(signal.SIGTERM)
        assert run.wait(timeout=ENDS_WITHIN) == 1, run.stderr()
        held = b""
        while unread(reader):
            held += os.read(reader, 65536)
    finally:
        os.close(reader)
    err = run.stderr()
    assert f"orvix: {name} failed: it took nothing for 1 s; stopping\n" in err, err
    taken, _ = summary_counts(err)
    m = re.search(rf"^  {re.escape(name)}: (\d+) records written, (\d+) taken and not written", err, re.M)
    assert m, err
    written, lost = int(m[1]), int(m[2])
    assert written + lost == taken["s"] == 2000 and lost > 0, err
    assert held.count(b"\n") == written


def test_a_failed_sink_leaves_every_record_to_the_others(tmp_path, pty_line):
    # The FIFO's reader leaves while lines stream in: the JSON Lines sink
    # fails, and every record still in the ring is taken all the same and
    # handed to Parquet and MQTT. Every count of the summary adds up.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    fifo, parquet = tmp_path / "out", tmp_path / "r.parquet"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    run = Orvix(tmp_path, "run", config, "--jsonl", str(fifo), "--parquet", str(parquet),
                "--mqtt", f"mqtt://127.0.0.1:{free_port()}", "--mqtt-queue", "500", "--mqtt-flush-timeout", "0")
    try:
        wait_raw(line)
        feed(line, [b"%d,1\n" % n for n in range(200)])
        assert wait_for(lambda: unread(reader) > 0, timeout=ENDS_WITHIN)
    finally:
        os.close(reader)
    feed_until_end(line, run.proc, [b"%d,2\n" % n for n in range(200000)])
    assert run.wait(timeout=ENDS_WITHIN * 4) == 1, run.stderr()
    err = run.stderr()
    assert f"orvix: jsonl {fifo} failed: Broken pipe; stopping\n" in err, err
    taken, (pushed, dropped) = summary_counts(err)
    assert pushed - dropped == taken["s"], err
    assert ring_line(err) == (pushed, dropped, taken["s"]), err
    m = re.search(rf"^  jsonl {re.escape(str(fifo))}: (\d+) records written, (\d+) taken and not written", err, re.M)
    assert m and int(m[1]) + int(m[2]) == taken["s"], err
    assert re.search(rf"^  parquet {re.escape(str(parquet))}: {taken['s']} records in \d+ row groups$", err, re.M), err
    assert len(parquet_rows(parquet)["payload"]) == taken["s"]
    m = re.search(r"^  mqtt \S+: (\d+) published, (\d+) queued at exit, (\d+) dropped$", err, re.M)
    assert m and sum(map(int, m.groups())) == taken["s"], err


def fill(path):
    """Sends datagrams to the socket bound at `path` until its queue takes no more."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
        sender.setblocking(False)
        sent = 0
        try:
            while True:
                sender.sendto(b"FILLER", path)
                sent += 1
        except BlockingIOError:
            return sent


def test_a_notification_socket_nobody_reads_drops_notifications_never_records(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    path = str(tmp_path / "notify")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    try:
        assert fill(path) > 0
        records = tmp_path / "r.jsonl"
        env = {**os.environ, "NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000"}
        run = Orvix(tmp_path, "run", config, "--jsonl", str(records), env=env)
        wait_raw(line)
        feed(line, [b'{"n":%d}\n' % n for n in range(50)])
        assert wait_for(lambda: records.exists() and records.read_bytes().count(b"\n") == 50, timeout=ENDS_WITHIN)
        run.signal(signal.SIGTERM)
        assert run.wait(timeout=ENDS_WITHIN) == 0, run.stderr()
        listener.setblocking(False)
        left = []
        try:
            while True:
                left.append(listener.recv(64))
        except BlockingIOError:
            pass
    finally:
        listener.close()
    err = run.stderr()
    assert err.count("orvix: NOTIFY_SOCKET is not being read; notifications are dropped\n") == 1, err
    assert set(left) == {b"FILLER"}  # the queue never had room for one
    m = re.search(r"^  NOTIFY_SOCKET: (\d+) notifications dropped$", err, re.M)
    assert m and int(m[1]) >= 3, err  # READY=1, WATCHDOG=1 at least once, STOPPING=1
