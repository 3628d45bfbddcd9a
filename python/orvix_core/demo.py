"""``orvix demo``: the live demonstration on simulated sensors.

Three simulated serial sensors write to pseudo-terminals (a csv
thermo-hygrometer at 1000 lines/s, a json IMU at 500 lines/s, a raw GPS at
20 lines/s, each with occasional noise). With the project's bus emulation
(``--busemu LIB``, or $ORVIX_BUSEMU; scripts/demo.sh builds it), a bmp280
barometer (set up by its driver and compensated into degrees Celsius and
pascals) and an mpu6050 IMU (read through its FIFO at 100 samples a second)
on an emulated I2C bus and a max31855 thermocouple converter on an emulated
SPI device join them; --i2c-bus,
--spi-bus or --real-buses read real devices instead. Installed from a wheel,
which does not carry the emulation, it shows the serial sources only and
says so. One runtime reads them all, records are taken as they arrive,
another process reads the shared-memory segment (``orvix read --summary``),
and the live view shows it all until the time is up or Ctrl-C is pressed.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import IO, Any

from .exits import EXIT_OK

REAL_I2C_BUS = "/dev/i2c-1"
REAL_SPI_BUS = "/dev/spidev0.0"
BUSEMU_VARIABLE = "ORVIX_BUSEMU"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The command's options, on `parser`."""
    parser.add_argument("--duration", type=float, default=10.0, help="seconds to run (default 10)")
    parser.add_argument("--busemu", metavar="LIB",
                        help=f"the bus emulation library (libbusemu.so) for emulated I2C and SPI sensors "
                             f"(default ${BUSEMU_VARIABLE})")
    parser.add_argument("--i2c-bus", metavar="PATH",
                        help=f"read the bmp280 (0x76) and mpu6050 (0x68) on this real I2C bus, e.g. {REAL_I2C_BUS}")
    parser.add_argument("--spi-bus", metavar="PATH",
                        help=f"read the max31855 on this real SPI device, e.g. {REAL_SPI_BUS}")
    parser.add_argument("--real-buses", action="store_true",
                        help=f"read {REAL_I2C_BUS} and {REAL_SPI_BUS} (unless a path is given above)")
    parser.add_argument("--shm-name", default="orvix_demo", metavar="NAME",
                        help="the shared-memory segment to export to (default orvix_demo)")


class LineTail:
    """Keeps the last lines read from a binary stream, on a thread."""

    def __init__(self, stream: IO[bytes], keep: int = 2) -> None:
        self.lines: collections.deque[str] = collections.deque(maxlen=keep)
        self._stream = stream
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self._stream:
            self.lines.append(line.decode("utf-8", errors="replace").rstrip("\n"))


def choose_buses(args: argparse.Namespace) -> tuple[str | None, str | None, set[str], Path | None]:
    """(I2C bus, SPI bus, emulated protocols, emulation library). A bus
    given on the command line is read as it is; any other is emulated when
    the emulation library is at hand (preloading it may re-execute the
    program), else left out."""
    from . import emulated

    i2c_bus = args.i2c_bus or (REAL_I2C_BUS if args.real_buses else None)
    spi_bus = args.spi_bus or (REAL_SPI_BUS if args.real_buses else None)
    named = args.busemu or os.environ.get(BUSEMU_VARIABLE)
    library = Path(named) if named else None
    wanted = {p for p, bus in (("i2c", i2c_bus), ("spi", spi_bus)) if bus is None}
    if not wanted:
        return i2c_bus, spi_bus, set(), None
    if library is None or not library.exists():
        print("The bus emulation is not at hand (a wheel does not carry it; scripts/demo.sh in the source "
              "tree builds it): showing the simulated serial sources only. --i2c-bus, --spi-bus or "
              "--real-buses read real devices.", flush=True)
        return i2c_bus, spi_bus, set(), None
    if not emulated.ensure_preloaded(library):
        print(f"{library} could not be preloaded: showing the simulated serial sources only.", flush=True)
        return i2c_bus, spi_bus, set(), None
    i2c_bus = i2c_bus or emulated.I2C_BUS
    spi_bus = spi_bus or emulated.SPI_BUS
    return i2c_bus, spi_bus, wanted, library


def source_config(sensors: list[Any], i2c_bus: str | None, spi_bus: str | None, shm_name: str) -> dict[str, Any]:
    from . import emulated

    thermo, imu_sensor, gps_sensor = sensors
    sources: list[dict[str, Any]] = [
        {"id": "thermo", "protocol": "serial",
         "options": {"port": thermo.path, "parser": "csv", "csv_fields": ["temperature_c", "humidity_pct"]}},
        {"id": "imu", "protocol": "serial", "options": {"port": imu_sensor.path, "parser": "json"}},
        {"id": "gps", "protocol": "serial", "options": {"port": gps_sensor.path, "parser": "raw", "baudrate": 9600}},
    ]
    if i2c_bus is not None:
        sources += [
            # Normal mode, oversampling x1 (ctrl_meas 0xF4 = 0x27) at every
            # open; degrees Celsius and pascals from the chip's calibration.
            {"id": "baro", "protocol": "i2c",
             "options": {"bus": i2c_bus, "device_address": emulated.BMP280_ADDRESS,
                         "register_address": emulated.BMP280_DATA, "sensor_type": "bmp280",
                         "poll_interval_us": 50000, "init_writes": [[0xF4, 0x27]], "compensate": True}},
            # 100 samples a second through the chip's FIFO, two per poll.
            {"id": "motion", "protocol": "i2c",
             "options": {"bus": i2c_bus, "device_address": emulated.MPU6050_ADDRESS,
                         "sensor_type": "mpu6050", "fifo": True, "sample_rate_hz": 100,
                         "poll_interval_us": 20000}}]
    if spi_bus is not None:
        sources.append({"id": "thermocouple", "protocol": "spi",
                        "options": {"bus": spi_bus, "sensor_type": "max31855", "poll_interval_us": 100000}})
    return {"shm_name": shm_name, "sources": sources}


