"""Where the module's log lines go and from which level: set_log_level,
set_log_target, the environment variables read at import, the queue that
take_log_records() empties, and orvix_core.logs.forward() on top of it.
Programs that change the process's target for good, fork or exit run in
child interpreters, whose timeout is the hang guard."""

import itertools
import json
import os
import select
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import _orvix_core
from _orvix_core import OrvixRuntime
from support import LOG_LINE, parse_log, serial_source, wait_for

TESTS = Path(__file__).resolve().parent
_names = itertools.count()


def segment_name():
    """A segment name of this process's own, so parallel runs do not meet."""
    return f"orvix_logs_{os.getpid()}_{next(_names)}"


@pytest.fixture(autouse=True)
def default_output():
    """Every test ends with the defaults back: level info, standard output."""
    yield
    _orvix_core.set_log_level("info")
    _orvix_core.set_log_target("stdout")
    _orvix_core.take_log_records()


def one_of_each_level():
    """Makes the module write one info, one warning and one error line."""
    rt = OrvixRuntime(json.dumps({"shm_name": segment_name()}))  # info: Created shared memory
    rt.start()  # warning: No sources configured
    del rt
    OrvixRuntime(json.dumps({"shm_name": "not/one/name"}))  # error: Failed to create shared memory


def run_program(program, env=None, timeout=120):
    env = dict(os.environ, PYTHONPATH=str(TESTS), **(env or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(program)], capture_output=True,
                          text=True, timeout=timeout, env=env)


def result_of(proc):
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise AssertionError(f"no result; stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")


# --- level ------------------------------------------------------------------

EVERY = ["info", "warning", "error"]
LEVELS = [
    ("trace", "trace", EVERY),
    ("DEBUG", "debug", EVERY),
    ("info", "info", EVERY),
    ("Warning", "warning", ["warning", "error"]),
    ("warn", "warning", ["warning", "error"]),
    ("error", "error", ["error"]),
    ("CRITICAL", "critical", []),
    ("off", "off", []),
]


@pytest.mark.parametrize("word, reads_back, written", LEVELS, ids=[w for w, _, _ in LEVELS])
def test_level_decides_which_lines_are_written(logs, word, reads_back, written):
    logs()
    _orvix_core.set_log_level(word)
    assert _orvix_core.get_log_level() == reads_back
    one_of_each_level()
    assert [level for level, _ in logs()] == written


@pytest.mark.parametrize("word", ["loud", "", "warnings", "err", " info"])
def test_unknown_level_is_refused_and_changes_nothing(logs, word):
    _orvix_core.set_log_level("error")
    with pytest.raises(ValueError) as raised:
        _orvix_core.set_log_level(word)
    for accepted in ("trace", "debug", "info", "warning", "warn", "error", "critical", "off"):
        assert accepted in str(raised.value)
    assert _orvix_core.get_log_level() == "error"
    logs()
    one_of_each_level()
    assert [level for level, _ in logs()] == ["error"]


# --- targets ----------------------------------------------------------------

DRIVERS_LOGGING = """
    import json, os, sys
    import _orvix_core
    from support import PtyLine, serial_source, wait_for, say
    {setup}
    line = PtyLine()
    rt = _orvix_core.OrvixRuntime(json.dumps({{"shm_name": f"orvix_logs_child_{{os.getpid()}}",
                                              "sources": [serial_source("dev", line, parser="raw")]}}))
    rt.start()
    assert wait_for(line.raw)
    rt.stop()
    say("the program's own output")
"""

TARGETS = {
    "default": ({}, "", "stdout"),
    "stdout": ({}, '_orvix_core.set_log_target("stdout")', "stdout"),
    "stderr": ({}, '_orvix_core.set_log_target("stderr")', "stderr"),
    "ORVIX_LOG_TARGET=stderr": ({"ORVIX_LOG_TARGET": "stderr"}, "", "stderr"),
}


