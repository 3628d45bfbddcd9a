"""The whole path with real pseudo-terminals as serial devices: lines written
to the master side come back from get_messages() byte for byte."""

import fcntl
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

from _orvix_core import OrvixRuntime, SensorMessage
from support import collect, config_text, serial_source, stats_of, wait_for


@pytest.fixture
def three_lines(pty_line):
    return pty_line(), pty_line(), pty_line()


def started(runtime, *lines):
    runtime.start()
    assert wait_for(lambda: all(line.raw() for line in lines)), "driver never configured its port"


def test_three_sources_byte_for_byte(three_lines, logs):
    csv, js, raw = three_lines
    rt = OrvixRuntime(config_text(
        serial_source("thermo", csv, parser="csv", csv_fields=["t", "h"], baudrate=9600),
        serial_source("imu", js),
        serial_source("gps", raw, parser="raw")))
    started(rt, csv, js, raw)
    csv_lines = [f"{20 + i}.5,{40 + i}\r\n" for i in range(50)]
    for i in range(50):
        csv.write(csv_lines[i].encode())
        js.write(b'{ "z": %d, "a": [1, 2.0] }\n' % i)
        raw.write(b"$GPGGA,%d,x\n" % i)
    js.write(b"not json\n")
    batches = []
    got = collect(rt, 151, batches=batches)
    assert len(got) == 151
    by_source = {}
    for m in got:
        assert isinstance(m, SensorMessage)
        assert m.protocol == "serial"
        by_source.setdefault(m.source_id, []).append(m)
    assert [m.payload for m in by_source["thermo"]] == [
        b'{"h":%d,"t":%d.5}' % (40 + i, 20 + i) for i in range(50)]
    assert [m.payload for m in by_source["imu"]] == [
        b'{"a":[1,2.0],"z":%d}' % i for i in range(50)] + [b'{"raw":"not json"}']
    assert [m.payload for m in by_source["gps"]] == [b'{"raw":"$GPGGA,%d,x"}' % i for i in range(50)]
    for msgs in by_source.values():
        stamps = [m.timestamp for m in msgs]
        assert stamps == sorted(stamps) and stamps[0] > 1.6e9
        assert all(m.payload_size == len(m.payload) for m in msgs)

    stats = stats_of(rt)
    drivers = {d["source_id"]: d for d in stats["drivers"]}
    assert drivers["thermo"]["bytes_read"] == sum(len(s) for s in csv_lines)
    assert drivers["thermo"]["baudrate"] == 9600
    assert drivers["imu"]["parse_errors"] == 1
    assert {d["messages_sent"] for d in drivers.values()} == {50, 51}
    assert all(d["running"] and d["errors"] == 0 for d in drivers.values())
    assert (stats["total_pushed"], stats["total_dropped"], stats["buffer_size"]) == (151, 0, 0)
    assert stats["ipc_written"] == sum(min(n, 105) for n in batches)
    rt.stop()
    lines = logs()
    for sid in ("thermo", "imu", "gps"):
        assert ("info", f"Stopping driver: {sid}") in lines
        assert ("info", f"Stopped driver: {sid}") in lines
    assert not [m for lvl, m in lines if lvl == "error"]


