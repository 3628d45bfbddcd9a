"""The process around the module: forked children, programs started from
it, descriptors closed at startup, the end of the interpreter, standard
output drained by a Python thread. Each case runs its program in a child
interpreter, whose timeout is the hang guard."""

import json
import os
import shlex
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from _orvix_core import OrvixRuntime
from support import SEGMENT_PATH, config_text, parse_log, serial_source, stats_of, wait_for

TESTS = Path(__file__).resolve().parent
REFUSAL = "create a new runtime in the child"


def run_program(program, *args, shell_prefix=None, timeout=120):
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    argv = [sys.executable, "-c", textwrap.dedent(program), *args]
    if shell_prefix is not None:
        # sh runs: exec python -c PROGRAM ARG <redirections>
        argv = ["sh", "-c", f'exec "$0" -c "$1" "$2" {shell_prefix}', sys.executable,
                textwrap.dedent(program), *args]
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)


def result_of(proc):
    """The JSON a program printed after "RESULT "."""
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise AssertionError(f"no result; stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")


def assert_clean_exit(proc):
    if proc.returncode == -signal.SIGABRT:
        # A module built to abort on leaked instances (the sanitizer run)
        # rightly reports a runtime that a daemon thread never lets go of.
        assert "nanobind: leaked 1 instances!" in proc.stderr, proc.stderr
        assert 'of type "_orvix_core.OrvixRuntime"' in proc.stderr
    else:
        assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr


# --- fork -----------------------------------------------------------------

FORK = """
    import json, multiprocessing, os, sys, termios
    from _orvix_core import OrvixRuntime
    from support import (SEGMENT_PATH, PtyLine, collect, config_text, own_segment_fd,
                         read_segment_fd, say, serial_source, wait_for)

    how = sys.argv[1]
    line = PtyLine()
    rt = OrvixRuntime(config_text(serial_source("parent", line, parser="raw")))
    rt.start()
    assert wait_for(line.raw)
    line.write(b"ready\\n")
    assert collect(rt, 1), "the driver is past its last start-up log line"
    settings = termios.tcgetattr(line.slave)
    segment = own_segment_fd()
    inode = os.fstat(segment).st_ino

    def use_inherited_runtime():
        refusals = []
        for call in (rt.start, rt.get_messages, rt.get_stats):
            try:
                call()
            except RuntimeError as e:
                refusals.append(str(e))
        rt.stop()
        return refusals

    say("FORKING")
    if how == "bare fork":
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, json.dumps(use_inherited_runtime()).encode())
            os.close(w)
            sys.exit(0)  # the exit hook, then the runtime's destructor, run here
        os.close(w)
        with os.fdopen(r) as pipe:
            refusals = json.loads(pipe.read())
        child_status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    else:
        ctx = multiprocessing.get_context("fork")
        queue = ctx.SimpleQueue()

        def worker():
            global rt
            queue.put(use_inherited_runtime())
            del rt  # the destructor runs in the worker

        process = ctx.Process(target=worker)
        process.start()
        refusals = queue.get()
        process.join(60)
        child_status = process.exitcode
    say("CHILD ENDED")

    line.write(b"one\\rtwo\\n")
    got = collect(rt, 1)
    os.set_blocking(line.master, False)
    try:
        echo = os.read(line.master, 4096).decode()
    except BlockingIOError:
        echo = ""
    try:
        name_kept = os.stat(SEGMENT_PATH).st_ino == inode
    except FileNotFoundError:
        name_kept = False
    count, records = read_segment_fd(segment)
    say("RESULT " + json.dumps({
        "child_status": child_status,
        "refusals": refusals,
        "settings_kept": termios.tcgetattr(line.slave) == settings,
        "messages": [m.payload.decode() for m in got],
        "echo": echo,
        "name_kept": name_kept,
        "exported": [count] + [[s.decode(), p.decode()] for s, p in records],
        "pid": os.getpid(),
    }))
    rt.stop()
"""


