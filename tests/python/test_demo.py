"""The demonstration (`orvix demo`) runs to its end with every bus live:
its I2C and SPI sources read emulated devices (busemu, given with
--busemu; the demo preloads it itself; the I2C chips set up by their
drivers), what they programmed arrives decoded, and its segment reader reads
the segment the demo was told to use. Without the emulation it runs the
serial sources alone."""

import json
import os
import re
import subprocess
import sys

DEMO = [sys.executable, "-m", "orvix_core", "demo"]


def summary_of(stdout):
    """{source: (summary line, last payload as JSON or None)} for the bus sources."""
    summary = stdout[stdout.index("\nSummary"):]
    out = {}
    for line in summary.splitlines():
        m = re.match(r"\s+(baro|motion|thermocouple) .* last (.*)$", line)
        if m:
            out[m[1]] = (line, None if m[2] == "-" else json.loads(m[2]))
    return out


def test_demo_reads_every_bus_from_emulated_devices(busemu):
    segment = f"orvix_demo_{os.getpid()}"
    run = subprocess.run([*DEMO, "--duration", "3", "--busemu", str(busemu), "--shm-name", segment],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    # The reader in another process read the segment of that name.
    assert re.search(rf"exported to shared memory {segment}: [1-9]\d* records", run.stdout), run.stdout
    assert re.search(r"segment reader \(another process\), last: batch of \d+: sources ", run.stdout), run.stdout
    assert "I2C on /busemu/i2c-1: emulated devices" in run.stdout
    assert "SPI on /busemu/spidev0.0: emulated devices" in run.stdout
    sources = summary_of(run.stdout)
    assert sorted(sources) == ["baro", "motion", "thermocouple"]
    for line, last in sources.values():
        assert "emulated" in line and "bus errors 0" in line, line
        assert int(re.search(r"messages (\d+)", line)[1]) > 0, line
    # The emulated readings drift around fixed centres; each decodes back
    # into its own range (a wrong encoding or register lands far outside).
    baro = sources["baro"][1]
    assert abs(baro["pressure_raw"] - 415148) <= 2500 and abs(baro["temperature_raw"] - 519888) <= 4000
    # Compensated with the datasheet's calibration, which the emulated chip
    # holds: about 25 degC and 1007 hPa, within the drift.
    assert 23.8 <= baro["temperature_c"] <= 26.4 and 100000 <= baro["pressure_pa"] <= 101300
    motion = sources["motion"][1]
    assert abs(motion["accel_z"] - 1.0) <= 0.03 and abs(motion["accel_x"]) <= 0.21
    assert all(abs(motion[k]) <= 30.01 for k in ("gyro_x", "gyro_y", "gyro_z"))
    tc = sources["thermocouple"][1]
    assert 230 <= tc["temperature_c"] <= 270 and 23 <= tc["internal_temp_c"] <= 25


def test_demo_reads_real_paths_when_asked():
    # No such buses on a test machine: the sources end, the demo does not.
    run = subprocess.run([*DEMO, "--duration", "1", "--shm-name", f"orvix_demo_real_{os.getpid()}",
                          "--i2c-bus", "/nonexistent/i2c-9", "--spi-bus", "/nonexistent/spidev9.9"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "I2C on /nonexistent/i2c-9: real devices; SPI on /nonexistent/spidev9.9: real devices" in run.stdout
    for line, last in summary_of(run.stdout).values():
        assert "no such bus on this machine" in line and "messages 0" in line and last is None, line


def test_demo_without_the_emulation_shows_serial_sources_only():
    # As installed from a wheel: no emulation library anywhere.
    env = {k: v for k, v in os.environ.items() if k != "ORVIX_BUSEMU"}
    run = subprocess.run([*DEMO, "--duration", "1", "--shm-name", f"orvix_demo_{os.getpid()}"],
                         capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("The bus emulation is not at hand")
    summary = run.stdout[run.stdout.index("\nSummary"):]
    assert [line.split()[0] for line in summary.splitlines()[2:5]] == ["thermo", "imu", "gps"]
    assert not summary_of(run.stdout)
