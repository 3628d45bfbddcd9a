"""The runtime under load: many start/stop cycles and lifetimes without
leaking descriptors, threads or memory; four sources at full rate with every
line delivered or counted; a ring that overflows and recovers.

CI runs a short form. ORVIX_FULL_LOAD=1 (tests/load.sh) runs the full one:
1000 cycles, 1000 lifetimes, a 60-second soak."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _orvix_core import OrvixRuntime
from support import (collect, config_text, process_usage, serial_source, stats_of, under_address_sanitizer,
                     wait_for)

FULL = os.environ.get("ORVIX_FULL_LOAD") == "1"
CYCLES = 1000 if FULL else 100
LIFETIMES = 1000 if FULL else 100
SOAK_SECONDS = 60 if FULL else 3
WARM_UP = 20

# Resident memory is read after the C allocator has returned its free memory
# (see process_usage), yet a few pages may still come and go: Python's object
# pools and the allocator's bookkeeping grow and shrink with the lists and
# log lines a test handles. 256 KiB covers that. Over the full 1000 cycles it
# still catches a leak of one 624-byte message per cycle (610 KiB); the
# short form catches leaks from about 2.6 KiB per cycle (a ring, a line
# buffer, a thread's stack).
RSS_SLACK_KIB = 256


def assert_no_growth(before, after):
    assert after["fds"] == before["fds"], (before, after)
    assert after["threads"] == before["threads"], (before, after)
    if not under_address_sanitizer():
        assert after["rss_kib"] - before["rss_kib"] <= RSS_SLACK_KIB, (before, after)


def usage_now(logs):
    logs()  # lines the log pipe holds are Python objects too
    return process_usage()


@pytest.fixture
def three_raw_sources(pty_line):
    lines = [pty_line() for _ in range(3)]
    config = config_text(*(serial_source(f"s{i}", line, parser="raw") for i, line in enumerate(lines)))
    return lines, config


def test_start_stop_cycles_leak_nothing(three_raw_sources, logs, load_figures):
    lines, config = three_raw_sources
    rt = OrvixRuntime(config)

    def cycle(k):
        rt.start()
        assert wait_for(lambda: all(line.raw() for line in lines))
        for line in lines:
            line.write(b"cycle-%d\n" % k)
        got = collect(rt, 3)
        assert sorted((m.source_id, m.payload) for m in got) == [
            (f"s{i}", b'{"raw":"cycle-%d"}' % k) for i in range(3)]
        rt.stop()
        assert not any(line.raw() for line in lines), "a stopped driver left its port raw"
        logs()

    for k in range(WARM_UP):
        cycle(k)
    before = usage_now(logs)
    for k in range(CYCLES):
        cycle(WARM_UP + k)
    after = usage_now(logs)
    stats = stats_of(rt)
    assert (stats["total_pushed"], stats["total_dropped"]) == (3 * (WARM_UP + CYCLES), 0)
    load_figures(cycles=CYCLES, before=before, after=after)
    assert_no_growth(before, after)


def test_runtime_lifetimes_leak_nothing(three_raw_sources, logs, load_figures):
    """Each runtime is built, started and then released while its drivers
    run, so the destructor has to stop and join them."""
    lines, config = three_raw_sources

    def lifetime():
        rt = OrvixRuntime(config)
        rt.start()
        assert wait_for(lambda: all(line.raw() for line in lines))
        del rt
        assert not any(line.raw() for line in lines), "a released runtime left a port raw"
        logs()

    for _ in range(WARM_UP):
        lifetime()
    before = usage_now(logs)
    for _ in range(LIFETIMES):
        lifetime()
    after = usage_now(logs)
    load_figures(lifetimes=LIFETIMES, before=before, after=after)
    assert_no_growth(before, after)


# One device at full rate: writes whole lines to its pty master as fast as the
# line takes them for `seconds`, then prints how many lines and bytes it wrote.
# Every line names its source and carries a sequence number and a filler whose
# length follows the number, so a torn or mixed-up message cannot parse into
# the line it claims to be.
DEVICE = textwrap.dedent("""
    import os, sys, time
    fd, tag, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    n = written = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        chunk = "".join('{"s":"%s","n":%d,"p":"%s"}\\n' % (tag, i, "abcdefghij"[i % 10] * (i % 40))
                        for i in range(n, n + 64)).encode()
        view = memoryview(chunk)
        while view:
            view = view[os.write(fd, view):]
        n += 64
        written += len(chunk)
    print(n, written)