def thread_names():
    """The names of this process's threads, as ps -L and top -H show them."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm", encoding="utf-8", errors="replace") as f:
                names.append(f.read().rstrip("\n"))
        except OSError:
            pass  # the thread ended meanwhile
    return names


def test_driver_threads_are_named_after_their_sources(pty_line):
    a, b = pty_line(), pty_line()
    rt = OrvixRuntime(json.dumps({"shm_name": f"orvix_names_{os.getpid()}",
                                  "sources": [serial_source("kitchen", a), serial_source("température-salon", b)]}))
    started(rt, a, b)
    names = thread_names()
    assert "orvix:kitchen" in names
    # Linux keeps 15 bytes; the cut falls after a whole character.
    assert "orvix:températ" in names
    rt.stop()
    assert not [n for n in thread_names() if n.startswith("orvix:")]


def test_start_stop_start_counters_continue(pty_line):
    line = pty_line()
    rt = OrvixRuntime(config_text(serial_source("s", line, parser="raw")))
    started(rt, line)
    line.write(b"a\nb\n")
    assert len(collect(rt, 2)) == 2
    rt.stop()
    assert stats_of(rt)["drivers"] == []
    started(rt, line)
    line.write(b"c\n")
    third = collect(rt, 1)
    assert [m.payload for m in third] == [b'{"raw":"c"}']
    stats = stats_of(rt)
    assert stats["total_pushed"] == 3
    assert stats["ipc_written"] == 3
    assert stats["drivers"][0]["messages_sent"] == 1  # a fresh driver
    rt.stop()


def test_messages_pushed_before_stop_can_still_be_drained(pty_line):
    line = pty_line()
    rt = OrvixRuntime(config_text(serial_source("s", line, parser="raw")))
    started(rt, line)
    line.write(b"x\ny\n")
    assert wait_for(lambda: stats_of(rt)["buffer_size"] == 2)
    rt.stop()
    stats = stats_of(rt)
    assert (stats["buffer_size"], stats["total_pushed"], stats["drivers"]) == (2, 2, [])
    assert [m.payload for m in rt.get_messages()] == [b'{"raw":"x"}', b'{"raw":"y"}']


def test_two_starts_without_stop_run_two_sets(pty_line, logs):
    a, b = pty_line(), pty_line()
    rt = OrvixRuntime(config_text(serial_source("a", a), serial_source("b", b)))
    logs()
    rt.start()
    assert wait_for(lambda: a.raw() and b.raw())
    rt.start()
    lines = logs()
    assert [m for _, m in lines if m.startswith("Started ") and m.endswith(" drivers")] == [
        "Started 2 drivers", "Started 4 drivers"]
    assert [d["source_id"] for d in stats_of(rt)["drivers"]] == ["a", "b", "a", "b"]
    # One reader per port: the second set finds the ports held by the first.
    assert wait_for(lambda: [d["running"] for d in stats_of(rt)["drivers"]] == [True, True, False, False])
    lines += logs()
    held = f"in use by this process (pid {os.getpid()})"
    assert sorted(m for _, m in lines if m.startswith("Failed to open")) == [
        f"Failed to open serial port {a.path}: {held}", f"Failed to open serial port {b.path}: {held}"]
    rt.stop()
    assert [m for _, m in logs() if m.startswith("Stopped driver")] == ["Stopped driver: a", "Stopped driver: b"]


# Another process that holds a port with a runtime of its own until its
# standard input closes.
HOLDER = """
    import json, sys
    from _orvix_core import OrvixRuntime
    rt = OrvixRuntime(json.dumps({"shm_name": sys.argv[2], "sources": [
        {"id": "first", "protocol": "serial", "options": {"port": sys.argv[1]}}]}))
    rt.start()
    sys.stdin.read()
    rt.stop()
