"""Live demonstration of _orvix_core on simulated sensors.

Three simulated serial sensors write to pseudo-terminals (a csv
thermo-hygrometer at 1000 lines/s, a json IMU at 500 lines/s, a raw GPS at
20 lines/s, each with occasional noise). Two I2C sensors (a bmp280 barometer
and an mpu6050 IMU) and an SPI thermocouple converter (max31855) are
emulated by the project's bus emulation (tests/busemu, built here with
CMake and preloaded into this interpreter), whose readings change all the
time; --i2c-bus, --spi-bus or --real-buses read real devices instead. One
OrvixRuntime reads all six sources, Python drains every 50 ms, a second
process reads the shared-memory segment with the standard library only, and
the terminal shows it all live until the time is up or Ctrl-C is pressed.
"""

import argparse
import collections
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import _orvix_core as orvix

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "busemu"))
import emulated_buses  # noqa: E402
from sensor_simulator import gps, imu, thermo_hygrometer  # noqa: E402

REAL_I2C_BUS = "/dev/i2c-1"
REAL_SPI_BUS = "/dev/spidev0.0"


class LineTail:
    """Keeps the last lines read from a binary stream, on a thread."""

    def __init__(self, stream, keep=6):
        self.lines = collections.deque(maxlen=keep)
        self._stream = stream
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self._stream:
            self.lines.append(line.decode("utf-8", errors="replace").rstrip("\n"))


class ConsoleLog:
    """The module logs to file descriptor 1; while the live view owns the
    terminal, that descriptor goes into a pipe shown as a panel."""

    def __enter__(self):
        sys.stdout.flush()
        self.ui = os.fdopen(os.dup(1), "w")
        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(write_end)
        self.tail = LineTail(os.fdopen(read_end, "rb"), keep=8)
        return self

    def __exit__(self, *exc):
        self.ui.flush()
        os.dup2(self.ui.fileno(), 1)


def source_config(sensors, i2c_bus, spi_bus, shm_name):
    thermo, imu_sensor, gps_sensor = sensors
    return {"shm_name": shm_name, "sources": [
        {"id": "thermo", "protocol": "serial",
         "options": {"port": thermo.path, "parser": "csv", "csv_fields": ["temperature_c", "humidity_pct"]}},
        {"id": "imu", "protocol": "serial", "options": {"port": imu_sensor.path, "parser": "json"}},
        {"id": "gps", "protocol": "serial",
         "options": {"port": gps_sensor.path, "parser": "raw", "baudrate": 9600}},
        {"id": "baro", "protocol": "i2c",
         "options": {"bus": i2c_bus, "device_address": emulated_buses.BMP280_ADDRESS,
                     "register_address": emulated_buses.BMP280_DATA, "sensor_type": "bmp280",
                     "poll_interval_us": 50000}},
        {"id": "motion", "protocol": "i2c",
         "options": {"bus": i2c_bus, "device_address": emulated_buses.MPU6050_ADDRESS,
                     "register_address": emulated_buses.MPU6050_DATA, "read_length": 12,
                     "sensor_type": "mpu6050", "poll_interval_us": 10000}},
        {"id": "thermocouple", "protocol": "spi",
         "options": {"bus": spi_bus, "sensor_type": "max31855", "poll_interval_us": 100000}},
    ]}


def choose_buses(args):
    """The I2C and SPI device paths to read, and which protocols are
    emulated. A bus given on the command line is read as it is; any other
    is emulated, which needs libbusemu.so built and preloaded (this may
    re-execute the program). Without the emulation, such a bus is left at
    its real default path."""
    i2c_bus = args.i2c_bus or (REAL_I2C_BUS if args.real_buses else None)
    spi_bus = args.spi_bus or (REAL_SPI_BUS if args.real_buses else None)
    emulated = set()
    library = None
    if i2c_bus is None or spi_bus is None:
        if not (emulated_buses.BUILD_DIR / "libbusemu.so").exists():
            print(f"Building the bus emulation into {emulated_buses.BUILD_DIR} ...", flush=True)
        try:
            library = emulated_buses.build_library()
        except RuntimeError as e:
            print(f"The bus emulation could not be built; I2C and SPI use real paths.\n{e}", file=sys.stderr)
        else:
            if emulated_buses.ensure_preloaded(library):
                emulated = {p for p, bus in (("i2c", i2c_bus), ("spi", spi_bus)) if bus is None}
            else:
                print(f"{library} could not be preloaded; I2C and SPI use real paths.", file=sys.stderr)
                library = None
    i2c_bus = i2c_bus or (emulated_buses.I2C_BUS if "i2c" in emulated else REAL_I2C_BUS)
    spi_bus = spi_bus or (emulated_buses.SPI_BUS if "spi" in emulated else REAL_SPI_BUS)
    return i2c_bus, spi_bus, emulated, library


