"""Finished files compressed (``--compress``) and kept by count, age and size
(``--keep``, ``--keep-days``, ``--keep-mb``): the states a crash or a stop
leaves laid out on disk, ages set with os.utime, and a real ``orvix run``
whose compressed files hold every record once, in order."""

import gzip
import json
import os
import signal
import subprocess
import time

import pytest
import zstandard

from orvix_core import locks
from orvix_core.records import Batch, Source
from orvix_core.sinks import JsonLinesSink, compress, naming
from orvix_process import Orvix, feed, wait_raw, write_config
from support import serial_source, wait_for


def line(n):
    return b'{"source_id":"s","protocol":"serial","timestamp":1.5,"payload":{"n":%d}}\n' % n


def lines(*numbers):
    return b"".join(line(n) for n in numbers)


def batch(*numbers):
    """A batch of JSON Lines records {"n": N}, as a sink takes it."""
    source = Source("s", "serial")
    return Batch(memoryview(b""), [line(n) for n in numbers], [source] * len(numbers))


# Records 1 .. 9 take 72 bytes a line: a file holds two.
TWO_RECORDS_MB = 144 / 2**20


def unpack(path):
    """The bytes of a finished file, decompressed by its suffix."""
    data = path.read_bytes()
    if path.name.endswith(".zst"):
        return zstandard.ZstdDecompressor().stream_reader(data).read()
    if path.name.endswith(".gz"):
        return gzip.decompress(data)
    return data


def numbers(path):
    return [json.loads(text)["payload"]["n"] for text in unpack(path).splitlines()]


def listing(folder):
    """{name: the numbers it holds, its bytes when they are not records, or "dir"} of
    everything in `folder`, hidden files included (the lock file left out)."""
    found = {}
    for at in sorted(folder.iterdir()):
        if at.name.endswith(".lock"):
            continue
        if at.is_dir():
            found[at.name] = "dir"
            continue
        try:
            found[at.name] = numbers(at)
        except (ValueError, zstandard.ZstdError, OSError):
            found[at.name] = at.read_bytes()
    return found


def settle(sink):
    """Ticks `sink` until it has nothing left to compress (a few seconds at most)."""
    assert wait_for(lambda: sink.tick(time.monotonic()) or sink.compressing == 0, timeout=10)
    sink.tick(time.monotonic())  # retention after the last compression


@pytest.mark.parametrize("codec, suffix", [("zstd", ".zst"), ("gzip", ".gz")])
def test_finished_files_are_compressed_and_counted_by_keep(tmp_path, codec, suffix):
    # Each finished file appears once, compressed, holding exactly its lines;
    # --keep counts compressed files (the oldest went); PATH stays plain.
    said = []
    sink = JsonLinesSink(str(tmp_path / "r.jsonl"), TWO_RECORDS_MB, keep=2, compress=codec, report=said.append)
    for n in range(1, 8):
        sink.write(batch(n))
    settle(sink)
    sink.close()
    assert listing(tmp_path) == {f"r.2.jsonl{suffix}": [3, 4], f"r.3.jsonl{suffix}": [5, 6], "r.jsonl": [7]}
    assert sink.summary() == f"jsonl {tmp_path}/r.jsonl: 7 records written, 4 files (last finished " \
                             f"{tmp_path}/r.3.jsonl{suffix})"
    assert said == []


def test_compressed_file_keeps_the_modification_time_of_its_original(tmp_path):
    hidden = tmp_path / ".r.4.jsonl"
    hidden.write_bytes(lines(1, 2))
    os.utime(hidden, (1_700_000_000, 1_700_000_000))
    public = compress.compress_file(str(hidden), ".zst", compress.compressor("zstd"))
    assert public == str(tmp_path / "r.4.jsonl.zst")
    assert os.stat(public).st_mtime == 1_700_000_000
    assert listing(tmp_path) == {"r.4.jsonl.zst": [1, 2]}


PARTIAL = b"\x28\xb5\x2f\xfd\x04\x58"  # the start of a zstd frame, and nothing more

