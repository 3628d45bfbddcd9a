"""The segment "orvix_shm" as another process sees it: the example reader runs
in a subprocess and maps /dev/shm/orvix_shm read-only."""

import gc
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from _orvix_core import OrvixRuntime
from support import config_text, serial_source, stats_of, wait_for

SEGMENT = Path("/dev/shm/orvix_shm")
READER = Path(__file__).resolve().parents[2] / "examples" / "shm_reader.py"


def read_from_another_process(stale=False):
    args = [sys.executable, str(READER), "--json"] + (["--stale"] if stale else [])
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return json.loads(out)


@pytest.fixture
def raw_source(pty_line):
    """A runtime with one raw-mode serial source, started and configured."""
    line = pty_line()
    rt = OrvixRuntime(config_text(serial_source("dev", line, parser="raw")))
    rt.start()
    assert wait_for(line.raw)
    yield rt, line
    rt.stop()


def fill(rt, line, n, tag):
    line.write(b"".join(b"%s-%d\n" % (tag, i) for i in range(n)))
    assert wait_for(lambda: stats_of(rt)["buffer_size"] == n), stats_of(rt)


def test_new_segment_is_zeroed_and_owner_writable():
    rt = OrvixRuntime("{}")
    st = SEGMENT.stat()
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(st.st_mode) == 0o644 & ~umask
    assert st.st_size == 65536 and st.st_uid == os.geteuid()
    assert SEGMENT.read_bytes() == bytes(65536)
    assert read_from_another_process() == {"record_count": 0, "records": []}
    del rt


def test_batches_in_the_segment(raw_source):
    rt, line = raw_source
    fill(rt, line, 250, b"big")
    batch = rt.get_messages()
    assert len(batch) == 250
    seen = read_from_another_process()
    assert seen["record_count"] == 105
    assert [r["payload"] for r in seen["records"]] == [f'{{"raw":"big-{i}"}}' for i in range(105)]
    assert all(r["source_id"] == "dev" and r["protocol"] == "serial" for r in seen["records"])
    assert [r["timestamp"] for r in seen["records"]] == [m.timestamp for m in batch[:105]]
    assert stats_of(rt)["ipc_written"] == 105

    # The record bytes are the message's own 624 bytes (padding aside).
    raw = SEGMENT.read_bytes()
    assert raw[4 + 624 * 104 + 104: 4 + 624 * 104 + 104 + 17] == b'{"raw":"big-104"}'
    assert raw[4 + 624 * 105:] == bytes(12), "the tail is never written"

    assert rt.get_messages() == []
    assert read_from_another_process()["record_count"] == 105, "an empty drain leaves the segment"

    fill(rt, line, 3, b"small")
    assert len(rt.get_messages()) == 3
    seen = read_from_another_process(stale=True)
    assert seen["record_count"] == 3
    payloads = [r["payload"] for r in seen["records"]]
    assert payloads[:3] == [f'{{"raw":"small-{i}"}}' for i in range(3)]
    assert payloads[3:] == [f'{{"raw":"big-{i}"}}' for i in range(3, 105)]
    assert stats_of(rt)["ipc_written"] == 108


def test_name_is_removed_when_the_runtime_is_released(raw_source):
    rt, _ = raw_source
    assert SEGMENT.exists()
    other = OrvixRuntime("{}")  # a second owner of the same name (our own) reuses it
    del other
    gc.collect()
    assert not SEGMENT.exists()
    rt.stop()


def test_released_runtime_removes_the_name():
    rt = OrvixRuntime("{}")
    assert SEGMENT.exists()
    del rt
    gc.collect()
    assert not SEGMENT.exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to hand the name to another user")
def test_segment_of_another_user_is_not_used(pty_line, logs):
    fd = os.open(SEGMENT, os.O_CREAT | os.O_RDWR, 0o666)
    try:
        os.write(fd, b"theirs")
        os.fchown(fd, 65534, 65534)
        logs()
        line = pty_line()
        rt = OrvixRuntime(config_text(serial_source("dev", line, parser="raw")))
        assert ("error", "Failed to create shared memory: orvix_shm") in logs()
        rt.start()
        assert wait_for(line.raw)
        line.write(b"a\nb\n")
        got = []
        assert wait_for(lambda: got.extend(rt.get_messages()) or len(got) == 2)
        assert stats_of(rt)["ipc_written"] == 0
        rt.stop()
        del rt
        gc.collect()
        assert SEGMENT.exists(), "someone else's object is not removed"
        assert SEGMENT.read_bytes() == b"theirs"
    finally:
        os.close(fd)
        SEGMENT.unlink(missing_ok=True)
