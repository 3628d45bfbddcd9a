"""The repaired wheels in dist/ (made by scripts/wheel.sh) work where nothing
of the build is.

For each CPython 3.12+ on the machine, its wheel is installed into a fresh
venv that has none of the project's build tools. Every library the installed
module needs must resolve inside the wheel or to the C and C++ runtime, and
no RPATH may lead anywhere but next to the module. Then, with the system's
spdlog and fmt libraries and the project's build trees out of sight (a
private mount namespace covers them), the module is imported, the README's
with-block example runs, and `orvix read` reads a batch that the module
exported, and the module's MQTT client publishes over TLS (with the OpenSSL
the wheel brought) to a mosquitto the test starts. A second venv gets the
wheel with its extras (mqtt, now empty, parquet and zstd), from the extras'
wheels that scripts/wheel.sh downloaded and nothing else, and `orvix run`
records to JSON Lines and Parquet and queues for a broker there.

Run by scripts/test.sh after scripts/wheel.sh; ORVIX_DIST names another
folder of wheels, ORVIX_EXTRAS another folder of the extras' wheels.
"""

import glob
import json
import os
import re
import socket
import subprocess
import sys
import time
import warnings
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from mqtt_broker import Broker, Subscriber, make_certificates  # noqa: E402
DIST = Path(os.environ.get("ORVIX_DIST", ROOT / "dist"))
README = ROOT / "README.md"
EXTRAS = Path(os.environ.get("ORVIX_EXTRAS", ROOT / "build" / "wheel" / "extras"))

# Libraries every Linux machine with a C++ runtime has (zlib, for the MQTT
# spool's CRCs, among them: the manylinux policy counts it as the system's);
# anything else the module needs must come with the wheel.
RUNTIME = re.compile(r"^(libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libz\.so\.1|"
                     r"ld-linux[-\w.]*\.so\.\d|linux-(vdso|gate)\.so\.1)$")

# A clean process environment: nothing that could lead the loader or the
# interpreter to the build (no LD_LIBRARY_PATH, LD_PRELOAD, PYTHONPATH).
CLEAN_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PIP_CONFIG_FILE": os.devnull,
             "PIP_DISABLE_PIP_VERSION_CHECK": "1"}


def interpreters():
    """{"3.13": path, ...}: the CPythons that scripts/wheel.sh built for."""
    out = subprocess.run([str(ROOT / "scripts/pythons.sh")], capture_output=True, text=True, check=True)
    found = {}
    for py in out.stdout.split():
        minor = subprocess.run([py, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                               capture_output=True, text=True, check=True).stdout.strip()
        found[minor] = py
    return found


PYTHONS = interpreters()


def wheel_for(minor):
    tag = "cp" + minor.replace(".", "")
    found = sorted(DIST.glob(f"orvix_core-*-{tag}-{tag}-manylinux_*.whl"))
    assert len(found) == 1, f"want one repaired {tag} wheel in {DIST}, have {found} (run scripts/wheel.sh)"
    return found[0]


# Bundled libraries the system also has: hidden while the wheel runs. (The
# OpenSSL the wheel bundles stays visible: Python's own ssl module needs the
# system's.)
HIDDEN = ("libspdlog", "libfmt", "libmosquitto")
# Libraries every wheel must bundle: the module's own needs beyond the runtime.
BUNDLED = ("libspdlog", "libfmt", "libmosquitto", "libssl", "libcrypto")


def hidden_paths():
    """The system's copies of HIDDEN (real files, not links): those the
    loader's cache knows and any in the usual folders."""
    names = [p for folder in ("/usr/lib/*", "/usr/local/lib") for lib in HIDDEN
             for p in glob.glob(f"{folder}/{lib}.so*")]
    cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    names += re.findall(r"=> (\S+)", cache)
    pattern = re.compile(r"(" + "|".join(HIDDEN) + r")\.so")
    return sorted({os.path.realpath(p) for p in names if pattern.match(Path(p).name) and os.path.exists(p)})


# Covers each hidden library with an empty file and the build folder with an
# empty tmpfs, checks both took, then runs the command.
HIDE = r"""
set -eu
empty=$1 build=$2 n=$3
shift 3
while [ "$n" -gt 0 ]; do
    mount --bind "$empty" "$1"
    [ ! -s "$1" ]
    shift
    n=$((n - 1))
done
if [ -d "$build" ]; then
    mount -t tmpfs tmpfs "$build"
    [ -z "$(ls -A "$build")" ]
fi
exec "$@"
"""


def namespace_prefix():
    """The command that gives a child a mount namespace of its own, or None
    where this user may not make one."""
    prefix = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    try:
        ok = subprocess.run(prefix + ["true"], capture_output=True).returncode == 0
    except FileNotFoundError:
        ok = False
    return prefix if ok else None


NAMESPACE = namespace_prefix()


class CleanVenv:
    """A fresh venv with one wheel installed, and a way to run its
    interpreter with the build and the system's spdlog and fmt hidden."""

    def __init__(self, python, wheel, where, extras=None):
        self.dir = where / "venv"
        self.python = str(self.dir / "bin" / "python")
        self.where = where
        subprocess.run([python, "-m", "venv", str(self.dir)], check=True, env=CLEAN_ENV)
        what = ["--no-deps", str(wheel)]
        if extras:
            what = ["--find-links", str(EXTRAS), f"{wheel}[{extras}]"]
        subprocess.run([self.python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "--no-index", *what], check=True, env=CLEAN_ENV)
        self._empty = where / "empty"
        self._empty.write_bytes(b"")

    def run(self, *args, timeout=120, env=None):
        cmd = [self.python, *args]
        if NAMESPACE:
            hide = hidden_paths()
            cmd = [*NAMESPACE, "sh", "-c", HIDE, "sh", str(self._empty), str(ROOT / "build"),
                   str(len(hide)), *hide, *cmd]
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                              cwd=self.where, env=dict(CLEAN_ENV, **(env or {})))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout

    def module_path(self):
        """The installed extension module, found without importing it."""
        found = list(self.dir.glob("lib/python3.*/site-packages/_orvix_core.*.so"))
        assert len(found) == 1, found
        return found[0]


