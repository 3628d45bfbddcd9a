"""Live demonstration of _orvix_core on simulated sensors.

Three simulated serial sensors write to pseudo-terminals (a csv
thermo-hygrometer at 1000 lines/s, a json IMU at 500 lines/s, a raw GPS at
20 lines/s, each with occasional noise); one OrvixRuntime reads them, plus an
I2C and an SPI source whose buses do not exist here. Python drains every
50 ms, a second process reads the shared-memory segment with the standard
library only, and the terminal shows it all live until the time is up or
Ctrl-C is pressed.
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
from sensor_simulator import gps, imu, thermo_hygrometer  # noqa: E402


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


def source_config(sensors):
    thermo, imu_sensor, gps_sensor = sensors
    return {"sources": [
        {"id": "thermo", "protocol": "serial",
         "options": {"port": thermo.path, "parser": "csv", "csv_fields": ["temperature_c", "humidity_pct"]}},
        {"id": "imu", "protocol": "serial", "options": {"port": imu_sensor.path, "parser": "json"}},
        {"id": "gps", "protocol": "serial",
         "options": {"port": gps_sensor.path, "parser": "raw", "baudrate": 9600}},
        {"id": "baro", "protocol": "i2c",
         "options": {"bus": "/dev/i2c-1", "device_address": 118, "register_address": 247,
                     "sensor_type": "bmp280"}},
        {"id": "thermocouple", "protocol": "spi",
         "options": {"bus": "/dev/spidev0.0", "sensor_type": "max31855", "poll_interval_us": 100000}},
    ]}


class View:
    def __init__(self, ui, sources):
        self.ui = ui
        self.tty = ui.isatty()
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
        out.append(f"{'source':<13}{'proto':<7}{'state':<9}{'received':>9}{'rate/s':>8}"
                   f"{'parse err':>10}{'errors':>7}  last payload")
        for source, d in drivers.items():
            state = "running" if d["running"] else "ended"
            out.append(f"{source:<13}{d['protocol']:<7}{state:<9}{self.received.get(source, 0):>9}"
                       f"{self.rate.get(source, 0.0):>8.0f}{d.get('parse_errors', '-'):>10}{d['errors']:>7}"
                       f"  {self.last_payload.get(source, '')[:60]}")
        out += ["", f"ring: queued {stats['buffer_size']}, pushed {stats['total_pushed']}, "
                    f"dropped {stats['total_dropped']}   shared memory: {stats['ipc_written']} records exported",
                "", "segment reader (another process):"]
        out += [f"  {line[:110]}" for line in list(reader_lines)[-2:]] or ["  (waiting)"]
        out += ["", "module log:"] + [f"  {line[:110]}" for line in log_lines]
        if self.tty:
            self.ui.write("\x1b[H\x1b[2J" + "\n".join(out) + "\n")
        else:
            self.ui.write("\n".join(out[:9 + len(drivers)]) + "\n\n")
        self.ui.flush()


def _interrupt(signum, frame):
    """SIGTERM ends the run the way Ctrl-C does."""
    raise KeyboardInterrupt


def main(argv=None):
    parser = argparse.ArgumentParser(description="Live demonstration on simulated sensors.")
    parser.add_argument("--duration", type=float, default=10.0, help="seconds to run (default 10)")
    args = parser.parse_args(argv)

    signal.signal(signal.SIGTERM, _interrupt)

    sensors = [thermo_hygrometer(1000), imu(500), gps(20)]
    config = source_config(sensors)
    sources = [s["id"] for s in config["sources"]]
    with ConsoleLog() as console:
        ui = console.ui
        runtime = orvix.OrvixRuntime(json.dumps(config))
        reader = subprocess.Popen([sys.executable, str(HERE / "shm_reader.py"), "--summary", "0.5"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        reader_tail = LineTail(reader.stdout, keep=2)
        view = View(ui, sources)
        started = time.monotonic()
        interrupted = False
        try:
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
    for source in ("baro", "thermocouple"):
        d = drivers[source]
        print(f"  {source:<12} ({d['protocol']}, bus {d['bus']}): running {d['running']}, "
              f"messages {d['messages_sent']} (no such bus on this machine)")
    print(f"  ring: pushed {stats['total_pushed']}, dropped {stats['total_dropped']}; "
          f"exported to shared memory: {stats['ipc_written']} records")
    return 0


if __name__ == "__main__":
    sys.exit(main())
