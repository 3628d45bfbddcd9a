"""``orvix run`` as a user runs it: a real process on pseudo-terminals,
records to JSON Lines, the errors it refuses to start with, signals, a
failing source and a failing sink."""

import fcntl
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios

import pytest

from orvix_process import (Orvix, feed, feed_until_end, feed_while_read, orvix, parquet_rows, segment_name,
                           small_fs_prefix, summary_counts, wait_raw, write_config)
from support import LOG_LINE, hidden_module, serial_source, wait_for

VALID = {"sources": [{"id": "a", "protocol": "serial", "options": {"port": "/nonexistent/tty"}}]}


ERRORS = [
    # (case, configuration text or None for no file, extra arguments, first line); each exits with status 2
    ("missing file", None, [], "orvix: cannot read {path}: No such file or directory"),
    ("not JSON", '{"sources": [\n  {"id": "a" "b"}\n]}', [],
     "orvix: {path} is not JSON: Expecting ',' delimiter (line 2, column 14)"),
    ("NaN", '{"sources": [{"id": "a", "protocol": "serial",\n  "options": {"port": "/x", "t": NaN}}]}', [],
     "orvix: {path} is not JSON: NaN is not a JSON value (line 2, column 34)"),
    ("-Infinity", '{"a": "NaN", "b": -Infinity}', [],
     "orvix: {path} is not JSON: -Infinity is not a JSON value (line 1, column 19)"),
    ("nested too deep", '{"sources": [], "x": ' + "[" * 600 + "]" * 600 + "}", [],
     "orvix: {path}: configuration nested 601 levels deep; at most 512 levels are accepted"),
    ("no sources", '{"sources": [{"id": "m", "protocol": "mock"}, {"protocol": ["spi"]}]}', [],
     'orvix: {path}: no source to run (no entry of "sources" has "protocol" serial, i2c, spi or modbus)'),
    ("not an object", "[1, 2]", [],
     'orvix: {path}: no source to run (no entry of "sources" has "protocol" serial, i2c, spi or modbus)'),
    ("wrong type at start", '{"shm_name": "SHM", "sources": [{"id": "a", "protocol": "serial", "options": {"port": "/x"}},'
                            ' {"id": "b", "protocol": "serial",'
                            ' "options": {"port": "/x", "baudrate": "9600"}}]}', [],
     'orvix: {path}: sources[1] ("b") options.baudrate: expected a number, got the string "9600"'),
    ("wrong type at construction", '{"shm_name": 5, "sources": [{"protocol": "spi"}]}', [],
     "orvix: {path}: shm_name: expected a string, got the number 5"),
    ("number too large", '{"sources": [{"protocol": "spi", "options": {"speed_hz": 1e999}}]}', [],
     "orvix: {path}: [json.exception.out_of_range.406] number overflow parsing '1e999'"),
    ("integer over 4300 digits", '{"sources": [{"protocol": "spi", "options": {"speed_hz": ' + "1" * 4301 + "}}]}",
     [], "orvix: {path}: [json.exception.out_of_range.406] number overflow parsing '" + "1" * 4301 + "'"),
    ("lone surrogate escape", '{"sources": [{"id": "\\ud800x", "protocol": "serial", "options": {"port": "/x"}}]}',
     [], "orvix: {path}: [json.exception.parse_error.101] parse error at line 1, column 28: syntax error while "
         "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; "
         "last read: '\"\\ud800x'"),
    ("rotating standard output", json.dumps(VALID), ["--jsonl", "-", "--rotate-mb", "1"],
     "orvix: --rotate-mb needs --jsonl with a file or --parquet (standard output cannot be rotated)"),
    ("keeping without a file", json.dumps(VALID), ["--mqtt", "mqtt://localhost", "--keep", "3"],
     "orvix: --keep needs --jsonl with a file or --parquet (standard output cannot be rotated)"),
    ("keeping by age without a file", json.dumps(VALID), ["--mqtt", "mqtt://localhost", "--keep-days", "3"],
     "orvix: --keep-days needs --jsonl with a file or --parquet (standard output cannot be rotated)"),
    ("keeping by size on standard output", json.dumps(VALID), ["--jsonl", "-", "--keep-mb", "0.5"],
     "orvix: --keep-mb needs --jsonl with a file or --parquet (standard output cannot be rotated)"),
    ("compressing standard output", json.dumps(VALID), ["--jsonl", "-", "--compress", "zstd"],
     "orvix: --compress needs --jsonl with a file (Parquet files compress their columns themselves)"),
    ("compressing Parquet files", json.dumps(VALID), ["--parquet", "{dir}/r.parquet", "--compress", "gzip"],
     "orvix: --compress needs --jsonl with a file (Parquet files compress their columns themselves)"),
    ("a size limit of 0", json.dumps(VALID), ["--jsonl", "{dir}/r.jsonl", "--keep-mb", "0"],
     "orvix: argument --keep-mb: must be more than 0, not 0 (see orvix run --help)"),
    ("live on standard output", json.dumps(VALID), ["--live", "--jsonl", "-"],
     "orvix: --live and --jsonl - both want the terminal; write the records to a file"),
    ("MQTT option without --mqtt", json.dumps(VALID), ["--mqtt-user", "u"], "orvix: --mqtt-user needs --mqtt"),
    ("bad MQTT address", json.dumps(VALID), ["--mqtt", "http://host"],
     "orvix: 'http://host' is not mqtt://HOST[:PORT][/PREFIX] or mqtts://..."),
    ("TLS option without mqtts", json.dumps(VALID), ["--mqtt", "mqtt://127.0.0.1:1", "--mqtt-ca", "ca.pem"],
     "orvix: --mqtt-ca needs an mqtts:// address (mqtt:// does not use TLS)"),
    *((f"topic prefix with {c}", json.dumps(VALID), ["--mqtt", f"mqtt://127.0.0.1:1/plant/{c}"],
       f"orvix: 'mqtt://127.0.0.1:1/plant/{c}': the topic prefix holds a wildcard (+ or #), "
       "which a topic name may not") for c in "+#"),
    ("one file for two sinks", json.dumps(VALID), ["--jsonl", "{dir}/r", "--parquet", "{dir}/r"],
     "orvix: --jsonl and --parquet name the same file, {dir}/r"),
    ("queue and spool", json.dumps(VALID),
     ["--mqtt", "mqtt://127.0.0.1:1", "--mqtt-spool", "{dir}/spool", "--mqtt-queue", "10"],
     "orvix: --mqtt-queue and --mqtt-spool do not go together (the spool holds the records waiting)"),
    ("spool without --mqtt", json.dumps(VALID), ["--mqtt-spool", "{dir}/spool"], "orvix: --mqtt-spool needs --mqtt"),
    *((f"{option} without a spool", json.dumps(VALID), ["--mqtt", "mqtt://127.0.0.1:1", option, "1"],
       f"orvix: {option} needs --mqtt-spool") for option in ("--mqtt-spool-mb", "--mqtt-spool-sync")),
    ("TLS file that is no certificate", json.dumps(VALID), ["--mqtt", "mqtts://127.0.0.1:1", "--mqtt-ca", "{password}"],
     "orvix: mqtt mqtts://127.0.0.1:1: cannot set up TLS: {password}: no certificate or crl found"),
    ("missing TLS file", json.dumps(VALID), ["--mqtt", "mqtts://127.0.0.1:1", "--mqtt-ca", "{dir}/none.pem"],
     "orvix: mqtt mqtts://127.0.0.1:1: cannot set up TLS: {dir}/none.pem: No such file or directory"),
    ("password file not UTF-8", json.dumps(VALID),
     ["--mqtt", "mqtt://127.0.0.1:1", "--mqtt-password-file", "{password}"],
     "orvix: cannot read {password}: it is not UTF-8 text (byte 0 is 0xff)"),
    ("bad duration", json.dumps(VALID), ["--duration", "0"],
     "orvix: argument --duration: must be more than 0, not 0 (see orvix run --help)"),
    ("unknown log level", json.dumps(VALID), ["--log-level", "loud"],
     "orvix: argument --log-level: 'loud' is none of trace, debug, info, warning, warn, error, critical, off "
     "(see orvix run --help)"),
]