class View:
    def __init__(self, ui, sources, emulated):
        self.ui = ui
        self.tty = ui.isatty()
        self.emulated = emulated
        self.received = {s: 0 for s in sources}
        self.last_payload = {s: "" for s in sources}
        self.rate = {s: 0.0 for s in sources}
        self._window = {s: collections.deque() for s in sources}

    def take(self, batch, now):
        for msg in batch:
            self.received[msg.source_id] = self.received.get(msg.source_id, 0) + 1
            self._window.setdefault(msg.source_id, collections.deque()).append(now)
            self.last_payload[msg.source_id] = msg.payload.decode("utf-8", errors="replace")
        for source, window in self._window.items():
            while window and window[0] < now - 1.0:
                window.popleft()
            self.rate[source] = float(len(window))

    def frame(self, elapsed, duration, stats, log_lines, reader_lines):
        drivers = {d["source_id"]: d for d in stats["drivers"]}
        out = [f"_orvix_core {orvix.version()} live demonstration  "
               f"{elapsed:5.1f} s / {duration:.0f} s   (Ctrl-C stops)", ""]
        out.append(f"{'source':<13}{'proto':<16}{'state':<9}{'received':>9}{'rate/s':>8}"
                   f"{'parse err':>10}{'errors':>7}  last payload")
        for source, d in drivers.items():
            state = "running" if d["running"] else "ended"
            proto = d["protocol"] + (" (emulated)" if d["protocol"] in self.emulated else "")
            out.append(f"{source:<13}{proto:<16}{state:<9}{self.received.get(source, 0):>9}"
                       f"{self.rate.get(source, 0.0):>8.0f}{d.get('parse_errors', '-'):>10}{d['errors']:>7}"
                       f"  {self.last_payload.get(source, '')[:60]}")
        table_end = len(out)
        out += ["", bus_legend(drivers, self.emulated)]
        out += ["", f"ring: queued {stats['buffer_size']}, pushed {stats['total_pushed']}, "
                    f"dropped {stats['total_dropped']}   shared memory: {stats['ipc_written']} records exported",
                "", "segment reader (another process):"]
        out += [f"  {line[:110]}" for line in list(reader_lines)[-2:]] or ["  (waiting)"]
        out += ["", "module log:"] + [f"  {line[:110]}" for line in log_lines]
        if self.tty:
            self.ui.write("\x1b[H\x1b[2J" + "\n".join(out) + "\n")
        else:
            self.ui.write("\n".join(out[:table_end + 5]) + "\n\n")
        self.ui.flush()


def bus_legend(drivers, emulated):
    """One line saying where the I2C and SPI sources read from."""
    parts = []
    for protocol in ("i2c", "spi"):
        bus = next((d["bus"] for d in drivers.values() if d["protocol"] == protocol), None)
        if bus is None:
            continue
        real = REAL_I2C_BUS if protocol == "i2c" else REAL_SPI_BUS
        if protocol not in emulated:
            kind = "real devices"
        elif os.path.exists(real):
            kind = f"emulated devices (tests/busemu; --{protocol}-bus {real} reads this machine's bus)"
        else:
            kind = "emulated devices (tests/busemu)"
        parts.append(f"{protocol.upper()} on {bus}: {kind}")
    return "; ".join(parts)


def _interrupt(signum, frame):
    """SIGTERM ends the run the way Ctrl-C does."""
    raise KeyboardInterrupt


