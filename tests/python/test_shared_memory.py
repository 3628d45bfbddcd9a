"""The segment "orvix_shm" as another process sees it: the example reader runs
in a subprocess and maps /dev/shm/orvix_shm read-only."""

import gc
import json
import os
import stat
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from _orvix_core import OrvixRuntime
from support import config_text, serial_source, stats_of, wait_for

SEGMENT = Path("/dev/shm/orvix_shm")
READER = ["-m", "orvix_core", "read"]  # the installed reader, as `orvix read`


def read_from_another_process(stale=False):
    args = [sys.executable, *READER, "--json"] + (["--stale"] if stale else [])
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


def sequence_of(raw):
    return struct.unpack_from("=Q", raw, 65528)[0]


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
    assert read_from_another_process() == {"record_count": 0, "records": [], "sequence": 0, "retries": 0,
                                          "writer_alive": True}
    del rt


@pytest.mark.parametrize("old_mode", [0o600, 0o000])
def test_a_reused_segment_gets_the_mode_of_a_new_one(old_mode):
    if old_mode == 0 and os.geteuid() != 0:
        pytest.skip("only root can open its own object of mode 000")
    name = f"orvix_test_{os.getpid()}_mode"
    path = Path("/dev/shm") / name
    fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
    os.fchmod(fd, old_mode)
    os.close(fd)
    try:
        rt = OrvixRuntime(json.dumps({"shm_name": name}))
        umask = os.umask(0)
        os.umask(umask)
        assert stat.S_IMODE(path.stat().st_mode) == 0o644 & ~umask
        assert path.stat().st_size == 65536
        del rt
        gc.collect()
        assert not path.exists()
    finally:
        path.unlink(missing_ok=True)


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
    assert raw[4 + 624 * 105:65528] == bytes(4), "the tail holds only the sequence number"
    assert sequence_of(raw) == 2 == seen["sequence"]

    assert rt.get_messages() == []
    assert SEGMENT.read_bytes() == raw, "an empty drain leaves the segment, sequence number included"

    fill(rt, line, 3, b"small")
    assert len(rt.get_messages()) == 3
    seen = read_from_another_process(stale=True)
    assert seen["record_count"] == 3
    payloads = [r["payload"] for r in seen["records"]]
    assert payloads[:3] == [f'{{"raw":"small-{i}"}}' for i in range(3)]
    assert payloads[3:] == [f'{{"raw":"big-{i}"}}' for i in range(3, 105)]
    assert stats_of(rt)["ipc_written"] == 108
    assert seen["sequence"] == 4 == sequence_of(SEGMENT.read_bytes())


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
        assert ("error", "Failed to create shared memory: orvix_shm: it belongs to another user") in logs()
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


# "shm_name": one segment per runtime. Names carry the process id, so that
# parallel runs of the suite never meet.

def unique_name(tag):
    return f"orvix_test_{os.getpid()}_{tag}"


def file_of(name):
    return Path("/dev/shm") / (name[1:] if name.startswith("/") else name)


def read_named(name):
    out = subprocess.run([sys.executable, *READER, name, "--json"], capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)


def runtime_named(name, line, **extra):
    """A started runtime with one raw-mode serial source on `line`."""
    rt = OrvixRuntime(json.dumps({"shm_name": name, "sources": [serial_source("dev", line, parser="raw")],
                                  **extra}))
    rt.start()
    assert wait_for(line.raw)
    return rt


@pytest.mark.parametrize("text", ["{}", "[]", '"shm_name"', "not json", '{"shm_name_": "x", "sources": []}'])
def test_default_name(text, logs):
    rt = OrvixRuntime(text)
    assert ("info", "Created shared memory: orvix_shm (65536 bytes)") in logs()
    assert SEGMENT.exists()
    del rt


@pytest.mark.parametrize("form", ["plain", "leading slash", "NAME_MAX bytes"])
def test_custom_name(form, pty_line, logs):
    name = {"plain": unique_name("custom"), "leading slash": "/" + unique_name("custom"),
            "NAME_MAX bytes": unique_name("custom").ljust(255, "x")}[form]
    line = pty_line()
    rt = runtime_named(name, line)
    assert ("info", f"Created shared memory: {name} (65536 bytes)") in logs()
    assert file_of(name).stat().st_size == 65536
    fill(rt, line, 3, b"own")
    assert len(rt.get_messages()) == 3
    seen = read_named(name)
    assert (seen["record_count"], seen["sequence"]) == (3, 2)
    assert [r["payload"] for r in seen["records"]] == [f'{{"raw":"own-{i}"}}' for i in range(3)]
    rt.stop()
    del rt
    gc.collect()
    assert not file_of(name).exists()


