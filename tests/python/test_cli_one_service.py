"""One service per output and per device: a second ``orvix run`` on the
output PATH or a port another process holds stops at start with status 2
and a line naming the holder, before it touches the files, the ports or the
first run's shared-memory names."""

import json
import os
import signal
import subprocess
import sys

import pytest

from orvix_process import Orvix, feed, orvix, wait_raw, write_config
from support import serial_source, wait_for

pytestmark = pytest.mark.one_interpreter


def lines_in(path):
    return path.exists() and path.read_bytes().count(b"\n")


def test_a_second_run_on_the_same_output_is_refused(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    shm = "/dev/shm/" + json.loads(open(config).read())["shm_name"]
    jsonl, parquet = tmp_path / "r.jsonl", tmp_path / "r.parquet"
    first = Orvix(tmp_path, "run", config, "--jsonl", str(jsonl), "--parquet", str(parquet))
    wait_raw(line)
    feed(line, [b'{"n":%d}\n' % n for n in range(10)])
    assert wait_for(lambda: lines_in(jsonl) == 10, timeout=30)
    files = {p: os.stat(p).st_ino for p in (jsonl, parquet, shm)}
    for option, path in (("--jsonl", jsonl), ("--parquet", parquet)):
        # The same configuration, so the same shared-memory name too.
        assert orvix("run", config, option, str(path)) == (
            2, b"", f"orvix: {path} is being written by another orvix run (pid {first.proc.pid})\n")
    # Nothing of the first run's was renamed, replaced or taken over.
    assert {p: os.stat(p).st_ino for p in files} == files
    assert sorted(p.name for p in tmp_path.glob("r.*")) == ["r.jsonl", "r.parquet"]
    feed(line, [b'{"n":%d}\n' % n for n in range(10, 20)])
    assert wait_for(lambda: lines_in(jsonl) == 20, timeout=30)
    first.signal(signal.SIGTERM)
    assert first.wait() == 0, first.stderr()
    # The lock file stays, holding the pid of the run that took it last, and
    # is nothing the naming rule would finish, keep or remove.
    lock = tmp_path / ".r.jsonl.lock"
    assert lock.read_text() == f"{first.proc.pid}\n"
    status, _, err = orvix("run", config, "--jsonl", str(jsonl), "--keep", "1", "--duration", "0.5")
    assert status == 0, err
    assert f"orvix: {jsonl} was there already; kept as {tmp_path / 'r.1.jsonl'}\n" in err
    assert lock.exists() and sorted(p.name for p in tmp_path.glob("*r.*jsonl*")) == [
        ".r.jsonl.lock", "r.1.jsonl", "r.jsonl"]


HOLD = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""

MODBUS_RTU = {"transport": "rtu", "unit": 1, "timeout_ms": 100,
              "registers": [{"name": "v", "table": "holding", "address": 0, "type": "uint16"}]}


@pytest.mark.parametrize("protocol", ["serial", "modbus"])
def test_a_port_another_process_holds_is_refused(tmp_path, pty_line, protocol):
    line = pty_line()
    source = serial_source("s", line)
    if protocol == "modbus":
        source = {"id": "m", "protocol": "modbus", "options": {**MODBUS_RTU, "port": line.path}}
    config = write_config(tmp_path / "c.json", source)
    holder = subprocess.Popen([sys.executable, "-c", HOLD, line.path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        assert orvix("run", config, "--jsonl", str(tmp_path / "r.jsonl")) == (
            2, b"", f"orvix: {line.path} is in use by another process (pid {holder.pid})\n")
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert not (tmp_path / "r.jsonl").exists() and not line.raw()
    # Once it is free again, a run takes it.
    run = Orvix(tmp_path, "run", config, "--jsonl", os.devnull)
    wait_raw(line)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()


def test_a_second_run_on_the_same_port_is_refused(tmp_path, pty_line):
    from orvix_core.locks import holder_of

    line = pty_line()
    first_config = write_config(tmp_path / "a.json", serial_source("s", line))
    first = Orvix(tmp_path, "run", first_config, "--jsonl", os.devnull)
    wait_raw(line)
    # The first run's driver holds the port itself while it reads it.
    assert holder_of(os.stat(line.path)) == first.proc.pid
    second_config = write_config(tmp_path / "b.json", serial_source("t", line))
    assert orvix("run", second_config, timeout=30) == (
        2, b"", f"orvix: {line.path} is in use by another process (pid {first.proc.pid})\n")
    # The first run still has the line to itself.
    first.signal(signal.SIGTERM)
    assert first.wait() == 0, first.stderr()
