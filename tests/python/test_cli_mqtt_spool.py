"""``orvix run --mqtt-spool``: records kept on disk until the broker has
them, against a real mosquitto started by the test: an outage with the
command killed in the middle of it, a full spool, a segment cut short, one
process per spool."""

import collections
import json
import os
import re
import signal
import time

import pytest

from mqtt_broker import brokers, free_port  # noqa: F401 (brokers: a fixture)
from orvix_process import Orvix, feed, remove_segment, summary_counts, wait_raw, write_config
from support import serial_source, wait_for

# The client's window of records handed to the broker and not yet
# acknowledged, and how often the spool writes where the acknowledged ones end.
WINDOW = 1000
POSITION_EVERY = 0.1


def spool_summary(stderr):
    """(published, left in the spool, dropped) of this run's records, and
    the earlier run's line as (records, published, left, dropped) or None."""
    m = re.search(r"^  mqtt \S+: (\d+) published, (\d+) left in the spool, (\d+) dropped$", stderr, re.M)
    assert m, stderr
    earlier = re.search(r"^  mqtt \S+: (\d+) records from an earlier run's spool: (\d+) published, "
                        r"(\d+) left in the spool, (\d+) dropped", stderr, re.M)
    return tuple(map(int, m.groups())), tuple(map(int, earlier.groups())) if earlier else None