@pytest.mark.parametrize("how", ["bare fork", "multiprocessing fork worker"])
def test_forked_child_leaves_the_parents_runtime_alone(how):
    proc = run_program(FORK, how)
    assert proc.returncode == 0, proc.stderr
    result = result_of(proc)
    assert result["child_status"] == 0
    # Every call that would use the parent's drivers or ring is refused with
    # a text that says what to do.
    assert len(result["refusals"]) == 3, result["refusals"]
    for text in result["refusals"]:
        assert REFUSAL in text and str(result["pid"]) in text
    # The parent's line is still raw (a restore would make it canonical and
    # echoing again), its segment is still published under its name, and it
    # goes on exporting there.
    assert result["settings_kept"]
    assert result["messages"] == ['{"raw":"onetwo"}']
    assert result["echo"] == ""
    assert result["name_kept"]
    assert result["exported"] == [1, ["parent", '{"raw":"onetwo"}']]
    # The child logged nothing (a lock a parent thread held at the fork would
    # have hung it); the parent alone logs, when it stops at the end.
    between = proc.stdout.split("FORKING", 1)[1].split("CHILD ENDED", 1)[0]
    assert parse_log(between) == []
    assert proc.stdout.count("Stopped driver: parent") == 1


# --- deep configurations -------------------------------------------------

def nested(depth):
    return "[" * depth + "]" * depth


def deep_config(line, depth):
    """A serial source whose options hold an unused value, making the whole
    text nest exactly `depth` levels (object, sources, entry, options)."""
    source = serial_source("deep", line, parser="raw")
    text = config_text(source)
    return text.replace('"parser": "raw"', f'"parser": "raw", "unused": {nested(depth - 4)}')


@pytest.mark.parametrize("depth, accepted", [
    (512, True),
    (513, False),
    (150_000, False),
])
def test_configuration_depth_limit(depth, accepted, pty_line, logs):
    line = pty_line()
    text = deep_config(line, depth)
    rt = OrvixRuntime(text)
    lines = logs()
    if accepted:
        assert not any(m.startswith("Failed to parse config") for _, m in lines)
        rt.start()
        assert wait_for(line.raw), "the driver received the deep options and opened its port"
        assert [d["source_id"] for d in stats_of(rt)["drivers"]] == ["deep"]
    else:
        assert ("error", "Failed to parse config: configuration nested "
                f"{depth} levels deep; at most 512 levels are accepted") in lines
        rt.start()
        assert ("warning", "No sources configured") in logs()
        assert stats_of(rt)["drivers"] == []
    rt.stop()


# --- descriptors ----------------------------------------------------------

LIST_DESCRIPTORS = ("import os, sys\n"
                    "links = {}\n"
                    "for fd in os.listdir('/proc/self/fd'):\n"
                    "    try: links[fd] = os.readlink('/proc/self/fd/' + fd)\n"
                    "    except OSError: pass\n"
                    "open(sys.argv[1], 'w').write('\\n'.join(links.values()))\n")

LAUNCHERS = {
    "subprocess, close_fds=False": lambda argv: subprocess.run(argv, close_fds=False, timeout=60),
    "os.system": lambda argv: os.system(shlex.join(argv)),
    "os.posix_spawn": lambda argv: os.waitpid(os.posix_spawn(argv[0], argv, os.environ), 0),
}


@pytest.mark.parametrize("launch", LAUNCHERS.values(), ids=list(LAUNCHERS))
def test_child_programs_inherit_no_port_or_segment(launch, pty_line, tmp_path):
    line = pty_line()
    rt = OrvixRuntime(config_text(serial_source("s1", line, parser="raw")))
    rt.start()
    assert wait_for(line.raw)
    # A descriptor made inheritable on purpose shows that the listing sees
    # what a child inherits.
    control = os.open(tmp_path, os.O_RDONLY)
    os.set_inheritable(control, True)
    try:
        listing = tmp_path / "descriptors"
        launch([sys.executable, "-c", LIST_DESCRIPTORS, str(listing)])
        inherited = listing.read_text().splitlines()
    finally:
        os.close(control)
        rt.stop()
    assert str(tmp_path) in inherited
    assert line.path not in inherited
    assert not any(target.startswith(SEGMENT_PATH) for target in inherited)


