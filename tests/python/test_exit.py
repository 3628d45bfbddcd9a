"""A program that ends while its runtime still runs must exit cleanly."""

import signal
import subprocess
import sys
import textwrap

import pytest

PROGRAM = textwrap.dedent("""
    import json, os, sys, termios, time
    import _orvix_core

    # A port each: a port is read by one source at a time.
    ptys = [os.openpty() for _ in range(3)]
    config = {"sources": [{"id": f"s{i}", "protocol": "serial",
                           "options": {"port": os.ttyname(slave), "parser": "raw"}}
                          for i, (_, slave) in enumerate(ptys)]}
    rt = _orvix_core.OrvixRuntime(json.dumps(config))
    rt.start()
    while any(termios.tcgetattr(slave)[3] & termios.ICANON for _, slave in ptys):
        time.sleep(0.001)
    for master, _ in ptys:
        os.write(master, b"hello\\n" * 50)
    time.sleep(0.05)
    print("EXITING", flush=True)
    {ending}
""")

DAEMON = "held by a daemon thread"
ENDINGS = {
    "falls off the end": "",
    "sys.exit": "sys.exit(0)",
    "runtime kept in a cycle": "holder = [rt]; holder.append(holder); del rt",
    "exception escapes": "raise SystemExit(0)",
    # A daemon thread's frame is never freed at exit, so neither is the
    # runtime it holds: only the exit hook stops these drivers.
    DAEMON: textwrap.dedent("""
        import threading
        def poll(r):
            while True:
                r.get_messages()
                time.sleep(0.001)
        threading.Thread(target=poll, args=(rt,), daemon=True).start()
        del rt
        time.sleep(0.05)
    """),
}


@pytest.mark.parametrize("name", list(ENDINGS))
def test_exit_with_running_runtime(name):
    proc = subprocess.run([sys.executable, "-c", PROGRAM.replace("{ending}", ENDINGS[name])],
                          capture_output=True, text=True, timeout=60)
    if name == DAEMON and proc.returncode != 0:
        # A module built to abort on leaked instances (the sanitizer run)
        # rightly reports the runtime the daemon thread never lets go of, and
        # nothing else.
        assert proc.returncode == -signal.SIGABRT, proc.stderr
        assert "nanobind: leaked 1 instances!" in proc.stderr
        assert 'leaked instance' in proc.stderr and 'of type "_orvix_core.OrvixRuntime"' in proc.stderr
    else:
        assert proc.returncode == 0, proc.stderr
        assert "Traceback" not in proc.stderr
    out = proc.stdout
    assert "EXITING" in out
    # Every driver was stopped before the interpreter went away.
    after = out[out.index("EXITING"):]
    assert after.count("Stopped driver: s") == 3
    assert "crashed" not in out