@pytest.fixture(scope="module", params=sorted(PYTHONS), ids=lambda minor: f"py{minor}")
def venv(request, tmp_path_factory):
    if not NAMESPACE:
        warnings.warn("no mount namespace here: the system's spdlog and fmt stay visible; "
                      "only the ldd and RPATH checks show the wheel needs neither")
    minor = request.param
    return CleanVenv(PYTHONS[minor], wheel_for(minor), tmp_path_factory.mktemp(f"wheel-{minor}"))


@pytest.fixture(scope="module", params=sorted(PYTHONS), ids=lambda minor: f"py{minor}")
def venv_with_extras(request, tmp_path_factory):
    minor = request.param
    assert list(EXTRAS.glob("pyarrow-*.whl")), f"no extras' wheels in {EXTRAS} (run scripts/wheel.sh)"
    return CleanVenv(PYTHONS[minor], wheel_for(minor), tmp_path_factory.mktemp(f"extras-{minor}"),
                     extras="mqtt,parquet,zstd")


def test_one_wheel_per_python_and_its_contents():
    metadata_lines = None
    for minor in PYTHONS:
        with zipfile.ZipFile(wheel_for(minor)) as whl:
            names = whl.namelist()
            abi = minor.replace(".", "")
            assert any(re.fullmatch(rf"_orvix_core\.cpython-{abi}-[\w-]+\.so", n) for n in names), names
            # The stubs: beside the module for IDEs, and as a stub package for type checkers.
            assert {"_orvix_core.pyi", "_orvix_core-stubs/__init__.pyi", "_orvix_core-stubs/py.typed"} <= set(names)
            bundled = {Path(n).name.split("-")[0] for n in names
                       if n.startswith("orvix_core.libs/") and not n.endswith("/")}
            assert set(BUNDLED) <= bundled, names
            # Each bundled library's licence text travels with it.
            dist_info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
            for lib in bundled:
                text = whl.read(f"{dist_info}/licenses/bundled/{lib}.txt").decode()
                assert "Copyright" in text or "copyright" in text, lib
            assert "Apache License" in whl.read(f"{dist_info}/licenses/bundled/libssl.txt").decode()
            metadata = whl.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
        lines = metadata.splitlines()
        metadata_lines = metadata_lines or lines
        assert "Requires-Python: >=3.12" in lines
        # The pure package, its command and its extras.
        assert {"orvix_core/__init__.py", "orvix_core/cli.py", "orvix_core/shm.py", "orvix_core/py.typed",
                "orvix_core/sinks/__init__.py"} <= set(names)
        with zipfile.ZipFile(wheel_for(minor)) as whl:
            entry_points = whl.read(next(n for n in names if n.endswith(".dist-info/entry_points.txt"))).decode()
        assert "orvix = orvix_core.__main__:command" in entry_points.splitlines()
        assert {"Provides-Extra: mqtt", "Provides-Extra: parquet", "Provides-Extra: zstd"} <= set(lines)
        assert {"Classifier: Operating System :: POSIX :: Linux", "Classifier: Operating System :: POSIX",
                f"Classifier: Programming Language :: Python :: {minor}"} <= set(lines)
        assert "Description-Content-Type: text/markdown" in lines
        # The long description is the README itself.
        assert metadata.split("\n\n", 1)[1].strip() == README.read_text().strip()
        # No licence and no project URLs were chosen: none may appear.
        assert not [line for line in lines if line.startswith(("License", "Project-URL", "Home-page"))]


