"""Devices and segments that misbehave under a running runtime: a serial line
that disappears while it is read, and a shared-memory name held by something
the runtime must not use."""

import fcntl
import gc
import os
import re
import struct
from pathlib import Path

import pytest

from _orvix_core import OrvixRuntime
from support import config_text, rests, stats_of, thread_ids, wait_for

SEGMENT = Path("/dev/shm/orvix_shm")


def raw_source(source_id, port):
    return {"id": source_id, "protocol": "serial", "options": {"port": str(port), "parser": "raw"}}


# How the device goes away. "link": the driver opened a symbolic link to the
# line (as /dev/serial/by-id/... names are), which is removed while lines keep
# coming through the open descriptor. "in_flight": the line hangs up right
# after a burst, so the kernel discards what the driver had not read yet.
LOSSES = {
    "hung up between lines": dict(link=False, in_flight=False),
    "link removed, then hung up": dict(link=True, in_flight=False),
    "hung up during a burst": dict(link=False, in_flight=True),
    "link removed, hung up during a burst": dict(link=True, in_flight=True),
}


@pytest.mark.parametrize("loss", LOSSES.values(), ids=list(LOSSES))
def test_serial_device_lost_while_read(loss, pty_line, tmp_path, logs):
    line = pty_line()
    port = line.path
    if loss["link"]:
        port = tmp_path / "ttyUSB-sensor"
        port.symlink_to(line.path)
    rt = OrvixRuntime(config_text(raw_source("dev", port)))
    before = thread_ids()
    rt.start()
    assert wait_for(line.raw)
    (worker,) = thread_ids() - before

    written = bytearray()

    def send(data):
        line.write(data)
        written.extend(data)

    def bytes_read():
        return stats_of(rt)["drivers"][0]["bytes_read"]

    send(b"".join(b"before-%d\n" % i for i in range(100)))
    assert wait_for(lambda: bytes_read() == len(written))
    assert "hung_up" not in stats_of(rt)["drivers"][0]
    if loss["link"]:
        port.unlink()
        send(b"".join(b"unlinked-%d\n" % i for i in range(100)))
        assert wait_for(lambda: bytes_read() == len(written))
    if loss["in_flight"]:
        send(b"".join(b"burst-%d\n" % i for i in range(300)))
    else:
        send(b"partial line, never ended")
        assert wait_for(lambda: bytes_read() == len(written))
    line.hang_up()

    # The dead line reads as end of file from now on; the driver must keep
    # resting between reads rather than spin on it or retry at once.
    assert rests(worker), "the driver thread spins on the hung-up line or retries without a pause"
    stats = stats_of(rt)
    (driver,) = stats["drivers"]
    # What the driver read is a prefix of what was written (all of it unless
    # the hang-up discarded the tail of a burst); every complete line in that
    # prefix is one message, the unfinished rest is counted but not sent.
    got = bytes(written[:driver["bytes_read"]])
    assert driver["bytes_read"] <= len(written)
    if not loss["in_flight"]:
        assert driver["bytes_read"] == len(written)
    lines = got.split(b"\n")[:-1]
    messages = rt.get_messages()
    assert [m.payload for m in messages] == [b'{"raw":"%s"}' % text for text in lines]
    assert (driver["messages_sent"], driver["errors"], driver["parse_errors"]) == (len(lines), 0, 0)
    # Running, yet nothing will ever come: said for the caller.
    assert driver["running"] and driver["hung_up"] is True
    assert stats["total_pushed"] == driver["messages_sent"] + stats["total_dropped"]
    assert stats["total_dropped"] == 0

    rt.stop()  # holds the interpreter lock while it joins: a hang here stops the run
    logged = logs()
    assert ("info", "Stopped driver: dev") in logged
    assert [m for lvl, m in logged if lvl in ("error", "critical")] == []

    if loss["link"]:
        # The name is gone for good: a restart reports it and runs no loop.
        # (A /dev/pts number, by contrast, may be reused at once by someone
        # else's terminal, so it is not reopened here.)
        rt.start()
        assert wait_for(lambda: ("error", f"Failed to open serial port {port}: No such file or directory") in logs())
        assert wait_for(lambda: not stats_of(rt)["drivers"][0]["running"])
        rt.stop()


# Linux ioctls on a pty master (asm-generic/ioctls.h): unlock the slave side,
# and open it through the master's own descriptor.
TIOCSPTLCK = 0x40045431
TIOCGPTPEER = 0x5441