STDOUT_CLOSED = """
    import fcntl, json, os, sys
    from _orvix_core import OrvixRuntime
    from support import (PtyLine, collect, config_text, own_segment_fd, read_segment_fd,
                         serial_source, wait_for)

    def closed(fd):
        try:
            os.fstat(fd)
        except OSError:
            return True
        return False

    assert closed(1)
    line = PtyLine()
    # Our own descriptors go high, so the module's opens find 1 free.
    for name in ("master", "slave"):
        fd = getattr(line, name)
        setattr(line, name, fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
        os.close(fd)
    if sys.argv[1] == "port":
        # The segment is made while 1 is taken, so only the port could land there.
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    rt = OrvixRuntime(config_text(serial_source("s1", line, parser="raw")))
    os.close(1) if not closed(1) else None
    rt.start()
    assert wait_for(line.raw)
    line.write(b"".join(b"line-%d\\n" % i for i in range(5)))
    got = collect(rt, 5)
    segment = own_segment_fd()
    count, records = read_segment_fd(segment)
    os.set_blocking(line.master, False)
    try:
        device_got = os.read(line.master, 65536).decode(errors="replace")
    except BlockingIOError:
        device_got = ""
    rt.stop()
    os.write(2, ("RESULT " + json.dumps({
        "stdout_still_closed": closed(1),
        "segment_fd": segment,
        "received": len(got),
        "exported": [count] + [[s.decode(), p.decode()] for s, p in records],
        "device_got": device_got,
    }) + "\\n").encode())
"""


@pytest.mark.parametrize("opened_on_free_stdout", ["segment", "port"])
def test_closed_stdout_is_not_taken_by_the_module(opened_on_free_stdout):
    proc = run_program(STDOUT_CLOSED, opened_on_free_stdout, shell_prefix="1>&-")
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stderr.split("RESULT ", 1)[1])
    assert result["stdout_still_closed"]
    assert result["segment_fd"] > 2
    assert result["received"] == 5
    # The log lines did not go into the segment or to the device.
    assert result["exported"] == [5] + [["s1", f'{{"raw":"line-{i}"}}'] for i in range(5)]
    assert result["device_got"] == ""


# --- the end of the interpreter ------------------------------------------

EXIT = """
    import atexit, json, os, sys, threading, time
    case = sys.argv[1]
    go, done, restarted = threading.Event(), threading.Event(), []

    def after_the_module_hook():
        # Registered before the module is imported, so it runs after the
        # module's own exit hook.
        go.set()
        done.wait(60)
        say("RESTART " + json.dumps(restarted))

    if case == "restart after the hook":
        atexit.register(after_the_module_hook)

    from _orvix_core import OrvixRuntime
    from support import PtyLine, config_text, own_segment_fd, say, serial_source, wait_for

    line = PtyLine()
    rt = OrvixRuntime(config_text(serial_source("s1", line, parser="raw")))
    rt.start()
    assert wait_for(line.raw)
    say(f"INODE {os.fstat(own_segment_fd()).st_ino}")

    def restart(runtime):
        go.wait()
        runtime.start()
        restarted.append(json.loads(runtime.get_stats())["drivers"])
        done.set()

    if case == "unrelated daemon thread":
        threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
    elif case == "runtime held by a daemon thread":
        def poll(runtime):
            while True:
                runtime.get_messages()
                time.sleep(0.001)
        threading.Thread(target=poll, args=(rt,), daemon=True).start()
        del rt
    else:
        threading.Thread(target=restart, args=(rt,), daemon=True).start()
        del rt
    say("EXITING")
"""


@pytest.mark.parametrize("case", ["unrelated daemon thread", "runtime held by a daemon thread",
                                  "restart after the hook"])