def test_installed_without_the_build_tools(venv):
    listed = subprocess.run([venv.python, "-m", "pip", "list", "--format=json"], capture_output=True,
                            text=True, check=True, env=CLEAN_ENV).stdout
    assert sorted(p["name"] for p in json.loads(listed)) == ["orvix-core", "pip"]


def test_every_library_resolves_inside_the_wheel_or_to_the_runtime(venv):
    module = venv.module_path()
    site = module.parent
    ldd = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True, env=CLEAN_ENV).stdout
    vendored = site / "orvix_core.libs"
    resolved = []
    for line in ldd.splitlines():
        assert "not found" not in line, ldd
        m = re.match(r"\s*(\S+)(?: => (\S+))?", line)
        name, path = m[1], m[2] or m[1]
        resolved.append(name)
        if not RUNTIME.match(Path(name).name):
            assert Path(path).resolve().parent == vendored.resolve(), f"{name} resolves to {path}:\n{ldd}"
    assert any(n.startswith("libspdlog") for n in resolved), ldd
    # No RPATH or RUNPATH leads anywhere but to a folder next to the module.
    for so in [module, *vendored.iterdir()]:
        dynamic = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True, check=True).stdout
        for paths in re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic):
            assert all(p.startswith("$ORIGIN") for p in paths.split(":")), f"{so.name}: {paths}"


def test_imports_and_runs_the_readme_example(venv):
    imported = venv.run("-c", "import _orvix_core, importlib.metadata as m; "
                              "print(_orvix_core.__file__, _orvix_core.version(), m.version('orvix-core'))")
    assert imported.split() == [str(venv.module_path()), "0.1.0", "0.1.0"]
    code = re.search(r"```python\n(.*?)```", README.read_text(), re.S).group(1)
    assert "thermo b'{\"h\":40,\"t\":21.5}'" in venv.run("-c", code).splitlines()


SHM_CHECK = """
import json, os, subprocess, sys, time
import _orvix_core

master, slave = os.openpty()
config = {"sources": [{"id": "wheel", "protocol": "serial", "options": {
    "port": os.ttyname(slave), "parser": "raw"}}]}
with _orvix_core.OrvixRuntime(json.dumps(config)) as rt:
    batch, deadline = [], time.monotonic() + 30
    while not batch and time.monotonic() < deadline:
        os.write(master, b"from the wheel\\n")
        time.sleep(0.2)
        batch = rt.get_messages()
    seen = subprocess.run([sys.executable, "-m", "orvix_core", "read", "--json"], capture_output=True,
                          text=True, check=True)
print(json.dumps({"drained": [[m.source_id, m.payload.decode()] for m in batch],
                  "segment": json.loads(seen.stdout)}))
"""


def test_shared_memory_reader_sees_the_exported_batch(venv):
    out = json.loads(venv.run("-c", SHM_CHECK).splitlines()[-1])
    drained = out["drained"]
    assert drained and all(m == ["wheel", '{"raw":"from the wheel"}'] for m in drained)
    segment = out["segment"]
    assert segment["record_count"] == len(drained)
    assert [[r["source_id"], r["payload"]] for r in segment["records"]] == drained


