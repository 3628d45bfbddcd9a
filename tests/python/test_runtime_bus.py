"""I2C and SPI sources end to end, against emulated devices: the test
emulation library (busemu) is preloaded into a child interpreter, which
programs it through ctypes, runs a runtime on its fake buses and reports what
arrived and what the driver did on the bus."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from support import parse_log

CHILD = textwrap.dedent("""
    import ctypes, json, sys, time
    import _orvix_core

    emu = ctypes.CDLL(sys.argv[1])
    emu.busemu_code.restype = ctypes.c_ulong
    emu.busemu_spi_mode.restype = emu.busemu_spi_bits_per_word.restype = ctypes.c_long
    emu.busemu_spi_speed_hz.restype = emu.busemu_transfer_count.restype = ctypes.c_long

    class Op(ctypes.Structure):
        _fields_ = [("request", ctypes.c_ulong), ("result", ctypes.c_int), ("error", ctypes.c_int),
                    ("value", ctypes.c_ulong), ("count", ctypes.c_uint), ("addr", ctypes.c_uint * 2),
                    ("flags", ctypes.c_uint * 2), ("len", ctypes.c_uint * 2), ("reg", ctypes.c_uint),
                    ("speed_hz", ctypes.c_uint), ("bits_per_word", ctypes.c_uint),
                    ("tx", ctypes.c_ubyte * 16)]

    I2C, SPI = b"/busemu/i2c-1", b"/busemu/spidev0.0"
    emu.busemu_add_i2c(I2C, 0x76)
    regs = bytes([0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00])
    emu.busemu_set_registers(I2C, 0x76, 0xF7, regs, len(regs))
    emu.busemu_add_spi(SPI)
    frames = bytes([0x01, 0x90, 0x1A, 0x00, 0xFF, 0xF0, 0x00, 0x00])
    emu.busemu_set_frames(SPI, frames, 4, 2)

    config = {"sources": [
        {"id": "baro", "protocol": "i2c", "options": {
            "bus": I2C.decode(), "device_address": 118, "register_address": 247,
            "read_length": 6, "poll_interval_us": 2000, "sensor_type": "bmp280"}},
        {"id": "tc", "protocol": "spi", "options": {
            "bus": SPI.decode(), "mode": 1, "speed_hz": 5000000, "poll_interval_us": 2000,
            "sensor_type": "max31855"}}]}
    got = {"baro": [], "tc": []}
    with _orvix_core.OrvixRuntime(json.dumps(config)) as rt:
        deadline = time.monotonic() + 20
        while min(len(v) for v in got.values()) < 5 and time.monotonic() < deadline:
            for m in rt.get_messages():
                got[m.source_id].append([m.protocol, m.payload.decode()])
            time.sleep(0.005)
        stats = json.loads(rt.get_stats())
    for m in rt.get_messages():
        got[m.source_id].append([m.protocol, m.payload.decode()])

    ops = []
    for i in range(emu.busemu_op_count(I2C)):
        op = Op()
        emu.busemu_op_at(I2C, i, ctypes.byref(op))
        ops.append({"request": op.request, "addr": list(op.addr), "flags": list(op.flags),
                    "len": list(op.len), "reg": op.reg})
    print(json.dumps({
        "messages": got, "stats": stats, "i2c_ops": ops,
        "i2c_transfers": emu.busemu_transfer_count(I2C),
        "spi_transfers": emu.busemu_transfer_count(SPI),
        "spi": [emu.busemu_spi_mode(SPI), emu.busemu_spi_bits_per_word(SPI), emu.busemu_spi_speed_hz(SPI)],
        "codes": {name: emu.busemu_code(name.encode()) for name in ("I2C_RDWR", "I2C_M_RD")},
    }))
