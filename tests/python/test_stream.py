"""The record stream ("stream" in the configuration) as other processes see
it: followers in their own processes, the C follower, the layout read with
struct against docs/shared-memory.md, the options, and when the stream's
name exists."""

import gc
import itertools
import json
import os
import re
import signal
import shutil
import stat
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from _orvix_core import OrvixRuntime
from orvix_core.stream import Follower, StreamLayoutError, StreamNotReady, StreamTruncated, stream_path
from orvix_process import Orvix
from stream_processes import check_record, line_for
from support import config_text, parse_log, serial_source, stats_of, under_address_sanitizer, wait_for

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parents[1]
PROCESSES = TESTS / "stream_processes.py"
_names = itertools.count()


def names():
    """A segment name and its stream's name of this test alone."""
    shm = f"orvix_test_{os.getpid()}_stream_{next(_names)}"
    return shm, shm + "_stream"


def shm_file(name):
    return Path(stream_path(name))


def feed(rt, line, lines):
    """Writes `lines` into the pseudo-terminal and waits until the ring holds them."""
    queued = stats_of(rt)["buffer_size"]
    line.write("".join(text + "\n" for text in lines).encode())
    assert wait_for(lambda: stats_of(rt)["buffer_size"] == queued + len(lines), timeout=30), stats_of(rt)


@pytest.fixture
def stream_runtime(pty_line):
    """A started runtime with a raw serial source and a stream of `records`
    slots; yields (runtime, line, stream name)."""
    made = []

    def make(records=1024):
        line = pty_line()
        shm, name = names()
        rt = OrvixRuntime(json.dumps({"shm_name": shm, "stream": {"name": name, "records": records},
                                      "sources": [serial_source("feed", line, parser="raw")]}))
        rt.start()
        assert wait_for(line.raw)
        made.append(rt)
        return rt, line, name

    yield make
    for rt in made:
        rt.stop()


# --- many records, real processes ---------------------------------------