@pytest.mark.parametrize("name", list(TARGETS))
def test_console_targets(name):
    env, setup, stream = TARGETS[name]
    proc = run_program(DRIVERS_LOGGING.format(setup=setup), env=env)
    assert proc.returncode == 0, proc.stderr
    lines = {"stdout": parse_log(proc.stdout), "stderr": parse_log(proc.stderr)}
    other = "stderr" if stream == "stdout" else "stdout"
    messages = [message for _, message in lines[stream]]
    # The driver thread's own line among them, all in one place.
    assert any(m.startswith("Opened serial port ") for m in messages), lines
    assert "Stopped driver: dev" in messages
    assert lines[other] == []
    assert "the program's own output" in proc.stdout


def test_console_on_a_terminal_is_in_colour(tmp_path):
    """On a terminal the default lines carry spdlog's colours; a file never
    does."""
    log_file = tmp_path / "plain.log"
    master, slave = os.openpty()
    try:
        proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(f"""
                import json, os, _orvix_core
                _orvix_core.OrvixRuntime(json.dumps({{"shm_name": f"orvix_logs_tty_{{os.getpid()}}"}}))
                _orvix_core.set_log_target({str(log_file)!r})
                _orvix_core.OrvixRuntime(json.dumps({{"shm_name": f"orvix_logs_tty_{{os.getpid()}}"}}))
            """)], stdout=slave, stderr=subprocess.PIPE, env=dict(os.environ, TERM="xterm"))
        os.close(slave)
        slave = -1
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the child closed the terminal
                break
            if not chunk:
                break
            out += chunk
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)
    assert b"] [\x1b[32minfo\x1b[m] Created shared memory: orvix_logs_tty_" in out
    assert b"\x1b" not in log_file.read_bytes()
    assert log_file.read_text().count("] [info] Created shared memory: orvix_logs_tty_") == 1


def test_file_target_appends_whole_lines(tmp_path, logs):
    log_file = tmp_path / "orvix.log"
    log_file.write_text("a line that was there\n")
    logs()
    _orvix_core.set_log_target(log_file)  # any os.PathLike
    one_of_each_level()
    _orvix_core.set_log_target(str(log_file))
    one_of_each_level()
    assert logs() == []
    written = log_file.read_text().splitlines()
    assert written[0] == "a line that was there"
    assert [LOG_LINE.match(line).group(1) for line in written[1:]] == EVERY * 2
    assert (log_file.stat().st_mode & 0o777) == 0o644 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("target, error", [
    ("missing/dir/orvix.log", FileNotFoundError),
    ("", FileNotFoundError),
    (".", IsADirectoryError),
    ("nobody-reads.fifo", OSError),  # opening it to write would wait for a reader for ever
])
def test_file_that_cannot_be_opened_keeps_the_target(tmp_path, logs, target, error):
    path = tmp_path / target if target else target
    if target.endswith(".fifo"):
        os.mkfifo(path)
    logs()
    with pytest.raises(error) as raised:
        _orvix_core.set_log_target(str(path))
    assert raised.value.filename == str(path)
    assert raised.value.strerror
    one_of_each_level()
    assert [level for level, _ in logs()] == EVERY


def test_target_must_be_a_text_path():
    for wrong in (None, 3, b"/tmp/x.log"):
        with pytest.raises(TypeError):
            _orvix_core.set_log_target(wrong)


def test_switching_the_file_while_drivers_log(tmp_path, pty_line):
    """One thread starts and stops four serial drivers over and over (their
    threads log as they open the port), another moves the target between
    two files meanwhile: every line lands whole in one of them, none twice,
    none lost."""
    files = [tmp_path / "a.log", tmp_path / "b.log"]
    lines = [pty_line() for _ in range(4)]
    rt = OrvixRuntime(json.dumps({"shm_name": segment_name(),
                                  "sources": [serial_source(f"s{i}", line, parser="raw")
                                              for i, line in enumerate(lines)]}))
    _orvix_core.set_log_target(files[0])
    cycles = 60
    switched = threading.Event()
    done = threading.Event()

    def switch():
        for n in itertools.count():
            if done.is_set():
                return
            _orvix_core.set_log_target(files[n % 2])
            if n == 20:
                switched.set()

    switcher = threading.Thread(target=switch)
    switcher.start()
    try:
        assert switched.wait(timeout=60)
        for _ in range(cycles):
            rt.start()
            assert all(wait_for(line.raw) for line in lines)  # each driver's loop runs
            rt.stop()
    finally:
        done.set()
        switcher.join(timeout=60)
    _orvix_core.set_log_target("stdout")

    written = [line for f in files for line in f.read_text().splitlines()]
    parsed = [LOG_LINE.match(line) for line in written]
    assert all(parsed), [line for line, m in zip(written, parsed) if not m]
    messages = [m.group(2) for m in parsed]
    for i, line in enumerate(lines):
        for text in (f"Started driver: s{i} (serial)", f"Opened serial port {line.path} @ 115200 baud",
                     f"Stopping driver: s{i}", f"Stopped driver: s{i}"):
            assert messages.count(text) == cycles, text
    assert messages.count("Started 4 drivers") == cycles
    assert all(f.read_text() for f in files), "the switches happened while the drivers ran"


