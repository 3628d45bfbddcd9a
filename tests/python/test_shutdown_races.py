"""Programs that keep calling the module from other threads while the
interpreter ends, forks while a driver logs, and a subinterpreter that has
come and gone: each must end on its own, promptly, without a crash and without
leaving a segment behind. Every case runs in a child interpreter; its timeout
is the hang guard (generous: the sanitizer run is slow), not a speed check."""

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support import under_address_sanitizer

TESTS = Path(__file__).resolve().parent
HANG_GUARD = 120  # seconds


def run_child(program, *args, timeout=HANG_GUARD):
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(program), *args],
                          capture_output=True, text=True, timeout=timeout, env=env)


def assert_ended_cleanly(proc):
    if proc.returncode == -signal.SIGABRT:
        # A module built to abort on leaked instances (the sanitizer run)
        # rightly reports runtimes that daemon threads never let go of, and
        # nothing else.
        leaked = [line for line in proc.stderr.splitlines() if "leaked instance" in line]
        assert leaked and all('of type "_orvix_core.OrvixRuntime"' in line for line in leaked), proc.stderr
    else:
        assert proc.returncode == 0, proc.stderr
    assert "Segmentation fault" not in proc.stderr and "Fatal Python error" not in proc.stderr, proc.stderr


def segments_named(prefix):
    return sorted(p.name for p in Path("/dev/shm").glob(prefix + "*"))


# --- daemon threads busy with runtimes while the interpreter exits ---------

BUSY_AT_EXIT = """
    import itertools, json, sys, threading, time
    import _orvix_core
    from support import say

    case, prefix = sys.argv[1], sys.argv[2]
    names = itertools.count()

    def make():
        # A port that never appears, with reconnect: start() and stop() do
        # real work (a driver thread that retries) every time.
        return _orvix_core.OrvixRuntime(json.dumps({
            "shm_name": f"{prefix}{next(names)}",
            "sources": [{"id": "gone", "protocol": "serial",
                         "options": {"port": "/nonexistent/tty", "reconnect": True}}]}))

    def forever(step):
        def loop():
            while True:
                try:
                    step()
                except RuntimeError as e:
                    # Refused while the interpreter exits; anything else fails the test.
                    if str(e) != "the interpreter is exiting":
                        say(f"UNEXPECTED {e}")
                        raise
        threading.Thread(target=loop, daemon=True).start()

    rt = make()
    rt.start()
    held = [None]

    def supervise():
        held[0] = make()
        held[0].start()

    if case == "stop and start from two threads":
        for _ in range(2):
            forever(lambda: (rt.stop(), rt.start()))
    elif case == "drain from two threads, construct in a third":
        for _ in range(2):
            forever(rt.get_messages)
        forever(lambda: held.__setitem__(0, make()))
    elif case == "supervisor keeps replacing its runtime":
        forever(supervise)
    elif case == "everything at once":
        forever(lambda: (rt.stop(), rt.start()))
        forever(rt.get_messages)
        forever(rt.get_stats)
        forever(supervise)
    time.sleep(0.3)
    say("EXITING")
"""


@pytest.mark.parametrize("case", [
    "stop and start from two threads",
    "drain from two threads, construct in a third",
    "supervisor keeps replacing its runtime",
    "everything at once",
])
def test_exit_finishes_while_daemon_threads_call_runtimes(case):
    prefix = f"orvix_busy_exit_{os.getpid()}_"
    try:
        proc = run_child(BUSY_AT_EXIT, case, prefix)
        assert "EXITING" in proc.stdout, proc.stderr
        assert "UNEXPECTED" not in proc.stdout, proc.stdout
        assert_ended_cleanly(proc)
        # Every runtime made before the exit hook was released by it; none
        # could be made after.
        assert segments_named(prefix) == []
    finally:
        for name in segments_named(prefix):
            os.unlink(f"/dev/shm/{name}")