def paced(lines, count, numbers, rate=1000):
    """Writes `count` records in turn to the pty `lines` at `rate` a second,
    each a csv line holding the next of `numbers`."""
    per_tick = max(1, rate // 20)
    written = 0
    while written < count:
        start = time.monotonic()
        for _ in range(min(per_tick, count - written)):
            line = lines[written % len(lines)]
            line.write(b"%d,1\n" % next(numbers))
            written += 1
        time.sleep(max(0.0, 0.05 - (time.monotonic() - start)))


def scrape(port):
    """{metric: value} of the command's metrics endpoint, for metrics without labels."""
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
        text = answer.read().decode()
    return {name: float(value) for name, value in re.findall(r"^(\w+) (\S+)$", text, re.M)}


def lines_in(*paths):
    return [line for path in paths if path.exists() for line in path.read_bytes().splitlines()]


@pytest.mark.one_interpreter
def test_outage_with_the_command_killed_loses_nothing(tmp_path, pty_line, brokers):
    # 2000 records at 1000 a second from two sources while the broker
    # (persistence, no queue limit) is away for over 3 s; the command is
    # killed with SIGKILL in the middle of the outage and started again on
    # the same spool, then the broker comes back. A subscriber with a
    # persistent session gets every record: first copies in order per
    # source, byte for byte the JSON Lines records, duplicates within the
    # window and the acknowledgements the position file had not caught.
    broker = brokers().start()
    subscriber = brokers.subscribe(broker, "orvix/#")
    lines = {"a": pty_line(), "b": pty_line()}
    config = write_config(tmp_path / "c.json", *(serial_source(sid, line, parser="csv") for sid, line in lines.items()))
    jsonl = tmp_path / "r.jsonl"
    args = ["run", config, "--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-spool", str(tmp_path / "spool"),
            "--jsonl", str(jsonl)]
    numbers = iter(range(10**6))
    first = Orvix(tmp_path, *args)
    for line in lines.values():
        wait_raw(line)
    paced(list(lines.values()), 600, numbers)
    broker.stop()
    away_since = time.monotonic()
    paced(list(lines.values()), 800, numbers)
    # Everything written so far was taken (the JSON Lines sink has it, and
    # the spool gets each batch before that sink writes it out).
    assert wait_for(lambda: len(lines_in(jsonl)) == 1400, timeout=30), first.stderr()
    first.proc.send_signal(signal.SIGKILL)
    first.wait()
    remove_segment(config)
    for line in lines.values():
        line.cook()
    second = Orvix(tmp_path, *args)
    for line in lines.values():
        wait_raw(line)
    paced(list(lines.values()), 600, numbers)
    time.sleep(max(0.0, 3.0 - (time.monotonic() - away_since)))
    broker.start()

    def arrived():
        return {json.loads(p)["payload"]["field_0"] for _, p in subscriber.received()}
    assert wait_for(lambda: len(arrived()) == 2000, timeout=90), (len(arrived()), second.stderr())
    second.signal(signal.SIGTERM)
    assert second.wait() == 0, second.stderr()
    err = second.stderr()
    (published, left, dropped), earlier = spool_summary(err)
    taken, _ = summary_counts(err)
    assert (sum(taken.values()), published, left, dropped) == (600, 600, 0, 0), err
    assert earlier is not None and earlier[0] == earlier[1] and earlier[2:] == (0, 0), err

    received = subscriber.received()
    records = {json.loads(line)["payload"]["field_0"]: line
               for line in lines_in(tmp_path / "r.1.jsonl", jsonl)}
    assert sorted(records) == list(range(2000))
    seen, last = set(), collections.defaultdict(lambda: -1)
    for topic, payload in received:
        record = json.loads(payload)
        number, source = record["payload"]["field_0"], record["source_id"]
        assert topic == f"orvix/{source}"
        assert payload == records[number], "a copy differs from the JSON Lines record"
        if number not in seen:
            assert number > last[source], f"first copies out of order: {number} after {last[source]}"
            last[source] = number
            seen.add(number)
    duplicates = len(received) - len(seen)
    assert duplicates <= WINDOW + int(1000 * POSITION_EVERY), duplicates
    print(f"{duplicates} duplicates of 2000 records; {earlier[0]} published from the killed run's spool")


def test_a_full_spool_drops_its_oldest_records_and_counts_them_exactly(tmp_path, pty_line, brokers):
    # No broker at first: a spool of 0.01 MiB (segments of 1.25 KiB) keeps
    # the newest records and counts the rest; the next run publishes exactly
    # those it kept.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    jsonl = tmp_path / "r.jsonl"
    spool = tmp_path / "spool"
    metrics = free_port()
    first = Orvix(tmp_path, "run", config, "--mqtt", f"mqtt://127.0.0.1:{free_port()}", "--mqtt-spool", str(spool),
                  "--mqtt-spool-mb", "0.01", "--jsonl", str(jsonl), "--mqtt-flush-timeout", "0",
                  "--metrics", f"127.0.0.1:{metrics}")
    wait_raw(line)
    feed(line, [b"%d,1\n" % n for n in range(500)])
    assert wait_for(lambda: len(lines_in(jsonl)) == 500, timeout=30), first.stderr()
    scraped = scrape(metrics)
    first.signal(signal.SIGTERM)
    assert first.wait() == 0, first.stderr()
    (published, left, dropped), earlier = spool_summary(first.stderr())
    assert published == 0 and left + dropped == 500 and dropped > 0 and earlier is None, first.stderr()
    assert first.stderr().count(f"spool {spool}: full (0.01 MiB): the oldest records are dropped") == 1
    assert (scraped["orvix_mqtt_spool_records"], scraped["orvix_mqtt_spool_dropped_total"],
            scraped["orvix_mqtt_queued"]) == (left, dropped, left)
    assert 0 < scraped["orvix_mqtt_spool_bytes"] <= 0.01 * 2**20
    assert sum(os.path.getsize(spool / f) for f in os.listdir(spool) if f.endswith((".seg", ".open"))) <= 0.01 * 2**20

    broker = brokers().start()
    subscriber = brokers.subscribe(broker, "orvix/#")
    line.cook()
    second = Orvix(tmp_path, "run", config, "--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-spool", str(spool),
                   "--jsonl", os.devnull)
    assert wait_for(lambda: len(subscriber.received()) >= left, timeout=30), second.stderr()
    second.signal(signal.SIGTERM)
    assert second.wait() == 0, second.stderr()
    got = [json.loads(p)["payload"]["field_0"] for _, p in subscriber.received()]
    assert got == list(range(dropped, 500))
    assert spool_summary(second.stderr())[1] == (left, left, 0, 0)


@pytest.mark.parametrize("damage, whole", [("cut", 19), ("zeros", 20)])
def test_a_segment_cut_short_is_read_up_to_its_last_whole_record(tmp_path, pty_line, brokers, damage, whole):
    # A power cut in the middle of a write leaves part of a record, or a
    # tail of zeros, at the end of the segment being written.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    spool = tmp_path / "spool"
    jsonl = tmp_path / "r.jsonl"
    first = Orvix(tmp_path, "run", config, "--mqtt", f"mqtt://127.0.0.1:{free_port()}", "--mqtt-spool", str(spool),
                  "--jsonl", str(jsonl), "--mqtt-flush-timeout", "0")
    wait_raw(line)
    feed(line, [b"%d,1\n" % n for n in range(20)])
    assert wait_for(lambda: len(lines_in(jsonl)) == 20, timeout=30), first.stderr()
    first.signal(signal.SIGTERM)
    assert first.wait() == 0, first.stderr()
    [segment] = [spool / f for f in os.listdir(spool) if f.endswith(".open")]
    size = segment.stat().st_size
    if damage == "cut":
        os.truncate(segment, size - 5)
    else:
        with open(segment, "ab") as f:
            f.write(bytes(4096))
    broker = brokers().start()
    subscriber = brokers.subscribe(broker, "orvix/#")
    line.cook()
    second = Orvix(tmp_path, "run", config, "--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-spool", str(spool),
                   "--jsonl", os.devnull)
    assert wait_for(lambda: len(subscriber.received()) >= whole, timeout=30), second.stderr()
    second.signal(signal.SIGTERM)
    assert second.wait() == 0, second.stderr()
    assert [json.loads(p)["payload"]["field_0"] for _, p in subscriber.received()] == list(range(whole))
    tail = 4096 if damage == "zeros" else None
    said = re.findall(r"spool \S+: (\S+) ends in (\d+) bytes that are no whole record", second.stderr())
    assert len(said) == 1 and said[0][0] == segment.name and (tail is None or int(said[0][1]) == tail), second.stderr()
    assert spool_summary(second.stderr())[1] == (whole, whole, 0, 0)


def test_one_run_per_spool(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    other = write_config(tmp_path / "d.json", serial_source("t", pty_line()))
    spool = tmp_path / "spool"
    args = ["--mqtt", f"mqtt://127.0.0.1:{free_port()}", "--mqtt-spool", str(spool), "--mqtt-flush-timeout", "0"]
    first = Orvix(tmp_path, "run", config, "--jsonl", os.devnull, *args)
    wait_raw(line)
    second = Orvix(tmp_path, "run", other, "--jsonl", os.devnull, *args)
    assert second.wait() == 2
    assert second.stderr() == f"orvix: {spool} is used by another orvix run (pid {first.proc.pid})\n"
    first.signal(signal.SIGTERM)
    assert first.wait() == 0, first.stderr()