CRASHES = [
    # (case, files before, --compress of the next start, files once it has
    # compressed what it found and written records 3, 4, 5, lines said)
    ("a compression cut short", {".r.7.jsonl": lines(1, 2), ".r.7.jsonl.zst.tmp": PARTIAL},
     "zstd", {"r.7.jsonl.zst": [1, 2], "r.8.jsonl.zst": [3, 4], "r.jsonl": [5]}, []),
    ("compressed, its original not yet removed",
     {".r.7.jsonl": lines(1, 2), "r.7.jsonl.zst": zstandard.ZstdCompressor().compress(lines(1, 2))},
     "zstd", {"r.7.jsonl.zst": [1, 2], "r.8.jsonl.zst": [3, 4], "r.jsonl": [5]}, []),
    ("a compression cut short, the next start with the other codec",
     {".r.7.jsonl": lines(1, 2), ".r.7.jsonl.zst.tmp": PARTIAL},
     "gzip", {"r.7.jsonl.gz": [1, 2], "r.8.jsonl.gz": [3, 4], "r.jsonl": [5]}, []),
    ("a compression cut short, the next start without --compress",
     {".r.7.jsonl": lines(1, 2), ".r.7.jsonl.gz.tmp": b"\x1f\x8b"},
     None, {"r.7.jsonl": [1, 2], "r.8.jsonl": [3, 4], "r.jsonl": [5]},
     ["{d}/.r.7.jsonl was left to compress; kept uncompressed as {d}/r.7.jsonl"]),
    ("a rotation cut short (PATH and the hidden original are one file)",
     {".r.7.jsonl": lines(1, 2), "r.jsonl": "link:.r.7.jsonl"},
     "zstd", {"r.7.jsonl.zst": [1, 2], "r.8.jsonl.zst": [3, 4], "r.jsonl": [5]},
     ["{d}/r.jsonl was there already; kept as {d}/r.7.jsonl.zst"]),
    ("a PATH an earlier run left; N steps over broken and compressed files",
     {"r.jsonl": lines(1, 2), "r.3.jsonl.gz": gzip.compress(lines(0)), "r.4.jsonl.broken": b"?"},
     "zstd", {"r.3.jsonl.gz": [0], "r.4.jsonl.broken": b"?", "r.5.jsonl.zst": [1, 2], "r.6.jsonl.zst": [3, 4],
              "r.jsonl": [5]},
     ["{d}/r.jsonl was there already; kept as {d}/r.5.jsonl.zst"]),
]


@pytest.mark.parametrize("before, codec, after, said", [pytest.param(*c[1:], id=c[0]) for c in CRASHES])
def test_a_start_finishes_what_a_crash_left(tmp_path, before, codec, after, said):
    # What a crash leaves is laid out on disk; the next start removes a
    # partial temporary, compresses the hidden original again (or, without
    # --compress, finishes it as it is) and never uses its N twice.
    for name, content in before.items():
        if isinstance(content, str):
            os.link(tmp_path / content.removeprefix("link:"), tmp_path / name)
        else:
            (tmp_path / name).write_bytes(content)
    told = []
    sink = JsonLinesSink(str(tmp_path / "r.jsonl"), TWO_RECORDS_MB, compress=codec, report=told.append)
    for n in range(3, 6):
        sink.write(batch(n))
    settle(sink)
    sink.close()
    assert listing(tmp_path) == after
    assert told == [s.format(d=tmp_path) for s in said]


