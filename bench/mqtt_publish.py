"""MQTT publishing: ``orvix run --mqtt`` against libmosquitto's own client in
a plain C loop, both publishing the same JSON lines to the same local
mosquitto, side by side in one run.

Usage: mqtt_publish.py [--lines N] [--rate R] [--rounds K]
                       [--sustain-rate R] [--sustain-seconds S]

Each round runs every variant in turn, the order rotating from round to
round, against one mosquitto the benchmark starts on a free loopback port:

  C client QoS q   bench/mqtt_client_loop.c: the N JSON lines read first,
                   then published at R lines/s (bursts every 2 ms), at most
                   1000 unacknowledged; CPU of the process (getrusage) from
                   the first publish to the last acknowledgement
  orvix QoS q      ``orvix run CONFIG --mqtt URL --mqtt-qos q`` (a queue of N): one serial
                   csv source read from a pseudo-terminal that the benchmark
                   writes the N lines to at R lines/s; CPU of the whole
                   process (its driver's thread, Python and the MQTT client)
                   from the first line written to its exit, once all were
                   published
  orvix QoS 1 spool  the same with --mqtt-spool (a folder in /tmp)
  orvix jsonl      the same run writing --jsonl /dev/null, no MQTT: what
                   the command costs without a broker

Both publish records of the same shape and size; every variant must publish
all N (an orvix run's summary says so) or the benchmark fails. Targets
(after start-up, 200000 lines at 20000/s): orvix's CPU per record at QoS 1
at most 2x the C client's; the spool at most 1.5x orvix without it.

Then the sustained run: ``orvix run --mqtt`` at QoS 1 with the spool, fed
at --sustain-rate (50000/s) for --sustain-seconds (10); mosquitto_sub counts
what arrives. Target: 0 dropped (ring and spool) and 0 lost (every record
taken arrives). No figure is gated.
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILT = ROOT / "build" / "bench" / "bench"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Broker:
    def __init__(self, folder: Path) -> None:
        import pwd
        self.port = free_port()
        config = folder / "mosquitto.conf"
        # No limit on what waits for the counting subscriber, and room for
        # as many unacknowledged to it as a publisher has.
        config.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
                          f"max_inflight_messages 1000\nuser {pwd.getpwuid(os.geteuid()).pw_name}\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", str(config)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("mosquitto did not start")
                time.sleep(0.02)

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=30)


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_paced(master: int, lines: list[bytes], rate: float) -> None:
    burst = max(1, int(rate * 0.002))
    start = time.monotonic()
    for k in range(0, len(lines), burst):
        view = memoryview(b"".join(lines[k:k + burst]))
        while view:
            view = view[os.write(master, view):]
        ahead = start + (k + burst) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def json_lines(csv: list[bytes]) -> list[bytes]:
    """The records orvix run makes of the csv lines, as the C client gets them."""
    start = time.time()
    return [b'{"source_id":"bench","protocol":"serial","timestamp":%r,"payload":{"h":%s,"t":%s}}\n' % (
        start + n / 1e4, line.split(b",")[1].strip(), line.split(b",")[0]) for n, line in enumerate(csv)]


def c_client(port: int, qos: int, rate: float, records: list[bytes]) -> dict[str, float]:
    run = subprocess.run([str(BUILT / "mqtt_client_loop"), str(port), str(qos), str(rate), "bench/c"],
                         input=b"".join(records), capture_output=True, timeout=600)
    if run.returncode != 0:
        raise SystemExit(f"the C client failed: {run.stderr.decode()[-2000:]}")
    seconds, cpu, count = run.stdout.split()
    return {"cpu": float(cpu), "records": int(count), "seconds": float(seconds)}


def orvix_run(port: int, qos: int, rate: float, csv: list[bytes], folder: Path, *, spool: bool = False,
              jsonl: bool = False) -> dict[str, float]:
    master, slave = os.openpty()
    config = folder / "c.json"
    config.write_text(json.dumps({"shm_name": f"orvix_bench_mqtt_{os.getpid()}", "sources": [
        {"id": "bench", "protocol": "serial", "options": {"port": os.ttyname(slave), "parser": "csv",
                                                           "csv_fields": ["t", "h"]}}]}))
    cmd = [sys.executable, "-m", "orvix_core", "run", str(config), "--log-level", "off"]
    if jsonl:
        cmd += ["--jsonl", os.devnull]
    else:
        cmd += ["--mqtt", f"mqtt://127.0.0.1:{port}/bench", "--mqtt-qos", str(qos), "--mqtt-flush-timeout", "120"]
    spool_dir = folder / "spool"
    if spool:
        shutil.rmtree(spool_dir, ignore_errors=True)
        cmd += ["--mqtt-spool", str(spool_dir)]
    elif not jsonl:
        # Room for every record: on a loaded machine the broker may fall
        # behind for a while, and this measures CPU, not the queue's bound.
        cmd += ["--mqtt-queue", str(max(100000, len(csv)))]
    err_path = folder / "stderr"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + 60
        while termios.tcgetattr(slave)[3] & termios.ICANON or (not jsonl and b"connected" not in err_path.read_bytes()):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit(f"orvix run did not start: {err_path.read_text()[-2000:]}")
            time.sleep(0.01)
        time.sleep(0.2)  # the rest of its start-up
        cpu0 = cpu_seconds(proc.pid)
        t0 = time.monotonic()
        write_paced(master, csv, rate)
        # Read by the source: nothing waiting on the line for 0.2 s (the
        # kernel hands what the master wrote to the line a moment later).
        settled = time.monotonic()
        while time.monotonic() - settled < 0.2:
            if int.from_bytes(fcntl.ioctl(slave, termios.FIONREAD, b"\0\0\0\0"), "little"):
                settled = time.monotonic()
            time.sleep(0.005)
        proc.send_signal(signal.SIGINT)
        _, _, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - t0
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
        os.close(slave)
    err_text = err_path.read_text()
    taken = re.search(r"bench \(serial\): (\d+) records", err_text)
    ring = re.search(r"ring: \d+ pushed, (\d+) dropped", err_text)
    if not taken or not ring:
        raise SystemExit(f"orvix run failed: {err_text[-2000:]}")
    published = len(csv) if jsonl else int(re.search(r"mqtt \S+: (\d+) published", err_text)[1])
    cpu = usage.ru_utime + usage.ru_stime - cpu0
    return {"cpu": cpu, "records": published, "taken": int(taken[1]), "ring_dropped": int(ring[1]), "seconds": seconds}


def sustained(port: int, rate: float, seconds: float, folder: Path) -> dict[str, int]:
    count = int(rate * seconds)
    csv = [b"%d.%d,%d\n" % (20 + n % 10, n % 100, n) for n in range(count)]
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", "bench/#",
                            "-i", f"orvix-bench-{os.getpid()}"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # subscribed
    try:
        result = orvix_run(port, 1, rate, csv, folder, spool=True)
        # The broker may still be handing the subscriber its backlog: read
        # until all have come or nothing has for 10 s.
        received: list[bytes] = []
        os.set_blocking(sub.stdout.fileno(), False)  # type: ignore[union-attr]
        pending = b""
        quiet_since = time.monotonic()
        while len(received) < result["taken"] and time.monotonic() - quiet_since < 10:
            chunk = sub.stdout.read()  # type: ignore[union-attr]
            if chunk:
                pending += chunk
                *done, pending = pending.split(b"\n")
                received += done
                quiet_since = time.monotonic()
            else:
                time.sleep(0.05)
    finally:
        sub.terminate()
        sub.wait(timeout=30)
    err = (folder / "stderr").read_text()
    spool = re.search(r"mqtt \S+: (\d+) published, (\d+) left in the spool, (\d+) dropped", err)
    unique = {json.loads(line)["payload"]["h"] for line in received}
    return {"written": count, "taken": int(result["taken"]), "ring_dropped": int(result["ring_dropped"]),
            "published": int(spool[1]) if spool else -1, "left": int(spool[2]) if spool else -1,
            "spool_dropped": int(spool[3]) if spool else -1, "received": len(received),
            "lost": int(result["taken"]) - len(unique)}


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):8.2f} ({min(values):.2f}-{max(values):.2f})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=200000)
    parser.add_argument("--rate", type=float, default=20000.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sustain-rate", type=float, default=50000.0)
    parser.add_argument("--sustain-seconds", type=float, default=10.0)
    args = parser.parse_args()
    if not (BUILT / "mqtt_client_loop").exists():
        raise SystemExit(f"{BUILT / 'mqtt_client_loop'} is missing: build with bench/run.sh (needs libmosquitto-dev)")
    for tool in ("mosquitto", "mosquitto_sub"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: scripts/setup.sh installs it")
    csv = [b"%d.%d,%d\n" % (20 + n % 10, n % 100, 40 + n % 7) for n in range(args.lines)]
    records = json_lines(csv)
    variants = ["C client QoS 0", "C client QoS 1", "orvix QoS 0", "orvix QoS 1", "orvix QoS 1 spool", "orvix jsonl"]
    cpu: dict[str, list[float]] = {v: [] for v in variants}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        broker = Broker(folder)
        try:
            for r in range(args.rounds):
                order = variants[r % len(variants):] + variants[:r % len(variants)]
                for v in order:
                    qos = 0 if "QoS 0" in v else 1
                    if v.startswith("C client"):
                        got = c_client(broker.port, qos, args.rate, records)
                    else:
                        got = orvix_run(broker.port, qos, args.rate, csv, folder, spool="spool" in v,
                                        jsonl="jsonl" in v)
                    if got["records"] != args.lines or got.get("ring_dropped", 0):
                        raise SystemExit(f"{v}: published {got['records']} of {args.lines} "
                                         f"(taken {got.get('taken')}, ring dropped {got.get('ring_dropped', 0)}): "
                                         f"{(folder / 'stderr').read_text()[-3000:]}")
                    cpu[v].append(got["cpu"] / got["records"] * 1e6)
            sustain = sustained(broker.port, args.sustain_rate, args.sustain_seconds, folder)
        finally:
            broker.stop()
    print(f"{args.lines} records at {args.rate:,.0f}/s, {args.rounds} rounds; CPU per record in µs, "
          "median (range)")
    for v in variants:
        print(f"  {v:<20}{spread(cpu[v])}")
    ratios = {
        "orvix / C client, QoS 1": ([a / b for a, b in zip(cpu["orvix QoS 1"], cpu["C client QoS 1"])], "<= 2"),
        "orvix / C client, QoS 0": ([a / b for a, b in zip(cpu["orvix QoS 0"], cpu["C client QoS 0"])], ""),
        "spool / no spool, QoS 1": ([a / b for a, b in zip(cpu["orvix QoS 1 spool"], cpu["orvix QoS 1"])], "<= 1.5"),
    }
    for name, (values, target) in ratios.items():
        print(f"  {name:<26}{spread(values)}" + (f"   target {target}" if target else ""))
    print(f"sustained, QoS 1 with the spool, {args.sustain_rate:,.0f}/s for {args.sustain_seconds:g} s: "
          f"{sustain['written']} written, {sustain['taken']} taken, ring dropped {sustain['ring_dropped']}, "
          f"{sustain['published']} published, {sustain['left']} left in the spool, "
          f"spool dropped {sustain['spool_dropped']}, {sustain['received']} received by mosquitto_sub, "
          f"{sustain['lost']} lost   target 0 dropped, 0 lost")
    if sustain["lost"] or sustain["taken"] == 0:
        raise SystemExit("records taken never arrived")
    return 0


if __name__ == "__main__":
    sys.exit(main())