def test_exit_hook_removes_segments_and_refuses_restarts(case):
    proc = run_program(EXIT, case)
    assert_clean_exit(proc)
    assert "INODE " in proc.stdout and "EXITING" in proc.stdout, (proc.stdout, proc.stderr)
    inode = int(proc.stdout.split("INODE ", 1)[1].split()[0])
    try:
        left = os.stat(SEGMENT_PATH).st_ino == inode
    except FileNotFoundError:
        left = False
    assert not left, "the segment's name outlived its process"
    after = proc.stdout[proc.stdout.index("EXITING"):]
    assert after.count("Stopped driver: s1") == 1
    if case == "restart after the hook":
        assert ("warning", "Runtime not started: the interpreter is exiting") in parse_log(after)
        assert "RESTART [[]]" in after, "the restart left no driver running"
        assert "Started driver" not in after


# --- standard output drained by a Python thread --------------------------

DRAINED = """
    import fcntl, json, os, sys, threading
    from _orvix_core import OrvixRuntime
    from support import PtyLine, config_text, say, serial_source, wait_for

    case = sys.argv[1]
    # Standard output becomes a small pipe that only a Python thread empties,
    # as notebook kernels forward output.
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    saved = os.dup(1)
    os.dup2(write_end, 1)
    os.close(write_end)
    received = []

    def drain():
        while chunk := os.read(read_end, 65536):
            received.append(chunk)

    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()

    lines = [PtyLine() for _ in range(60)]
    text = config_text(*(serial_source(f"s{i}", l, parser="raw") for i, l in enumerate(lines)))
    rt = OrvixRuntime(text)
    rt.start()  # two log lines per source: more than the pipe holds
    assert wait_for(lambda: all(l.raw() for l in lines))
    if case == "stop":
        rt.stop()
    elif case == "release":
        del rt
    else:
        stop_polling = threading.Event()
        seen = []

        def poll():
            while not stop_polling.is_set():
                rt.get_messages()
                seen.append(len(json.loads(rt.get_stats())["drivers"]))

        poller = threading.Thread(target=poll)
        poller.start()
        for _ in range(3):
            rt.stop()
            rt.start()
            # Every driver running, so that each stop logs its two lines.
            assert wait_for(lambda: all(l.raw() for l in lines))
        rt.stop()
        stop_polling.set()
        poller.join()
        assert seen and all(n in (0, 60) for n in seen), set(seen)
    os.dup2(saved, 1)  # the pipe's last write end goes; the drainer sees its end
    drainer.join(60)
    out = b"".join(received).decode()
    say(f"RESULT {out.count('Stopped driver: s')}")
"""


@pytest.mark.parametrize("case", ["stop", "release", "stop while another thread polls"])
def test_drained_stdout_never_deadlocks(case):
    proc = run_program(DRAINED, case, timeout=180)
    assert proc.returncode == 0, proc.stderr
    stopped = int(proc.stdout.split("RESULT ", 1)[1].split()[0])
    assert stopped == (240 if case.startswith("stop while") else 60)


# --- long source ids -----------------------------------------------------

@pytest.mark.parametrize("source_id", [
    "Ж" * 32,
    "a" + "漢字" * 20,
    "😀" * 16 + "z",
    "x" * 62 + "é",
])
def test_long_non_ascii_id_stays_readable(source_id, pty_line):
    line = pty_line()
    rt = OrvixRuntime(config_text(serial_source(source_id, line, parser="raw")))
    rt.start()
    assert wait_for(line.raw)
    line.write(b"hello\n")
    got = []
    assert wait_for(lambda: got.extend(rt.get_messages()) or got)
    # The statistics keep the whole id; each message holds the longest
    # prefix of whole characters that fits its 63 bytes.
    assert [d["source_id"] for d in stats_of(rt)["drivers"]] == [source_id]
    rt.stop()
    expected = source_id.encode()[:63].decode("utf-8", errors="ignore")
    assert 63 - 4 < len(expected.encode()) <= 63
    (msg,) = got
    assert msg.source_id == expected
    assert msg.to_dict()["source_id"] == expected
