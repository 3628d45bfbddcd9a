"""_orvix_core.MqttClient, the module's MQTT client, through its Python
interface and against a real mosquitto started by the test: records out,
subscriptions in through a readable descriptor, what it refuses, a forked
child, and the end of the interpreter with clients still open."""

import errno
import json
import os
import selectors
import subprocess
import sys
import textwrap

import pytest

import _orvix_core
from mqtt_broker import brokers, free_port, make_certificates  # noqa: F401 (brokers: a fixture)
from support import wait_for


def record(source_id, n):
    return b'{"source_id":%s,"protocol":"serial","timestamp":%d.5,"payload":{"n":%d}}\n' % (
        json.dumps(source_id).encode(), n, n)


def test_records_out_and_subscriptions_in(brokers):
    broker = brokers().start()
    sender = _orvix_core.MqttClient("127.0.0.1", broker.port, prefix="plant/line1", status_topic="plant/status",
                                    retain=True)
    receiver = _orvix_core.MqttClient("127.0.0.1", broker.port, qos=0, client_id="orvix-receiver")
    receiver.subscribe("plant/line1/#", qos=1)
    receiver.subscribe("plant/status")
    assert wait_for(lambda: receiver.stats()["connected"] and sender.stats()["connected"])
    # Live, or retained when the subscription came after it.
    assert wait_for(lambda: [m[:2] for m in receiver.take_incoming()] == [("plant/status", b"online")])
    lines = [record("thermo", n) if n % 2 else record("a+b", n) for n in range(20)]
    assert sender.publish_lines(b"".join(lines)) == 20
    assert sender.flush(10)
    selector = selectors.DefaultSelector()
    selector.register(receiver.fileno(), selectors.EVENT_READ)
    got = []
    while len(got) < 20:
        assert selector.select(10), got
        got += receiver.take_incoming()
    assert not selector.select(0)  # taken: no longer readable
    # Each record's JSON Lines object, without the newline, in order per
    # source, on PREFIX/SOURCE_ID with the wildcards replaced.
    want = [("plant/line1/thermo" if n % 2 else "plant/line1/a_b", line[:-1], False)
            for n, line in enumerate(lines)]
    assert sorted(got, key=lambda m: m[1]) == sorted(want, key=lambda m: m[1])
    for topic in {t for t, _, _ in want}:
        assert [m for m in got if m[0] == topic] == [m for m in want if m[0] == topic]
    # Retained: a subscriber that comes later gets each source's last one.
    late = _orvix_core.MqttClient("127.0.0.1", broker.port)
    late.subscribe("plant/line1/+")
    assert wait_for(lambda: len(late.stats()) and late.stats()["incoming"] >= 2)
    assert sorted(late.take_incoming()) == [("plant/line1/a_b", lines[18][:-1], True),
                                            ("plant/line1/thermo", lines[19][:-1], True)]
    # One message outside the records' queue.
    assert sender.publish("plant/line1/set/x/result", b'{"ok": true}', qos=1)
    assert wait_for(lambda: receiver.take_incoming() == [("plant/line1/set/x/result", b'{"ok": true}', False)])
    receiver.unsubscribe("plant/line1/#")
    stats = sender.stats()
    assert (stats["taken"], stats["published"], stats["waiting"], stats["dropped"]) == (20, 20, 0, 0)
    assert sender.take_events() == [f"mqtt 127.0.0.1:{broker.port}: connected"]
    sender.close()
    assert wait_for(lambda: ("plant/status", b"offline", False) in receiver.take_incoming())
    with pytest.raises(RuntimeError, match="closed"):
        sender.publish_lines(lines[0])
    for client in (receiver, late):
        client.close(0)


@pytest.mark.parametrize("call, message", [
    (lambda c: c.publish_lines(record("ok", 1) + b'{"protocol":"serial"}\n'), 'does not open with {"source_id":"'),
    (lambda c: c.publish_lines(b'{"source_id":"\\ud800","payload":1}\n'), "is not a JSON string"),
    (lambda c: c.publish_lines(b'{"source_id":"\xff","payload":1}\n'), "not valid UTF-8"),
    (lambda c: c.publish("plant/#", b"x"), "is not a topic one may publish to"),
    (lambda c: c.publish("plant/x", b"x", qos=2), "the QoS must be 0 or 1"),
    (lambda c: c.subscribe("plant/#/x"), "is not a topic pattern one may subscribe to"),
])
def test_refuses_what_cannot_be_published(call, message):
    client = _orvix_core.MqttClient("127.0.0.1", free_port())
    with pytest.raises(ValueError, match=message):
        call(client)
    assert client.stats()["taken"] == 0
    client.close(0)


