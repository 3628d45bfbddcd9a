"""I2C and SPI sources end to end, against emulated devices: the test
emulation library (tests/busemu) is preloaded into a child interpreter, which
programs it through ctypes, runs a runtime on its fake buses and reports what
arrived and what the driver did on the bus."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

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