"""


def test_port_held_by_another_process_fails_to_open_and_names_it(pty_line, logs):
    line = pty_line()
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), line.path,
                               f"orvix_held_{os.getpid()}"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        assert wait_for(line.raw), "the first process never opened the port"
        rt = OrvixRuntime(config_text(serial_source("second", line, parser="raw", reconnect=True)))
        logs()
        rt.start()
        said = []
        failed = ("error", f"Failed to open serial port {line.path}: in use by another process (pid {holder.pid})")
        assert wait_for(lambda: said.extend(logs()) or failed in said, timeout=5), said
        assert stats_of(rt)["drivers"][0]["connected"] is False
        # The lock goes with the process: the port is then this one's.
        holder.stdin.close()
        assert holder.wait(timeout=5) == 0
        assert wait_for(lambda: stats_of(rt)["drivers"][0]["connected"], timeout=10)
        line.write(b"mine\n")
        assert [m.payload for m in collect(rt, 1, timeout=5)] == [b'{"raw":"mine"}']
        # A Modbus RTU line opens its port the same way (orvix modbus here).
        probe = subprocess.run([sys.executable, "-m", "orvix_core", "modbus", "read", "--rtu", line.path, "0"],
                               capture_output=True, text=True, timeout=60)
        assert probe.returncode != 0
        assert f"Failed to open Modbus port {line.path}: in use by another process (pid {os.getpid()})" \
            in probe.stderr, probe.stderr
        rt.stop()
        assert said.count(failed) == 1
    finally:
        holder.kill()
        holder.wait()


def test_second_drain_is_empty_and_first_batch_stays_valid(pty_line):
    line = pty_line()
    with OrvixRuntime(config_text(serial_source("s", line))) as rt:
        assert wait_for(line.raw)
        line.write(b'{"v":1}\n')
        first = collect(rt, 1)
        assert rt.get_messages() == []
        assert [m.to_dict()["payload"] for m in first] == [b'{"v":1}']
        assert first[0].source_id == "s"


def test_missing_port_reports_not_running(logs):
    rt = OrvixRuntime(config_text({"id": "gone", "protocol": "serial",
                                   "options": {"port": "/dev/does-not-exist"}}))
    logs()
    rt.start()
    said = []
    failed = ("error", "Failed to open serial port /dev/does-not-exist: No such file or directory")
    assert wait_for(lambda: said.extend(logs()) or failed in said)
    driver = wait_for(lambda: [d for d in stats_of(rt)["drivers"] if not d["running"]])
    assert driver[0]["messages_sent"] == 0 and driver[0]["bytes_read"] == 0
    rt.stop()
    said.extend(logs())
    # Said once, with the reason.
    assert [m for _, m in said if m.startswith("Failed to open serial port")] == [failed[1]]


def test_stats_driver_keys_in_order(pty_line):
    line = pty_line()
    rt = OrvixRuntime(config_text(serial_source("k", line, baudrate=250000)))
    started(rt, line)
    text = rt.get_stats()
    rt.stop()
    start = text.index('"drivers":[') + len('"drivers":[')
    driver = json.loads(text[start:text.index("}", start) + 1])
    assert list(driver) == ["baudrate", "bytes_read", "errors", "messages_sent", "parse_errors", "port",
                            "protocol", "running", "source_id"]
    assert text[start:].startswith('{"baudrate":250000,"bytes_read":0,"errors":0,')


# --- csv numbers under the host program's locale ----------------------------

LOCALE_CHILD = textwrap.dedent("""
    import json, locale, os, sys, time
    import _orvix_core

    name, fields, out = sys.argv[1], sys.argv[2], sys.argv[3]
    locale.setlocale(locale.LC_ALL, name)
    assert locale.localeconv()["decimal_point"] == ",", locale.localeconv()
    master, slave = os.openpty()
    config = {"sources": [{"id": "c", "protocol": "serial",
                           "options": {"port": os.ttyname(slave), "parser": "csv"}}]}
    with _orvix_core.OrvixRuntime(json.dumps(config)) as rt:
        import termios
        deadline = time.monotonic() + 20
        while termios.tcgetattr(slave)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.005)
        os.write(master, fields.encode() + b"\\n")
        got = []
        while not got and time.monotonic() < deadline:
            got = rt.get_messages()
            time.sleep(0.005)
    with open(out, "w") as f:
        json.dump([m.payload.decode() for m in got], f)