MQTT_CHECK = """
import json, sys
import _orvix_core

port, ca = int(sys.argv[1]), sys.argv[2] or None
client = _orvix_core.MqttClient("127.0.0.1", port, tls=True, ca=ca, prefix="wheel")
client.publish_lines(b'{"source_id":"tls","protocol":"serial","timestamp":1.5,"payload":{"n":1}}\\n')
done = client.flush(30)
print(json.dumps({"done": done, "events": client.take_events(), "stats": client.stats()}))
client.close()
"""


def test_mqtt_over_tls_with_the_bundled_openssl(venv, tmp_path):
    # The CAs given, then the system's: $SSL_CERT_FILE (the bundled OpenSSL
    # was built for Debian's layout; the client asks the environment and
    # Python where this system keeps them).
    tls = make_certificates(tmp_path / "certs")
    broker = Broker(tmp_path / "broker", tls=tls)
    broker.start()
    subscriber = None
    try:
        subscriber = Subscriber(broker, "wheel/#", tls=tls)
        for ca, env in ((str(tls["ca"]), None), ("", {"SSL_CERT_FILE": str(tls["ca"])})):
            out = json.loads(venv.run("-c", MQTT_CHECK, str(broker.port), ca, env=env).splitlines()[-1])
            assert out["done"] and out["stats"]["published"] == 1, out
            assert out["events"] == [f"mqtt 127.0.0.1:{broker.port}: connected"], out
        deadline = time.monotonic() + 30
        while len(subscriber.received()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [topic for topic, _ in subscriber.received()] == ["wheel/tls", "wheel/tls"]
    finally:
        if subscriber is not None:
            subscriber.close()
        broker.stop()


ORVIX_CHECK = """
import json, os, subprocess, sys, termios, time
import pyarrow.parquet as pq

orvix = os.path.join(os.path.dirname(sys.executable), "orvix")
master, slave = os.openpty()
config = {"shm_name": f"orvix_wheel_{os.getpid()}", "sources": [{"id": "wheel", "protocol": "serial",
          "options": {"port": os.ttyname(slave), "parser": "csv"}}]}
with open("c.json", "w") as f:
    json.dump(config, f)
run = subprocess.Popen([orvix, "run", "c.json", "--duration", "3", "--jsonl", "r.jsonl", "--parquet", "r.parquet",
                        "--mqtt", "mqtt://127.0.0.1:" + sys.argv[1], "--mqtt-flush-timeout", "0",
                        "--compress", "zstd"],
                       stderr=subprocess.PIPE, text=True)
deadline = time.monotonic() + 30
while termios.tcgetattr(slave)[3] & termios.ICANON and time.monotonic() < deadline:
    time.sleep(0.01)
for n in range(10):
    os.write(master, b"%d,1\\n" % n)
err = run.communicate(timeout=60)[1]
assert run.returncode == 0, err
with open("r.jsonl", "rb") as f:
    records = [json.loads(line)["payload"] for line in f]
print(json.dumps({"jsonl": records, "parquet": pq.read_table("r.parquet").column("payload").to_pylist(),
                  "summary": err}))
"""


def test_orvix_command_with_its_extras(venv_with_extras):
    listed = subprocess.run([venv_with_extras.python, "-m", "pip", "list", "--format=json"],
                            capture_output=True, text=True, check=True, env=CLEAN_ENV).stdout
    # jsonschema and prometheus_client come with the package itself; the
    # mqtt extra brings nothing (the client is the module's own).
    names = {p["name"] for p in json.loads(listed)}
    assert {"orvix-core", "pyarrow", "zstandard", "jsonschema"} <= names and "paho-mqtt" not in names
    with socket.socket() as s:  # a port where no broker listens
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = json.loads(venv_with_extras.run("-c", ORVIX_CHECK, str(port)).splitlines()[-1])
    assert out["jsonl"] == [{"field_0": n, "field_1": 1} for n in range(10)]
    assert [json.loads(p) for p in out["parquet"]] == out["jsonl"]
    assert f"mqtt mqtt://127.0.0.1:{port}: 0 published, 10 queued at exit, 0 dropped" in out["summary"]