def drained(fd):
    """Everything waiting in the non-blocking pipe `fd`."""
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def test_a_fifo_whose_reader_stops_reading_drops_and_counts_lines(tmp_path):
    # The reader holds the FIFO open and reads nothing until the pipe is full:
    # every line after that is dropped and counted, and no call waits.
    fifo = tmp_path / "slow-reader.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        _orvix_core.set_log_target(fifo)
        before = _orvix_core.log_lines_dropped()
        rt = OrvixRuntime(json.dumps({"shm_name": segment_name()}))  # Created shared memory
        logged = 1
        while _orvix_core.log_lines_dropped() == before and logged < 100_000:
            rt.start()  # No sources configured
            logged += 1
        for _ in range(3):
            rt.start()
            logged += 1
        _orvix_core.set_log_target("stdout")
        dropped = _orvix_core.log_lines_dropped() - before
        lines = drained(reader).decode().splitlines(keepends=True)
    finally:
        os.close(reader)
    assert dropped >= 4, (logged, dropped)
    assert all(line.endswith("\n") and LOG_LINE.match(line.rstrip("\n")) for line in lines)
    assert len(lines) + dropped == logged, "each line is either written whole or counted dropped"
    del rt


def test_environment_names_a_fifo_nobody_reads(tmp_path):
    fifo = tmp_path / "nobody-reads.fifo"
    os.mkfifo(fifo)
    proc = run_program(IMPORT, env={"ORVIX_LOG_TARGET": str(fifo)})
    assert proc.returncode == 0, proc.stderr
    lines = parse_log(proc.stdout)
    assert lines[0] == ("warning", f"Ignoring ORVIX_LOG_TARGET={fifo}: No such device or address")
    assert [lvl for lvl, _ in lines[1:]] == ["info", "error"]


# --- environment, read at import ---------------------------------------------

IMPORT = """
    import json, os, _orvix_core
    from support import say
    say("RESULT " + json.dumps({"level": _orvix_core.get_log_level()}))
    _orvix_core.OrvixRuntime(json.dumps({"shm_name": f"orvix_logs_env_{os.getpid()}"}))
    _orvix_core.OrvixRuntime(json.dumps({"shm_name": "not/one/name"}))
"""

NOT_A_LEVEL = "Ignoring ORVIX_LOG_LEVEL=chatty: not one of trace, debug, info, warning, error, critical, off"
NOT_OPENED = "Ignoring ORVIX_LOG_TARGET=/nonexistent/dir/orvix.log: No such file or directory"
ENVIRONMENTS = [
    # (variables, level read back, (level, text) of the lines on stdout,
    #  None for the runtimes' own two lines)
    ({"ORVIX_LOG_LEVEL": "error"}, "error", ["error"]),
    ({"ORVIX_LOG_LEVEL": "WARN"}, "warning", ["error"]),
    ({"ORVIX_LOG_LEVEL": "off"}, "off", []),
    ({"ORVIX_LOG_LEVEL": ""}, "info", ["info", "error"]),
    ({"ORVIX_LOG_LEVEL": "chatty"}, "info", [("warning", NOT_A_LEVEL), "info", "error"]),
    ({"ORVIX_LOG_TARGET": "/nonexistent/dir/orvix.log"}, "info", [("warning", NOT_OPENED), "info", "error"]),
    ({"ORVIX_LOG_TARGET": "stdout", "ORVIX_LOG_LEVEL": "error"}, "error", ["error"]),
]