""")

# Fields and what each must read as in any locale: what the "C" locale gives,
# except that a prefix read only as infinity or NaN keeps the text.
CSV_FIELDS = [
    ("21.5", 21.5), ("7", 7), ("-0.25", -0.25), ("1e3.", 1000.0), ("12abc", 12), (" 7", 7),
    ("+5", 5), (".5", 0.5), ("3.", 3.0), ("1.2.3", 1.2), ("0x1A", 0), ("0x1.8", 1.5),
    ("21,5", None),  # two fields: 21 and 5
    ("Nancy.Smith", "Nancy.Smith"), ("INFO.log", "INFO.log"), ("infra.local", "infra.local"),
    ("nan.5", "nan.5"), ("inf", "inf"), ("nan", "nan"), ("infinity", "infinity"),
]


def comma_locale(tmp_path):
    """The name of a locale that writes decimal commas, and the LOCPATH that
    makes it available: an installed one where there is one, else one built
    with localedef (from Debian's locales package) into `tmp_path`."""
    def writes_commas(name, env):
        probe = ("import locale, sys; locale.setlocale(locale.LC_ALL, sys.argv[1]); "
                 "sys.exit(locale.localeconv()['decimal_point'] != ',')")
        return subprocess.run([sys.executable, "-c", probe, name], env=env,
                              capture_output=True).returncode == 0

    env = dict(os.environ)
    for name in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"):
        if writes_commas(name, env):
            return name, env
    localedef = shutil.which("localedef")
    made = None
    if localedef:
        made = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                              capture_output=True, text=True, timeout=600)
        env["LOCPATH"] = str(tmp_path)
        if writes_commas("de_DE.UTF-8", env):
            return "de_DE.UTF-8", env
    pytest.fail("no decimal-comma locale is installed and none could be made "
                f"(localedef: {localedef}, {made.stderr if made else 'not found'}); "
                "install Debian's locales package, as scripts/setup.sh does")