""")


@pytest.fixture(scope="module")
def bus_run(busemu):
    # A sanitizer runtime preloaded into this interpreter has to stay first
    # in the child too; the emulation comes after it.
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p] + [str(busemu)]
    env = dict(os.environ, LD_PRELOAD=":".join(preload))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(busemu)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_i2c_readings_arrive_decoded(bus_run):
    baro = bus_run["messages"]["baro"]
    assert len(baro) >= 5
    assert set(map(tuple, baro)) == {("i2c", '{"pressure_raw":415148,"temperature_raw":519888}')}
    ops = bus_run["i2c_ops"]
    codes = bus_run["codes"]
    assert ops and all(op["request"] == codes["I2C_RDWR"] for op in ops)
    assert {(tuple(op["addr"]), tuple(op["flags"]), tuple(op["len"]), op["reg"]) for op in ops} == {
        ((0x76, 0x76), (0, codes["I2C_M_RD"]), (1, 6), 0xF7)}


def test_spi_readings_arrive_decoded(bus_run):
    tc = bus_run["messages"]["tc"]
    assert len(tc) >= 5
    assert tc[0] == ["spi", '{"internal_temp_c":26.0,"temperature_c":25.0}']
    assert set(map(tuple, tc[1:])) == {("spi", '{"internal_temp_c":0.0,"temperature_c":-1.0}')}
    assert bus_run["spi"] == [1, 8, 5000000]


def test_every_bus_transfer_becomes_one_message(bus_run):
    # All messages were drained after the stop, so they match the bus exactly.
    assert len(bus_run["messages"]["baro"]) == bus_run["i2c_transfers"]
    assert len(bus_run["messages"]["tc"]) == bus_run["spi_transfers"]


def test_bus_statistics_while_running(bus_run):
    drivers = {d["source_id"]: d for d in bus_run["stats"]["drivers"]}
    baro, tc = drivers["baro"], drivers["tc"]
    assert (baro["i2c_errors"], baro["device_address"], tc["spi_errors"], tc["speed_hz"]) == (0, 118, 0, 5000000)
    assert 5 <= baro["reads"] <= bus_run["i2c_transfers"]
    assert 5 <= tc["transfers"] <= bus_run["spi_transfers"]
    # Counted on the worker as read-then-push; a snapshot may fall in between.
    assert baro["reads"] - baro["messages_sent"] in (0, 1)
    assert tc["transfers"] - tc["messages_sent"] in (0, 1)
    assert all(d["running"] and d["errors"] == 0 for d in (baro, tc))


# --- adapters that go away and come back ---------------------------------------

RECONNECT_CHILD = textwrap.dedent("""
    import ctypes, errno, json, sys, time
    import _orvix_core

    emu = ctypes.CDLL(sys.argv[1])
    emu.busemu_spi_mode.restype = emu.busemu_spi_speed_hz.restype = ctypes.c_long
    I2C, SPI = b"/busemu/i2c-1", b"/busemu/spidev0.0"
    emu.busemu_add_i2c(I2C, 0x76)
    regs = bytes([0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00])
    emu.busemu_set_registers(I2C, 0x76, 0xF7, regs, len(regs))
    emu.busemu_add_spi(SPI)
    emu.busemu_set_frames(SPI, bytes([0x01, 0x90, 0x1A, 0x00]), 4, 1)
    config = {"sources": [
        {"id": "baro", "protocol": "i2c", "options": {
            "bus": I2C.decode(), "device_address": 118, "register_address": 247, "read_length": 6,
            "poll_interval_us": 2000, "sensor_type": "bmp280", "reconnect": True}},
        {"id": "tc", "protocol": "spi", "options": {
            "bus": SPI.decode(), "mode": 1, "speed_hz": 5000000, "poll_interval_us": 2000,
            "sensor_type": "max31855", "reconnect": True}}]}

    def drivers(rt):
        return {d["source_id"]: d for d in json.loads(rt.get_stats())["drivers"]}

    def wait(condition):
        deadline = time.monotonic() + 30
        while not condition() and time.monotonic() < deadline:
            rt.get_messages()
            time.sleep(0.005)
        return condition()

    with _orvix_core.OrvixRuntime(json.dumps(config)) as rt:
        ok = wait(lambda: all(d["messages_sent"] >= 3 for d in drivers(rt).values()))
        emu.busemu_unplug(I2C, errno.ENODEV)
        emu.busemu_unplug(SPI, errno.ESHUTDOWN)
        ok = ok and wait(lambda: not any(d["connected"] for d in drivers(rt).values()))
        down = drivers(rt)
        time.sleep(0.3)
        emu.busemu_plug(I2C)
        emu.busemu_plug(SPI)
        ok = ok and wait(lambda: all(d["connected"] and d["messages_sent"] >= down[k]["messages_sent"] + 3
                                     for k, d in drivers(rt).items()))
        back = drivers(rt)
    sys.stdout.flush()
    print(json.dumps({"ok": ok, "down": down, "back": back,
                      "spi": [emu.busemu_spi_mode(SPI), emu.busemu_spi_speed_hz(SPI)]}), flush=True)
