"""Emulated I2C and SPI sensors for the demonstration (``orvix demo``) on
machines without those buses.

The project's bus emulation (libbusemu.so, built from busemu in the
source tree; a wheel does not carry it) stands in for Linux i2c-dev and
spidev devices at paths under /busemu/. It must be preloaded into the
interpreter, because it answers open() and ioctl() in front of the C
library; `ensure_preloaded` re-executes this program with LD_PRELOAD set
once. `EmulatedSensors` then puts the emulation's models of a BMP280 (with
the datasheet's sample calibration) and an MPU-6050 (sampling into its FIFO)
on one I2C bus and a max31855 on an SPI device, through the library's C API
(ctypes), and on a thread changes what they measure and runs the emulated
clock at the pace of the real one, so the drivers decode something new at
every poll.
"""

from __future__ import annotations

import ctypes
import math
import os
import sys
import threading
import time
from pathlib import Path
from typing import Sequence

I2C_BUS = "/busemu/i2c-1"
SPI_BUS = "/busemu/spidev0.0"
BMP280_ADDRESS = 0x76
BMP280_DATA = 0xF7  # pressure msb: pressure then temperature, 20 bits each
BMP280_CALIBRATION = 0x88
# The datasheet's sample calibration: dig_T1..dig_T3, dig_P1..dig_P9.
BMP280_SAMPLE_CALIBRATION = (27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000)
MPU6050_ADDRESS = 0x68
MPU6050_MEASUREMENT = 0x3B  # ACCEL_XOUT_H: accelerometer, temperature, gyroscope


def is_preloaded(library: Path) -> bool:
    """True when `library` is mapped into this process (LD_PRELOAD took)."""
    target = str(library.resolve())
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(target) for line in maps)


def ensure_preloaded(library: Path) -> bool:
    """Re-executes this interpreter with `library` appended to LD_PRELOAD,
    unless it is loaded already. Returns False when it was asked for and
    still is not loaded (the loader refused it): no emulation then."""
    if is_preloaded(library):
        return True
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p]
    if str(library.resolve()) in preload:
        return False  # already re-executed once with it: do not loop
    env = dict(os.environ, LD_PRELOAD=":".join(preload + [str(library.resolve())]))
    sys.stdout.flush()
    os.execve(sys.executable, sys.orig_argv, env)
    return False  # not reached


def without_preload(library: Path) -> dict[str, str]:
    """This process's environment without the emulation in LD_PRELOAD, for
    child processes that have no use for it."""
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":")
               if p and p != str(library.resolve())]
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = ":".join(preload)
    else:
        env.pop("LD_PRELOAD", None)
    return env


def bmp280_bytes(pressure_raw: int, temperature_raw: int) -> bytes:
    """Registers 0xF7..0xFC: each 20-bit value as msb, lsb, xlsb (top nibble)."""
    out = bytearray()
    for v in (pressure_raw, temperature_raw):
        out += bytes([(v >> 12) & 0xFF, (v >> 4) & 0xFF, (v & 0xF) << 4])
    return bytes(out)


def bmp280_calibration_bytes(words: Sequence[int] = BMP280_SAMPLE_CALIBRATION) -> bytes:
    """Registers 0x88..0x9F: the twelve calibration words, little-endian."""
    return b"".join((w & 0xFFFF).to_bytes(2, "little") for w in words)


def mpu6050_bytes(accel_g: Sequence[float], gyro_dps: Sequence[float], temperature_c: float = 25.0) -> bytes:
    """Registers ACCEL_XOUT_H..GYRO_ZOUT_L (0x3B..0x48), what the chip
    measures: accelerometer x, y, z (16384 per g), the temperature
    ((t - 36.53) * 340), then gyroscope x, y, z (131 per degree per second),
    each a big-endian signed 16-bit value. Its FIFO, set to the accelerometer
    and gyroscope, takes the first six and last six bytes of each sample."""
    counts = ([round(a * 16384) for a in accel_g] + [round((temperature_c - 36.53) * 340)]
              + [round(g * 131) for g in gyro_dps])
    return b"".join(max(-32768, min(32767, c)).to_bytes(2, "big", signed=True) for c in counts)


