"""``orvix run --mqtt`` against a real mosquitto started by the test: what
arrives (over TLS with a password), a broker restarted in the middle of a
run, and a broker that is never there."""

import collections
import json
import os
import re
import signal
import socket

import pytest

from mqtt_broker import brokers, free_port, make_certificates  # noqa: F401 (brokers: a fixture)
from orvix_process import Orvix, feed, summary_counts, wait_raw, write_config
from support import hidden_module, serial_source, wait_for


def mqtt_summary(stderr):
    m = re.search(r"mqtt \S+: (\d+) published, (\d+) queued at exit, (\d+) dropped$", stderr, re.M)
    assert m, stderr
    return tuple(map(int, m.groups()))


def test_records_arrive_over_tls_with_a_password(tmp_path, pty_line, brokers):
    tls = make_certificates(tmp_path / "certs")
    broker = brokers(tls=tls, users={"sensor": "s3cret"}).start()
    subscriber = brokers.subscribe(broker, "plant/line1/#", tls=tls, user="sensor", password="s3cret")
    lines = {"a+b#c": pty_line(), "thermo": pty_line()}
    config = write_config(tmp_path / "c.json", *(serial_source(sid, line, parser="csv")
                                                 for sid, line in lines.items()))
    jsonl = tmp_path / "r.jsonl"
    env = dict(os.environ, ORVIX_MQTT_PASSWORD="s3cret")
    run = Orvix(tmp_path, "run", config, "--jsonl", str(jsonl), "--mqtt",
                f"mqtts://127.0.0.1:{broker.port}/plant/line1", "--mqtt-user", "sensor",
                "--mqtt-ca", str(tls["ca"]), "--mqtt-client-id", "orvix-tls-test", env=env)
    for line in lines.values():
        wait_raw(line)
    for n in range(100):
        for line in lines.values():
            line.write(b"%d,1\n" % n)
    assert wait_for(lambda: len(subscriber.received()) >= 200, timeout=60), run.stderr()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    assert mqtt_summary(run.stderr()) == (200, 0, 0)
    # Each message is the record's JSON Lines object, in order per source,
    # on PREFIX/SOURCE_ID with the wildcards of the id replaced.
    records = jsonl.read_bytes().splitlines()
    want = collections.defaultdict(list)
    for record in records:
        sid = json.loads(record)["source_id"]
        want["plant/line1/" + sid.replace("+", "_").replace("#", "_")].append(record)
    got = collections.defaultdict(list)
    for topic, payload in subscriber.received():
        got[topic].append(payload)
    assert sorted(got) == ["plant/line1/a_b_c", "plant/line1/thermo"]
    assert got == want
    assert f"orvix: mqtt mqtts://127.0.0.1:{broker.port}/plant/line1: connected" in run.stderr()


def test_publishes_without_paho(tmp_path, pty_line, brokers):
    # The client is the module's own: the command needs no MQTT package.
    broker = brokers().start()
    subscriber = brokers.subscribe(broker, "orvix/#")
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    run = Orvix(tmp_path, "run", config, "--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-qos", "0",
                env=hidden_module(tmp_path, "paho"))
    wait_raw(line)
    feed(line, [b"%d,1\n" % n for n in range(50)])
    assert wait_for(lambda: len(subscriber.received()) >= 50, timeout=30), run.stderr()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    assert mqtt_summary(run.stderr()) == (50, 0, 0)
    assert [json.loads(p)["payload"]["field_0"] for _, p in subscriber.received()] == list(range(50))


def test_broker_restart_loses_nothing(tmp_path, pty_line, brokers):
    broker = brokers().start()
    subscriber = brokers.subscribe(broker, "orvix/#")
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    url = f"mqtt://127.0.0.1:{broker.port}"
    run = Orvix(tmp_path, "run", config, "--mqtt", url, "--jsonl", str(tmp_path / "r.jsonl"))
    wait_raw(line)
    values = iter(range(10**6))
    feed(line, [b"%d,2\n" % next(values) for _ in range(2000)])
    assert wait_for(lambda: subscriber.received(), timeout=30)
    broker.stop()  # in the middle of the stream: the broker saves its state
    feed(line, [b"%d,2\n" % next(values) for _ in range(2000)])
    assert run.wait_for_stderr(f"mqtt {url}: connection lost")
    broker.start()
    feed(line, [b"%d,2\n" % next(values) for _ in range(2000)])
    sent = next(values)

    def arrived():
        return {json.loads(p)["payload"]["field_0"] for _, p in subscriber.received()}
    assert wait_for(lambda: len(arrived()) == sent, timeout=90), (sent, len(arrived()), run.stderr())
    run.signal(signal.SIGINT)
    assert run.wait() == 0, run.stderr()
    err = run.stderr()
    taken, _ = summary_counts(err)
    published, queued, dropped = mqtt_summary(err)
    assert taken["s"] == sent == published and (queued, dropped) == (0, 0), err
    received = subscriber.received()
    assert arrived() == set(range(sent))
    print(f"{len(received) - sent} duplicates of {sent} records across the restart")


def test_broker_away_for_the_whole_run(tmp_path, pty_line):
    # Nothing listens on the port: records wait in the queue of 100, the
    # oldest dropped and counted, and the exit waits only as long as told.
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    jsonl = tmp_path / "r.jsonl"
    run = Orvix(tmp_path, "run", config, "--jsonl", str(jsonl), "--mqtt", f"mqtt://127.0.0.1:{free_port()}",
                "--mqtt-queue", "100", "--mqtt-flush-timeout", "0.5")
    wait_raw(line)
    feed(line, [b"%d,3\n" % n for n in range(1000)])
    assert wait_for(lambda: jsonl.exists() and jsonl.read_bytes().count(b"\n") == 1000, timeout=30)
    run.signal(signal.SIGINT)
    assert run.wait() == 0, run.stderr()
    taken, _ = summary_counts(run.stderr())
    assert taken == {"s": 1000}
    assert mqtt_summary(run.stderr()) == (0, 100, 900)
    assert run.stderr().count("cannot connect to the broker; trying again") == 1


