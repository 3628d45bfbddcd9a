"""The three ways records leave the ring, timed side by side in one run.

Usage: take_records.py [--samples N]

For each sample the ring of one OrvixRuntime is filled to its 16383 records
the way acquisition fills it (lines written into a pseudo-terminal that a raw
serial source reads), then one call takes them all. The callers rotate, so
load from other work on the machine falls on each alike:

  get_messages()        new SensorMessage objects built from the ring slots
  via a vector          drain into a vector, export from it, convert it to
                        objects (the C++ get_messages() path, reached from
                        Python through a hidden, benchmark-only function)
  get_messages_into()   raw records copied into one preallocated buffer
  plain copy            the same number of bytes copied between two buffers
                        in one memmove (a 624-byte record copy, no ring)

Every timing is the calling thread's CPU time; freeing the returned objects
is left out of it.
"""

import argparse
import json
import os
import statistics
import sys
import termios
import time

import _orvix_core as orvix

RING_FULL = 16383

# CPU time of the calling thread, page faults included: on a machine shared
# with other work, wall time mostly measures how long the caller waited for
# a core, and these calls never wait for anything else.
clock = time.thread_time_ns


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(0.002)


def spread(values, fmt):
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}-{fmt(max(values))})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=9)
    args = parser.parse_args()

    master, slave = os.openpty()
    path = os.ttyname(slave)
    config = {"shm_name": f"orvix_bench_{os.getpid()}",
              "sources": [{"id": "bench", "protocol": "serial", "options": {"port": path, "parser": "raw"}}]}
    runtime = orvix.OrvixRuntime(json.dumps(config))
    runtime.start()
    wait_until(lambda: not termios.tcgetattr(slave)[3] & termios.ICANON, 10, "the port")
    lines = b"".join(b"%05d,21.53,40.2,1013.25\n" % i for i in range(RING_FULL))

    def fill():
        view = memoryview(lines)
        while view:
            view = view[os.write(master, view):]
        wait_until(lambda: json.loads(runtime.get_stats())["buffer_size"] == RING_FULL, 120, "a full ring")

    into = bytearray(RING_FULL * orvix.RECORD_SIZE)
    src = bytearray(os.urandom(len(into)))
    dst = bytearray(len(into))
    dst_view = memoryview(dst)
    # Touch every page once, so no first-write page faults land in a timing.
    dst_view[:] = src
    into[:] = src

    def objects():
        t0 = clock()
        batch = runtime.get_messages()
        return clock() - t0, len(batch)

    def via_vector():
        t0 = clock()
        batch = orvix._bench_get_messages_via_vector(runtime)
        return clock() - t0, len(batch)

    def buffer():
        t0 = clock()
        n = runtime.get_messages_into(into)
        return clock() - t0, n

    callers = {"get_messages()": objects, "via a vector": via_vector, "get_messages_into()": buffer}
    ns = {name: [] for name in callers}
    ns["plain copy"] = []
    problems = []
    names = list(callers)
    for s in range(args.samples):
        for name in names[s % 3:] + names[:s % 3]:
            fill()
            elapsed, taken = callers[name]()
            if taken != RING_FULL:
                problems.append(f"{name} took {taken}")
            ns[name].append(elapsed / RING_FULL)
            t0 = clock()
            dst_view[:] = src
            ns["plain copy"].append((clock() - t0) / RING_FULL)
        print(f"sample {s + 1}/{args.samples} done", file=sys.stderr, flush=True)
    runtime.stop()
    os.close(master)
    os.close(slave)

    def ratio(a, b):
        return statistics.median(ns[a]) / statistics.median(ns[b])

    print(f"Taking {RING_FULL} queued records of {orvix.RECORD_SIZE} bytes, median of {args.samples} "
          f"calls (min-max), ns of CPU per record:")
    for name, values in ns.items():
        print(f"  {name:22s} {spread(values, lambda x: f'{x:,.0f}')}")
    print("ratios (medians):")
    for what, value, limit in [("get_messages() / via a vector", ratio("get_messages()", "via a vector"), 0.6),
                               ("get_messages_into() / plain copy", ratio("get_messages_into()", "plain copy"), 2.0)]:
        print(f"  {what:34s} {value:6.3f}   expected <= {limit:.2f}   {'PASS' if value <= limit else 'ABOVE'}")
    for p in problems:
        print(f"PROBLEM: {p}")
    if problems:
        sys.exit(f"take_records: {len(problems)} problem(s), see above")


if __name__ == "__main__":
    main()