@pytest.mark.parametrize("env, level, written", ENVIRONMENTS,
                         ids=[" ".join(f"{k}={v}" for k, v in e.items()) for e, _, _ in ENVIRONMENTS])
def test_environment_at_import(env, level, written):
    proc = run_program(IMPORT, env=env)
    assert proc.returncode == 0, proc.stderr
    assert result_of(proc)["level"] == level
    lines = parse_log(proc.stdout)
    assert [lvl for lvl, _ in lines] == [w[0] if isinstance(w, tuple) else w for w in written]
    for (_, message), want in zip(lines, written):
        if isinstance(want, tuple):
            assert message == want[1]
    assert parse_log(proc.stderr) == []


def test_environment_names_a_file(tmp_path):
    log_file = tmp_path / "from-env.log"
    proc = run_program(IMPORT, env={"ORVIX_LOG_TARGET": str(log_file), "ORVIX_LOG_LEVEL": "Info"})
    assert proc.returncode == 0, proc.stderr
    assert parse_log(proc.stdout) == []
    assert [LOG_LINE.match(line).group(1) for line in log_file.read_text().splitlines()] == ["info", "error"]


# --- the queue ------------------------------------------------------------------

def test_queue_holds_records_until_taken(logs):
    logs()
    fd = _orvix_core.log_fileno()
    assert fd > 2 and fd == _orvix_core.log_fileno()
    assert not readable(fd)
    _orvix_core.set_log_target("queue")
    _orvix_core.set_log_level("warning")  # filtered before queueing
    before = time.time()
    one_of_each_level()
    after = time.time()
    assert readable(fd)
    records = _orvix_core.take_log_records()
    assert not readable(fd)
    assert [(level, text) for level, _, text in records] == [
        ("warning", "No sources configured"),
        ("error", "Failed to create shared memory: not/one/name: Invalid argument"),
    ]
    assert all(before <= t <= after for _, t, _ in records)
    assert records[0][1] <= records[1][1]
    assert _orvix_core.take_log_records() == []
    # Moving on leaves what is queued in place.
    one_of_each_level()
    _orvix_core.set_log_target("stdout")
    one_of_each_level()
    assert [level for level, _ in logs()] == ["warning", "error"]
    assert [level for level, _, _ in _orvix_core.take_log_records()] == ["warning", "error"]


def readable(fd):
    return bool(select.select([fd], [], [], 0)[0])


def test_queue_falls_behind_and_says_so():
    _orvix_core.set_log_target("queue")
    for _ in range(2100):  # two lines each: 4200 in all
        OrvixRuntime(json.dumps({"shm_name": "not/one/name"})).start()
    records = _orvix_core.take_log_records()
    assert len(records) == 4097
    assert records[-1][0] == "warning"
    assert records[-1][2] == "Log queue fell behind: 104 lines dropped"
    assert _orvix_core.take_log_records() == []


FORWARD = """
    import json, logging, os, sys, time
    import _orvix_core
    from orvix_core import logs
    from support import say, wait_for

    class Keep(logging.Handler):
        def __init__(self):
            super().__init__()
            self.records = []
        def emit(self, record):
            self.records.append(record)

    keep = Keep()
    {logger_setup}
    before = time.time()
    logs.forward({forward_args})
    rt = _orvix_core.OrvixRuntime(json.dumps({{"shm_name": f"orvix_logs_fwd_{{os.getpid()}}"}}))
    rt.start()
    _orvix_core.OrvixRuntime(json.dumps({{"shm_name": "not/one/name"}}))
    after = time.time()
    assert wait_for(lambda: len(keep.records) >= {expect}, timeout=30)
    time.sleep(0.05)
    say("RESULT " + json.dumps({{
        "records": [[r.name, r.levelname, r.levelno, r.getMessage(), r.created, r.msecs]
                    for r in keep.records],
        "before": before, "after": after,
        "thread": [r.threadName for r in keep.records][:1]}}))
"""