@pytest.mark.parametrize("text, args, first_line", [pytest.param(*case[1:], id=case[0]) for case in ERRORS])
def test_refuses_to_start(tmp_path, text, args, first_line):
    path = tmp_path / "config.json"
    if text is not None:
        path.write_text(text.replace("SHM", segment_name()))
    password = tmp_path / "password"
    password.write_bytes(b"\xffs3cret\n")
    status, out, err = orvix("run", str(path), *(a.format(password=password, dir=tmp_path) for a in args))
    # The first line that is not the module's own (a runtime refused at
    # construction or start() has logged what it did before that).
    first = next(line for line in err.splitlines() if not LOG_LINE.match(line))
    assert (status, first) == (2, first_line.format(path=path, password=password, dir=tmp_path)), err
    assert out == b""
    assert not [n for n in os.listdir("/dev/shm") if n.startswith(f"orvix_cli_{os.getpid()}")]


def test_missing_extra(tmp_path):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(VALID))
    status, out, err = orvix("run", str(config), "--parquet", str(tmp_path / "x.parquet"),
                             env=hidden_module(tmp_path, "pyarrow"))
    assert (status, err) == (2, "orvix: --parquet needs pyarrow, which is not installed: "
                                "pip install 'orvix-core[parquet]'\n")


# A child interpreter where zstandard cannot be imported, as where it is not installed.
WITHOUT_ZSTANDARD = """
import importlib.abc, sys

class NoZstandard(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "zstandard":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, NoZstandard())
from orvix_core.cli import main
sys.exit(main(sys.argv[1:]))
"""