def test_a_compression_abandoned_at_the_stop_is_done_at_the_next_start(tmp_path):
    # The stop abandons a compression between two pieces: its temporary is
    # removed and the hidden original stays, for the next start.
    hidden = tmp_path / ".r.1.jsonl"
    hidden.write_bytes(lines(*range(3 * compress.PIECE // 72)))
    looks = []
    abandoned = lambda: looks.append(1) or len(looks) > 2
    assert compress.compress_file(str(hidden), ".zst", compress.compressor("zstd"), abandoned) is None
    assert sorted(os.listdir(tmp_path)) == [".r.1.jsonl"]
    # A run stopped at once after finishing files under way (whatever its
    # compressor got done by then), and the next start: every record once.
    path = tmp_path / "r.jsonl"
    sink = JsonLinesSink(str(path), 1.0, compress="zstd")
    total = 3 * compress.PIECE // 72
    for start in range(total, total + 60000, 1000):
        sink.write(batch(*range(start, start + 1000)))
    sink.close()
    left = sink.left_to_compress
    assert sink.summary().endswith("left to compress at the next start" if left else ")")
    assert len([n for n in os.listdir(tmp_path) if n.endswith(".tmp")]) == 0
    sink = JsonLinesSink(str(path), 1.0, compress="zstd")
    settle(sink)
    sink.close()
    files = sorted(tmp_path.glob("r.*.jsonl.zst"), key=lambda f: int(f.name.split(".")[1]))
    assert [f.name for f in files] == [f"r.{n}.jsonl.zst" for n in range(1, len(files) + 1)]
    assert [n for f in files for n in numbers(f)] == list(range(total + 60000))
    assert sorted(n for n in os.listdir(tmp_path) if n.startswith(".")) == []


def test_a_file_that_cannot_be_compressed_is_finished_as_it_is(tmp_path):
    # Never left hidden: the compressor finishes it under its plain name and says why.
    hidden = tmp_path / ".r.1.jsonl"
    hidden.write_bytes(lines(1, 2))
    (tmp_path / ".r.1.jsonl.zst.tmp").mkdir()  # where the temporary would go
    compressor = compress.Compressor("zstd")
    compressor.add(str(hidden))
    assert wait_for(lambda: compressor.pending() == 0, timeout=10)
    assert compressor.news() == ([f"cannot compress {hidden} (Is a directory); kept uncompressed as "
                                  f"{tmp_path}/r.1.jsonl"], 1)
    assert compressor.close() == 0
    assert listing(tmp_path) == {".r.1.jsonl.zst.tmp": "dir", "r.1.jsonl": [1, 2]}


def test_no_number_comes_back_after_retention_removed_every_finished_file(tmp_path):
    # The output's lock file remembers the largest N given: a start after
    # --keep-days removed every finished file goes on from there.
    path = str(tmp_path / "r.jsonl")
    held = locks.hold_output(path)
    sink = JsonLinesSink(path, TWO_RECORDS_MB, keep_days=1)
    for n in range(1, 6):
        sink.write(batch(n))
    sink.close()
    os.close(held)
    for f in tmp_path.glob("r.*"):
        os.utime(f, (time.time() - 3 * 86400,) * 2)
    held = locks.hold_output(path)  # a restart: the pid is new, the number stays
    assert (tmp_path / ".r.jsonl.lock").read_text() == f"{os.getpid()}\n2\n"
    sink = JsonLinesSink(path, TWO_RECORDS_MB, keep_days=1)
    assert listing(tmp_path) == {"r.jsonl": []}  # r.1, r.2 and the PATH found, r.3, were too old
    for n in range(6, 9):
        sink.write(batch(n))
    sink.close()
    os.close(held)
    assert listing(tmp_path) == {"r.4.jsonl": [6, 7], "r.jsonl": [8]}


DAY = 86400.0

RETAINED = [
    # (case, {name: (KiB, age in days)}, limits, names left; PATH is r.jsonl)
    ("by age, a fraction of a day", {"r.1.jsonl": (1, 3), "r.2.jsonl.zst": (1, 1.6), "r.3.jsonl.gz": (1, 1.4)},
     {"days": 1.5}, {"r.3.jsonl.gz"}),
    ("by age, whatever the order of N", {"r.1.jsonl": (1, 0.1), "r.2.jsonl": (1, 2)}, {"days": 1}, {"r.1.jsonl"}),
    ("by size, the compressed sizes, a fraction of a MiB",
     {"r.1.jsonl": (300, 0), "r.2.jsonl.zst": (300, 0), "r.3.jsonl.gz": (300, 0)}, {"megabytes": 0.6},
     {"r.2.jsonl.zst", "r.3.jsonl.gz"}),
    ("by size, one file larger than the limit", {"r.1.jsonl": (10, 0), "r.2.jsonl": (2048, 0)},
     {"megabytes": 1}, set()),
    ("count reached first", {f"r.{n}.jsonl": (1, 0) for n in range(1, 5)},
     {"keep": 2, "days": 10, "megabytes": 100}, {"r.3.jsonl", "r.4.jsonl"}),
    ("age reached first", {"r.1.jsonl": (1, 20), "r.2.jsonl": (1, 0), "r.3.jsonl": (1, 0)},
     {"keep": 5, "days": 10, "megabytes": 100}, {"r.2.jsonl", "r.3.jsonl"}),
    ("size reached first", {"r.1.jsonl": (600, 0), "r.2.jsonl": (600, 0), "r.3.jsonl": (600, 0)},
     {"keep": 5, "days": 10, "megabytes": 1.25}, {"r.2.jsonl", "r.3.jsonl"}),
    ("never PATH, a .broken file, a file still to compress or its temporary",
     {"r.jsonl": (900, 30), "r.1.jsonl.broken": (900, 30), ".r.2.jsonl": (900, 30),
      ".r.2.jsonl.zst.tmp": (900, 30), "r.3.jsonl": (1, 30)},
     {"keep": 1, "days": 1, "megabytes": 0.001},
     {"r.jsonl", "r.1.jsonl.broken", ".r.2.jsonl", ".r.2.jsonl.zst.tmp"}),
]


@pytest.mark.parametrize("files, limits, left", [pytest.param(*c[1:], id=c[0]) for c in RETAINED])
def test_retention_by_count_age_and_size(tmp_path, files, limits, left):
    now, limits = time.time(), dict(limits)
    for name, (kib, days) in files.items():
        (tmp_path / name).write_bytes(b"x" * (kib * 1024))
        os.utime(tmp_path / name, (now - days * DAY,) * 2)
    gone = naming.prune(str(tmp_path / "r.jsonl"), limits.pop("keep", None), now=now, **limits)
    assert set(os.listdir(tmp_path)) == left
    assert sorted(gone) == sorted(str(tmp_path / name) for name in set(files) - left)


def test_retention_runs_at_start_at_each_rotation_and_hourly(tmp_path):
    path = tmp_path / "r.jsonl"
    old = time.time() - 3 * DAY
    for n in (1, 2, 3):
        (tmp_path / f"r.{n}.jsonl").write_bytes(lines(n))
    for n in (1, 2):
        os.utime(tmp_path / f"r.{n}.jsonl", (old, old))
    sink = JsonLinesSink(str(path), TWO_RECORDS_MB, keep_days=2.5)
    assert listing(tmp_path) == {"r.3.jsonl": [3], "r.jsonl": []}  # at start
    os.utime(tmp_path / "r.3.jsonl", (old, old))
    sink.tick(time.monotonic())
    assert "r.3.jsonl" in listing(tmp_path)  # not due yet
    sink.tick(time.monotonic() + naming.RETAIN_EVERY)
    assert listing(tmp_path) == {"r.jsonl": []}  # hourly
    sink.write(batch(4, 5, 6))
    os.utime(tmp_path / "r.4.jsonl", (old, old))
    sink.write(batch(7, 8))
    sink.close()
    assert listing(tmp_path) == {"r.5.jsonl": [6, 7], "r.jsonl": [8]}  # at a rotation


def test_parquet_files_are_kept_by_age_and_size_too(tmp_path):
    # Retention is per sink and the same for Parquet files; a .broken file is never removed.
    from orvix_core.sinks import ParquetSink

    old = time.time() - 3 * DAY
    for name in ("r.1.parquet", "r.2.parquet.broken", "r.3.parquet", "r.4.parquet"):
        (tmp_path / name).write_bytes(b"x" * 700 * 1024)
    for name in ("r.1.parquet", "r.2.parquet.broken"):
        os.utime(tmp_path / name, (old, old))
    ParquetSink(str(tmp_path / "r.parquet"), keep_days=2, keep_mb=1).close()
    assert sorted(os.listdir(tmp_path)) == ["r.2.parquet.broken", "r.4.parquet", "r.parquet"]


@pytest.mark.one_interpreter
def test_orvix_run_compresses_every_finished_file(tmp_path, pty_line):
    # A real run rotating small files with --compress zstd: read with
    # zstdcat, as the documentation does, the finished files and PATH hold
    # every record once, in order.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    path = tmp_path / "r.jsonl"
    run = Orvix(tmp_path, "run", config, "--jsonl", str(path), "--rotate-mb", "0.01", "--compress", "zstd")
    wait_raw(line)
    count = 1500
    feed(line, [b'{"n":%d}\n' % n for n in range(count)])

    def records():
        finished = sorted(tmp_path.glob("r.*.jsonl.zst"), key=lambda f: int(f.name.split(".")[1]))
        text = b"".join(subprocess.run(["zstdcat", str(f)], capture_output=True, check=True).stdout
                        for f in finished)
        return [json.loads(x)["payload"]["n"] for x in (text + path.read_bytes()).splitlines()], finished

    assert wait_for(lambda: len(records()[0]) == count and not list(tmp_path.glob(".r.*.jsonl")), timeout=30)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    got, finished = records()
    assert got == list(range(count))
    assert len(finished) >= 5 and f"jsonl {path}: {count} records written" in run.stderr()
    assert sorted(f.name for f in tmp_path.iterdir() if f.name.startswith(".")) == [".r.jsonl.lock"]


def test_reading_example_of_the_docs_runs(tmp_path):
    # The documentation's Python block reads every finished file of a PATH,
    # plain, zstd and gzip, in the order written, and then PATH.
    import re
    import sys
    from pathlib import Path

    page = (Path(__file__).resolve().parents[2] / "docs" / "command-line.md").read_text()
    section = page[page.index("### Compressed files"):page.index("\n## ", page.index("### Compressed files"))]
    block = re.search(r"```python\n(.*?)```", section, re.S)[1]
    source, temps = Source("thermo", "serial"), []

    def readings(count):
        values = [len(temps) + k + 0.5 for k in range(count)]
        temps.extend(values)
        made = [b'{"source_id":"thermo","protocol":"serial","timestamp":1.5,"payload":{"temp":%.1f}}\n' % v
                for v in values]
        return Batch(memoryview(b""), made, [source] * count)

    path = str(tmp_path / "readings.jsonl")
    for codec in (None, "zstd", "gzip"):
        sink = JsonLinesSink(path, 400 / 2**20, compress=codec)
        for _ in range(4):
            sink.write(readings(3))
        settle(sink)
        sink.close()
    names = sorted(os.listdir(tmp_path))
    assert {n.rpartition(".")[2] for n in names} == {"jsonl", "zst", "gz"}, names
    done = subprocess.run([sys.executable, "-c", block.replace("/data/", f"{tmp_path}/")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{len(temps)} readings of thermo, mean {sum(temps) / len(temps)}\n"