def test_csv_numbers_do_not_follow_the_process_locale(tmp_path):
    name, env = comma_locale(tmp_path)
    line = ",".join(field for field, _ in CSV_FIELDS)
    out = tmp_path / "payloads.json"
    subprocess.run([sys.executable, "-c", LOCALE_CHILD, name, line, str(out)], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    expected = {}
    for field, value in CSV_FIELDS:
        if value is None:  # the comma splits the field in two
            expected[f"field_{len(expected)}"] = 21
            expected[f"field_{len(expected)}"] = 5
        else:
            expected[f"field_{len(expected)}"] = value
    assert json.loads(out.read_text()) == [json.dumps(expected, separators=(",", ":"), sort_keys=True)]


# --- devices that come back ---------------------------------------------------

def point(link, target):
    """Points the symbolic link `link` at `target` in one rename, as udev
    moves a by-id name, so the driver never finds the name missing."""
    fresh = link.with_name(link.name + ".new")
    fresh.unlink(missing_ok=True)
    fresh.symlink_to(target)
    os.replace(fresh, link)


def reopened_line(lines, port):
    """The "Reopened serial port" line for `port` among (level, message)
    lines, with its time in seconds; None when there is none."""
    prefix = f"Reopened serial port {port} after "
    for level, message in lines:
        if level == "info" and message.startswith(prefix) and message.endswith(" s"):
            seconds = message[len(prefix):-2]
            assert re.fullmatch(r"\d+\.\d", seconds), message
            return float(seconds)
    return None


def driver_stats(runtime):
    (driver,) = stats_of(runtime)["drivers"]
    return driver


def test_reconnect_follows_the_name_to_a_new_device(pty_line, tmp_path, logs):
    first, second = pty_line(), pty_line()
    link = tmp_path / "ttyUSB-sensor"
    point(link, first.path)
    rt = OrvixRuntime(config_text({"id": "dev", "protocol": "serial",
                                   "options": {"port": str(link), "parser": "raw", "reconnect": True}}))
    logs()
    started(rt, first)
    first.write(b"one\nunfinished")
    assert [m.payload for m in collect(rt, 1)] == [b'{"raw":"one"}']
    assert wait_for(lambda: driver_stats(rt)["bytes_read"] == 14)
    assert (driver_stats(rt)["connected"], driver_stats(rt)["reconnects"]) == (True, 0)

    # Unplugged; plugged in again as a new node behind the same name.
    point(link, second.path)
    first.hang_up()
    seen = []
    assert wait_for(lambda: seen.extend(logs()) or reopened_line(seen, link) is not None), seen
    assert second.raw()
    second.write(b"two\n")
    assert [m.payload for m in collect(rt, 1)] == [b'{"raw":"two"}']
    driver = driver_stats(rt)
    assert (driver["connected"], driver["reconnects"], driver["running"]) == (True, 1, True)
    assert "hung_up" not in driver  # a lost line is no hang-up with "reconnect"
    assert (driver["messages_sent"], driver["bytes_read"], driver["errors"]) == (2, 18, 0)
    rt.stop()
    seen.extend(logs())
    assert [(lvl, m) for lvl, m in seen if "serial port" in m.lower()] == [
        ("info", f"Opened serial port {link} @ 115200 baud"),
        ("warning", f"Serial port {link} lost: hang-up"),
        ("info", f"Opened serial port {link} @ 115200 baud"),
        ("info", f"Reopened serial port {link} after {reopened_line(seen, link):.1f} s"),
    ]
    assert reopened_line(seen, link) >= 0.1


def test_reconnect_waits_for_a_device_absent_at_start(pty_line, tmp_path, logs):
    link = tmp_path / "ttyUSB-late"
    point(link, tmp_path / "not-plugged-in")
    rt = OrvixRuntime(config_text({"id": "late", "protocol": "serial",
                                   "options": {"port": str(link), "parser": "raw", "reconnect": True}}))
    logs()
    rt.start()
    seen = []
    # The open's one line, with its reason.
    failed = ("error", f"Failed to open serial port {link}: No such file or directory")
    assert wait_for(lambda: seen.extend(logs()) or seen.count(failed) == 1)
    driver = driver_stats(rt)
    assert (driver["running"], driver["connected"], driver["reconnects"]) == (True, False, 0)

    line = pty_line()
    point(link, line.path)
    assert wait_for(line.raw), "the device that appeared was never opened"
    line.write(b"late\n")
    assert [m.payload for m in collect(rt, 1)] == [b'{"raw":"late"}']
    driver = driver_stats(rt)
    assert (driver["connected"], driver["reconnects"]) == (True, 0)
    rt.stop()
    seen.extend(logs())
    assert [(lvl, m) for lvl, m in seen if "serial port" in m.lower()] == [
        failed, ("info", f"Opened serial port {link} @ 115200 baud")]


# Linux ioctls on a pty master (asm-generic/ioctls.h): unlock the slave side,
# and open it through the master's own descriptor.
TIOCSPTLCK = 0x40045431
TIOCGPTPEER = 0x5441


def ptmx_peer(before):
    """Opens the far side of the pty master that the driver opened since the
    descriptors `before` were listed."""
    (master,) = [fd for fd in map(int, set(os.listdir("/proc/self/fd")) - before)
                 if os.path.realpath(f"/proc/self/fd/{fd}") in ("/dev/ptmx", "/dev/pts/ptmx")]
    fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
    return fcntl.ioctl(master, TIOCGPTPEER, os.O_RDWR | os.O_NOCTTY)


def test_reconnect_after_reads_fail_with_an_error(logs):
    """A pty master whose far side has come and gone fails every read with
    EIO: the line is lost with the system's reason and opened again (as a
    fresh master)."""
    before = set(os.listdir("/proc/self/fd"))
    rt = OrvixRuntime(config_text({"id": "far", "protocol": "serial",
                                   "options": {"port": "/dev/ptmx", "parser": "raw", "reconnect": True}}))
    logs()
    rt.start()
    seen = []
    opened = ("info", "Opened serial port /dev/ptmx @ 115200 baud")
    assert wait_for(lambda: seen.extend(logs()) or opened in seen)
    far = ptmx_peer(before)
    os.write(far, b"hello\n")
    assert [m.payload for m in collect(rt, 1)] == [b'{"raw":"hello"}']
    os.close(far)
    assert wait_for(lambda: seen.extend(logs()) or reopened_line(seen, "/dev/ptmx") is not None), seen
    assert (driver_stats(rt)["connected"], driver_stats(rt)["reconnects"]) == (True, 1)
    rt.stop()
    seen.extend(logs())
    assert [(lvl, m) for lvl, m in seen if "serial port" in m.lower()] == [
        opened, ("warning", "Serial port /dev/ptmx lost: Input/output error"), opened,
        ("info", f"Reopened serial port /dev/ptmx after {reopened_line(seen, '/dev/ptmx'):.1f} s")]
