"""Simulated serial sensors on pseudo-terminals, for demonstrations and tests
without hardware. Each sensor owns a pty and writes its lines to the master
side at a steady rate from its own thread; a driver opens `path`."""

from __future__ import annotations

import math
import os
import random
import threading
import time
from typing import Callable


class SimulatedSensor:
    """Writes `line_at(i)` to a pseudo-terminal `rate` times per second.
    Every `noise_every`-th line is replaced by `noise_at(i)` (a bad line)."""

    def __init__(self, name: str, rate: float, line_at: Callable[[int], bytes],
                 noise_at: Callable[[int], bytes] | None = None, noise_every: int = 0) -> None:
        self.name = name
        self.rate = rate
        self.line_at = line_at
        self.noise_at = noise_at
        self.noise_every = noise_every
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.lines_written = 0
        self.noisy_lines = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"sim-{name}", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()

    def close(self) -> None:
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def _run(self) -> None:
        period = 1.0 / self.rate
        # Write in small bursts on a fixed schedule: sleeping once per line
        # at 1 kHz would cost more than the sensor is worth.
        burst = max(1, int(self.rate / 100))
        next_time = time.monotonic()
        i = 0
        while not self._stop.is_set():
            chunk = []
            for _ in range(burst):
                if self.noise_every and self.noise_at and i % self.noise_every == self.noise_every - 1:
                    chunk.append(self.noise_at(i))
                    self.noisy_lines += 1
                else:
                    chunk.append(self.line_at(i))
                i += 1
            try:
                os.write(self.master, b"".join(chunk))
            except OSError:
                return
            self.lines_written += len(chunk)
            next_time += period * burst
            delay = next_time - time.monotonic()
            if delay > 0:
                self._stop.wait(delay)
            else:
                next_time = time.monotonic()


def thermo_hygrometer(rate: float = 1000) -> SimulatedSensor:
    """csv: temperature,humidity. Noise: a reading with a stray 0xFF byte."""
    def line(i: int) -> bytes:
        t = 21.5 + 2.0 * math.sin(i / 5000.0) + random.uniform(-0.05, 0.05)
        return b"%.2f,%.1f\r\n" % (t, 45.0 + 5.0 * math.cos(i / 7000.0))
    return SimulatedSensor("thermo", rate, line, lambda i: b"21.\xff7,ERR\r\n", noise_every=997)


def imu(rate: float = 500) -> SimulatedSensor:
    """json: acceleration in g, rotation in deg/s. Noise: a line cut short."""
    def line(i: int) -> bytes:
        a = i / 100.0
        return (b'{"ax":%.3f,"ay":%.3f,"az":%.3f,"gx":%.2f,"gy":%.2f,"gz":%.2f,"seq":%d}\n'
                % (0.02 * math.sin(a), 0.02 * math.cos(a), 1.0 + random.uniform(-0.01, 0.01),
                   1.5 * math.sin(a / 3), -0.8, 0.1, i))
    return SimulatedSensor("imu", rate, line, lambda i: b'{"ax":0.01,"ay"\n', noise_every=251)


def gps(rate: float = 20) -> SimulatedSensor:
    """raw: NMEA sentences. Noise: line noise that is not UTF-8."""
    def line(i: int) -> bytes:
        secs = i // rate
        return b"$GPGGA,%02d%02d%02d.%02d,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,*47\r\n" % (
            (12 + secs // 3600) % 24, secs // 60 % 60, secs % 60, (i % rate) * (100 // rate))
    return SimulatedSensor("gps", rate, line, lambda i: b"$GP\x8f\xfe\x01GA,garbled\r\n", noise_every=41)
