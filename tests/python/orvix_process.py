"""The orvix command run as a real process (``python -m orvix_core`` of the
interpreter under test), its output collected in files so that a full pipe
never holds it up."""

import itertools
import json
import os
import signal
import subprocess
import sys
import time

from support import wait_for

_segments = itertools.count()
_started = []


def segment_name(tag="cli"):
    """A shared-memory name of this test process's own."""
    return f"orvix_{tag}_{os.getpid()}_{next(_segments)}"


def write_config(path, *sources, **top):
    """Writes {"shm_name": <own>, "sources": [...]} to `path`; returns the path as str."""
    config = {"shm_name": segment_name(), **top, "sources": list(sources)}
    path.write_text(json.dumps(config))
    return str(path)


class Orvix:
    """``orvix ARGS...`` started in the background; with `prefix`, as the
    command that prefix runs (strace), in a process group of its own."""

    def __init__(self, tmp_path, *args, env=None, stdout=None, prefix=()):
        self.out_path = tmp_path / f"stdout-{id(self)}"
        self.err_path = tmp_path / f"stderr-{id(self)}"
        self._out = open(self.out_path, "wb") if stdout is None else None
        self._err = open(self.err_path, "wb")
        self._group = bool(prefix)
        self.proc = subprocess.Popen([*prefix, sys.executable, "-m", "orvix_core", *args],
                                     stdout=self._out if stdout is None else stdout, stderr=self._err,
                                     env=env, stdin=subprocess.DEVNULL, start_new_session=self._group)
        _started.append(self)

    def signal(self, signum=signal.SIGINT):
        self.proc.send_signal(signum)

    def wait(self, timeout=60):
        """The exit status (the timeout is a guard against a hang)."""
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            for f in (self._out, self._err):
                if f is not None:
                    f.close()

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def stdout(self):
        return self.out_path.read_bytes()

    def wait_for_stderr(self, text, timeout=30):
        """True once `text` appears on its standard error."""
        return wait_for(lambda: text in self.stderr(), timeout=timeout)

    def kill(self):
        if self._group:
            # The command too, which a killed tracer would leave running.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.wait()


def orvix(*args, input=None, env=None, timeout=120):
    """Runs ``orvix ARGS...`` to its end: (status, stdout bytes, stderr text)."""
    proc = subprocess.run([sys.executable, "-m", "orvix_core", *args], capture_output=True,
                          input=input, env=env, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def summary_counts(stderr):
    """{source id: records} and the ring's (pushed, dropped) from the summary."""
    import re
    taken = {m[1]: int(m[2]) for m in re.finditer(r"^  (\S+) \(\w+\): (\d+) records\b", stderr, re.M)}
    ring = re.search(r"^  ring: (\d+) pushed, (\d+) dropped", stderr, re.M)
    return taken, (int(ring[1]), int(ring[2])) if ring else None


def remove_segment(config):
    """Removes the segment a killed command left (it had no chance to)."""
    with open(config) as f:
        name = json.load(f)["shm_name"]
    try:
        os.unlink(f"/dev/shm/{name}")
    except FileNotFoundError:
        pass


def feed(line, lines, chunk=200):
    """Writes `lines` (bytes each ending in a newline) to the pty `line` in chunks."""
    for k in range(0, len(lines), chunk):
        line.write(b"".join(lines[k:k + chunk]))


def feed_while_read(line, lines):
    """Writes as many of `lines` as the pty takes without waiting: once
    nobody reads the line any more, the rest are left unwritten."""
    os.set_blocking(line.master, False)
    try:
        for text in lines:
            view = memoryview(text)
            while view:
                view = view[os.write(line.master, view):]
    except BlockingIOError:
        pass
    finally:
        os.set_blocking(line.master, True)


def wait_raw(line, timeout=30):
    assert wait_for(line.raw, timeout=timeout), "the driver never set the line up"


def deadline(seconds):
    end = time.monotonic() + seconds
    return lambda: time.monotonic() < end


def parquet_rows(path):
    """The Parquet file at `path` read back with pyarrow, as {column: values}."""
    import pyarrow.parquet as pq
    return pq.read_table(path).to_pydict()


def kill_leftovers():
    """Kills every command a test started and did not see end (a failed test)."""
    while _started:
        _started.pop().kill()


_SMALL_FS = """
mount -t tmpfs -o size="$1" orvix-test "$2" || exit 97
cd "$2" || exit 97
out=$3
shift 3
"$@"
status=$?
cp -r . "$out"
exit $status
"""


def small_fs_prefix(tmp_path, size):
    """A command prefix that runs what follows in a private mount namespace,
    in a fresh tmpfs of `size` (such as "64k") as its working directory; what
    the command left there is copied to the returned folder afterwards (the
    tmpfs goes with the namespace). Skips the test where no mount namespace
    can be made."""
    import pytest
    for unshare in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        try:
            if subprocess.run([*unshare, "true"], capture_output=True).returncode == 0:
                break
        except FileNotFoundError:
            pytest.skip("unshare is not installed")
    else:
        pytest.skip("no private mount namespace allowed here (unshare -m, unshare -r -m)")
    mount, out = tmp_path / "small", tmp_path / "left"
    mount.mkdir()
    out.mkdir()
    return [*unshare, "sh", "-c", _SMALL_FS, "sh", size, str(mount), str(out)], out


def feed_until_end(line, proc, lines):
    """Writes `lines` to the pty `line` while `proc` runs; stops once it has
    ended (the rest is then left unwritten)."""
    import select
    os.set_blocking(line.master, False)
    try:
        for text in lines:
            view = memoryview(text)
            while view:
                try:
                    view = view[os.write(line.master, view):]
                except BlockingIOError:
                    if proc.poll() is not None:
                        return
                    select.select([], [line.master], [], 0.05)
    finally:
        os.set_blocking(line.master, True)