def test_compress_zstd_needs_zstandard(tmp_path):
    # Refused with status 2 before any file is touched (the PATH an earlier
    # run left is not finished); gzip needs nothing more.
    config = tmp_path / "config.json"
    config.write_text(json.dumps(VALID))
    path = tmp_path / "r.jsonl"
    path.write_bytes(b"earlier\n")
    args = ["run", str(config), "--jsonl", str(path), "--duration", "0.1"]
    done = subprocess.run([sys.executable, "-c", WITHOUT_ZSTANDARD, *args, "--compress", "zstd"],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (2, "orvix: --compress zstd needs zstandard, which is not "
                                                 "installed: pip install 'orvix-core[zstd]'\n")
    assert sorted(os.listdir(tmp_path)) == [".r.jsonl.lock", "config.json", "r.jsonl"]
    done = subprocess.run([sys.executable, "-c", WITHOUT_ZSTANDARD, *args, "--compress", "gzip"],
                          capture_output=True, text=True, timeout=60)
    assert f"kept as {tmp_path}/r.1.jsonl.gz" in done.stderr, done.stderr


def test_configuration_from_standard_input(pty_line):
    line = pty_line()
    text = json.dumps({"shm_name": segment_name(), "sources": [serial_source("t", line, parser="raw")]})
    read_end, write_end = os.pipe()
    os.write(write_end, text.encode())
    os.close(write_end)
    proc = subprocess.Popen([sys.executable, "-m", "orvix_core", "run", "-", "--jsonl", "-"],
                            stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(read_end)
    wait_raw(line)
    line.write(b"hello\n")
    first = proc.stdout.readline()
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert json.loads(first)["payload"] == {"raw": "hello"}


def blocked_reading_standard_input(pid):
    """True once `pid` sits in read(0, ...) (x86-64 or AArch64 numbering)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return False
    return len(fields) > 1 and fields[0] in {"0", "63"} and fields[1] == "0x0"


def test_sigint_while_the_configuration_is_read(tmp_path):
    # Ctrl-C while `orvix run -` waits for its configuration, before any of
    # its own signal handling exists: status 130 and no traceback.
    read_end, write_end = os.pipe()
    err = tmp_path / "stderr"
    with open(err, "wb") as err_file:
        proc = subprocess.Popen([sys.executable, "-m", "orvix_core", "run", "-"],
                                stdin=read_end, stdout=subprocess.DEVNULL, stderr=err_file)
    os.close(read_end)
    try:
        if not wait_for(lambda: blocked_reading_standard_input(proc.pid), timeout=60):
            pytest.skip("/proc/<pid>/syscall does not show the read here")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 130
    finally:
        os.close(write_end)
        if proc.poll() is None:
            proc.kill()
    assert "Traceback" not in err.read_text(), err.read_text()


def expected_line(source_id, timestamp, payload_part):
    return ('{"source_id":%s,"protocol":"serial","timestamp":%r,%s}\n'
            % (json.dumps(source_id, ensure_ascii=False), timestamp, payload_part)).encode()


def test_json_lines_byte_for_byte(tmp_path, pty_line):
    # What each source sends, and the payload key and value its record
    # must carry: spliced in as it is under 512 bytes; at 512 (the field
    # full) checked, kept when it parses, else the cut text as a string.
    fits = '{"a":"' + "x" * 504 + '"}'  # compact dump of exactly 512 bytes
    long_raw = "x" + "é" * 400           # {"raw":"x é é ...} cut inside an é
    cut = json.dumps({"raw": long_raw}, ensure_ascii=False, separators=(",", ":")).encode()[:512]
    cases = {
        "thermo": ({"parser": "csv", "csv_fields": ["t", "h"]}, "21.5,40", '"payload":{"h":40,"t":21.5}'),
        'the "probe" température': ({"parser": "raw"}, "ünïcode\t", '"payload":{"raw":"ünïcode\\t"}'),
        "full field": ({"parser": "json"}, fits, '"payload":' + fits),
        "cut": ({"parser": "raw"}, long_raw,
                '"payload_text":' + json.dumps(cut.decode("utf-8", "replace"), ensure_ascii=False)),
    }
    lines = {sid: pty_line() for sid in cases}
    config = write_config(tmp_path / "c.json", *(serial_source(sid, lines[sid], **opts)
                                                 for sid, (opts, _, _) in cases.items()))
    out = tmp_path / "records.jsonl"
    run = Orvix(tmp_path, "run", config, "--jsonl", str(out))
    for sid, (_, text, _) in cases.items():
        wait_raw(lines[sid])
        lines[sid].write(text.encode() + b"\n")
    # Flushed within a second of being taken, while the run goes on.
    assert wait_for(lambda: out.exists() and out.read_bytes().count(b"\n") == len(cases), timeout=30)
    run.signal(signal.SIGINT)
    assert run.wait() == 0, run.stderr()
    records = out.read_bytes().splitlines(keepends=True)
    by_source = {json.loads(r)["source_id"]: r for r in records}
    assert sorted(by_source) == sorted(cases)
    for sid, (_, _, part) in cases.items():
        record = by_source[sid]
        timestamp = json.loads(record)["timestamp"]
        assert record == expected_line(sid, timestamp, part)
        assert re.search(rb'"timestamp":(\d+\.\d+),', record)[1].decode() == repr(timestamp)
    assert "\ufffd" in json.loads(by_source["cut"])["payload_text"]


def test_standard_output_carries_records_only(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("t", line, parser="csv"))
    run = Orvix(tmp_path, "run", config, "--jsonl", "-", "--log-level", "debug")
    wait_raw(line)
    feed(line, [b"%d,1\n" % i for i in range(500)])
    assert wait_for(lambda: run.stdout().count(b"\n") == 500, timeout=30)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert [json.loads(r)["payload"]["field_0"] for r in run.stdout().splitlines()] == list(range(500))
    err = run.stderr()
    # The module's log lines went to standard error, at the level asked for.
    assert "[info] Started 1 drivers" in err and "[info] Opened serial port" in err
    assert "  t (serial): 500 records" in err


def test_log_level_quiets_the_module(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("t", line))
    status, out, err = orvix("run", config, "--duration", "0.5", "--log-level", "WARNING", "--jsonl", os.devnull)
    assert status == 0, err
    assert "[info]" not in err and err.startswith("orvix: stopped after"), err


@pytest.mark.parametrize("keep", [None, 2])
def test_rotation(tmp_path, pty_line, keep):
    # A previous run left r.jsonl and a finished r.2.jsonl: the first is
    # finished as r.3.jsonl, never appended to; new files follow from 4 on,
    # and r.jsonl is the file being written.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("t", line, parser="csv"))
    path = tmp_path / "r.jsonl"
    (tmp_path / "r.2.jsonl").write_bytes(b"old 2\n")
    path.write_bytes(b"old\n")
    limit = 4096  # --rotate-mb 0.00390625
    run = Orvix(tmp_path, "run", config, "--jsonl", str(path), "--rotate-mb", str(limit / 2**20),
                *(["--keep", str(keep)] if keep else []))
    wait_raw(line)
    feed(line, [b"%d,2\n" % i for i in range(400)])
    assert wait_for(lambda: path.exists() and b'"field_0":399' in path.read_bytes(), timeout=30)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    assert f"orvix: {path} was there already; kept as {tmp_path / 'r.3.jsonl'}" in run.stderr()
    files = sorted((int(f.name.split(".")[1]), f) for f in tmp_path.glob("r.*.jsonl"))
    last = files[-1][0]
    if keep is None:
        assert [f.read_bytes() for n, f in files[:2]] == [b"old 2\n", b"old\n"]
        assert [n for n, f in files] == list(range(2, last + 1)) and last > 8
    else:
        assert [n for n, f in files] == list(range(last - keep + 1, last + 1))
    data = [f.read_bytes() for n, f in files if n > 3] + [path.read_bytes()]
    assert all(0 < len(d) <= limit and d.endswith(b"\n") for d in data)
    values = [json.loads(r)["payload"]["field_0"] for d in data for r in d.splitlines()]
    assert values == list(range(400))[-len(values):]
    assert len(values) == 400 or keep
    assert f"r.jsonl: 400 records written, {last - 2} files (last finished {files[-1][1]})" in run.stderr()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_signal_takes_what_is_queued(tmp_path, pty_line, signum):
    # Lines stream in while the signal arrives: whatever the ring held then
    # is taken after the stop and reaches both sinks; the summary's counts
    # agree with the ring's and with each file.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    jsonl, parquet = tmp_path / "r.jsonl", tmp_path / "r.parquet"
    run = Orvix(tmp_path, "run", config, "--jsonl", str(jsonl), "--parquet", str(parquet))
    wait_raw(line)
    feed(line, [b"%d,3\n" % i for i in range(5000)])
    run.signal(signum)
    feed_while_read(line, [b"%d,3\n" % i for i in range(5000, 8000)])
    assert run.wait() == 0, run.stderr()
    err = run.stderr()
    taken, (pushed, dropped) = summary_counts(err)
    records = jsonl.read_bytes().splitlines()
    assert taken["s"] == pushed - dropped == len(records) > 0, err
    values = [json.loads(r)["payload"]["field_0"] for r in records]
    assert values == sorted(values)
    assert [json.loads(p)["field_0"] for p in parquet_rows(parquet)["payload"]] == values
    assert not os.path.exists("/dev/shm/" + json.loads(open(config).read())["shm_name"])


def unread(fd):
    """Bytes waiting in a terminal's input queue."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def test_sighup_from_a_terminal_that_hung_up(tmp_path, pty_line):
    # A closed ssh session: standard error is a terminal that is gone (EIO)
    # and SIGHUP follows. The run stops as on SIGTERM, every record written.
    line, terminal = pty_line(), pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    jsonl = tmp_path / "r.jsonl"
    proc = subprocess.Popen([sys.executable, "-m", "orvix_core", "run", config, "--jsonl", str(jsonl)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal.slave)
    try:
        wait_raw(line)
        feed(line, [b"%d,3\n" % i for i in range(500)])
        assert wait_for(lambda: unread(line.slave) == 0, timeout=30)
        terminal.hang_up()
        proc.send_signal(signal.SIGHUP)
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    assert [json.loads(r)["payload"]["field_0"] for r in jsonl.read_bytes().splitlines()] == list(range(500))
    assert not os.path.exists("/dev/shm/" + json.loads(open(config).read())["shm_name"])


def in_native_module(pid):
    """True once the process `pid` has the native module loaded."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return "_orvix_core" in f.read()
    except OSError:
        return False


@pytest.mark.parametrize("entry", ["python -m orvix_core", "orvix"])
def test_sigint_at_any_moment_of_the_start(tmp_path, pty_line, entry):
    # SIGINT after SIGINT from the moment the module is loaded until the
    # command ends: whatever it was doing, no traceback and nothing left.
    command = [sys.executable, "-m", "orvix_core"]
    if entry == "orvix":
        command = [os.path.join(os.path.dirname(sys.executable), "orvix")]
        if not os.path.exists(command[0]):
            pytest.skip(f"no orvix script beside {sys.executable}")
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line), stream={"records": 1024})
    shm = json.loads(open(config).read())["shm_name"]
    for attempt in range(3):
        err_path = tmp_path / f"stderr-{attempt}"
        with open(err_path, "wb") as err_file:
            proc = subprocess.Popen([*command, "run", config, "--jsonl", os.devnull],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err_file)
        assert wait_for(lambda: in_native_module(proc.pid) or proc.poll() is not None, interval=0.0005)
        while proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            wait_for(lambda: proc.poll() is not None, timeout=0.002, interval=0.0005)
        err = err_path.read_text()
        assert proc.returncode in (0, 130), err
        assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
        assert not [n for n in os.listdir("/dev/shm") if n.startswith(shm)]


def test_second_sigint_exits_at_once(tmp_path, pty_line):
    # The first SIGINT starts a clean stop, which here waits for a broker
    # that is not there (up to a minute); the second ends it at once.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line), stream={"records": 1024})
    shm = json.loads(open(config).read())["shm_name"]
    taken = tmp_path / "r.jsonl"
    run = Orvix(tmp_path, "run", config, "--jsonl", str(taken), "--mqtt", "mqtt://127.0.0.1:9",
                "--mqtt-flush-timeout", "60")
    wait_raw(line)
    line.write(b"1\n")
    assert wait_for(lambda: taken.exists() and taken.read_bytes(), timeout=30)
    run.signal(signal.SIGINT)
    wait_for(lambda: run.proc.poll() is not None, timeout=1)  # it must not end by itself
    assert run.proc.poll() is None
    assert os.path.exists(f"/dev/shm/{shm}_stream"), "the first SIGINT leaves the names"
    run.signal(signal.SIGINT)
    assert run.wait(timeout=30) == 130
    assert run.stderr().endswith("orvix: interrupted again; exiting at once\n")
    # The names of its segment and its stream went with it, as at a normal exit.
    assert not os.path.exists(f"/dev/shm/{shm}") and not os.path.exists(f"/dev/shm/{shm}_stream")


def test_failing_sources(tmp_path, pty_line):
    line = pty_line()
    gone = serial_source("gone", line)
    gone["options"]["port"] = str(tmp_path / "no-such-tty")
    live = pty_line()
    config = write_config(tmp_path / "c.json", gone, serial_source("live", live, parser="raw"))
    # With a deadline, the run outlives its sources and ends well.
    status, _, err = orvix("run", config, "--jsonl", os.devnull, "--duration", "2")
    assert status == 0, err
    assert err.count("orvix: source gone (serial) is not running") == 1, err
    assert "orvix: source live" not in err
    # Without one, the run ends when its last source does.
    only_gone = write_config(tmp_path / "g.json", gone)
    status, _, err = orvix("run", only_gone, "--jsonl", os.devnull)
    assert status == 1, err
    lines = [x for x in err.splitlines() if x.startswith("orvix: ")]
    assert lines[:2] == ["orvix: source gone (serial) is not running: it could not open its device "
                         "or it stopped (the module's log line says why)",
                         "orvix: no source is running any more; stopping"], err


def test_sink_failures(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    # A full disk: one line naming the sink and the reason, exit 1.
    run = Orvix(tmp_path, "run", config, "--jsonl", "/dev/full")
    wait_raw(line)
    feed(line, [b"%d,4\n" % i for i in range(100)])
    assert run.wait() == 1
    err = run.stderr()
    assert "orvix: jsonl /dev/full failed: No space left on device; stopping\n" in err
    # Nothing reached the file, and the summary says so.
    taken, _ = summary_counts(err)
    assert f"  jsonl /dev/full: 0 records written, {taken['s']} taken and not written (the sink failed)\n" in err
    # Standard output closed before the start (>&-): said as such, not as
    # whatever file took its descriptor number.
    err_path = tmp_path / "closed-stdout"
    with open(err_path, "wb") as err_file:
        proc = subprocess.Popen([sys.executable, "-m", "orvix_core", "run", config, "--jsonl", "-"],
                                stdin=subprocess.DEVNULL, stderr=err_file, preexec_fn=lambda: os.close(1))
    wait_raw(line)
    feed_until_end(line, proc, [b"%d,4\n" % i for i in range(100000)])
    assert proc.wait(timeout=60) == 1
    assert "orvix: jsonl standard output failed: standard output is closed; stopping\n" in err_path.read_text()
    # Standard output closed by its reader (| head -n 1): exit 0, quietly.
    read_end, write_end = os.pipe()
    run = Orvix(tmp_path, "run", config, "--jsonl", "-", "--log-level", "off", stdout=write_end)
    os.close(write_end)
    wait_raw(line)
    line.write(b"0,5\n")
    assert select.select([read_end], [], [], 30)[0]
    os.close(read_end)
    feed_while_read(line, [b"%d,5\n" % i for i in range(1, 3000)])
    assert run.wait() == 0
    assert run.stderr() == ""


NOT_WRITTEN = re.compile(
    r"^  (\w+) (\S+): (\d+) records written, (\d+) taken and not written \(the sink failed\)$", re.M)


@pytest.mark.parametrize("args, size", [
    (["--jsonl", "r.jsonl"], "64k"),
    # Parquet writes its rows at close: the failure comes only then.
    (["--parquet", "r.parquet", "--duration", "2"], "16k"),
    # The first failure stops the run; the other sink fails at its close.
    (["--jsonl", "r.jsonl", "--parquet", "r.parquet"], "64k"),
], ids=["jsonl", "parquet", "both"])
def test_full_file_system(tmp_path, pty_line, args, size):
    # Counts are of what reached the file: a JSON Lines file holds exactly
    # the lines counted as written, whole; a Parquet file whose close failed
    # has no footer and counts none. Each failed sink says so in one line.
    prefix, left = small_fs_prefix(tmp_path, size)
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err_file:
        proc = subprocess.Popen([*prefix, sys.executable, "-m", "orvix_core", "run", config, *args],
                                stdout=subprocess.DEVNULL, stderr=err_file, stdin=subprocess.DEVNULL)
    try:
        wait_raw(line)
        feed_until_end(line, proc, [b"%d,4\n" % i for i in range(20000)])
        status = proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    err = err_path.read_text()
    assert status == 1, err
    sinks = [args[k + 1] for k, a in enumerate(args) if a in ("--jsonl", "--parquet")]
    for name in sinks:
        kind = "jsonl" if name.endswith(".jsonl") else "parquet"
        assert re.search(rf"^orvix: {kind} {name} failed: .*No space left on device.*; stopping$", err, re.M), err
    assert "Traceback" not in err, err
    taken, _ = summary_counts(err)
    counts = {name: (int(written), int(lost)) for _, name, written, lost in NOT_WRITTEN.findall(err)}
    assert set(counts) == set(sinks), err
    if "r.jsonl" in counts:
        written, lost = counts["r.jsonl"]
        values = [json.loads(r)["payload"]["field_0"] for r in (left / "r.jsonl").read_bytes().splitlines()]
        assert (len(values), values) == (written, list(range(written)))
        assert written + lost == taken["s"] and lost > 0
    if "r.parquet" in counts:
        assert counts["r.parquet"] == (0, taken["s"]), err
        with pytest.raises(Exception, match="(?i)parquet|footer|magic|size"):
            parquet_rows(left / "r.parquet")


def test_sources_whose_ids_share_the_bytes_records_hold(tmp_path, pty_line):
    # Records carry the first 63 bytes of an id: the summary counts each of
    # these two sources by its driver, not the records' merged name.
    ids = ["x" * 63 + "-alpha", "x" * 63 + "-beta"]
    lines = [pty_line(), pty_line()]
    config = write_config(tmp_path / "c.json", *(serial_source(i, line) for i, line in zip(ids, lines)))
    jsonl = tmp_path / "r.jsonl"
    run = Orvix(tmp_path, "run", config, "--jsonl", str(jsonl))
    for line, count in zip(lines, (10, 20)):
        wait_raw(line)
        feed(line, [b"%d\n" % n for n in range(count)])
    assert wait_for(lambda: jsonl.exists() and jsonl.read_bytes().count(b"\n") == 30, timeout=30)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    taken, _ = summary_counts(run.stderr())
    assert taken == {ids[0]: 10, ids[1]: 20}, run.stderr()