def start(*args):
    return subprocess.Popen([sys.executable, str(PROCESSES), *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, cwd=TESTS,
                            env=dict(os.environ, PYTHONPATH=str(TESTS)))


def expect_line(proc, prefix):
    for line in proc.stdout:
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    raise AssertionError(f"{proc.args} ended without {prefix!r} (status {proc.wait()})")


def result(proc):
    found = json.loads(expect_line(proc, "RESULT "))
    assert proc.wait(timeout=120) == 0
    return found


# The suite also runs against a module built with AddressSanitizer, which
# makes every take several times slower; there a tenth of the records make
# the same case.
TOTAL = 200_000 if under_address_sanitizer() else 2_000_000


def test_two_followers_read_or_count_every_record_of_a_writer_process():
    shm, name = names()
    writer = start("writer", shm, name, 65536, TOTAL, 26)
    try:
        assert expect_line(writer, "READY") == ""
        followers = [start("follower", name) for _ in range(2)]
        for f in followers:
            assert expect_line(f, "ATTACHED") == ""
        writer.stdin.write("go\n")
        writer.stdin.flush()
        written = json.loads(expect_line(writer, "RESULT "))
        assert written["taken"] == TOTAL
        assert written["stats"]["total_dropped"] == 0
        assert written["stats"]["stream_written"] == TOTAL
        writer.stdin.close()  # releases the runtime: the followers then finish
        assert writer.wait(timeout=120) == 0
        for f in followers:
            found = result(f)
            print(f"follower: {found['seen']} read, {found['missed']} missed of {TOTAL}")
            assert found["problems"] == []
            assert found["start"] == 0
            assert found["seen"] + found["missed"] == TOTAL
            assert found["seen"] > 0
            assert found["changes"] == 0
    finally:
        writer.kill()
        writer.wait()


def test_a_lapped_follower_counts_exactly_what_it_lost(stream_runtime):
    rt, line, name = stream_runtime(records=1024)
    follower = Follower(name)
    assert follower.read() == ([], 0)
    written = 0
    for size in (3000, 2000):  # two takes, both while the follower sleeps
        feed(rt, line, [line_for(i) for i in range(written, written + size)])
        assert len(rt.get_messages()) == size
        written += size
    records, missed = follower.read()
    assert missed == written - 1024
    assert [r[0] for r in records] == list(range(written - 1024, written))
    assert all(check_record(n, s, p, payload.decode()) is None for n, s, p, _, payload in records)
    assert follower.read() == ([], 0)

    # One ring behind exactly loses nothing; a limit leaves the rest for later.
    feed(rt, line, [line_for(i) for i in range(written, written + 1024)])
    rt.get_messages()
    first, missed = follower.read(max_records=1000)
    rest, missed_after = follower.read()
    assert (len(first), missed, len(rest), missed_after) == (1000, 0, 24, 0)
    assert rest[-1][0] == written + 1023


def test_a_follower_from_the_oldest_record(stream_runtime):
    rt, line, name = stream_runtime(records=1024)
    feed(rt, line, [line_for(i) for i in range(1500)])
    rt.get_messages()
    assert Follower(name).read() == ([], 0)
    records, missed = Follower(name, from_oldest=True).read()
    assert (missed, records[0][0], records[-1][0], len(records)) == (0, 476, 1499, 1024)


# --- the layout, against the page that documents it -----------------------

def documented_fields(heading):
    """[(offset, size, field)] of the table under `heading` in shared-memory.md."""
    text = (ROOT / "docs" / "shared-memory.md").read_text()
    body = text.split(heading, 1)[1].split("\n#", 1)[0]
    rows = re.findall(r"^\| (\d+) \| (\d+) \| `?(\w+)`?", body, re.M)
    assert rows, f"no layout table under {heading!r}"
    return [(int(o), int(s), f) for o, s, f in rows]


def test_header_and_slot_read_with_struct_as_documented(stream_runtime):
    created_before = time.time_ns()
    rt, line, name = stream_runtime(records=2048)
    feed(rt, line, [line_for(i) for i in range(3)])
    taken = bytearray(3 * 624)
    assert rt.get_messages_into(taken) == 3
    raw = shm_file(name).read_bytes()
    assert len(raw) == 64 + 2048 * 640

    layout = documented_fields("### Stream header")
    sizes = [size for _, size, _ in layout]
    assert [offset for offset, _, _ in layout] == list(itertools.accumulate([0] + sizes[:-1]))
    assert sum(sizes) == 64
    header = {field: raw[offset:offset + size] for offset, size, field in layout if field != "zero"}
    zeros = [raw[offset:offset + size] for offset, size, field in layout if field == "zero"]
    u32 = lambda field: struct.unpack("<I", header[field])[0]  # noqa: E731
    u64 = lambda field: struct.unpack("<Q", header[field])[0]  # noqa: E731
    assert header["magic"] == b"ORVXSTR1"
    assert (u32("version"), u32("record_size"), u32("slots"), u32("slot_size")) == (1, 624, 2048, 640)
    assert u32("writer_pid") == os.getpid()
    assert u64("next") == 3
    assert created_before <= u64("created_ns") <= u64("heartbeat_ns") <= time.time_ns()
    assert zeros and all(z == bytes(len(z)) for z in zeros)

    slot_fields = documented_fields("### Stream slot")
    sizes = [size for _, size, _ in slot_fields]
    assert [offset for offset, _, _ in slot_fields] == list(itertools.accumulate([0] + sizes[:-1]))
    assert sum(sizes) == 640
    for n in range(3):
        slot = raw[64 + 640 * n:64 + 640 * (n + 1)]
        fields = {field: slot[offset:offset + size] for offset, size, field in slot_fields}
        assert struct.unpack("<Q", fields["number"])[0] == n
        assert fields["zero"] == bytes(8)
        assert fields["record"] == taken[624 * n:624 * (n + 1)]
        assert struct.unpack("<64s32sd512sI4x", fields["record"])[3].startswith(b'{"raw":"%d:' % n)


# --- options --------------------------------------------------------------

TYPE_ERRORS = [
    ("5", "306", "cannot use value() with number"),
    ('"s"', "306", "cannot use value() with string"),
    ("[]", "306", "cannot use value() with array"),
    ("null", "306", "cannot use value() with null"),
    ("true", "306", "cannot use value() with boolean"),
    ('{"name": 5}', "302", "type must be string, but is number"),
    ('{"name": null}', "302", "type must be string, but is null"),
    ('{"records": "1024"}', "302", "type must be number, but is string"),
    ('{"records": true}', "302", "type must be number, but is boolean"),
    ('{"records": null}', "302", "type must be number, but is null"),
    ('{"records": [1024]}', "302", "type must be number, but is array"),
]


@pytest.mark.parametrize("value, code, message", TYPE_ERRORS)
def test_a_stream_option_of_the_wrong_type_fails_the_constructor(value, code, message, logs):
    shm, name = names()
    with pytest.raises(RuntimeError) as raised:
        OrvixRuntime('{"shm_name": "%s", "stream": %s}' % (shm, value))
    assert str(raised.value) == f"[json.exception.type_error.{code}] {message}"
    assert logs() == [], "refused before anything was made"
    gc.collect()
    assert not shm_file(name).exists() and not shm_file(shm).exists()


BAD_RECORDS = "records must be a power of two from 1024 to 1048576, not "
REFUSED = [
    ('{"records": 1000}', BAD_RECORDS + "1000"),
    ('{"records": 512}', BAD_RECORDS + "512"),
    ('{"records": 2097152}', BAD_RECORDS + "2097152"),
    ('{"records": 0}', BAD_RECORDS + "0"),
    ('{"records": -1024}', BAD_RECORDS + "-1024"),
    ('{"records": 1024.5}', BAD_RECORDS + "1024.5"),
    ('{"records": 1e30}', BAD_RECORDS + "1e+30"),
    ('{"name": "a/b"}', '"a/b" does not name one shared-memory object'),
    ('{"name": ""}', '"" does not name one shared-memory object'),
    ('{"name": "%s"}' % ("n" * 256), "File name too long"),
]


@pytest.mark.parametrize("value, reason", REFUSED)
def test_a_stream_that_cannot_be_made_is_logged_and_the_runtime_works(value, reason, logs, pty_line):
    line = pty_line()
    shm, name = names()
    rt = OrvixRuntime('{"shm_name": "%s", "stream": %s, "sources": [%s]}'
                      % (shm, value, json.dumps(serial_source("s", line, parser="raw"))))
    assert ("error", f"Failed to create stream: {reason}") in logs()
    # orvix check refuses the same value, at its place.
    from orvix_core import checking
    problems = checking.errors(json.loads('{"shm_name": "%s", "stream": %s}' % (shm, value)))
    assert [p.place for p in problems] == ["stream." + next(iter(json.loads(value)))], problems
    rt.start()
    assert wait_for(line.raw)
    feed(rt, line, ["a", "b"])
    assert len(rt.get_messages()) == 2
    stats = stats_of(rt)
    assert (stats["stream_written"], stats["ipc_written"]) == (0, 2)
    rt.stop()
    assert not shm_file(name).exists()


CREATED = [
    ("{}", "{shm}_stream", 65536),
    ('{"records": 1024}', "{shm}_stream", 1024),
    ('{"records": 1024.0}', "{shm}_stream", 1024),
    ('{"records": 1048576}', "{shm}_stream", 1048576),
    ('{"name": "/{shm}_other", "records": 4096}', "{shm}_other", 4096),
]


@pytest.mark.parametrize("value, made, records", CREATED)
def test_a_stream_is_made_as_configured(value, made, records, logs):
    shm, _ = names()
    made = made.format(shm=shm)
    rt = OrvixRuntime('{"shm_name": "%s", "stream": %s}' % (shm, value.replace("{shm}", shm)))
    size = 64 + 640 * records
    assert ("info", f"Created stream: {'/' if '/' in value else ''}{made} ({records} records, {size} bytes)") \
        in logs()
    st = shm_file(made).stat()
    umask = os.umask(0)
    os.umask(umask)
    assert (st.st_size, stat.S_IMODE(st.st_mode), st.st_uid) == (size, 0o644 & ~umask, os.geteuid())
    assert stats_of(rt)["stream_written"] == 0
    del rt
    gc.collect()
    assert not shm_file(made).exists()


def test_without_the_option_nothing_changes(logs):
    shm, name = names()
    rt = OrvixRuntime(json.dumps({"shm_name": shm}))
    assert "stream_written" not in stats_of(rt)
    assert logs() == [("info", f"Created shared memory: {shm} (65536 bytes)")]
    assert not shm_file(name).exists()
    del rt


@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare(1)")
def test_a_full_dev_shm_is_refused_at_creation_not_met_later():
    # A /dev/shm of 1 MiB of its own, in a mount namespace of the child's:
    # the default 65536 records (40 MiB) cannot be reserved there.
    program = textwrap.dedent("""
        import json, os
        from _orvix_core import OrvixRuntime
        rt = OrvixRuntime(json.dumps({"shm_name": "full", "stream": {}}))
        print("RESULT", json.dumps({"stats": json.loads(rt.get_stats()),
                                    "files": sorted(os.listdir("/dev/shm"))}), flush=True)
    """)
    script = ('mount --make-rprivate / && mount -t tmpfs -o size=1m tmpfs /dev/shm && exec "$0" -c "$1"')
    proc = subprocess.run(["unshare", "-m", "sh", "-c", script, sys.executable, program],
                          capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 and "RESULT" not in proc.stdout:
        pytest.skip(f"cannot mount a tmpfs of our own here: {proc.stderr.strip()}")
    assert "Failed to create stream: No space left on device" in proc.stdout
    found = json.loads(proc.stdout.split("RESULT ", 1)[1])
    assert found["stats"]["stream_written"] == 0
    assert found["files"] == ["full"], "the segment exists, nothing of the stream is left"


# --- when the name exists -------------------------------------------------

LIFETIME = """
    import json, os, sys, time
    from _orvix_core import OrvixRuntime
    from support import PtyLine, collect, wait_for

    shm, name, how = sys.argv[1], sys.argv[2], sys.argv[3]
    path = "/dev/shm/" + name
    line = PtyLine()
    rt = OrvixRuntime(json.dumps({"shm_name": shm, "stream": {"name": name, "records": 1024},
                                  "sources": [{"id": "s", "protocol": "serial",
                                               "options": {"port": line.path, "parser": "raw"}}]}))
    rt.start()
    assert wait_for(line.raw)
    line.write(b"one\\ntwo\\n")
    assert wait_for(lambda: json.loads(rt.get_stats())["buffer_size"] == 2)
    rt.stop()
    seen = {"after stop": os.path.exists(path)}
    rt.get_messages()  # after stop(), still written
    seen["written after stop"] = json.loads(rt.get_stats())["stream_written"]
    if how == "fork":
        pid = os.fork()
        if pid == 0:
            rt.stop()
            sys.exit(0)  # the exit hook and the runtime's release run here too
        os.waitpid(pid, 0)
        seen["after the child let go"] = os.path.exists(path)
    if how in ("release", "fork"):
        del rt
        seen["after release"] = os.path.exists(path)
    print("RESULT " + json.dumps(seen), flush=True)
    # "exit": the runtime is still held when the interpreter ends
"""


@pytest.mark.parametrize("how, expected", [
    ("release", {"after stop": True, "written after stop": 2, "after release": False}),
    ("exit", {"after stop": True, "written after stop": 2}),
    ("fork", {"after stop": True, "written after stop": 2, "after the child let go": True,
              "after release": False}),
])
def test_the_stream_is_removed_at_release_and_exit_only(how, expected):
    shm, name = names()
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(LIFETIME), shm, name, how],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ, PYTHONPATH=str(TESTS)))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.split("RESULT ", 1)[1].splitlines()[0]) == expected
    assert not shm_file(name).exists(), "gone once the process has ended"