def max31855_frame(thermocouple_c: float, internal_c: float) -> bytes:
    """One 32-bit MAX31855 frame without fault: bits 31..18 the thermocouple
    temperature in quarter degrees, bits 15..4 the internal one in sixteenths,
    both two's complement."""
    word = ((round(thermocouple_c / 0.25) & 0x3FFF) << 18) | ((round(internal_c / 0.0625) & 0xFFF) << 4)
    return word.to_bytes(4, "big")


class EmulatedSensors:
    """A bmp280 and an mpu6050 on the emulated I2C bus I2C_BUS and a max31855
    on the emulated SPI device SPI_BUS, whose readings drift slowly (a few
    seconds per cycle) while `start()`ed. The chips are the emulation's
    models: the bmp280 measures only once set to normal mode, the mpu6050
    samples into its FIFO once woken and set up, on the emulated clock, which
    the thread moves on with the real one."""

    def __init__(self, library: Path, period: float = 0.01):
        self.library = library
        self._emu = ctypes.CDLL(str(library))
        text, uint, data, size = ctypes.c_char_p, ctypes.c_uint, ctypes.c_char_p, ctypes.c_size_t
        self._emu.busemu_add_bmp280.argtypes = [text, uint]
        self._emu.busemu_add_mpu6050.argtypes = [text, uint]
        self._emu.busemu_add_spi.argtypes = [text]
        self._emu.busemu_set_registers.argtypes = [text, uint, uint, data, size]
        self._emu.busemu_set_frames.argtypes = [text, data, size, size]
        self._emu.busemu_advance_clock.argtypes = [ctypes.c_ulonglong]
        self._period = period
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="emulated-sensors", daemon=True)
        i2c, spi = I2C_BUS.encode(), SPI_BUS.encode()
        for status in (self._emu.busemu_add_bmp280(i2c, BMP280_ADDRESS),
                       self._emu.busemu_add_mpu6050(i2c, MPU6050_ADDRESS),
                       self._emu.busemu_add_spi(spi)):
            if status != 0:
                raise RuntimeError("the bus emulation refused a device")
        calibration = bmp280_calibration_bytes()
        self._emu.busemu_set_registers(i2c, BMP280_ADDRESS, BMP280_CALIBRATION, calibration, len(calibration))
        self._update(0.0)

    def _update(self, t: float) -> None:
        i2c, spi = I2C_BUS.encode(), SPI_BUS.encode()
        baro = bmp280_bytes(415148 + round(2500 * math.sin(t / 3)), 519888 + round(4000 * math.sin(t / 5)))
        self._emu.busemu_set_registers(i2c, BMP280_ADDRESS, BMP280_DATA, baro, len(baro))
        motion = mpu6050_bytes((0.2 * math.sin(t), 0.2 * math.cos(t), 1.0 + 0.02 * math.sin(3 * t)),
                               (30 * math.cos(t), -30 * math.sin(t), 5 * math.sin(t / 2)))
        self._emu.busemu_set_registers(i2c, MPU6050_ADDRESS, MPU6050_MEASUREMENT, motion, len(motion))
        frame = max31855_frame(250 + 20 * math.sin(t / 4), 24 + math.sin(t / 7))
        self._emu.busemu_set_frames(spi, frame, len(frame), 1)

    def _run(self) -> None:
        started = time.monotonic()
        clock_us = 0
        while not self._stop.wait(self._period):
            elapsed = time.monotonic() - started
            self._update(elapsed)
            now_us = round(elapsed * 1e6)
            self._emu.busemu_advance_clock(now_us - clock_us)
            clock_us = now_us

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