def test_a_broker_that_never_answers_connect_is_reported_while_running(tmp_path, pty_line):
    # Something takes the TCP connection and says nothing: the run says so
    # while it goes on, not only in its summary.
    silent = socket.create_server(("127.0.0.1", 0))
    try:
        line = pty_line()
        config = write_config(tmp_path / "c.json", serial_source("s", line))
        port = silent.getsockname()[1]
        run = Orvix(tmp_path, "run", config, "--jsonl", os.devnull, "--mqtt", f"mqtt://127.0.0.1:{port}",
                    "--mqtt-flush-timeout", "0")
        report = f"orvix: mqtt 127.0.0.1:{port} accepted the connection but has not answered CONNECT for 10 s\n"
        assert run.wait_for_stderr(report, timeout=60), run.stderr()
        run.signal(signal.SIGTERM)
        assert run.wait() == 0, run.stderr()
        assert run.stderr().count(report) == 1
    finally:
        silent.close()


@pytest.mark.one_interpreter
def test_a_user_is_held_to_the_broker_acl(tmp_path, pty_line, brokers):
    # The user may write under plant/ only. What the command sends elsewhere
    # never reaches a subscriber (mosquitto acknowledges or drops the
    # connection); a record sent under plant/ afterwards shows that anything
    # accepted before it would have arrived by then.
    broker = brokers(users={"sensor": "s3cret", "reader": "r3ad"},
                     acl="user sensor\ntopic write plant/#\n\nuser reader\ntopic read #\n").start()
    subscriber = brokers.subscribe(broker, "#", user="reader", password="r3ad")
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    password = tmp_path / "password"
    password.write_text("s3cret\n")
    sent = 0
    for prefix, count, arrived in (("plant", 20, 20), ("elsewhere", 20, None), ("plant", 1, 21)):
        run = Orvix(tmp_path, "run", config, "--mqtt", f"mqtt://127.0.0.1:{broker.port}/{prefix}",
                    "--mqtt-user", "sensor", "--mqtt-password-file", str(password), "--mqtt-flush-timeout", "1")
        wait_raw(line)
        feed(line, [b"%d,1\n" % n for n in range(sent, sent + count)])
        sent += count
        assert run.wait_for_stderr(f"/{prefix}: connected"), run.stderr()
        if arrived:
            assert wait_for(lambda: len(subscriber.received()) >= arrived, timeout=30), run.stderr()
        run.signal(signal.SIGTERM)
        assert run.wait() == 0, run.stderr()
    got = subscriber.received()
    assert {topic for topic, _ in got} == {"plant/s"}
    assert [json.loads(p)["payload"]["field_0"] for _, p in got] == list(range(20)) + [40]
    # A wrong password is refused, said once.
    password.write_text("wrong\n")
    run = Orvix(tmp_path, "run", config, "--mqtt", f"mqtt://127.0.0.1:{broker.port}/plant",
                "--mqtt-user", "sensor", "--mqtt-password-file", str(password), "--mqtt-flush-timeout", "0")
    refused = f"orvix: mqtt mqtt://127.0.0.1:{broker.port}/plant: the broker refused the connection: "
    assert run.wait_for_stderr(refused, timeout=30), run.stderr()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    assert run.stderr().count(refused) == 1, run.stderr()


@pytest.mark.one_interpreter
def test_tls_connects_once_the_broker_shows_a_trusted_certificate(tmp_path, pty_line, brokers):
    # First the broker's certificate is from a CA the command does not
    # trust: it keeps trying (a TLS failure does not end its thread), and
    # publishes once the broker shows one it trusts.
    trusted, other = make_certificates(tmp_path / "trusted"), make_certificates(tmp_path / "other")
    broker = brokers("wrong", tls=other).start()
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    run = Orvix(tmp_path, "run", config, "--mqtt", f"mqtts://127.0.0.1:{broker.port}", "--mqtt-ca",
                str(trusted["ca"]))
    wait_raw(line)
    feed(line, [b"%d,1\n" % n for n in range(30)])
    assert run.wait_for_stderr("cannot connect to the broker; trying again, records wait in the queue"), run.stderr()
    broker.stop()
    broker = brokers("right", tls=trusted, port=broker.port).start()
    subscriber = brokers.subscribe(broker, "orvix/#", tls=trusted)
    assert wait_for(lambda: len(subscriber.received()) >= 30, timeout=60), run.stderr()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
    assert mqtt_summary(run.stderr()) == (30, 0, 0)


def test_the_system_cas_come_from_ssl_cert_file(tmp_path, pty_line, brokers):
    # No --mqtt-ca: the CAs are the system's, which SSL_CERT_FILE names.
    tls = make_certificates(tmp_path / "certs")
    broker = brokers(tls=tls).start()
    subscriber = brokers.subscribe(broker, "orvix/#", tls=tls)
    line = pty_line()
    config = write_config(tmp_path / "c.json", serial_source("s", line, parser="csv"))
    env = {k: v for k, v in os.environ.items() if k != "SSL_CERT_DIR"}
    run = Orvix(tmp_path, "run", config, "--mqtt", f"mqtts://127.0.0.1:{broker.port}",
                env=dict(env, SSL_CERT_FILE=str(tls["ca"])))
    wait_raw(line)
    feed(line, [b"%d,1\n" % n for n in range(10)])
    assert wait_for(lambda: len(subscriber.received()) >= 10, timeout=30), run.stderr()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0, run.stderr()