""")


def test_buses_that_vanish_are_reopened(busemu):
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p] + [str(busemu)]
    env = dict(os.environ, LD_PRELOAD=":".join(preload))
    proc = subprocess.run([sys.executable, "-c", RECONNECT_CHILD, str(busemu)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    (result,) = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith('{"ok"')]
    assert result["ok"], result
    for source in ("baro", "tc"):
        down, back = result["down"][source], result["back"][source]
        assert (down["connected"], down["reconnects"]) == (False, 0)
        assert (back["connected"], back["reconnects"], back["running"], back["errors"]) == (True, 1, True, 0)
    assert (result["back"]["baro"]["i2c_errors"], result["back"]["tc"]["spi_errors"]) == (1, 1)
    assert result["spi"] == [1, 5000000], "the SPI settings were not applied again"

    lines = parse_log(proc.stdout)
    about = lambda bus: [(lvl, re.sub(r"after \d+\.\d s$", "after # s", m)) for lvl, m in lines if bus in m]
    # The outage's one failed try is reported once at most: a loaded machine
    # may make its first try only after the device is back.
    failed = [("error", "Failed to open I2C bus /busemu/i2c-1: No such file or directory"),
              ("error", "Failed to open SPI bus /busemu/spidev0.0: No such file or directory")]
    i2c, spi = about("/busemu/i2c-1"), about("/busemu/spidev0.0")
    assert i2c.count(failed[0]) <= 1 and spi.count(failed[1]) <= 1
    assert [line for line in i2c if line not in failed] == [
        ("info", "Opened I2C bus /busemu/i2c-1 (device 0x76)"),
        ("warning", "I2C bus /busemu/i2c-1 lost: No such device"),
        ("info", "Opened I2C bus /busemu/i2c-1 (device 0x76)"),
        ("info", "Reopened I2C bus /busemu/i2c-1 after # s"),
    ]
    assert [line for line in spi if line not in failed] == [
        ("info", "Opened SPI bus /busemu/spidev0.0 (mode 1, 8 bits per word, 5000000 Hz)"),
        ("warning", "SPI bus /busemu/spidev0.0 lost: Cannot send after transport endpoint shutdown"),
        ("info", "Opened SPI bus /busemu/spidev0.0 (mode 1, 8 bits per word, 5000000 Hz)"),
        ("info", "Reopened SPI bus /busemu/spidev0.0 after # s"),
    ]


# --- chips the driver sets up: a BMP280 compensated, an MPU-6050's FIFO -----

CHIPS_CHILD = textwrap.dedent("""
    import ctypes, json, sys, time
    import _orvix_core

    emu = ctypes.CDLL(sys.argv[1])
    emu.busemu_advance_clock.argtypes = [ctypes.c_ulonglong]

    class Op(ctypes.Structure):
        _fields_ = [("request", ctypes.c_ulong), ("result", ctypes.c_int), ("error", ctypes.c_int),
                    ("value", ctypes.c_ulong), ("count", ctypes.c_uint), ("addr", ctypes.c_uint * 2),
                    ("flags", ctypes.c_uint * 2), ("len", ctypes.c_uint * 2), ("reg", ctypes.c_uint),
                    ("speed_hz", ctypes.c_uint), ("bits_per_word", ctypes.c_uint),
                    ("tx", ctypes.c_ubyte * 16)]

    I2C = b"/busemu/i2c-1"
    emu.busemu_add_bmp280(I2C, 0x76)
    calibration = bytes.fromhex("706b436718fc7d8e43d6d00b270b8c00f9ff8c3cf8c67017")
    emu.busemu_set_registers(I2C, 0x76, 0x88, calibration, len(calibration))
    sample = bytes([0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00])
    emu.busemu_set_registers(I2C, 0x76, 0xF7, sample, len(sample))
    emu.busemu_add_mpu6050(I2C, 0x68)
    emu.busemu_number_samples(I2C, 0x68, 1)
    level = bytes.fromhex("0000000040000000000000000000")
    emu.busemu_set_registers(I2C, 0x68, 0x3B, level, len(level))

    config = {"sources": [
        {"id": "baro", "protocol": "i2c", "options": {
            "bus": I2C.decode(), "device_address": 118, "register_address": 247, "read_length": 6,
            "poll_interval_us": 2000, "sensor_type": "bmp280", "init_writes": [[244, 39]],
            "compensate": True}},
        {"id": "imu", "protocol": "i2c", "options": {
            "bus": I2C.decode(), "device_address": 104, "poll_interval_us": 2000,
            "sensor_type": "mpu6050", "fifo": True, "sample_rate_hz": 200}},
        {"id": "bad", "protocol": "i2c", "options": {
            "bus": I2C.decode(), "device_address": 119, "init_writes": [[244, 39], [1]]}}]}
    def fifo_set_up():
        # The driver's last set-up write turns the FIFO on: samples the clock
        # makes before it are not meant to reach the FIFO.
        for i in range(emu.busemu_op_count(I2C)):
            op = Op()
            emu.busemu_op_at(I2C, i, ctypes.byref(op))
            if (op.result >= 0 and op.addr[0] == 0x68 and op.count == 1 and op.reg == 0x6A
                    and op.tx[1] == 0x40):
                return True
        return False

    got = {"baro": [], "imu": []}
    with _orvix_core.OrvixRuntime(json.dumps(config)) as rt:
        deadline = time.monotonic() + 60
        while not fifo_set_up() and time.monotonic() < deadline:
            time.sleep(0.002)
        while (len(got["imu"]) < 200 or len(got["baro"]) < 5) and time.monotonic() < deadline:
            emu.busemu_advance_clock(10000)  # two samples at 200 Hz
            time.sleep(0.005)
            for m in rt.get_messages():
                got[m.source_id].append(m.payload.decode())
        stats = json.loads(rt.get_stats())
    ops = []
    for i in range(emu.busemu_op_count(I2C)):
        op = Op()
        emu.busemu_op_at(I2C, i, ctypes.byref(op))
        if op.result >= 0:
            ops.append([op.addr[0], op.count, op.reg, op.len[1] if op.count == 2 else op.tx[1]])
    sys.stdout.flush()
    print(json.dumps({"messages": got, "stats": stats, "ops": ops}), flush=True)
