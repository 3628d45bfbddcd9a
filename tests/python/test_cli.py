"""The orvix command's one shape: whichever command fails, and from whichever
entry point it is started, its error ends it with exactly one line on
standard error (no traceback, nothing said twice) and the status that
command documents."""

import json
import struct
import subprocess
import sys

import pytest

from orvix_process import segment_name

CONFIG = {"sources": [{"id": "a", "protocol": "serial", "options": {"port": "/nonexistent/tty"}}]}

CASES = [
    # (case, `python -m` module and arguments, status, all of standard error);
    # {config} is a valid configuration file, {tmp} the test's folder,
    # {absent} a segment name no runtime holds.
    ("run: a sink that cannot be set up once the signals are taken over",
     ["orvix_core", "run", "{config}", "--jsonl", "{tmp}/none/x.jsonl"], 2,
     "orvix: jsonl {tmp}/none/x.jsonl: cannot open {tmp}/none/x.jsonl: No such file or directory\n"),
    ("run: a configuration that cannot be read",
     ["orvix_core", "run", "{tmp}/none.json"], 2,
     "orvix: cannot read {tmp}/none.json: No such file or directory\n"),
    ("run: no configuration given", ["orvix_core", "run"], 2,
     "orvix: the following arguments are required: CONFIG (see orvix run --help)\n"),
    ("read: a malformed option", ["orvix_core", "read", "--tries", "0"], 2,
     "orvix: argument --tries: must be at least 1 (see orvix read --help)\n"),
    # The reader stands alone (its file can be copied): its lines are its own.
    ("read: no segment", ["orvix_core", "read", "{absent}"], 1,
     "no segment at /dev/shm/{absent} (is a runtime alive?)\n"),
    ("follow: a stream that cannot be opened", ["orvix_core", "follow", "{config}/stream"], 1,
     "orvix: cannot follow {config}/stream: Not a directory\n"),
    ("follow on its own: a stream that cannot be opened", ["orvix_core.follow", "{config}/stream"], 1,
     "orvix: cannot follow {config}/stream: Not a directory\n"),
    ("follow on its own: a stream of another layout", ["orvix_core.follow", "{tmp}/other"], 3,
     "orvix: stream at {tmp}/other has layout version 2, record size 624, 1024 slots of 640 bytes: "
     "not one this reader knows\n"),
    ("demo: a malformed option", ["orvix_core", "demo", "--duration", "soon"], 2,
     "orvix: argument --duration: invalid float value: 'soon' (see orvix demo --help)\n"),
]


@pytest.mark.parametrize("args, status, stderr", [pytest.param(*case[1:], id=case[0]) for case in CASES])
def test_every_command_ends_an_error_with_one_line_and_its_status(tmp_path, args, status, stderr):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(CONFIG))
    other = bytearray(64 + 1024 * 640)
    struct.pack_into("<8sIIII", other, 0, b"ORVXSTR1", 2, 624, 1024, 640)
    (tmp_path / "other").write_bytes(bytes(other))
    names = {"config": config, "tmp": tmp_path, "absent": segment_name("absent")}
    proc = subprocess.run([sys.executable, "-m", *(a.format(**names) for a in args)], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    assert (proc.returncode, proc.stderr.decode(errors="replace"), proc.stdout) == \
        (status, stderr.format(**names), b"")