@pytest.mark.parametrize("logger_setup, forward_args, expect", [
    ('logging.getLogger("orvix").addHandler(keep); logging.getLogger("orvix").setLevel(logging.DEBUG)',
     "", 3),
    ('mine = logging.getLogger("app.sensors"); mine.addHandler(keep); mine.setLevel(logging.WARNING)',
     "mine", 2),
], ids=["default logger", "own logger at WARNING"])
def test_forward_delivers_in_order_with_mapped_levels(logger_setup, forward_args, expect):
    proc = run_program(FORWARD.format(logger_setup=logger_setup, forward_args=forward_args,
                                      expect=expect))
    assert proc.returncode == 0, proc.stderr
    result = result_of(proc)
    records = result["records"]
    name = "orvix" if not forward_args else "app.sensors"
    expected = [("INFO", 20, "Created shared memory: orvix_logs_fwd_"),
                ("WARNING", 30, "No sources configured"),
                ("ERROR", 40, "Failed to create shared memory: not/one/name: Invalid argument")][3 - expect:]
    assert [(r[1], r[2]) for r in records] == [(lvl, no) for lvl, no, _ in expected]
    assert all(r[3].startswith(text) for r, (_, _, text) in zip(records, expected))
    assert all(r[0] == name for r in records)
    for _, _, _, _, created, msecs in records:
        # The native time of the line, not the time it was emitted.
        assert result["before"] <= created <= result["after"]
        assert msecs == int((created - int(created)) * 1000)
    assert [r[4] for r in records] == sorted(r[4] for r in records)
    assert parse_log(proc.stdout) == [] and parse_log(proc.stderr) == []


FAULTY_HANDLER = """
    import json, logging, threading
    import _orvix_core
    from orvix_core import logs
    from support import say, wait_for

    got = []
    reached = threading.Event()
    class Faulty(logging.Handler):
        def emit(self, record):
            message = record.getMessage()
            if "{fault}" in message:
                reached.set()
                {action}
            got.append(message)
    logging.getLogger("orvix").addHandler(Faulty())
    logs.EXIT_WAIT = 0.5  # the documented 5 s, shortened for the test
    logs.forward()
    for name in ("bad/{fault}-1", "bad/{fault}-2", "bad/after"):
        _orvix_core.OrvixRuntime(json.dumps({{"shm_name": name}}))
    assert reached.wait(timeout=30)
    if "{fault}" == "raise":
        assert wait_for(lambda: any("bad/after" in m for m in got), timeout=30)
"""