""")


@pytest.fixture(scope="module")
def chips_run(busemu):
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p] + [str(busemu)]
    env = dict(os.environ, LD_PRELOAD=":".join(preload))
    proc = subprocess.run([sys.executable, "-c", CHIPS_CHILD, str(busemu)], env=env,
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(next(line for line in proc.stdout.splitlines() if line.startswith('{"messages"')))
    result["log"] = parse_log(proc.stdout)
    return result


def test_bmp280_set_up_and_compensated(chips_run):
    baro = chips_run["messages"]["baro"]
    assert len(baro) >= 5
    assert set(baro) == {'{"pressure_pa":100653.25814481472,"pressure_raw":415148,'
                         '"temperature_c":25.08247793081682,"temperature_raw":519888}'}
    # [address, messages, register, length read or value written]
    ops = [op for op in chips_run["ops"] if op[0] == 0x76]
    assert ops[:3] == [[0x76, 1, 0xF4, 0x27], [0x76, 2, 0x88, 24], [0x76, 2, 0xF7, 6]]
    assert all(op == [0x76, 2, 0xF7, 6] for op in ops[2:])


def test_mpu6050_fifo_frames_once_in_order(chips_run):
    imu = [json.loads(p) for p in chips_run["messages"]["imu"]]
    assert len(imu) >= 200
    # Sample n carries n in accel_x; the rest is the chip lying level.
    assert [round(m["accel_x"] * 16384) for m in imu] == list(range(len(imu)))
    assert all((m["accel_y"], m["accel_z"], m["gyro_x"], m["gyro_y"], m["gyro_z"]) == (0, 1, 0, 0, 0)
               for m in imu)
    drivers = {d["source_id"]: d for d in chips_run["stats"]["drivers"]}
    assert drivers["imu"]["fifo_resets"] == 0 and drivers["imu"]["i2c_errors"] == 0
    assert "fifo_resets" not in drivers["baro"]
    writes = [(op[2], op[3]) for op in chips_run["ops"] if op[0] == 0x68 and op[1] == 1]
    assert writes == [(0x6B, 0x01), (0x1A, 2), (0x1B, 0), (0x1C, 0), (0x19, 4), (0x23, 0x78),
                      (0x6A, 0x00), (0x6A, 0x04), (0x6A, 0x40)]
    assert ("info", "I2C FIFO on /busemu/i2c-1 (device 0x68) sampling at 200 Hz") in chips_run["log"]


def test_invalid_init_writes_end_that_source_only(chips_run):
    drivers = {d["source_id"]: d for d in chips_run["stats"]["drivers"]}
    assert drivers["bad"]["running"] is False
    assert (drivers["bad"]["reads"], drivers["bad"]["i2c_errors"]) == (0, 0)
    assert drivers["bad"]["configuration_refused"] is True
    assert drivers["baro"]["running"] and drivers["imu"]["running"]
    assert "configuration_refused" not in drivers["baro"]
    # orvix check refuses the same list, at the pair.
    from orvix_core import checking
    problems = checking.errors({"sources": [{"id": "bad", "protocol": "i2c",
                                             "options": {"init_writes": [[244, 39], [1]]}}]})
    assert [p.place for p in problems] == ['sources[0] ("bad") options.init_writes[1]'], problems
    assert ("error", "Invalid init_writes for bad: entry 1 is not [register, value] with both integers "
                     "0 to 255: [1]") in chips_run["log"]
    assert not [op for op in chips_run["ops"] if op[0] == 0x77]
