"""``orvix run`` as an unattended service: a dead source ends the run
(status 1, so a supervisor restarts it), state changes are said whatever
the log level, the summary names every source, and its health is visible
through the service manager's socket, an MQTT status topic and a real
Prometheus server's scrape."""

import json
import os
import re
import signal
import socket
import subprocess
import urllib.parse
import urllib.request

import pytest

from modbus_peer import ModbusPeer
from mqtt_broker import Broker, free_port
from orvix_process import Orvix, feed, remove_segment, wait_raw, write_config
from support import serial_source, wait_for


def point(link, target):
    """Points the symbolic link `link` at `target` in one rename, as udev does."""
    fresh = link.with_name(link.name + ".new")
    fresh.unlink(missing_ok=True)
    fresh.symlink_to(target)
    os.replace(fresh, link)


def test_a_hung_up_port_without_reconnect_ends_the_run(tmp_path, pty_line):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("gps", line))
    run = Orvix(tmp_path, "run", config, "--jsonl", os.devnull, "--log-level", "off")
    wait_raw(line)
    line.hang_up()
    assert run.wait(timeout=60) == 1, run.stderr()
    lines = [x for x in run.stderr().splitlines() if x.startswith("orvix: ")]
    assert lines[:2] == ['orvix: source gps (serial) is not running: its port hung up and "reconnect" is off',
                         "orvix: no source is running any more; stopping"], lines


def test_state_lines_and_the_summary(tmp_path, pty_line):
    # One device absent at start, plugged in, unplugged and plugged in again
    # (with "reconnect"); one that can never be opened; one that never
    # sends. The module logs errors only, the command says every change.
    link = tmp_path / "ttyUSB-gps"
    point(link, tmp_path / "not-plugged-in")
    first, second, quiet = pty_line(), pty_line(), pty_line()
    gone = serial_source("gone", first)
    gone["options"]["port"] = str(tmp_path / "no-such-tty")
    gps = {"id": "gps", "protocol": "serial", "options": {"port": str(link), "reconnect": True}}
    config = write_config(tmp_path / "c.json", gps, gone, serial_source("quiet", quiet))
    records = tmp_path / "r.jsonl"
    lines = lambda: records.exists() and records.read_bytes().count(b"\n")
    run = Orvix(tmp_path, "run", config, "--jsonl", str(records), "--log-level", "error")
    assert run.wait_for_stderr("orvix: source gps (serial) is waiting for its device\n")
    point(link, first.path)
    assert run.wait_for_stderr("orvix: source gps (serial) is back after ")
    first.write(b'{"t":1}\n' * 5)
    assert wait_for(lambda: lines() == 5)
    point(link, tmp_path / "unplugged")
    first.hang_up()
    assert run.wait_for_stderr("orvix: source gps (serial) lost its device; waiting for it\n")
    point(link, second.path)
    assert wait_for(lambda: run.stderr().count("is back after") == 2, timeout=30), run.stderr()
    second.write(b'{"t":2}\nnot json\n')
    wait_raw(quiet)
    assert wait_for(lambda: lines() == 7)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    err = run.stderr()
    assert err.count("is waiting for its device") == 1 and "[warning]" not in err, err
    assert err.count("orvix: source gone (serial) is not running: it could not open its device") == 1, err
    summary = err[err.index("orvix: stopped after"):].splitlines()[1:4]
    assert summary[1:] == ["  gone (serial): 0 records, 0 parse errors, never opened",
                           "  quiet (serial): 0 records, 0 parse errors"], err
    assert summary[0].startswith("  gps (serial): 7 records, 1 parse errors, 1 reconnects, offline "), err


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_service_manager_notifications(tmp_path, pty_line, abstract):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    name = f"@orvix-test-{os.getpid()}-{id(listener)}" if abstract else str(tmp_path / "notify")
    listener.bind("\0" + name[1:] if abstract else name)
    listener.settimeout(30)  # a guard against a hang, not a measure
    env = {**os.environ, "NOTIFY_SOCKET": name, "WATCHDOG_USEC": "200000"}
    run = Orvix(tmp_path, "run", config, "--jsonl", os.devnull, env=env)
    try:
        assert listener.recv(64) == b"READY=1"
        wait_raw(line)
        assert [listener.recv(64) for _ in range(3)] == [b"WATCHDOG=1"] * 3
        run.signal(signal.SIGTERM)
        got = b""
        while got != b"STOPPING=1":
            got = listener.recv(64)
            assert got in (b"WATCHDOG=1", b"STOPPING=1")
        assert run.wait() == 0, run.stderr()
    finally:
        listener.close()
    # Without the variable nothing is sent and nothing changes.
    run = Orvix(tmp_path, "run", config, "--jsonl", os.devnull, "--duration", "0.5")
    assert run.wait() == 0 and "orvix: stopped after" in run.stderr()