def test_a_follower_sees_its_writer_die_and_a_new_one_replace_it():
    shm, name = names()
    first = start("writer", shm, name, 1024, 3000, 1)
    second = None
    try:
        assert expect_line(first, "READY") == ""
        follower = Follower(name)
        old_writer = follower.writer
        assert old_writer.pid == first.pid and follower.writer_alive()
        first.stdin.write("go\n")
        first.stdin.flush()
        assert json.loads(expect_line(first, "RESULT "))["taken"] == 3000
        first.send_signal(signal.SIGKILL)  # no exit hook: the name stays
        first.wait()
        assert shm_file(name).exists()
        assert wait_for(lambda: not follower.writer_alive())

        second = start("writer", shm, name, 1024, 500, 2)
        assert expect_line(second, "READY") == ""
        second.stdin.write("go\n")
        second.stdin.flush()
        assert json.loads(expect_line(second, "RESULT "))["taken"] == 500

        old, missed_old = follower.read()  # what the dead writer left, first
        assert (missed_old, old[0][0], old[-1][0], follower.changes) == (3000 - 1024, 3000 - 1024, 2999, 0)
        assert follower.wait(10)
        new, missed_new = follower.read()  # then the new writer, from its start
        assert follower.changes == 1
        assert follower.writer.pid == second.pid and follower.writer.object != old_writer.object
        assert (missed_new, [r[0] for r in new]) == (0, list(range(500)))
        assert all(check_record(n, s, p, payload.decode()) is None for n, s, p, _, payload in new)
        assert follower.writer_alive()

        second.stdin.close()  # a runtime released: the name goes, so does liveness
        assert second.wait(timeout=60) == 0
        assert not shm_file(name).exists()
        assert not follower.writer_alive()
        assert follower.read() == ([], 0)
        assert follower.changes == 1
    finally:
        for proc in (first, second):
            if proc is not None:
                proc.kill()
                proc.wait()
        Path(stream_path(name)).unlink(missing_ok=True)
        Path(stream_path(shm)).unlink(missing_ok=True)