def test_two_runtimes_side_by_side(pty_line, logs):
    names = [unique_name("left"), unique_name("right")]
    lines = [pty_line(), pty_line()]
    left, right = (runtime_named(n, line) for n, line in zip(names, lines))
    fill(left, lines[0], 4, b"left")
    fill(right, lines[1], 7, b"right")
    assert len(left.get_messages()) == 4
    assert len(right.get_messages()) == 7
    fill(right, lines[1], 2, b"again")
    assert len(right.get_messages()) == 2
    seen = [read_named(n) for n in names]
    assert [(s["record_count"], s["sequence"]) for s in seen] == [(4, 2), (2, 4)]
    assert {r["payload"][:10] for r in seen[0]["records"]} == {'{"raw":"le'}
    assert {r["payload"][:10] for r in seen[1]["records"]} == {'{"raw":"ag'}
    assert [stats_of(rt)["ipc_written"] for rt in (left, right)] == [4, 9]

    left.stop()
    del left
    gc.collect()
    assert not file_of(names[0]).exists(), "a runtime removes its own name"
    assert file_of(names[1]).exists(), "and only its own"
    fill(right, lines[1], 1, b"after")
    assert len(right.get_messages()) == 1
    assert read_named(names[1])["sequence"] == 6
    right.stop()


REFUSED = ["", "/", "a/b", "//" + unique_name("twice"), unique_name("trailing") + "/",
           "x" * 256, "/" + "x" * 256, unique_name("zero") + "\0tail"]


@pytest.mark.parametrize("name", REFUSED, ids=["empty", "slash", "inner slash", "two slashes", "trailing slash",
                                               "256 bytes", "slash and 256 bytes", "zero byte"])
def test_refused_name_runs_without_export(name, pty_line, logs):
    line = pty_line()
    rt = runtime_named(name, line)
    reason = "File name too long" if len(name) > 255 else "Invalid argument"
    assert ("error", f"Failed to create shared memory: {name}: {reason}") in logs()
    # orvix check refuses the same name.
    from orvix_core import checking
    assert [p.place for p in checking.errors({"shm_name": name})] == ["shm_name"]
    line.write(b"a\nb\n")
    got = []
    assert wait_for(lambda: got.extend(rt.get_messages()) or len(got) == 2)
    assert [m.payload for m in got] == [b'{"raw":"a"}', b'{"raw":"b"}']
    assert stats_of(rt)["ipc_written"] == 0
    # What shm_open would have made of the name, had it been let through.
    assert not file_of(unique_name("twice")).exists()
    assert not file_of(unique_name("zero")).exists()
    rt.stop()


@pytest.mark.parametrize("value, type_name", [(5, "number"), (1.5, "number"), (None, "null"), (True, "boolean"),
                                              ([], "array"), ({}, "object")])
def test_name_of_the_wrong_type_fails_construction(value, type_name):
    with pytest.raises(RuntimeError) as e:
        OrvixRuntime(json.dumps({"shm_name": value, "sources": []}))
    assert str(e.value) == f"[json.exception.type_error.302] type must be string, but is {type_name}"


def test_a_runtime_built_again_keeps_its_name_when_the_old_one_is_released(pty_line):
    # `rt = OrvixRuntime(cfg)` run twice (a notebook cell run again): the new
    # runtime exists before the old one is released.
    name = unique_name("again")
    old_line, new_line = pty_line(), pty_line()
    old = runtime_named(name, old_line)
    new = runtime_named(name, new_line)
    old.stop()
    del old
    gc.collect()
    assert file_of(name).exists(), "the old runtime removed the new one's name"
    fill(new, new_line, 3, b"new")
    assert len(new.get_messages()) == 3
    seen = read_named(name)
    assert [r["payload"] for r in seen["records"]] == [f'{{"raw":"new-{i}"}}' for i in range(3)]
    new.stop()
    del new
    gc.collect()
    assert not file_of(name).exists()