@pytest.mark.parametrize("fault, action, report", [
    ("raise", 'raise ValueError("boom")',
     "orvix_core.logs: a handler of logger 'orvix' raised; that record is lost, forwarding goes on"),
    ("block", "threading.Event().wait()",
     "orvix_core.logs: a handler of logger 'orvix' has not returned for 0.5 s; exiting without it"),
], ids=["raises", "blocks"])
def test_forward_outlives_a_faulty_handler(fault, action, report):
    # A handler that raises costs its record only, and is reported once;
    # one that blocks holds the exit up only for the bound (EXIT_WAIT).
    proc = run_program(FAULTY_HANDLER.format(fault=fault, action=action), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.count(report) == 1, proc.stderr
    if fault == "raise":
        assert proc.stderr.count("ValueError: boom") == 1, proc.stderr
    else:
        # Blocked on the first record: the others reach standard error as they are.
        assert "[error] Failed to create shared memory: bad/after: Invalid argument" in proc.stderr


EXIT_QUEUED = """
    import json, logging, os, sys, tempfile
    import _orvix_core
    from orvix_core import logs
    from support import PtyLine, serial_source, wait_for

    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("FWD %(threadName)s %(levelname)s %(message)s"))
    logging.getLogger("orvix").addHandler(handler)
    logging.getLogger("orvix").setLevel(logging.INFO)
    logs.forward()
    lines = [PtyLine() for _ in range(3)]
    late = os.path.join(tempfile.mkdtemp(), "late-tty")  # appears later
    sources = [serial_source("s0", lines[0], parser="raw", reconnect=True)]
    sources[0]["options"]["port"] = late
    sources += [serial_source(f"s{i}", lines[i], parser="raw") for i in (1, 2)]
    rt = _orvix_core.OrvixRuntime(json.dumps({"shm_name": f"orvix_logs_exit_{os.getpid()}",
                                              "sources": sources}))
    rt.start()
    assert wait_for(lines[1].raw) and wait_for(lines[2].raw)
    for n in range(300):
        _orvix_core.OrvixRuntime(json.dumps({"shm_name": f"bad/{n}"}))
    # From here this thread keeps the interpreter lock to the end: the
    # forwarding thread cannot take the lines s0's driver logs when its
    # device appears, and they are still queued when the program ends.
    sys.setswitchinterval(60)
    os.symlink(lines[0].path, late)
    while not json.loads(rt.get_stats())["drivers"][0]["connected"]:
        pass
"""


def test_exit_with_records_queued_and_runtimes_running():
    proc = run_program(EXIT_QUEUED)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    forwarded = [line.split(" ", 2)[1:] for line in proc.stdout.splitlines() if line.startswith("FWD ")]
    messages = [text for _, text in forwarded]
    # Everything logged before the end went through logging, once, in order.
    assert [m for m in messages if "bad/" in m] == \
        [f"ERROR Failed to create shared memory: bad/{n}: Invalid argument" for n in range(300)]
    opened = [(thread, text) for thread, text in forwarded if text.startswith("INFO Opened serial port")]
    assert len(opened) == 3
    # The late device's lines were still queued at the end: the exit handler
    # had the forwarding thread emit them before it let the program go.
    assert [thread for thread, text in opened if "late-tty" in text] == ["orvix-log-forward"]
    # What the exit hook logs after that lands on standard error.
    stopped = [message for _, message in parse_log(proc.stderr)]
    assert sorted(m for m in stopped if m.startswith("Stopped driver: ")) == \
        ["Stopped driver: s0", "Stopped driver: s1", "Stopped driver: s2"]
    assert not any(m.startswith("Opened") for m in stopped)
    assert parse_log(proc.stdout) == []


def test_exit_with_the_queue_and_no_one_taking():
    proc = run_program("""
        import json, os, _orvix_core
        from support import PtyLine, serial_source, wait_for
        line = PtyLine()
        rt = _orvix_core.OrvixRuntime(json.dumps({
            "shm_name": f"orvix_logs_bare_{os.getpid()}",
            "sources": [serial_source("dev", line, parser="raw")]}))
        _orvix_core.set_log_target("queue")
        rt.start()
        assert wait_for(line.raw)
    """)
    assert proc.returncode == 0, proc.stderr
    assert [m for _, m in parse_log(proc.stderr)] == ["Stopping driver: dev", "Stopped driver: dev"]
    # Before the target moved; what went to the queue is never taken.
    assert [m.split(":")[0] for _, m in parse_log(proc.stdout)] == ["Created shared memory"]


FORK = """
    import json, logging, os, sys, warnings
    import _orvix_core
    from orvix_core import logs
    from support import say, wait_for

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    got = []
    class Keep(logging.Handler):
        def emit(self, record):
            got.append(record.getMessage())
    logging.getLogger("orvix").addHandler(Keep())
    logging.getLogger("orvix").setLevel(logging.INFO)
    logs.forward()
    _orvix_core.OrvixRuntime(json.dumps({"shm_name": "bad/parent"}))
    assert wait_for(lambda: got)
    # Queued in the parent at the fork, never taken there before it.
    for n in range(50):
        _orvix_core.OrvixRuntime(json.dumps({"shm_name": f"bad/queued/{n}"}))
    pid = os.fork()
    if pid == 0:
        left = _orvix_core.take_log_records()
        _orvix_core.OrvixRuntime(json.dumps({"shm_name": "bad/child-on-stderr"}))
        got.clear()
        logs.forward()
        _orvix_core.OrvixRuntime(json.dumps({"shm_name": "bad/child-forwarded"}))
        ok = wait_for(lambda: got, timeout=30)
        say("CHILD " + json.dumps({"left": left, "forwarded": got, "ok": bool(ok)}))
        sys.stdout.flush()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    _orvix_core.OrvixRuntime(json.dumps({"shm_name": "bad/parent-after"}))
    assert wait_for(lambda: "Failed to create shared memory: bad/parent-after: Invalid argument" in got, timeout=30)
    say("RESULT " + json.dumps({"status": status, "got": got}))
"""


def test_fork_while_forwarding():
    proc = run_program(FORK)
    assert proc.returncode == 0, proc.stderr
    parent = result_of(proc)
    assert parent["status"] == 0
    child_line = next(line for line in proc.stdout.splitlines() if line.startswith("CHILD "))
    child = json.loads(child_line[len("CHILD "):])
    assert child["left"] == [], "a forked child's queue starts empty"
    assert child["forwarded"] == ["Failed to create shared memory: bad/child-forwarded: Invalid argument"]
    assert [m for _, m in parse_log(proc.stderr)] == ["Failed to create shared memory: bad/child-on-stderr: Invalid argument"]
    queued = [f"Failed to create shared memory: bad/queued/{n}: Invalid argument" for n in range(50)]
    assert [m for m in parent["got"] if "bad/queued/" in m] == queued
    assert parent["got"][-1] == "Failed to create shared memory: bad/parent-after: Invalid argument"


# --- open failures say why; a dead port says so once ---------------------------

OPEN_FAILURE = """
    import json, os, sys, time
    import _orvix_core
    from support import say, wait_for
    port, reconnect = sys.argv[1], sys.argv[2] == "on"
    rt = _orvix_core.OrvixRuntime(json.dumps({
        "shm_name": f"orvix_logs_open_{os.getpid()}",
        "sources": [{"id": "dev", "protocol": "serial",
                     "options": {"port": port, "reconnect": reconnect}}]}))
    _orvix_core.set_log_target("queue")
    rt.start()
    lines = []
    wait_for(lambda: lines.extend(_orvix_core.take_log_records())
             or any(t.startswith("Failed to open") for _, _, t in lines))
    time.sleep(0.4)  # with "reconnect", the next tries of the outage stay quiet
    rt.stop()
    lines += _orvix_core.take_log_records()
    say("RESULT " + json.dumps([[level, text] for level, _, text in lines if "serial port" in text]))
"""


def run_open_failure(port, reconnect, drop_capabilities=False):
    argv = [sys.executable, "-c", textwrap.dedent(OPEN_FAILURE), port, reconnect]
    if drop_capabilities:
        # Root opens a mode-000 file anyway; without these capabilities
        # (dropped from the bounding set, so the program cannot get them
        # back at exec) it is refused as anyone else is.
        argv = ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search",
                *argv]
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(TESTS)))
    assert proc.returncode == 0, proc.stderr
    return [tuple(line) for line in result_of(proc)]