def test_a_missing_or_unfinished_stream_is_told_apart(tmp_path):
    with pytest.raises(FileNotFoundError):
        Follower(f"orvix_test_{os.getpid()}_absent")
    half = tmp_path / "half"
    half.write_bytes(b"")
    with pytest.raises(StreamNotReady):
        Follower(path=str(half))
    half.write_bytes(bytes(64 + 1024 * 640))  # sized, magic not yet written
    with pytest.raises(StreamNotReady):
        Follower(path=str(half))
    other = bytearray(64 + 1024 * 640)
    struct.pack_into("<8sIIII", other, 0, b"ORVXSTR1", 2, 624, 1024, 640)
    half.write_bytes(bytes(other))
    with pytest.raises(StreamLayoutError):
        Follower(path=str(half))


# --- the C follower -------------------------------------------------------

@pytest.fixture(scope="session")
def c_follower(tmp_path_factory):
    """The C follower (examples/c_reader/stream_follow.c), built as its CMake
    target builds it."""
    cc = shutil.which(os.environ.get("CC", "cc"))
    if cc is None:
        pytest.skip("no C compiler")
    out = tmp_path_factory.mktemp("c_follower") / "stream_follow"
    source = ROOT / "examples" / "c_reader" / "stream_follow.c"
    subprocess.run([cc, "-std=c11", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                    f"-I{source.parent}", str(source), "-o", str(out)], check=True)
    return out