# Two runtimes whose objects share a name, the first built first. The second
# must not take the first one's object over (the error it logs instead), and
# releasing the second leaves every name of the first readable.
A, B = unique_name("objA"), unique_name("objB")
SHARED_NAMES = {
    "stream named as its own segment": (
        None, {"shm_name": A, "stream": {"name": A}},
        f"Failed to create stream: {A} is this runtime's segment name"),
    "stream named as its own segment, with a slash": (
        None, {"shm_name": A, "stream": {"name": "/" + A, "records": 1024}},
        f"Failed to create stream: /{A} is this runtime's segment name"),
    "stream named as another runtime's segment": (
        {"shm_name": A}, {"shm_name": B, "stream": {"name": A}},
        f'Failed to create stream: "{A}" exists and is not a stream but a live writer\'s object '
        "(another runtime's segment?)"),
    "segment named as another runtime's stream": (
        {"shm_name": B, "stream": {"name": A, "records": 1024}}, {"shm_name": A},
        f"Failed to create shared memory: {A}: it is a live writer's stream"),
}


@pytest.mark.parametrize("first,second,error", SHARED_NAMES.values(), ids=list(SHARED_NAMES))
def test_an_object_of_another_kind_is_not_taken_over(first, second, error, logs):
    logs()
    older = OrvixRuntime(json.dumps(first)) if first else None
    before = {name: file_of(name).stat().st_ino for name in (A, B) if file_of(name).exists()}
    newer = OrvixRuntime(json.dumps(second))
    lines = logs()
    assert ("error", error) in lines, lines
    if older is None:
        assert read_named(A)["writer_alive"] is True, "the segment was replaced"
        del newer
        gc.collect()
        assert not file_of(A).exists()
        return
    del newer
    gc.collect()
    after = {name: file_of(name).stat().st_ino for name in before if file_of(name).exists()}
    assert after == before, "the first runtime's objects were replaced or removed"
    if "shm_name" in first:
        assert read_named(first["shm_name"])["writer_alive"] is True
    del older
    gc.collect()
    assert not file_of(A).exists() and not file_of(B).exists()


def in_small_dev_shm(args, kib=32):
    """Runs Python with `args` in a child whose /dev/shm is a tmpfs of `kib`
    KiB in a mount namespace of its own, then lists what the child left
    there (the last line of its output, "left: ..."); skips where no such
    namespace can be made. Returns the child's completed process."""
    script = (f'mount -t tmpfs -o size={kib}k tmpfs /dev/shm || exit 99; "$0" "$@"; status=$?; '
              'echo "left: $(ls -A /dev/shm)"; exit $status')
    for unshare in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        probe = subprocess.run([*unshare, "true"], capture_output=True)
        if probe.returncode == 0:
            done = subprocess.run([*unshare, "sh", "-c", script, sys.executable, *args], capture_output=True,
                                  text=True)
            if done.returncode == 99:
                pytest.skip(f"cannot mount a tmpfs on /dev/shm here: {done.stderr.strip()}")
            return done
    pytest.skip(f"no private mount namespace here: {probe.stderr.decode().strip()}")


# Without its pages reserved, the first write into the segment (zeroing it,
# at construction) ended the process with SIGBUS: now the segment fails, the
# runtime runs without export, and nothing is left under the name.
FULL_DEV_SHM = {
    "the runtime": lambda tmp_path, line: (
        ["-c", "import json, _orvix_core\n"
               "rt = _orvix_core.OrvixRuntime(json.dumps({'shm_name': 'full', 'sources': []}))\n"
               "rt.start()\n"
               "print('ipc_written', json.loads(rt.get_stats())['ipc_written'], rt.get_messages())\n"],
        "ipc_written 0 []"),
    "orvix run": lambda tmp_path, line: (
        ["-m", "orvix_core", "run", write_json(tmp_path / "c.json", {
            "shm_name": "full", "sources": [serial_source("dev", line, parser="raw")]}),
         "--duration", "0.2", "--jsonl", str(tmp_path / "out.jsonl")],
        "orvix: stopped after 0.2 s"),
}


def write_json(path, value):
    path.write_text(json.dumps(value))
    return str(path)


@pytest.mark.parametrize("case", list(FULL_DEV_SHM))
def test_a_full_dev_shm_fails_the_segment_and_the_run_goes_on_without_export(case, tmp_path, pty_line):
    args, ran = FULL_DEV_SHM[case](tmp_path, pty_line())
    done = in_small_dev_shm(args)
    output = done.stdout + done.stderr
    assert done.returncode == 0, (done.returncode, output)
    assert "[error] Failed to create shared memory: full: No space left on device" in output
    assert ran in output
    assert done.stdout.splitlines()[-1] == "left: "