""")


def expected_reading(tag, n):
    return {"n": n, "p": "abcdefghij"[n % 10] * (n % 40), "s": tag}


def test_soak_every_line_delivered_or_counted(pty_line, logs, load_figures):
    tags = ["a", "b", "c", "d"]
    lines = {tag: pty_line() for tag in tags}
    rt = OrvixRuntime(config_text(*(serial_source(f"src-{t}", lines[t]) for t in tags)))
    rt.start()
    assert wait_for(lambda: all(line.raw() for line in lines.values()))

    last = {f"src-{t}": -1 for t in tags}      # highest sequence number seen
    delivered = dict.fromkeys(last, 0)
    missing = dict.fromkeys(last, 0)           # gaps between delivered numbers

    def take(batch):
        for m in batch:
            reading = json.loads(m.payload)
            sid = m.source_id
            assert sid == f"src-{reading['s']}", (sid, m.payload)
            assert reading == expected_reading(reading["s"], reading["n"]), m.payload
            assert reading["n"] > last[sid], f"{sid}: {reading['n']} after {last[sid]}"
            missing[sid] += reading["n"] - last[sid] - 1
            last[sid] = reading["n"]
            delivered[sid] += 1

    devices = {t: subprocess.Popen([sys.executable, "-c", DEVICE, str(lines[t].master), t, str(SOAK_SECONDS)],
                                   pass_fds=(lines[t].master,), stdout=subprocess.PIPE, text=True)
               for t in tags}
    started = previous = time.monotonic()
    drains = largest_batch = 0
    longest_gap = 0.0
    while any(d.poll() is None for d in devices.values()):
        # Every 50 ms on the clock, or at once when checking the last batch
        # took longer than that.
        time.sleep(max(0.0, started + 0.05 * (drains + 1) - time.monotonic()))
        batch = rt.get_messages()
        now = time.monotonic()
        longest_gap, previous = max(longest_gap, now - previous), now
        largest_batch = max(largest_batch, len(batch))
        take(batch)
        drains += 1
    seconds = time.monotonic() - started
    written = {}
    for t, device in devices.items():
        out, _ = device.communicate(timeout=30)
        assert device.returncode == 0
        count, size = map(int, out.split())
        written[f"src-{t}"] = (count, size)

    def read_all():
        return {d["source_id"]: d["bytes_read"] for d in stats_of(rt)["drivers"]} == {
            sid: size for sid, (_, size) in written.items()}

    assert wait_for(read_all, timeout=60), stats_of(rt)
    take(rt.get_messages())
    stats = stats_of(rt)
    rt.stop()
    assert not [m for lvl, m in logs() if lvl in ("error", "critical")]

    drivers = {d["source_id"]: d for d in stats["drivers"]}
    for sid, (count, _) in written.items():
        dropped = drivers[sid]["errors"]
        # Numbers never delivered: the gaps, plus any run after the last one.
        assert missing[sid] + (count - 1 - last[sid]) == dropped, sid
        assert delivered[sid] + dropped == count, sid
        assert drivers[sid]["messages_sent"] == delivered[sid]
        assert drivers[sid]["parse_errors"] == 0
    total_lines = sum(count for count, _ in written.values())
    total_delivered = sum(delivered.values())
    assert stats["total_pushed"] == total_lines
    assert total_delivered + stats["total_dropped"] == total_lines
    assert stats["buffer_size"] == 0
    total_bytes = sum(size for _, size in written.values())
    load_figures(seconds=round(seconds, 1), lines=total_lines, delivered=total_delivered,
                 dropped=stats["total_dropped"], lines_per_second=round(total_lines / seconds),
                 bytes_per_second=round(total_bytes / seconds), drains=drains,
                 largest_batch=largest_batch, longest_gap_ms=round(longest_gap * 1000))


def test_ring_overflow_counted_exactly_and_delivery_resumes(three_raw_sources, logs, load_figures):
    lines, config = three_raw_sources
    rt = OrvixRuntime(config)
    rt.start()
    assert wait_for(lambda: all(line.raw() for line in lines))
    sids = [f"s{i}" for i in range(3)]

    written = dict.fromkeys(sids, 0)

    def send(tag, count):
        """All three devices write at once, so their drivers race for the last
        free slots."""
        text = {sid: [f"{sid}-{tag}-{k}" for k in range(count)] for sid in sids}
        writers = []
        for sid, line in zip(sids, lines):
            data = "".join(t + "\n" for t in text[sid]).encode()
            writers.append(threading.Thread(target=line.write, args=(data,)))
            written[sid] += len(data)
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join()
        return text

    def by_source(batch):
        got = {sid: [] for sid in sids}
        for m in batch:
            got[m.source_id].append(json.loads(m.payload)["raw"])
        return got

    sent = send("before", 10)
    assert by_source(collect(rt, 30)) == sent
    delivered = 30

    # Python stops draining: three sources together write more than the ring holds.
    per_source = 8000
    sent = send("flood", per_source)
    assert wait_for(lambda: {d["source_id"]: d["bytes_read"] for d in stats_of(rt)["drivers"]} == written,
                    timeout=60), stats_of(rt)
    # A driver counts a read's bytes before it has cut them into lines and
    # pushed them, so the last lines may still be on their way: wait until
    # every line written has been pushed, stored or dropped.
    assert wait_for(lambda: stats_of(rt)["total_pushed"] == delivered + 3 * per_source, timeout=60), stats_of(rt)
    stats = stats_of(rt)
    queued, dropped = stats["buffer_size"], stats["total_dropped"]
    assert queued == 16383, "the ring should be full"
    assert stats["total_pushed"] == delivered + dropped + queued
    assert dropped == 3 * per_source - queued
    drivers = {d["source_id"]: d for d in stats["drivers"]}
    assert sum(d["errors"] for d in drivers.values()) == dropped

    # Once full, the ring stays full until drained, so each source kept the
    # head of its flood and lost the rest, as its own counters say.
    flood = by_source(rt.get_messages())
    for sid in sids:
        kept = drivers[sid]["messages_sent"] - 10
        assert flood[sid] == sent[sid][:kept], sid
        assert drivers[sid]["errors"] == per_source - kept, sid
    delivered += queued

    sent = send("after", 50)
    assert by_source(collect(rt, 150)) == sent
    delivered += 150
    stats = stats_of(rt)
    assert (stats["total_dropped"], stats["buffer_size"]) == (dropped, 0)
    assert stats["total_pushed"] == delivered + dropped
    rt.stop()
    assert not [m for lvl, m in logs() if lvl in ("error", "critical")]
    load_figures(pushed=stats["total_pushed"], delivered=delivered, dropped=dropped, queued_at_full=queued,
                 dropped_per_source=[drivers[sid]["errors"] for sid in sids])