def retained(port, topic):
    """The retained message of `topic` on the broker at `port`: (payload, retain flag), or None."""
    import paho.mqtt.client as mqtt
    got = []
    client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    client.on_connect = lambda c, u, flags, reason, props: c.subscribe(topic, qos=1)
    client.on_message = lambda c, u, message: got.append((message.payload, message.retain))
    client.connect("127.0.0.1", port)
    client.loop_start()
    try:
        wait_for(lambda: got, timeout=5)
    finally:
        client.disconnect()
        client.loop_stop()
    return got[0] if got else None


@pytest.mark.parametrize("end", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_status_topic(tmp_path, pty_line, end):
    broker = Broker(tmp_path / "broker")
    broker.start()
    try:
        line = pty_line()
        config = write_config(tmp_path / "c.json", serial_source("s", line))
        run = Orvix(tmp_path, "run", config, "--mqtt", f"mqtt://127.0.0.1:{broker.port}/plant",
                    "--mqtt-status-topic", "--mqtt-retain")
        wait_raw(line)
        line.write(b'{"t":21.5}\n')
        assert wait_for(lambda: retained(broker.port, "plant") == (b"online", True), timeout=30)
        # A subscriber that came before the publish gets it live (retain
        # unset); the next one gets the broker's retained copy.
        assert wait_for(lambda: (retained(broker.port, "plant/s") or (None, False))[1] is True, timeout=30)
        run.signal(end)
        run.wait()
        if end == signal.SIGKILL:
            remove_segment(config)
        # A clean stop says so; a killed one through the broker's last will.
        assert wait_for(lambda: retained(broker.port, "plant") == (b"offline", True), timeout=30)
        payload = json.loads(retained(broker.port, "plant/s")[0])
        assert payload["payload"] == {"t": 21.5}
        if end == signal.SIGTERM:
            assert "mqtt mqtt://127.0.0.1" in run.stderr() and ": 1 published, 0 queued" in run.stderr()
    finally:
        broker.stop()


@pytest.fixture
def prometheus(tmp_path):
    """A real Prometheus on a free loopback port; `scrape(target)` writes
    its configuration (one job, scraped every 0.5 s) and starts it;
    `query(expr)` asks its HTTP API."""
    started = []

    class Server:
        port = free_port()

        def scrape(self, target):
            (tmp_path / "prometheus.yml").write_text(
                "global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                f"scrape_configs:\n  - job_name: orvix\n    static_configs:\n      - targets: ['{target}']\n")
            with open(tmp_path / "prometheus.log", "wb") as log:
                proc = subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prometheus.yml'}",
                                         f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                                         f"--web.listen-address=127.0.0.1:{self.port}"],
                                        stdout=subprocess.DEVNULL, stderr=log)
            started.append(proc)

        def query(self, expr):
            url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    body = json.load(response)
            except OSError:
                return None
            return {tuple(sorted(r["metric"].items())): float(r["value"][1]) for r in body["data"]["result"]}

    yield Server()
    for proc in started:
        proc.terminate()
        proc.wait(timeout=30)


def test_metrics_scraped_by_prometheus(tmp_path, pty_line, prometheus):
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("gps", line))
    port = free_port()
    records = tmp_path / "r.jsonl"
    run = Orvix(tmp_path, "run", config, "--jsonl", str(records), "--metrics", f"127.0.0.1:{port}")
    prometheus.scrape(f"127.0.0.1:{port}")
    wait_raw(line)
    feed(line, [b'{"n":%d}\n' % n for n in range(40)] + [b"not json\n"])
    assert wait_for(lambda: records.exists() and records.read_bytes().count(b"\n") == 41, timeout=30)

    def series(name):
        return {dict(k).get("source", dict(k).get("sink")): v for k, v in (prometheus.query(name) or {}).items()}

    want = {"orvix_source_records_total": {"gps": 41}, "orvix_source_parse_errors_total": {"gps": 1},
            "orvix_source_errors_total": {"gps": 0}, "orvix_source_connected": {"gps": 1},
            "orvix_ring_pushed_total": {None: 41}, "orvix_ring_dropped_total": {None: 0},
            "orvix_sink_records_total": {f"jsonl {records}": 41}}
    assert wait_for(lambda: all(series(name) == value for name, value in want.items()), timeout=60), \
        {name: series(name) for name in want}
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    # An address that cannot be bound: status 2, nothing started.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        run = Orvix(tmp_path, "run", config, "--jsonl", str(tmp_path / "none.jsonl"),
                    "--metrics", f"127.0.0.1:{busy}")
        assert run.wait() == 2
    assert run.stderr() == f"orvix: --metrics 127.0.0.1:{busy}: cannot listen there: Address already in use\n"
    assert not (tmp_path / "none.jsonl").exists()


