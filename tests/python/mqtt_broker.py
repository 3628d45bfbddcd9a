"""A real MQTT broker (Debian's mosquitto) on a free loopback port, and a
subscriber that records what arrives.

The broker's configuration is generated per test: a listener on 127.0.0.1
only, persistence in the test's folder (so a SIGTERM saves the sessions and
queued messages that the next start restores) and ``max_queued_messages 0``,
without which mosquitto silently drops QoS 1 messages queued for a
subscriber beyond 1000."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import threading

import pytest

from support import wait_for


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(folder):
    """A CA and a certificate for 127.0.0.1 that it signed, made with openssl:
    {"ca": path, "cert": path, "key": path}; each folder its own CA."""
    folder.mkdir(exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder, timeout=60)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=orvix test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "san.ext")
    return {"ca": folder / "ca.crt", "cert": folder / "server.crt", "key": folder / "server.key"}


class Broker:
    """mosquitto with a generated configuration; `tls` (from
    make_certificates) adds TLS to the listener, `users` ({name: password})
    turns anonymous access off, `acl` (the text of an ACL file) limits what
    each user may do, `port` is the one a broker of the same folder had."""

    def __init__(self, folder, tls=None, users=None, acl=None, port=None):
        assert shutil.which("mosquitto"), "mosquitto is missing: scripts/setup.sh installs it"
        self.folder = folder
        folder.mkdir(exist_ok=True)
        self.port = port or free_port()
        self.proc = None
        lines = [f"listener {self.port} 127.0.0.1",
                 "persistence true", f"persistence_location {folder}/",
                 "max_queued_messages 0",
                 f"log_dest file {folder}/mosquitto.log",
                 # As root, mosquitto would switch to its own user, who
                 # cannot write here; as anyone else this line does nothing.
                 f"user {pwd.getpwuid(os.geteuid()).pw_name}"]
        if users:
            passwords = folder / "passwords"
            passwords.write_text("")
            for name, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", str(passwords), name, password], check=True,
                               capture_output=True, timeout=30)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        if acl:
            (folder / "acl").write_text(acl)
            lines.append(f"acl_file {folder / 'acl'}")
        else:
            lines.append("allow_anonymous true")
        if tls:
            lines += [f"cafile {tls['ca']}", f"certfile {tls['cert']}", f"keyfile {tls['key']}"]
        self.config = folder / "mosquitto.conf"
        self.config.write_text("\n".join(lines) + "\n")

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.config)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def listening():
            assert self.proc.poll() is None, (self.folder / "mosquitto.log").read_text()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        assert wait_for(listening, timeout=30, interval=0.02)
        return self

    def stop(self):
        """SIGTERM: mosquitto saves its sessions and queued messages, then exits."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.proc = None


class Subscriber:
    """A paho client with a fixed id and a persistent session
    (clean_session=False) subscribed at QoS 1 to `pattern`; keeps every
    message that arrives as (topic, payload), duplicates included."""

    def __init__(self, broker, pattern, tls=None, user=None, password=None):
        import paho.mqtt.client as mqtt
        self.messages = []
        self._lock = threading.Lock()
        self._subscribed = threading.Event()
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"orvix-test-{os.getpid()}-{broker.port}",
                             clean_session=False)
        if user:
            client.username_pw_set(user, password)
        if tls:
            client.tls_set(ca_certs=str(tls["ca"]))
        client.reconnect_delay_set(1, 2)
        client.on_connect = lambda c, u, flags, reason, props: c.subscribe(pattern, qos=1)
        client.on_subscribe = lambda c, u, mid, reasons, props: self._subscribed.set()
        client.on_message = self._on_message
        client.connect("127.0.0.1", broker.port)
        client.loop_start()
        self.client = client
        assert self._subscribed.wait(30)

    def _on_message(self, client, userdata, message):
        with self._lock:
            self.messages.append((message.topic, message.payload))

    def received(self):
        with self._lock:
            return list(self.messages)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def brokers(tmp_path):
    """Factory of brokers (``brokers(name, **Broker options)``) and
    subscribers (``brokers.subscribe(...)``), all stopped at the end of the
    test. Test modules import it to use it."""
    made = []

    def make(name="broker", **kwargs):
        broker = Broker(tmp_path / name, **kwargs)
        made.append(broker)
        return broker

    def subscribe(*args, **kwargs):
        subscriber = Subscriber(*args, **kwargs)
        made.append(subscriber)
        return subscriber

    make.subscribe = subscribe
    yield make
    for thing in reversed(made):
        thing.close() if isinstance(thing, Subscriber) else thing.stop()
