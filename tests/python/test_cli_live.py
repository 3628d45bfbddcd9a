"""``orvix run --live`` on a real pseudo-terminal: the screen it draws."""

import fcntl
import os
import re
import select
import signal
import struct
import termios

from orvix_process import Orvix, feed, wait_raw, write_config
from support import serial_source, wait_for


class Screen:
    """The terminal side of a pty: collects what is drawn on it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.text = ""

    def read(self):
        while select.select([self.master], [], [], 0)[0]:
            try:
                self.text += os.read(self.master, 65536).decode("utf-8", "replace")
            except OSError:  # the other side has closed
                break
        return self.text

    def last_frame(self):
        return self.read().rsplit("\x1b[H\x1b[2J", 1)[-1].replace("\r\n", "\n")


def test_live_view_on_a_terminal(tmp_path, pty_line):
    line = pty_line()
    gone = serial_source("gone", pty_line())
    gone["options"]["port"] = str(tmp_path / "no-such-tty")
    config = write_config(tmp_path / "c.json", serial_source("thermo", line, parser="csv", reconnect=True), gone)
    screen = Screen()
    records = tmp_path / "r.jsonl"
    run = Orvix(tmp_path, "run", config, "--live", "--jsonl", str(records), stdout=screen.slave)
    os.close(screen.slave)
    wait_raw(line)
    feed(line, [b"%d,7\n" % n for n in range(100)])
    row = re.compile(r"^thermo +serial +running +100 +\d+ +0 +0 +yes  \{\"field_0\":99,\"field_1\":7\}$", re.M)
    # The command's own lines are drawn in the view, not over it.
    said = "orvix: source gone (serial) is not running"
    assert wait_for(lambda: row.search(screen.last_frame()) and said in screen.last_frame(),
                    timeout=30), screen.last_frame()
    frame = screen.last_frame()
    assert re.search(r"^gone +serial +ended +0 +0 +0 +0 +- +$", frame, re.M), frame
    assert "ring: queued 0, pushed 100, dropped 0   shared memory: 100 records exported" in frame
    assert f"  jsonl {records}: 100 records written" in frame
    # What the panel shows also reaches standard error (a file here) at once, stamped.
    stamp = r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] "
    assert wait_for(lambda: re.search(stamp + re.escape(said), run.stderr(), re.M)
                    and re.search(stamp + r"\[error\] Failed to open serial port", run.stderr(), re.M)), run.stderr()
    # A narrower terminal: every row is cut to its width.
    fcntl.ioctl(screen.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 50, 0, 0))
    screen.read()
    assert wait_for(lambda: (lambda f: f.startswith("orvix run") and "ring: queued" in f
                             and max(map(len, f.splitlines())) == 50)(screen.last_frame()), timeout=30)
    run.signal(signal.SIGINT)
    assert run.wait() == 0
    screen.read()
    assert said in run.stderr()
    os.close(screen.master)


def test_live_view_whose_terminal_hangs_up(tmp_path, pty_line):
    # A closed ssh session: the view's terminal is gone (every write EIO),
    # the records go on to the sinks, and the SIGHUP that follows stops the
    # run as SIGTERM does.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("thermo", line, parser="csv"))
    screen = Screen()
    records = tmp_path / "r.jsonl"
    run = Orvix(tmp_path, "run", config, "--live", "--jsonl", str(records), stdout=screen.slave)
    os.close(screen.slave)
    wait_raw(line)
    assert wait_for(lambda: "thermo" in screen.last_frame(), timeout=30), screen.last_frame()
    os.close(screen.master)
    feed(line, [b"%d,7\n" % n for n in range(100)])
    assert wait_for(lambda: records.exists() and records.read_bytes().count(b"\n") == 100, timeout=30)
    run.signal(signal.SIGHUP)
    assert run.wait() == 0, run.stderr()
    assert "Traceback" not in run.stderr()
    assert "  jsonl " + str(records) + ": 100 records written\n" in run.stderr()