def scrape(port):
    """{(metric, source): value} of one GET of the endpoint ({} while it
    cannot be reached)."""
    from prometheus_client.parser import text_string_to_metric_families

    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as response:
            text = response.read().decode()
    except OSError:
        return {}
    return {(sample.name, sample.labels.get("source")): sample.value
            for family in text_string_to_metric_families(text) for sample in family.samples}


def modbus_source(source_id, peer, **options):
    return {"id": source_id, "protocol": "modbus",
            "options": {**peer.options, "registers": [{"name": "a", "address": 0}], **options}}


@pytest.mark.one_interpreter
def test_a_unit_that_stops_answering_is_said_counted_and_shown(tmp_path, pty_line):
    # A unit whose server hangs (stopped, its connection kept) and comes back,
    # under the docs' unit's log level: the command says both, the metrics
    # show it, the summary counts its timeouts. A serial source beside it
    # sends nothing: its record age is absent.
    peer = ModbusPeer("tcp", {"1": {"holding": {"0": [7]}}}, tmp_path)
    quiet = pty_line()
    try:
        config = write_config(tmp_path / "c.json",
                              modbus_source("m5", peer, timeout_ms=300, poll_interval_us=100000),
                              serial_source("quiet", quiet))
        port = free_port()
        run = Orvix(tmp_path, "run", config, "--jsonl", str(tmp_path / "r.jsonl"), "--metrics",
                    f"127.0.0.1:{port}", "--log-level", "warning")
        wait_raw(quiet)
        first = wait_for(lambda: (m := scrape(port)).get(("orvix_source_connected", "m5")) == 1
                         and ("orvix_source_last_record_age_seconds", "m5") in m and m)
        assert first, scrape(port)
        assert first[("orvix_source_exceptions_total", "m5")] == 0
        assert first[("orvix_source_records_total", "quiet")] == 0
        assert ("orvix_source_last_record_age_seconds", "quiet") not in first
        assert ("orvix_source_timeouts_total", "quiet") not in first  # a counter only where the driver has it
        said = run.stderr().count("orvix: source m5 (modbus) is not answering\n")  # 0 unless the peer was slow
        os.kill(peer.server.pid, signal.SIGSTOP)
        try:
            assert wait_for(lambda: run.stderr().count("orvix: source m5 (modbus) is not answering\n") == said + 1,
                            timeout=5), run.stderr()
            silent = wait_for(lambda: (m := scrape(port)).get(("orvix_source_connected", "m5")) == 0 and m)
            assert silent and silent[("orvix_source_timeouts_total", "m5")] > first[
                ("orvix_source_timeouts_total", "m5")], scrape(port)
        finally:
            os.kill(peer.server.pid, signal.SIGCONT)
        assert wait_for(lambda: run.stderr().count("orvix: source m5 (modbus) answers again after ") == said + 1,
                        timeout=5), run.stderr()
        assert wait_for(lambda: scrape(port).get(("orvix_source_connected", "m5")) == 1, timeout=5)
        run.signal(signal.SIGTERM)
        assert run.wait() == 0, run.stderr()
    finally:
        peer.close()
    err = run.stderr()
    assert "did not answer within 300 ms" in err, err  # the module's own warning, at --log-level warning
    line = next(x for x in err.splitlines() if x.startswith("  m5 (modbus): "))
    assert re.fullmatch(r"  m5 \(modbus\): [1-9]\d* records, [1-9]\d* timeouts, 0 exceptions, \d+ frame errors",
                        line), line


@pytest.mark.one_interpreter
@pytest.mark.parametrize("sources, status", [
    (["rs485"], 2), (["missing"], 1), (["rs485", "missing"], 2)], ids=["refused", "cannot open", "both"])
def test_a_configuration_a_driver_refuses_ends_the_run_with_status_2(tmp_path, sources, status):
    # A pseudo-terminal refuses RS-485 mode: no file check can tell, and a
    # restart would fail the same way. A device that is not there may come.
    peer = ModbusPeer("rtu", {"1": {"holding": {"0": [7]}}}, tmp_path)
    try:
        made = {"rs485": modbus_source("bus", peer, rs485=True),
                "missing": modbus_source("gone", peer, port=str(tmp_path / "ttyUSB9"))}
        config = write_config(tmp_path / "c.json", *(made[s] for s in sources))
        run = Orvix(tmp_path, "run", config, "--jsonl", os.devnull, "--log-level", "off")
        assert run.wait(timeout=10) == status, run.stderr()
    finally:
        peer.close()
    lines = run.stderr().splitlines()
    said = {"rs485": "orvix: source bus (modbus) is not running: its configuration was refused "
                     "(the module's log line says why)",
            "missing": "orvix: source gone (modbus) is not running: it could not open its device or it "
                       "stopped (the module's log line says why)"}
    assert sorted(lines[:len(sources)]) == sorted(said[s] for s in sources), lines
    assert lines[len(sources)] == "orvix: no source is running any more; stopping", lines