CONSTRUCT_AFTER_HOOK = """
    import atexit, json, os, sys
    from support import say
    prefix = sys.argv[1]

    def after_the_module_hook():
        # Registered before the module is imported, so it runs after the
        # module's own exit hook.
        try:
            _orvix_core.OrvixRuntime(json.dumps({"shm_name": prefix + "late"}))
        except RuntimeError as e:
            say(f"REFUSED {e}")
        else:
            say("CONSTRUCTED")

    atexit.register(after_the_module_hook)
    import _orvix_core
    rt = _orvix_core.OrvixRuntime(json.dumps({"shm_name": prefix + "early"}))
"""


def test_construction_after_the_exit_hook_is_refused():
    prefix = f"orvix_late_{os.getpid()}_"
    try:
        proc = run_child(CONSTRUCT_AFTER_HOOK, prefix)
        assert_ended_cleanly(proc)
        assert "REFUSED the interpreter is exiting" in proc.stdout, (proc.stdout, proc.stderr)
        assert segments_named(prefix) == []
    finally:
        for name in segments_named(prefix):
            os.unlink(f"/dev/shm/{name}")


# --- a subinterpreter that has come and gone --------------------------------

AFTER_SUBINTERPRETER = """
    import json, os, sys, threading
    from support import say
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    # From here on PyGILState_Check() answers 1 in every thread.
    interpreters.destroy(interpreters.create())
    import _orvix_core

    rt = _orvix_core.OrvixRuntime(json.dumps({"shm_name": sys.argv[1]}))
    busy = _orvix_core.OrvixRuntime(json.dumps({"shm_name": sys.argv[1] + "_busy", "sources": [
        {"id": "gone", "protocol": "serial", "options": {"port": "/nonexistent/tty"}}]}))

    def stops():
        for _ in range(20000):
            rt.stop()

    def restarts():
        # Longer calls, so that the others find the lock taken more often.
        for _ in range(300):
            busy.start()
            busy.stop()
            rt.get_stats()

    threads = [threading.Thread(target=stops) for _ in range(3)] + [threading.Thread(target=restarts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    say("DONE")
"""


def test_contended_calls_after_a_subinterpreter_existed():
    name = f"orvix_subinterp_{os.getpid()}"
    proc = run_child(AFTER_SUBINTERPRETER, name)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "DONE" in proc.stdout


# --- fork while another thread logs ------------------------------------------

FORK_WHILE_LOGGING = """
    import json, os, sys, threading, time, warnings
    import _orvix_core
    from support import say

    prefix, forks = sys.argv[1], int(sys.argv[2])
    warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process: the point here
    # Drivers that fail to open log two lines each at every start; two
    # threads keep starting and stopping them, so a log line is being
    # written at almost any moment.
    churning = _orvix_core.OrvixRuntime(json.dumps({"shm_name": prefix + "parent", "sources": [
        {"id": f"s{i}", "protocol": "serial", "options": {"port": "/nonexistent/tty"}}
        for i in range(4)]}))
    done = threading.Event()

    def churn():
        while not done.is_set():
            churning.start()
            churning.stop()

    threading.Thread(target=churn, daemon=True).start()
    hung = 0
    for i in range(forks):
        pid = os.fork()
        if pid == 0:
            # What the documentation tells a child to do: a runtime of its own.
            child = _orvix_core.OrvixRuntime(json.dumps({"shm_name": f"{prefix}child{os.getpid()}"}))
            del child
            os._exit(0)
        deadline = time.monotonic() + 30  # hang guard per child
        while True:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                assert os.waitstatus_to_exitcode(status) == 0, status
                break
            if time.monotonic() > deadline:
                hung += 1
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.0005)
    done.set()
    say(f"HUNG {hung}")
"""


@pytest.mark.skipif(under_address_sanitizer(),
                    reason="clang 14's AddressSanitizer allocator is not fork-safe: a child forked "
                           "while a parent thread frees memory can hang in its operator delete")
def test_forked_children_build_runtimes_while_the_parent_logs():
    prefix = f"orvix_forklog_{os.getpid()}_"
    try:
        proc = run_child(FORK_WHILE_LOGGING, prefix, "500", timeout=600)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert "HUNG 0" in proc.stdout, proc.stdout[-500:]
        assert segments_named(prefix) == []
    finally:
        for name in segments_named(prefix):
            os.unlink(f"/dev/shm/{name}")
