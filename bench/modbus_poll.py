"""Modbus TCP polling: a Modbus source of _orvix_core against libmodbus's own
client in a plain C loop and pymodbus's synchronous client, each reading 10
holding registers back to back from the same libmodbus server on loopback,
measured side by side in one run.

Usage: modbus_poll.py [--reads N] [--reps R]

Each variant runs in a child process of its own, against a fresh server:
  libmodbus  bench/modbus_client_loop.c: modbus_read_registers() N times;
             CPU from getrusage of that process
  orvix      a "modbus" source with "poll_interval_us": 0 (polls back to
             back), ten uint16 entries read with one request; the caller
             takes the records every 10 ms. CPU of the source's own thread
             ("orvix:<id>", /proc/self/task/<tid>/schedstat), so the caller's
             Python costs nothing here; transactions from "responses"
  pymodbus   ModbusTcpClient.read_holding_registers() N times; CPU of the
             process (it does its work on the caller's thread)
Repetitions rotate the order so load from other work falls on each alike;
the table shows medians and the spread. Targets: orvix at least 0.9x
libmodbus's rate and at most 1.2x its CPU per transaction, and at most 0.1x
pymodbus's CPU per transaction. No figure is gated.

The server and the client loop are built by bench/CMakeLists.txt (libmodbus
from Debian's libmodbus-dev) into build/bench/bench/.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILT = ROOT / "build" / "bench" / "bench"

ORVIX_CHILD = textwrap.dedent("""
    import json, os, sys, time
    import _orvix_core

    port, reads = int(sys.argv[1]), int(sys.argv[2])
    registers = [{"name": f"r{i}", "address": i} for i in range(10)]
    config = {"shm_name": f"orvix_bench_modbus_{os.getpid()}", "sources": [{
        "id": "m", "protocol": "modbus", "options": {
            "host": "127.0.0.1", "tcp_port": port, "poll_interval_us": 0, "registers": registers}}]}

    def thread_cpu(name):
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    with open(f"/proc/self/task/{tid}/schedstat") as f:
                        return int(f.read().split()[0]) / 1e9  # nanoseconds on a CPU
        raise SystemExit(f"no thread {name}")

    def answered(rt):
        return json.loads(rt.get_stats())["drivers"][0]["responses"]

    with _orvix_core.OrvixRuntime(json.dumps(config)) as rt:
        deadline = time.monotonic() + 60
        while answered(rt) == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        start, cpu0, done0 = time.monotonic(), thread_cpu("orvix:m"), answered(rt)
        while answered(rt) - done0 < reads and time.monotonic() < deadline:
            rt.get_messages()
            time.sleep(0.01)
        elapsed, cpu, done = time.monotonic() - start, thread_cpu("orvix:m") - cpu0, answered(rt) - done0
        stats = json.loads(rt.get_stats())["drivers"][0]
        record = rt.get_messages()[-1:]
    if done < reads or stats["timeouts"] or stats["frame_errors"] or stats["exceptions"]:
        raise SystemExit(f"the source did not keep up: {stats}")
    assert not record or json.loads(record[0].payload) == {f"r{i}": i for i in range(10)}
    print(json.dumps({"seconds": elapsed, "cpu": cpu, "reads": done}))
""")

PYMODBUS_CHILD = textwrap.dedent("""
    import json, sys, time
    from pymodbus.client import ModbusTcpClient

    port, reads = int(sys.argv[1]), int(sys.argv[2])
    client = ModbusTcpClient("127.0.0.1", port=port)
    assert client.connect()
    start, cpu0 = time.monotonic(), time.process_time()
    for _ in range(reads):
        answer = client.read_holding_registers(0, count=10, device_id=1)
        assert answer.registers[9] == 9
    print(json.dumps({"seconds": time.monotonic() - start, "cpu": time.process_time() - cpu0, "reads": reads}))
    client.close()
""")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def measure(variant: str, reads: int) -> dict[str, float]:
    port = free_port()
    server = subprocess.Popen([str(BUILT / "modbus_server"), str(port)], stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None and server.stdout.readline().strip() == "ready", "no server"
        if variant == "libmodbus":
            out = subprocess.run([str(BUILT / "modbus_client_loop"), str(port), str(reads)], capture_output=True,
                                 text=True, timeout=300, check=True).stdout.split()
            return {"seconds": float(out[0]), "cpu": float(out[1]), "reads": reads}
        child = ORVIX_CHILD if variant == "orvix" else PYMODBUS_CHILD
        run = subprocess.run([sys.executable, "-c", child, str(port), str(reads)], capture_output=True, text=True,
                             timeout=300)
        if run.returncode != 0:
            raise SystemExit(f"{variant} failed: {run.stderr[-2000:]}")
        result: dict[str, float] = json.loads(run.stdout.strip().splitlines()[-1])
        return result
    finally:
        server.terminate()
        server.wait(timeout=30)


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):10.3g} ({min(values):.3g}-{max(values):.3g})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=20000, help="transactions per variant (default 20000)")
    parser.add_argument("--reps", type=int, default=3, help="repetitions (default 3)")
    args = parser.parse_args()
    for program in ("modbus_server", "modbus_client_loop"):
        if not (BUILT / program).exists():
            raise SystemExit(f"{BUILT / program} is missing: build with bench/run.sh (needs libmodbus-dev)")
    variants = ["libmodbus", "orvix", "pymodbus"]
    rates: dict[str, list[float]] = {v: [] for v in variants}
    cpus: dict[str, list[float]] = {v: [] for v in variants}
    ratios: dict[str, list[float]] = {"rate orvix/libmodbus": [], "cpu orvix/libmodbus": [],
                                      "cpu orvix/pymodbus": []}
    for rep in range(args.reps):
        order = variants[rep % 3:] + variants[:rep % 3]
        got = {v: measure(v, args.reads if v != "pymodbus" else max(1, args.reads // 4)) for v in order}
        for v, r in got.items():
            rates[v].append(r["reads"] / r["seconds"])
            cpus[v].append(r["cpu"] / r["reads"] * 1e6)
        ratios["rate orvix/libmodbus"].append(rates["orvix"][-1] / rates["libmodbus"][-1])
        ratios["cpu orvix/libmodbus"].append(cpus["orvix"][-1] / max(cpus["libmodbus"][-1], 1e-9))
        ratios["cpu orvix/pymodbus"].append(cpus["orvix"][-1] / max(cpus["pymodbus"][-1], 1e-9))
    print(f"{'variant':<12}{'transactions/s':>30}{'CPU us/transaction':>34}")
    for v in variants:
        print(f"{v:<12}{spread(rates[v]):>30}{spread(cpus[v]):>34}")
    print()
    targets = {"rate orvix/libmodbus": ">= 0.9", "cpu orvix/libmodbus": "<= 1.2", "cpu orvix/pymodbus": "<= 0.1"}
    for name, values in ratios.items():
        print(f"{name:<24}{spread(values)}   target {targets[name]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