RECORD_LINE = re.compile(r'record (\d+): source_id="(\w*)" protocol="(\w*)" timestamp=[\d.]+ '
                         r'payload_size=\d+ payload=(.*)')


def test_the_c_follower_reads_or_counts_every_record_of_a_writer_process(c_follower):
    shm, name = names()
    total = TOTAL // 4
    writer = start("writer", shm, name, 65536, total, 3)
    try:
        assert expect_line(writer, "READY") == ""
        follower = subprocess.Popen([str(c_follower), name], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        assert follower.stderr.readline() == f"following /{name} from record 0\n"
        writer.stdin.write("go\n")
        writer.stdin.flush()
        assert json.loads(expect_line(writer, "RESULT "))["stats"]["stream_written"] == total
        writer.stdin.close()
        out, err = follower.communicate(timeout=300)
        assert follower.returncode == 0, err
        seen, start_at, missed = map(int, re.search(r"followed (\d+) records from record (\d+), missed (\d+)\n$",
                                                    err).groups())
        print(f"C follower: {seen} read, {missed} missed of {total}")
        assert (start_at, seen + missed) == (0, total)
        numbers = []
        for text in out.splitlines():
            match = RECORD_LINE.fullmatch(text)
            assert match, text
            n = int(match[1])
            assert check_record(n, match[2], match[3], match[4]) is None
            numbers.append(n)
        assert len(numbers) == seen and numbers == sorted(set(numbers))
        lost = sum(int(k) for k in re.findall(r"missed (\d+) records before", err))
        assert lost == missed
    finally:
        writer.kill()
        writer.wait()


@pytest.mark.parametrize("lie", [lambda n: n + 10**9, lambda n: 0x9E3779B97F4A7C15],
                         ids=["next plus 10**9", "next as random bytes"])
def test_a_follower_goes_on_when_the_header_disagrees_with_the_slots(stream_runtime, c_follower, lie):
    # A stray write to the header (anyone who can write the object can)
    # must not leave a follower (Python's and C's) waiting for a record
    # number that never comes while the writer goes on.
    rt, line, name = stream_runtime(records=1024)
    follower = Follower(name)
    feed(rt, line, [line_for(i) for i in range(100)])
    rt.get_messages()
    assert [r[0] for r in follower.read()[0]] == list(range(100))
    c_reader = subprocess.Popen([str(c_follower), name, "--count", "50"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    assert c_reader.stderr.readline() == f"following /{name} from record 100\n"
    with open(stream_path(name), "r+b") as f:
        f.seek(32)
        f.write(struct.pack("<Q", lie(100)))
    assert c_reader.stderr.readline() == "the header disagrees with the records; going on with the newest\n"
    assert follower.wait(timeout=0) is False, "no record was written: nothing to wake for"
    assert follower.read() == ([], 0) and follower.resyncs == 1
    # The writer's next batch puts its own count back; every record of it is read.
    feed(rt, line, [line_for(i) for i in range(100, 150)])
    rt.get_messages()
    assert follower.wait(timeout=30)
    records, missed = follower.read()
    assert ([r[0] for r in records], missed, follower.resyncs) == (list(range(100, 150)), 0, 1)
    assert all(check_record(n, s, p, payload.decode()) is None for n, s, p, _, payload in records)
    out, err = c_reader.communicate(timeout=60)
    assert (c_reader.returncode, err) == (0, "followed 50 records from record 100, missed 0\n")
    assert [int(RECORD_LINE.fullmatch(text)[1]) for text in out.splitlines()] == list(range(100, 150))


# --- truncated under its readers and its writer -----------------------------
# Any process of the writer's user may truncate the object. A mapping read or
# written past the new end is a SIGBUS; nobody may die of it.

def truncate(name, size):
    """Cuts the stream's object to `size` bytes, as another process would."""
    fd = os.open(stream_path(name), os.O_RDWR)
    try:
        os.ftruncate(fd, size)
    finally:
        os.close(fd)


@pytest.mark.parametrize("written, read_first, then, size", [
    (100, 50, 0, 0),                   # the header goes too
    (100, 50, 0, 4096),                # slots 50..99 lie past the first page
    (1000, 1000, 100, 64 + 512 * 640),  # next's slot (75) is kept, the run from slot 1000 is not
], ids=["to nothing", "to its first page", "past a run that wraps"])
def test_follower_read_raises_once_it_meets_the_cut(stream_runtime, written, read_first, then, size):
    rt, line, name = stream_runtime(records=1024)
    follower = Follower(name)
    feed(rt, line, [line_for(i) for i in range(written)])
    rt.get_messages()
    assert [r[0] for r in follower.read(read_first)[0]] == list(range(read_first))
    feed(rt, line, [line_for(i) for i in range(written, written + then)])
    rt.get_messages()
    truncate(name, size)
    with pytest.raises(StreamTruncated) as raised:
        follower.read()
    assert str(raised.value) == f"stream {stream_path(name)} was truncated by another process"
    assert isinstance(raised.value, OSError) and raised.value.filename == stream_path(name)
    if size < 64 + (written + then - 1) % 1024 * 640:  # next's slot is gone: so wait() finds it too
        with pytest.raises(StreamTruncated):
            follower.wait(0)


def test_followers_in_other_processes_end_when_the_stream_is_truncated(stream_runtime, c_follower, tmp_path):
    rt, line, name = stream_runtime(records=1024)
    path = stream_path(name)
    python = Orvix(tmp_path, "follow", name)
    with open(tmp_path / "c.out", "wb") as out, open(tmp_path / "c.err", "wb") as err:
        c_reader = subprocess.Popen([str(c_follower), name], stdout=out, stderr=err)
    c_err = tmp_path / "c.err"
    try:
        assert python.wait_for_stderr(f"orvix: following {path} (writer pid {os.getpid()}) from record 0\n", 10)
        assert wait_for(lambda: c_err.read_text() == f"following /{name} from record 0\n", 10)
        feed(rt, line, [line_for(i) for i in range(20)])
        rt.get_messages()
        assert wait_for(lambda: python.stdout().count(b"\n") == 20, 10), "read before the cut"
        truncate(name, 0)
        assert python.wait(timeout=10) == 1
        assert python.stderr().endswith(f"orvix: stream {path} was truncated by another process\n")
        assert c_reader.wait(timeout=10) == 1
        assert c_err.read_text() == (f"following /{name} from record 0\n"
                                     f"stream /{name} was truncated by another process\n")
        # What each printed before the cut is whole, in order; the C follower
        # (whose output is buffered) may have been cut before it read them all.
        for out, want_all in ((python.stdout(), True), ((tmp_path / "c.out").read_bytes(), False)):
            numbers = [int(RECORD_LINE.fullmatch(text)[1]) for text in out.decode().splitlines()]
            assert numbers == list(range(20 if want_all else len(numbers)))
    finally:
        python.kill()
        c_reader.kill()
        c_reader.wait()


def test_followers_started_on_a_truncated_stream_say_so(stream_runtime, c_follower):
    rt, line, name = stream_runtime(records=1024)
    path = stream_path(name)
    feed(rt, line, [line_for(i) for i in range(10)])
    rt.get_messages()
    truncate(name, 64 + 512 * 640)  # the header whole, half the slots
    with pytest.raises(StreamTruncated, match=f"^stream {path} was truncated by another process$"):
        Follower(name)
    python = subprocess.run([sys.executable, "-m", "orvix_core", "follow", name], capture_output=True, text=True,
                            timeout=60)
    assert (python.returncode, python.stdout, python.stderr) == (
        1, "", f"orvix: stream {path} was truncated by another process\n")
    c_reader = subprocess.run([str(c_follower), name], capture_output=True, text=True, timeout=60)
    assert (c_reader.returncode, c_reader.stdout, c_reader.stderr) == (
        1, "", f"stream /{name} was truncated by another process\n")


def test_the_writing_runtime_gives_a_truncated_stream_up_and_goes_on():
    shm, name = names()
    taker = start("taker", shm, name)
    try:
        assert expect_line(taker, "READY") == ""

        def take(n):
            """Has the taker take n more records: (log lines meanwhile, its statistics)."""
            taker.stdin.write(f"{n}\n")
            taker.stdin.flush()
            logs = []
            for text in taker.stdout:
                if text.startswith("TAKEN "):
                    return logs, json.loads(text[len("TAKEN "):])
                logs.append(text.rstrip("\n"))
            raise AssertionError(f"the taker ended with status {taker.wait()}")

        assert take(10)[1]["stats"]["stream_written"] == 10
        truncate(name, 0)
        logs, taken = take(10)  # its next take meets the cut
        assert parse_log("\n".join(logs)) == [
            ("error", f"Stream {name} was truncated by another process; the stream is given up")]
        assert (taken["taken"], taken["stats"]["stream_written"], taken["stats"]["ipc_written"]) == (10, 10, 20)
        assert not shm_file(name).exists(), "given up: its name is removed"
        logs, taken = take(10)  # and runs on without it, as without a stream it could not create
        assert (logs, taken["taken"], taken["stats"]["stream_written"]) == ([], 10, 10)
        taker.stdin.close()
        assert taker.wait(timeout=30) == 0
    finally:
        taker.kill()
        taker.wait()