def test_serial_driver_rests_on_a_line_that_reports_errors(pty_line, logs):
    """Configured with /dev/ptmx, the driver holds a pty master. Once the
    program at the other end (here: this test, through the driver's own
    descriptor) has come and gone, every read fails with EIO rather than
    reading as end of file; the driver must rest between those reads too."""
    before = set(os.listdir("/proc/self/fd"))
    threads = thread_ids()
    rt = OrvixRuntime(config_text(raw_source("far", "/dev/ptmx")))
    rt.start()
    assert wait_for(lambda: ("info", "Opened serial port /dev/ptmx @ 115200 baud") in logs())
    (worker,) = thread_ids() - threads
    (master,) = [fd for fd in map(int, set(os.listdir("/proc/self/fd")) - before)
                 if os.path.realpath(f"/proc/self/fd/{fd}") in ("/dev/ptmx", "/dev/pts/ptmx")]
    fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
    far = fcntl.ioctl(master, TIOCGPTPEER, os.O_RDWR | os.O_NOCTTY)
    os.write(far, b"hello\n")
    got = []
    assert wait_for(lambda: got.extend(rt.get_messages()) or got)
    assert [m.payload for m in got] == [b'{"raw":"hello"}']
    os.close(far)

    assert rests(worker), "the driver thread spins once reads fail, or retries without a pause"
    (driver,) = stats_of(rt)["drivers"]
    assert (driver["messages_sent"], driver["errors"], driver["running"]) == (1, 0, True)
    rt.stop()
    assert [m for lvl, m in logs() if lvl == "error"] == []


# Objects that can hold the segment's name without being a segment the
# runtime may use. Each is made by `hold(path, tmp_path)` and must survive
# the runtime untouched. (A regular file of another user is covered in
# test_shared_memory.py.)
def hold_directory(path, tmp_path):
    path.mkdir()
    return lambda: path.is_dir() and not any(path.iterdir())


def hold_symlink(path, tmp_path):
    # shm_open does not follow links: the runtime must neither write through
    # it to the file behind nor remove it.
    target = tmp_path / "not-a-segment"
    target.write_bytes(b"keep me")
    path.symlink_to(target)
    return lambda: path.is_symlink() and target.read_bytes() == b"keep me"


def hold_fifo(path, tmp_path):
    os.mkfifo(path, 0o600)
    return lambda: path.is_fifo()


def hold_foreign_fifo(path, tmp_path):
    os.mkfifo(path, 0o666)
    os.chown(path, 65534, 65534)
    return lambda: path.is_fifo() and path.stat().st_uid == 65534


# The error each holder makes the runtime write; the system's reason (which
# may differ between kernels) where it has one.
HOLDERS = {
    "directory": (hold_directory,
                  r"Failed to create shared memory: orvix_shm: it is a directory, not a shared-memory object"),
    "symbolic link": (hold_symlink, r"Failed to create shared memory: orvix_shm: \w.*"),
    "our own fifo": (hold_fifo,
                     r"Failed to create shared memory: orvix_shm: it is a FIFO, not a shared-memory object"),
    "another user's fifo": (hold_foreign_fifo,
                            r"Failed to create shared memory: orvix_shm: it belongs to another user"),
}


@pytest.fixture
def segment_name_free():
    # Another process's runtime may hold the name for a moment.
    assert wait_for(lambda: not SEGMENT.exists() and not SEGMENT.is_symlink()), \
        "/dev/shm/orvix_shm is held by someone else"
    yield
    if SEGMENT.is_dir() and not SEGMENT.is_symlink():
        SEGMENT.rmdir()
    else:
        SEGMENT.unlink(missing_ok=True)


@pytest.mark.parametrize("holder,error", HOLDERS.values(), ids=list(HOLDERS))
def test_segment_name_held_by_something_else(holder, error, segment_name_free, pty_line,
                                             tmp_path, logs):
    if holder is hold_foreign_fifo and os.geteuid() != 0:
        pytest.skip("needs root to hand the name to another user")
    untouched = holder(SEGMENT, tmp_path)
    logs()
    line = pty_line()
    rt = OrvixRuntime(config_text(raw_source("dev", line.path)))
    errors = [m for lvl, m in logs() if lvl == "error"]
    assert len(errors) == 1 and re.fullmatch(error, errors[0]), errors

    rt.start()
    assert wait_for(line.raw)
    line.write(b"a\nb\n")
    got = []
    assert wait_for(lambda: got.extend(rt.get_messages()) or len(got) == 2)
    assert [m.payload for m in got] == [b'{"raw":"a"}', b'{"raw":"b"}']
    stats = stats_of(rt)
    assert (stats["ipc_written"], stats["total_pushed"]) == (0, 2)
    rt.stop()
    del rt
    gc.collect()
    assert untouched(), "the runtime changed or removed what held the name"
    assert [m for lvl, m in logs() if lvl == "error"] == []
