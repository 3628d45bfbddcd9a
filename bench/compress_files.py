"""Compression of finished JSON Lines files (orvix run --compress): the
sink's compression against the zstd and gzip commands on the same file, and
what it costs the record loop meanwhile, timed side by side in one run.

Usage: compress_files.py [--megabytes N] [--rounds N]

A finished file of --megabytes MiB is made once, of lines as the command
writes them (three sources, payloads {"h":..,"p":..,"t":..}, one reading a
second each, their timestamps counting on). Each round then compresses it,
in turn, with:

  sink, zstd      orvix_core.sinks.compress.compress_file: hidden original
                  to hidden temporary in pieces of 256 KiB, synced, renamed,
                  the original removed (level 3, with a checksum)
  zstd command    zstd -3 -q on the same file, to a file (synced too)
  sink, gzip      the same as sink, zstd, with zlib's gzip format, level 6
  gzip command    gzip -6 on the same file

Wall time per MiB of the original is reported, and the ratio of the sink's
to the command's (medians). The order rotates from round to round.

Then the record loop's view. First, whether a compression holds Python's
interpreter lock: another thread compresses the whole file in one call
while the main thread turns a pure-Python loop, whose longest gap would be
as long as the call if it did. Then the main thread sleeps 1 ms at a time,
as the loop waits for records, and notes how late each wake-up comes, with
nothing else running and while the sink's compressor thread (a Compressor,
as the sink runs it, at nice 10) compresses the file with zstd and with
gzip: what the CPU it takes costs the loop.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from orvix_core.sinks import compress

SOURCES = ("thermo", "baro", "room")


def make_file(path, megabytes):
    """A JSON Lines file of about `megabytes` MiB, as the command writes one:
    readings that wander with some noise, timestamps to the microsecond."""
    rng = random.Random(1)
    limit = int(megabytes * (1 << 20))
    written, n = 0, 0
    h, p, t = 40.0, 1013.25, 21.5
    with open(path, "wb") as f:
        while written < limit:
            lines = []
            for _ in range(1000):
                source = SOURCES[n % 3]
                h = min(95.0, max(5.0, h + rng.gauss(0, 0.2)))
                p += rng.gauss(0, 0.05)
                t += rng.gauss(0, 0.02)
                stamp = round(1765870000.0 + n / 3 + rng.random() * 0.001, 6)
                lines.append(b'{"source_id":"%s","protocol":"serial","timestamp":%r,"payload":{"h":%.1f,'
                             b'"p":%.2f,"t":%.2f}}\n' % (source.encode(), stamp, h, p, t))
                n += 1
            data = b"".join(lines)
            f.write(data)
            written += len(data)
    return written


def sink_way(codec):
    make = compress.compressor(codec)

    def run(original, folder):
        hidden = os.path.join(folder, ".r.1.jsonl")
        shutil.copyfile(original, hidden)
        start = time.perf_counter()
        public = compress.compress_file(hidden, compress.CODECS[codec], make)
        took = time.perf_counter() - start
        return took, os.path.getsize(public)
    return run


def command_way(argv, suffix):
    def run(original, folder):
        target = os.path.join(folder, "r.1.jsonl" + suffix)
        start = time.perf_counter()
        with open(target, "wb") as out:
            subprocess.run([*argv, original], stdout=out, check=True)
            os.fsync(out.fileno())
        took = time.perf_counter() - start
        return took, os.path.getsize(target)
    return run


def lateness(seconds=None, during=None):
    """How late 1 ms sleeps wake up (µs), for `seconds`, or while `during()` is True."""
    late = []
    end = time.perf_counter() + (seconds or 0)
    while (during() if during else time.perf_counter() < end):
        before = time.perf_counter()
        time.sleep(0.001)
        late.append((time.perf_counter() - before - 0.001) * 1e6)
    return late


def longest_gap(data, codec):
    """(the call's time, the longest gap between two turns of a pure-Python
    loop on the main thread meanwhile) while another thread compresses
    `data` in one call: a call that held the interpreter lock would make
    the gap as long as the call."""
    packer = compress.compressor(codec)()
    done, took = threading.Event(), []

    def work():
        start = time.perf_counter()
        packer.compress(data)
        packer.flush()
        took.append(time.perf_counter() - start)
        done.set()

    thread = threading.Thread(target=work)
    worst, last = 0.0, time.perf_counter()
    thread.start()
    while not done.is_set():
        now = time.perf_counter()
        worst, last = max(worst, now - last), now
    thread.join()
    return took[0], worst


def loop_while_compressing(original, folder, codec):
    compressor = compress.Compressor(codec)
    hidden = os.path.join(folder, ".r.1.jsonl")
    shutil.copyfile(original, hidden)
    compressor.add(hidden)
    late = lateness(during=lambda: compressor.pending() > 0)
    compressor.close()
    left = sorted(os.listdir(folder))
    for name in left:
        os.unlink(os.path.join(folder, name))
    return late, left


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    ways = {"sink, zstd": sink_way("zstd"), "sink, gzip": sink_way("gzip")}
    if shutil.which("zstd"):
        ways["zstd command"] = command_way(["zstd", "-3", "-q", "-c"], ".zst")
    if shutil.which("gzip"):
        ways["gzip command"] = command_way(["gzip", "-6", "-c"], ".gz")
    names = list(ways)
    per_mib = {name: [] for name in names}
    sizes = {}
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        original = os.path.join(folder, "original.jsonl")
        size = make_file(original, args.megabytes)
        mib = size / (1 << 20)
        work = os.path.join(folder, "work")
        os.mkdir(work)
        for r in range(args.rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                took, packed = ways[name](original, work)
                per_mib[name].append(took / mib * 1e3)
                if sizes.setdefault(name, packed) != packed:
                    problems.append(f"{name} made {packed} bytes, not {sizes[name]} as before")
                for left in os.listdir(work):
                    os.unlink(os.path.join(work, left))
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)
        with open(original, "rb") as f:
            data = f.read()
        gaps = {codec: longest_gap(data, codec) for codec in ("zstd", "gzip")}
        del data
        idle = lateness(seconds=1.0)
        busy = {}
        for codec in ("zstd", "gzip"):
            busy[codec], left = loop_while_compressing(original, work, codec)
            if left != ["r.1.jsonl" + compress.CODECS[codec]]:
                problems.append(f"the compressor left {left}")

    def spread(values):
        return f"{statistics.median(values):8.2f} ({min(values):.2f}-{max(values):.2f})"

    print(f"Compressing a finished JSON Lines file of {mib:.1f} MiB; median of {args.rounds} rounds (min-max):")
    print(f"  {'':16s} {'ms per MiB':>24s}  {'MiB/s':>7s}  size ratio")
    for name in names:
        median = statistics.median(per_mib[name])
        print(f"  {name:16s} {spread(per_mib[name]):>24s}  {1e3 / median:7.1f}  {size / sizes[name]:6.1f}")
    print("ratios (medians), the sink vs the command:")
    for codec in ("zstd", "gzip"):
        if f"{codec} command" in per_mib:
            ratio = statistics.median(per_mib[f"sink, {codec}"]) / statistics.median(per_mib[f"{codec} command"])
            print(f"  {codec:16s} {ratio:6.2f}")

    def percentiles(values):
        values = sorted(values)
        at = lambda q: values[min(len(values) - 1, int(q * len(values)))]
        return f"p50 {at(0.5):7.0f}  p99 {at(0.99):7.0f}  max {values[-1]:7.0f}  ({len(values)} wake-ups)"

    print("the whole file in one call on another thread, and the longest gap of a Python loop meanwhile:")
    for codec, (took, worst) in gaps.items():
        print(f"  {codec:16s} call {took * 1e3:8.1f} ms, longest gap {worst * 1e3:6.1f} ms ({worst / took:.3f} of it)")
    print("the loop's 1 ms sleeps, µs late:")
    print(f"  {'nothing else':16s} {percentiles(idle)}")
    for codec, late in busy.items():
        print(f"  {'compressing ' + codec:16s} {percentiles(late)}")
    for p in problems:
        print(f"PROBLEM: {p}")
    if problems:
        sys.exit(f"compress_files: {len(problems)} problem(s), see above")


if __name__ == "__main__":
    main()