def main(argv=None):
    parser = argparse.ArgumentParser(description="Live demonstration on simulated sensors.")
    parser.add_argument("--duration", type=float, default=10.0, help="seconds to run (default 10)")
    parser.add_argument("--i2c-bus", metavar="PATH",
                        help=f"read the bmp280 (0x76) and mpu6050 (0x68) on this real I2C bus, e.g. {REAL_I2C_BUS}, "
                             "instead of emulated ones")
    parser.add_argument("--spi-bus", metavar="PATH",
                        help=f"read the max31855 on this real SPI device, e.g. {REAL_SPI_BUS}, instead of an emulated one")
    parser.add_argument("--real-buses", action="store_true",
                        help=f"read {REAL_I2C_BUS} and {REAL_SPI_BUS} (unless a path is given above)")
    parser.add_argument("--shm-name", default="orvix_shm", metavar="NAME",
                        help="the shared-memory segment the runtime exports to and the reader reads "
                             "(default orvix_shm); give each program on the machine its own")
    args = parser.parse_args(argv)

    i2c_bus, spi_bus, emulated, library = choose_buses(args)
    signal.signal(signal.SIGTERM, _interrupt)

    devices = emulated_buses.EmulatedSensors(library) if emulated else None
    sensors = [thermo_hygrometer(1000), imu(500), gps(20)]
    config = source_config(sensors, i2c_bus, spi_bus, args.shm_name)
    sources = [s["id"] for s in config["sources"]]
    with ConsoleLog() as console:
        ui = console.ui
        runtime = orvix.OrvixRuntime(json.dumps(config))
        reader_env = emulated_buses.without_preload(library) if library else None
        reader = subprocess.Popen([sys.executable, str(HERE / "shm_reader.py"), args.shm_name,
                                   "--summary", "0.5"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=reader_env)
        reader_tail = LineTail(reader.stdout, keep=2)
        view = View(ui, sources, emulated)
        started = time.monotonic()
        interrupted = False
        try:
            if devices:
                devices.start()
            runtime.start()
            for sensor in sensors:
                sensor.start()
            next_frame = started + 0.25
            refresh = 0.25 if ui.isatty() else 2.0
            while (elapsed := time.monotonic() - started) < args.duration:
                view.take(runtime.get_messages(), time.monotonic())
                if time.monotonic() >= next_frame:
                    view.frame(elapsed, args.duration, json.loads(runtime.get_stats()),
                               console.tail.lines, reader_tail.lines)
                    next_frame += refresh
                time.sleep(0.05)
        except KeyboardInterrupt:
            interrupted = True
        finally:
            for sensor in sensors:
                sensor.stop()
            time.sleep(0.2)  # let the drivers read what the sensors wrote last
            view.take(runtime.get_messages(), time.monotonic())
            stats = json.loads(runtime.get_stats())
            runtime.stop()
            if devices:
                devices.stop()
            reader.terminate()
            reader.wait()
            del runtime
            for sensor in sensors:
                sensor.close()

    drivers = {d["source_id"]: d for d in stats["drivers"]}
    print("\nSummary" + (" (interrupted)" if interrupted else ""))
    for sensor in sensors:
        d = drivers[sensor.name]
        print(f"  {sensor.name:<7} lines written {sensor.lines_written:>6} (noisy {sensor.noisy_lines:>3}), "
              f"messages received {view.received[sensor.name]:>6}, parse errors {d['parse_errors']}, "
              f"bytes read {d['bytes_read']}")
    for source in ("baro", "motion", "thermocouple"):
        d = drivers[source]
        if d["protocol"] in emulated:
            where = "emulated"
        elif os.path.exists(d["bus"]):
            where = "real bus"
        else:
            where = "no such bus on this machine"
        errors = d["i2c_errors"] if d["protocol"] == "i2c" else d["spi_errors"]
        print(f"  {source:<12} ({d['protocol']}, bus {d['bus']}, {where}): messages {d['messages_sent']}, "
              f"bus errors {errors}, last {view.last_payload.get(source) or '-'}")
    print(f"  ring: pushed {stats['total_pushed']}, dropped {stats['total_dropped']}; "
          f"exported to shared memory {args.shm_name}: {stats['ipc_written']} records")
    print(f"  segment reader (another process), last: {reader_tail.lines[-1] if reader_tail.lines else '-'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
