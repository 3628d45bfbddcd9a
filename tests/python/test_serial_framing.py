"""A serial source's data bits, parity and stop bits, through the built
module on pseudo-terminals (which keep 8 data bits and no parity)."""

import json
import os
import termios

import pytest

from _orvix_core import OrvixRuntime
from orvix_process import Orvix, segment_name, write_config
from support import collect, serial_source, stats_of, wait_for


def runtime_of(*sources):
    return OrvixRuntime(json.dumps({"shm_name": segment_name("framing"), "sources": list(sources)}))


def settings(line):
    return termios.tcgetattr(line.slave)


def test_two_stop_bits_read_back_and_lines_come(pty_line, logs):
    line = pty_line()
    found = settings(line)
    assert not found[2] & termios.CSTOPB
    logs()
    with runtime_of(serial_source("s", line, parser="raw", stop_bits=2)) as runtime:
        assert wait_for(line.raw)
        cflag = settings(line)[2]
        assert cflag & termios.CSTOPB
        assert (cflag & termios.CSIZE, cflag & termios.PARENB) == (termios.CS8, 0)
        line.write(b"ok\n")
        assert [m.payload for m in collect(runtime, 1)] == [b'{"raw":"ok"}']
    assert ("info", f"Opened serial port {line.path} @ 115200 baud, 8N2") in logs()
    assert settings(line) == found  # put back at stop


@pytest.mark.parametrize("reconnect", [False, True])
def test_a_port_that_keeps_8n1_refuses_7e1_and_the_source_ends(pty_line, logs, reconnect):
    line = pty_line()
    found = settings(line)
    said = ("error", f"Serial port {line.path} refuses its line settings: 7E1: the port keeps 8 data bits, "
                     "parity none")
    logs()
    runtime = runtime_of(serial_source("scale", line, data_bits=7, parity="even", reconnect=reconnect))
    runtime.start()
    try:
        seen = []
        assert wait_for(lambda: seen.extend(logs()) or said in seen)
        assert wait_for(lambda: not stats_of(runtime)["drivers"][0]["running"])
        driver = stats_of(runtime)["drivers"][0]
        assert driver["configuration_refused"] is True
        if reconnect:
            assert (driver["connected"], driver["reconnects"]) == (False, 0)
    finally:
        runtime.stop()
    seen.extend(logs())
    assert seen.count(said) == 1
    assert not any(message.startswith("Opened serial port") for _, message in seen)
    assert settings(line) == found  # put back as found


@pytest.mark.parametrize("options, place, message", [
    ({"data_bits": 9}, "data_bits", "expected a value from 5 to 8, got the number 9"),
    ({"data_bits": 4.9}, "data_bits", "expected a value from 5 to 8, got the number 4.9 (it reads as 4)"),
    ({"stop_bits": 0}, "stop_bits", "expected a value from 1 to 2, got the number 0"),
    ({"parity": "EVEN"}, "parity",
     'expected one of "none", "even", "odd", "mark", "space", got the string "EVEN"'),
])
def test_check_refuses_what_the_driver_refuses(pty_line, logs, options, place, message):
    line = pty_line()
    from orvix_core import checking
    source = serial_source("s", line, **options)
    problems = checking.errors({"sources": [source]})
    assert [(p.place, p.message) for p in problems] == [(f'sources[0] ("s") options.{place}', message)]
    # The driver refuses it at start, before it opens the port.
    logs()
    with runtime_of(source) as runtime:
        assert wait_for(lambda: not stats_of(runtime)["drivers"][0]["running"])
        assert stats_of(runtime)["drivers"][0]["configuration_refused"] is True
    assert [m for level, m in logs() if level == "error" and m.startswith("Invalid options for s: ")]
    assert not line.raw()


def test_check_takes_every_framing(pty_line):
    from orvix_core import checking
    line = pty_line()
    sources = [serial_source(f"s{n}", line, data_bits=bits, parity=parity, stop_bits=stop)
               for n, (bits, parity, stop) in enumerate([(5, "none", 1), (7, "even", 1), (8, "odd", 2),
                                                         (6, "mark", 2), (8, "space", 1)])]
    assert checking.errors({"sources": sources}) == []


@pytest.mark.one_interpreter
def test_orvix_run_ends_with_status_2_when_a_port_refuses_its_framing(pty_line, tmp_path):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("scale", line, data_bits=7, parity="even"))
    run = Orvix(tmp_path, "run", config, "--jsonl", os.devnull, "--log-level", "off")
    assert run.wait(timeout=30) == 2, run.stderr()
    assert run.stderr().splitlines()[:2] == [
        "orvix: source scale (serial) is not running: its configuration was refused (the module's log line "
        "says why)",
        "orvix: no source is running any more; stopping"]
