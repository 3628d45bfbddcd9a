"""Consume an OrvixRuntime from asyncio without polling on a timer.

The runtime's fileno() is readable while records are queued, so the event
loop wakes this program only when a reading has arrived: loop.add_reader()
calls take() then, which copies everything waiting into one preallocated
NumPy structured array (no Python object per reading) and looks at it there.

    python asyncio_consumer.py                      # a simulated sensor on a pty
    python asyncio_consumer.py --port /dev/ttyUSB0  # a real csv device
    python asyncio_consumer.py --port /dev/ttyUSB0 --baudrate 9600
    python asyncio_consumer.py --count 500          # stop after 500 readings
    python asyncio_consumer.py --shm-name my_seg    # export to segment my_seg
"""

import argparse
import asyncio
import json
import os
import threading
import time

import numpy as np

import _orvix_core as orvix

RECORD = np.dtype(orvix.RECORD_FIELDS)


def simulated_sensor(stop: threading.Event) -> str:
    """A csv thermo-hygrometer on a pseudo-terminal at about 200 lines/s;
    returns the path a driver opens."""
    master, slave = os.openpty()

    def run() -> None:
        i = 0
        while not stop.is_set():
            os.write(master, b"%.2f,%d\n" % (20 + (i % 50) / 10, 40 + i % 7))
            i += 1
            time.sleep(0.005)
        os.close(master)

    threading.Thread(target=run, daemon=True).start()
    return os.ttyname(slave)


async def consume(runtime: orvix.OrvixRuntime, count: int) -> None:
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    records = np.zeros(1024, dtype=RECORD)  # reused for every wake-up
    seen = wakeups = 0

    def take() -> None:
        nonlocal seen, wakeups
        wakeups += 1
        n = runtime.get_messages_into(records)
        for rec in records[:n]:
            payload = json.loads(bytes(rec["payload"][:rec["payload_size"]]))
            print(rec["source_id"].decode(), f"{rec['timestamp']:.3f}", payload, flush=True)
        seen += n
        if seen >= count and not done.done():
            done.set_result(None)

    loop.add_reader(runtime.fileno(), take)
    try:
        await done
    finally:
        loop.remove_reader(runtime.fileno())
    print(f"received {seen} readings in {wakeups} wake-ups", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="serial device with csv lines 'temperature,humidity'")
    parser.add_argument("--baudrate", type=int, help="the line's rate (default 115200)")
    parser.add_argument("--count", type=int, default=50, help="readings to take before stopping")
    parser.add_argument("--shm-name", help='the shared-memory segment\'s name, as "shm_name" '
                                           "(default orvix_shm); give each program its own")
    args = parser.parse_args()

    stop = threading.Event()
    port = args.port or simulated_sensor(stop)
    options = {"port": port, "parser": "csv", "csv_fields": ["t", "h"]}
    if args.baudrate is not None:
        options["baudrate"] = args.baudrate
    config: dict = {"sources": [{"id": "thermo", "protocol": "serial", "options": options}]}
    if args.shm_name is not None:
        config["shm_name"] = args.shm_name
    with orvix.OrvixRuntime(json.dumps(config)) as runtime:
        asyncio.run(consume(runtime, args.count))
    stop.set()


if __name__ == "__main__":
    main()