def bus_legend(config: dict[str, Any], emulated_protocols: set[str]) -> str:
    """One line saying where the I2C and SPI sources read from."""
    parts = []
    for protocol, real in (("i2c", REAL_I2C_BUS), ("spi", REAL_SPI_BUS)):
        bus = next((s["options"]["bus"] for s in config["sources"] if s["protocol"] == protocol), None)
        if bus is None:
            continue
        if protocol not in emulated_protocols:
            kind = "real devices"
        elif os.path.exists(real):
            kind = f"emulated devices (busemu; --{protocol}-bus {real} reads this machine's bus)"
        else:
            kind = "emulated devices (busemu)"
        parts.append(f"{protocol.upper()} on {bus}: {kind}")
    return "; ".join(parts)


def run(args: argparse.Namespace) -> int:
    """Runs the demonstration as `args` (from add_arguments) ask; returns the exit status."""
    import _orvix_core

    from . import emulated, runner
    from .live import LiveView
    from .simulator import gps, imu, thermo_hygrometer

    i2c_bus, spi_bus, emulated_protocols, library = choose_buses(args)
    devices = emulated.EmulatedSensors(library) if library is not None else None
    sensors = [thermo_hygrometer(1000), imu(500), gps(20)]
    config = source_config(sensors, i2c_bus, spi_bus, args.shm_name)
    legend = bus_legend(config, emulated_protocols)
    if legend:
        print(legend, flush=True)
    runner.route_module_logs(None)
    stopper = runner.Stopper()
    runtime = _orvix_core.OrvixRuntime(json.dumps(config))
    reader_env = emulated.without_preload(library) if library is not None else None
    reader = subprocess.Popen([sys.executable, "-m", "orvix_core", "read", args.shm_name, "--summary", "0.5"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=reader_env)
    reader_tail = LineTail(reader.stdout) if reader.stdout is not None else None

    def reader_lines() -> list[str]:
        lines = list(reader_tail.lines) if reader_tail is not None else []
        return ["segment reader (another process):"] + [f"  {line[:110]}" for line in lines or ["(waiting)"]]

    view = LiveView(runtime, title=f"orvix {_orvix_core.version()} live demonstration", extra=reader_lines)
    try:
        if devices is not None:
            devices.start()
        runtime.start()
        for sensor in sensors:
            sensor.start()
        def last_lines() -> None:
            for sensor in sensors:
                sensor.stop()
            time.sleep(0.2)  # the drivers read what the sensors wrote last

        session = runner.Run(runtime, [], duration=args.duration, view=view, before_stop=last_lines)
        status = session.loop(stopper)
        session.finish(status)
    finally:
        view.close()
        stopper.close()
        for sensor in sensors:
            sensor.stop()
        if devices is not None:
            devices.stop()
        reader.terminate()
        reader.wait()
        for sensor in sensors:
            sensor.close()
    print_summary(sensors, session, emulated_protocols, stopper.reason is not None, args.shm_name,
                  reader_tail.lines[-1] if reader_tail is not None and reader_tail.lines else None)
    return EXIT_OK


def print_summary(sensors: list[Any], session: Any, emulated_protocols: set[str], interrupted: bool,
                  shm_name: str, reader_last: str | None) -> None:
    drivers = {d["source_id"]: d for d in session.final_stats["drivers"]}
    taken = {s.source_id: s.taken for s in session.taker.sources}
    last: dict[str, str] = {}
    if session.view is not None:
        last = session.view.last_payloads()
    print("\nSummary" + (" (interrupted)" if interrupted else ""))
    for sensor in sensors:
        d = drivers[sensor.name]
        print(f"  {sensor.name:<7} lines written {sensor.lines_written:>6} (noisy {sensor.noisy_lines:>3}), "
              f"messages received {taken.get(sensor.name, 0):>6}, parse errors {d['parse_errors']}, "
              f"bytes read {d['bytes_read']}")
    for source in ("baro", "motion", "thermocouple"):
        if source not in drivers:
            continue
        d = drivers[source]
        if d["protocol"] in emulated_protocols:
            where = "emulated"
        elif os.path.exists(d["bus"]):
            where = "real bus"
        else:
            where = "no such bus on this machine"
        errors = d["i2c_errors"] if d["protocol"] == "i2c" else d["spi_errors"]
        print(f"  {source:<12} ({d['protocol']}, bus {d['bus']}, {where}): messages {d['messages_sent']}, "
              f"bus errors {errors}, last {last.get(source) or '-'}")
    stats = session.final_stats
    print(f"  ring: pushed {stats['total_pushed']}, dropped {stats['total_dropped']}; "
          f"exported to shared memory {shm_name}: {stats['ipc_written']} records")
    print(f"  segment reader (another process), last: {reader_last or '-'}")