def test_options_and_tls_files_are_checked_when_made(tmp_path):
    tls = make_certificates(tmp_path / "certs")
    other = make_certificates(tmp_path / "other")
    not_pem = tmp_path / "not.pem"
    not_pem.write_text("hello\n")
    cases = [
        (dict(tls=True, ca=str(tmp_path / "none.pem")), f"cannot set up TLS: {tmp_path}/none.pem: No such file"),
        (dict(tls=True, ca=str(not_pem)), f"cannot set up TLS: {not_pem}: no certificate or crl found"),
        (dict(tls=True, ca=str(tls["ca"]), cert=str(tls["cert"]), key=str(other["key"])),
         f"cannot set up TLS: {other['key']}: key values mismatch"),
        (dict(ca=str(tls["ca"])), "certificates need TLS"),
        (dict(qos=2), "the QoS must be 0 or 1"),
        (dict(prefix="plant/+"), "is not a topic one may publish to"),
        (dict(status_topic=""), "is not a topic one may publish to"),
        (dict(queue_size=0), "at least one record"),
        (dict(spool=str(tmp_path / "spool"), spool_mb=0.0001), "cannot hold a record"),
    ]
    for options, message in cases:
        with pytest.raises(ValueError, match=message):
            _orvix_core.MqttClient("127.0.0.1", 1883, **options)
    assert not (tmp_path / "spool").exists()
    # Given, they make a client; a folder of CA certificates is taken too.
    _orvix_core.MqttClient("127.0.0.1", 1, tls=True, ca=str(tls["ca"].parent), cert=str(tls["cert"]),
                           key=str(tls["key"])).close(0)


def test_a_spool_is_one_clients_at_a_time(tmp_path):
    spool = str(tmp_path / "spool")
    first = _orvix_core.MqttClient("127.0.0.1", free_port(), spool=spool)
    with pytest.raises(BlockingIOError) as refused:
        _orvix_core.MqttClient("127.0.0.1", free_port(), spool=spool)
    assert refused.value.errno == errno.EWOULDBLOCK
    assert refused.value.strerror == f"{spool} is used by another orvix run (pid {os.getpid()})"
    first.publish_lines(record("s", 1))
    first.close(0)
    del first
    second = _orvix_core.MqttClient("127.0.0.1", free_port(), spool=spool)
    assert second.stats()["earlier"] == 1
    second.close(0)


@pytest.mark.filterwarnings("ignore:This process:DeprecationWarning")  # fork() with threads running: the point
def test_a_forked_child_refuses_its_parents_client(brokers):
    broker = brokers().start()
    client = _orvix_core.MqttClient("127.0.0.1", broker.port)
    assert wait_for(lambda: client.stats()["connected"])
    pid = os.fork()
    if pid == 0:
        try:
            client.publish_lines(record("s", 1))
            os._exit(1)
        except RuntimeError as e:
            os._exit(0 if "cannot be used in forked process" in str(e) else 2)
    assert os.waitpid(pid, 0)[1] == 0
    assert client.publish_lines(record("s", 2)) == 1 and client.flush(10)
    client.close()


EXIT_CHILD = textwrap.dedent("""
    import sys, threading, time
    import _orvix_core

    port = int(sys.argv[1])
    live = _orvix_core.MqttClient("127.0.0.1", port, status_topic="plant/exit")
    stuck = _orvix_core.MqttClient("127.0.0.1", int(sys.argv[2]))  # nobody listens there
    stuck.publish_lines(b'{"source_id":"s","protocol":"serial","timestamp":1.5,"payload":{}}\\n')
    threading.Thread(target=stuck.flush, args=(600,), daemon=True).start()
    deadline = time.monotonic() + 30
    while not live.stats()["connected"] and time.monotonic() < deadline:
        time.sleep(0.01)
    print("connected", flush=True)
""")


def test_the_end_of_the_interpreter_stops_open_clients(brokers):
    # Neither is closed, and a thread waits in flush() for ten minutes: the
    # exit hook ends that wait, says "offline" on the status topic and
    # stops both clients' threads.
    broker = brokers().start()
    child = subprocess.run([sys.executable, "-c", EXIT_CHILD, str(broker.port), str(free_port())],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0 and child.stdout == "connected\n", child.stderr
    status = brokers.subscribe(broker, "plant/exit")
    assert wait_for(lambda: status.received() == [("plant/exit", b"offline")])