@pytest.mark.parametrize("reconnect", ["off", "on"])
def test_missing_port_says_why(reconnect):
    port = "/dev/orvix-no-such-port"
    assert run_open_failure(port, reconnect) == [
        ("error", f"Failed to open serial port {port}: No such file or directory"),
    ]


@pytest.mark.parametrize("reconnect", ["off", "on"])
def test_port_without_permission_says_why(pty_line, reconnect):
    line = pty_line()
    os.chmod(line.path, 0)
    try:
        lines = run_open_failure(line.path, reconnect, drop_capabilities=os.geteuid() == 0)
    finally:
        os.chmod(line.path, 0o620)
    assert lines == [
        ("error", f"Failed to open serial port {line.path}: Permission denied"),
    ]


def test_port_that_hangs_up_is_reported_once(pty_line, logs):
    """Without "reconnect" a port whose device goes away stays dead, read
    now and then; one warning says so, and the statistics keep their keys
    but for "hung_up", which says nothing more will come."""
    line = pty_line()
    rt = OrvixRuntime(json.dumps({"shm_name": segment_name(),
                                  "sources": [serial_source("dev", line, parser="raw")]}))
    rt.start()
    assert wait_for(line.raw)
    line.write(b"a\n")
    assert wait_for(lambda: rt.get_messages())
    keys = sorted(json.loads(rt.get_stats())["drivers"][0])
    logs()
    line.hang_up()
    hung_up = ("warning", f'Serial port {line.path} hung up; it is not reopened '
                          f'(set "reconnect": true to reopen it when it returns)')
    seen = []
    assert wait_for(lambda: seen.extend(logs()) or hung_up in seen)
    time.sleep(0.5)  # ten dead reads and more: none says it again
    seen += logs()
    assert seen == [hung_up]
    driver = json.loads(rt.get_stats())["drivers"][0]
    assert sorted(driver) == sorted(keys + ["hung_up"]) and driver["running"] is True
    assert driver["hung_up"] is True
    rt.stop()
