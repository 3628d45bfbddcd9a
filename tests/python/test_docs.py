"""The pages under docs/ stay true to the module: their example
configurations run, their worked payloads are what the drivers send, their
error texts are the ones raised, and every option key the drivers read, every
statistics key they report, every public Python name and every log line the
sources write appears on them. Keys, names and log lines are found in the
sources and in the built module, never in a list kept here, so a new one that
is not documented fails a test that names it."""

import contextlib
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _orvix_core
from _orvix_core import OrvixRuntime
from modbus_peer import ModbusPeer, free_port
from support import config_text, parse_log, serial_source, sink_batch, stats_of, wait_for

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
BUSEMU = Path(os.environ.get("ORVIX_BUSEMU", ROOT / "build/native/busemu/libbusemu.so"))
PROTOCOLS = ("serial", "i2c", "spi", "modbus")

# Options that switch on a feature adding statistics keys. When such a
# feature lands, put its option here: its keys must then be documented too.
OPT_IN_DRIVER_OPTIONS = {"serial": {"reconnect": True, "parser": "nmea"},
                         "i2c": {"reconnect": True, "fifo": True, "sensor_type": "mpu6050"},
                         "spi": {"reconnect": True},
                         "modbus": {"reconnect": True}}
OPT_IN_TOP_LEVEL = {"stream": {"records": 1024}}
# Keys that appear only in a state a source gets into, or with options a
# serial source cannot have beside the nmea parser: (protocol, options, what
# the test does to get it there, None for nothing). "hung_up": a serial port
# without "reconnect" that hangs up; "configuration_refused": options the
# driver refuses (its port is never opened).
OPT_IN_STATES = {"hung_up": ("serial", {}, "hang_up"),
                 "configuration_refused": ("serial", {"parser": "csv", "csv_delimiter": ",,"}, None),
                 "header_missing": ("serial", {"parser": "csv", "csv_header": True}, None)}


def page(name):
    return (DOCS / name).read_text(encoding="utf-8")


def sections(text):
    """{heading: body} of every second-level section, its subsections included."""
    found, heading, fenced = {}, None, False
    for line in text.splitlines():
        fenced ^= line.startswith("```")
        if not fenced and re.match(r"##? ", line):
            heading = line[3:] if line.startswith("## ") else None
            if heading is not None:
                found[heading] = []
        elif heading is not None:
            found[heading].append(line)
    return {heading: "\n".join(body) for heading, body in found.items()}


def section(text, tag):
    """The body of the one section whose heading contains `tag`."""
    matches = [body for heading, body in sections(text).items() if tag in heading]
    assert len(matches) == 1, f"expected one section headed with {tag!r}, found {len(matches)}"
    return matches[0]


def protocol_section(text, protocol):
    return section(text, f"(`{protocol}`)")


def mentions(text, name):
    """True when `name` starts a code span, quoted or not: `name`, `"name"`, `name()`."""
    return re.search(r'`"?' + re.escape(name) + r'(?![\w])', text) is not None


def table_rows(text, header):
    """The cells of every row of each table whose header cells are `header`."""
    rows, lines = [], text.splitlines()
    for i, line in enumerate(lines):
        if [c.strip() for c in line.strip().strip("|").split("|")] != header:
            continue
        for row in lines[i + 2:]:
            if not row.startswith("|"):
                break
            rows.append([c.strip() for c in row.strip().strip("|").split("|")])
    return rows


def code(cell):
    """The text of a cell that is one code span."""
    match = re.fullmatch(r"`([^`]*)`", cell)
    assert match, f"expected one code span, got {cell!r}"
    return match.group(1)


def source_files(*folders):
    """Every C++ source under `folders`, sub-folders included, as (path, code)."""
    for folder in folders:
        for path in sorted((ROOT / folder).rglob("*.[ch]pp")):
            # Comments name keys and log lines in prose; only code counts.
            text = re.sub(r"//[^\n]*|/\*.*?\*/", "", path.read_text(), flags=re.S)
            yield path, text


def test_readme_links_every_page():
    readme = (ROOT / "README.md").read_text()
    pages = sorted(p.name for p in DOCS.glob("*.md"))
    assert pages
    missing = [p for p in pages if f"(docs/{p})" not in readme]
    assert not missing, f"README.md does not link {missing}"
    for name in pages:
        for target in re.findall(r"\]\(([^)#:]+\.md)", page(name)):
            assert (DOCS / target).exists(), f"{name} links {target}, which does not exist"


# --- option keys ---------------------------------------------------------

# How the code reads a configuration key: the JSON library's lookups, and any
# helper named *_option(options, "key", ...).
OPTION_READ = re.compile(
    r'\b(?:value|contains|find|at|count|\w+_option)\(\s*(?:[\w.:>\-\[\]]+\s*,\s*)?"(\w+)"')


def option_keys():
    """{protocol or None: keys}, None for keys read outside one driver's file."""
    keys = {}
    for path, text in source_files("drivers", "runtime"):
        protocol = next((p for p in PROTOCOLS if path.stem == f"{p}_driver"), None)
        keys.setdefault(protocol, set()).update(OPTION_READ.findall(text))
    return keys


def test_every_option_key_is_documented():
    keys = option_keys()
    assert all(keys.get(p) for p in PROTOCOLS), f"no option keys found for some driver: {keys}"
    assert keys.get(None), "no configuration keys found in the runtime"
    text = page("configuration.md")
    missing = [f"{p}: {k}" for p in PROTOCOLS for k in sorted(keys[p])
               if not mentions(protocol_section(text, p), k)]
    missing += [f"(shared): {k}" for k in sorted(keys[None]) if not mentions(text, k)]
    assert not missing, f"configuration.md does not document these option keys: {missing}"


def test_runtime_keys_are_rows_of_the_top_tables():
    # The keys the runtime itself reads (the top level and each source entry)
    # are rows of the first two tables; a blank line inside a table would end
    # it early and leave the rows below it out.
    runtime_keys = set()
    for _, text in source_files("runtime"):
        runtime_keys.update(OPTION_READ.findall(text))
    assert {"sources", "shm_name"} <= runtime_keys
    text = page("configuration.md")
    header = ["Key", "Type", "Default", "Meaning"]
    rows = table_rows(section(text, "Top-level keys"), header) + table_rows(section(text, "Source entries"), header)
    documented = {code(row[0]).strip('"') for row in rows}
    assert not runtime_keys - documented, f"not rows of configuration.md's tables: {runtime_keys - documented}"


def test_documented_options_exist():
    keys = option_keys()
    text = page("configuration.md")
    for protocol in PROTOCOLS:
        rows = table_rows(protocol_section(text, protocol), ["Option", "Type", "Default",
                                                             "Accepted values and meaning"])
        documented = {code(row[0]).strip('"') for row in rows}
        assert documented, f"no option table in the {protocol} section"
        stale = documented - keys[protocol] - keys[None]
        assert not stale, f"configuration.md documents {protocol} options no code reads: {stale}"


# --- the configuration's JSON Schema -------------------------------------

SCHEMA = json.loads((ROOT / "python/orvix_core/config.schema.json").read_text())
KEY_HEADER = ["Key", "Type", "Default", "Meaning"]
OPTION_HEADER = ["Option", "Type", "Default", "Accepted values and meaning"]


def tables(text, header):
    """The rows of each table whose header cells are `header`, one list per table."""
    def cells(line):
        return [c.strip() for c in line.strip().strip("|").split("|")]

    found, lines = [], text.splitlines()
    for i, line in enumerate(lines):
        if cells(line) == header:
            found.append([])
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                found[-1].append(cells(row))
    return found


def doc_types(cell):
    """The JSON types a Type cell names: "array of strings" is an array,
    "array of source entries, an object of them, or `null`" three types."""
    kinds = set()
    cell = re.sub(r"`[^`]*[^\w`][^`]*`", "", cell)  # `[register, value]` names no type
    for part in re.split(r",\s*(?:or\s+)?|\s+or\s+", cell):
        word = re.sub(r"^(?:an?\s+)", "", part.strip().strip("`")).split(" ")[0]
        kinds.add(word)
    return kinds


def schema_types(node):
    """The JSON types a property's schema accepts ("integer" is a number;
    an "enum" without a "type", those of its values); a `$ref` is followed.
    The second value says whether it is one of the numbers of options, which
    also accept booleans (true reads as 1)."""
    ref = node.get("$ref", "")
    while "$ref" in node:
        node = SCHEMA["$defs"][node["$ref"].rsplit("/", 1)[1]]
    names = {str: "string", bool: "boolean", int: "number", float: "number"}
    kinds = node.get("type", sorted({names[type(v)] for v in node.get("enum", [])}))
    kinds = {"number" if k == "integer" else k for k in ([kinds] if isinstance(kinds, str) else kinds)}
    return kinds, ref.endswith(("/int32_number", "/double_number"))


def schema_places():
    """{place: {key: property schema}} of the schema: the top level, the
    stream, a source entry and each protocol's options (its if/then branch)."""
    places = {"top level": SCHEMA["properties"], "stream": SCHEMA["properties"]["stream"]["properties"],
              "source entry": SCHEMA["$defs"]["source"]["properties"]}
    for branch in SCHEMA["$defs"]["source"]["allOf"]:
        protocol = branch["if"]["properties"]["protocol"]["const"]
        ref = branch["then"]["properties"]["options"]["$ref"].rsplit("/", 1)[1]
        places[f"{protocol} options"] = SCHEMA["$defs"][ref]["properties"]
    return places


def doc_places():
    """{place: {key: Type cell}} of configuration.md's tables."""
    text = page("configuration.md")
    top, stream = tables(section(text, "Top-level keys"), KEY_HEADER)
    places = {"top level": top, "stream": stream,
              "source entry": table_rows(section(text, "Source entries"), KEY_HEADER)}
    for heading in sections(text):
        match = re.search(r"\(`(\w+)`\)$", heading)
        if match:
            places[f"{match[1]} options"] = table_rows(protocol_section(text, match[1]), OPTION_HEADER)
    return {place: {code(row[0]).strip('"'): row[1] for row in rows} for place, rows in places.items()}


def test_schema_and_configuration_page_agree():
    # Every documented key is in the schema with its documented type, and
    # the other way round: a key added to one and not the other (a new
    # protocol's section, a new option) is named here with where it is missing.
    assert SCHEMA["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    docs, schema = doc_places(), schema_places()
    problems = [f"{place}: in configuration.md, not in the schema" for place in docs if place not in schema]
    problems += [f"{place}: in the schema, not a section of configuration.md" for place in schema
                 if place not in docs]
    for place in sorted(set(docs) & set(schema)):
        problems += [f"{place}: {key}: in configuration.md, not in the schema"
                     for key in sorted(docs[place].keys() - schema[place].keys())]
        problems += [f"{place}: {key}: in the schema, not in configuration.md"
                     for key in sorted(schema[place].keys() - docs[place].keys())]
        for key in sorted(docs[place].keys() & schema[place].keys()):
            documented = doc_types(docs[place][key])
            accepted, option_number = schema_types(schema[place][key])
            if option_number and documented == {"number"}:
                documented = {"number", "boolean"}  # see "Numbers in options"
            if documented != accepted:
                problems.append(f"{place}: {key}: configuration.md says {sorted(documented)}, "
                                f"the schema accepts {sorted(accepted)}")
    assert not problems, "configuration.md and config.schema.json differ:\n" + "\n".join(problems)


@pytest.mark.parametrize("config, message", table_rows(page("configuration.md"),
                                                       ["Configuration", "`RuntimeError` message"]))
def test_documented_type_errors(config, message):
    rt = OrvixRuntime(code(config))
    with pytest.raises(RuntimeError) as raised:
        rt.start()
    rt.stop()
    assert str(raised.value) == code(message)


# --- example configurations and worked payloads, run on emulated devices --

CHILD = textwrap.dedent("""
    import ctypes, json, os, sys, termios, time
    import _orvix_core

    emu = ctypes.CDLL(sys.argv[1])
    emu.busemu_advance_clock.argtypes = [ctypes.c_ulonglong]
    job = json.loads(sys.argv[2])
    for path, data in job["i2c"].items():
        data = bytes.fromhex(data)
        for addr in range(128):  # whatever address the configuration names answers
            emu.busemu_add_i2c(path.encode(), addr)
            emu.busemu_set_registers(path.encode(), addr, 0, data, len(data))
    # Chip models in their place: the datasheet's BMP280, a level MPU.
    for path, addr, kind, registers in job["models"]:
        getattr(emu, "busemu_add_" + kind)(path.encode(), addr)
        for reg, data in registers:
            data = bytes.fromhex(data)
            emu.busemu_set_registers(path.encode(), addr, reg, data, len(data))
    for path, data in job["spi"].items():
        data = bytes.fromhex(data)
        emu.busemu_add_spi(path.encode())
        if data:
            emu.busemu_set_frames(path.encode(), data, len(data), 1)
    ptys = []
    for entry in job["config"]["sources"]:
        if entry["protocol"] == "serial":
            master, slave = os.openpty()
            entry["options"]["port"] = os.ttyname(slave)
            ptys.append((master, slave, job["lines"][entry["id"]]))

    got = {source_id: [] for source_id in job["expect"]}
    with _orvix_core.OrvixRuntime(json.dumps(job["config"])) as rt:
        deadline = time.monotonic() + 30
        # Write once each driver has put its line in raw mode.
        while any(termios.tcgetattr(s)[3] & termios.ICANON for _, s, _ in ptys) \\
                and time.monotonic() < deadline:
            time.sleep(0.005)
        for master, _, line in ptys:
            os.write(master, line.encode() + b"\\n")
        while not all(got.values()) and time.monotonic() < deadline:
            for m in rt.get_messages():
                got.setdefault(m.source_id, []).append([m.protocol, m.payload.decode("utf-8", "replace")])
            time.sleep(0.005)
            emu.busemu_advance_clock(5000)
        stats = json.loads(rt.get_stats())
    print("RESULT " + json.dumps({"messages": got, "stats": stats}))
""")


# The datasheet's BMP280 calibration (0x88..0x9F) and sample measurement
# (0xF7..0xFC), and an MPU lying level and still (0x3B..0x48).
BMP280_REGISTERS = [[0x88, "706b436718fc7d8e43d6d00b270b8c00f9ff8c3cf8c67017"], [0xF7, "655ac07eed00"]]
MPU_REGISTERS = [[0x3B, "0000000040000000000000000000"]]


def run_on_emulated_devices(config, i2c=None, spi=None, lines=None, models=None):
    """Runs `config` in a child interpreter with the bus emulation preloaded:
    `i2c`/`spi` map bus paths to the bytes they answer (hex), `models` lists
    chip models put on the I2C buses ([path, address, "bmp280" | "mpu6050" |
    "mpu9250", [[register, hex bytes], ...]]; the emulated clock runs
    while the child waits), `lines` maps serial source ids to the line their
    pseudo-terminal sends. Returns the messages by source, the statistics
    while running, and the log lines."""
    if not BUSEMU.exists():
        pytest.fail(f"{BUSEMU} is missing: build the native tests first (scripts/test.sh does)")
    job = {"config": config, "i2c": i2c or {}, "spi": spi or {}, "lines": lines or {},
           "models": models or [], "expect": [e["id"] for e in config["sources"]]}
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p] + [str(BUSEMU)]
    env = dict(os.environ, LD_PRELOAD=":".join(preload))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(BUSEMU), json.dumps(job)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    result = json.loads(next(line for line in out if line.startswith("RESULT "))[len("RESULT "):])
    result["logs"] = parse_log(proc.stdout)
    return result


def example_configurations():
    """Every ```json block of the pages that configures sources."""
    found = []
    for path in sorted(DOCS.glob("*.md")):
        for block in re.findall(r"```json\n(.*?)```", path.read_text(encoding="utf-8"), re.S):
            config = json.loads(block)
            if isinstance(config, dict) and "sources" in config:
                found.append(pytest.param(config, id=f"{path.name}:{len(found)}"))
    return found


def test_pages_hold_examples_for_every_protocol():
    protocols = {e["protocol"] for p in example_configurations() for e in p.values[0]["sources"]}
    assert protocols == set(PROTOCOLS)


@contextlib.contextmanager
def modbus_peers(sources, tmp_path):
    """pymodbus's server behind every Modbus source of `sources` (changed in
    place to reach it): one per transport, each unit's tables zeros from 0
    to the last register its sources read."""
    devices = {}
    for entry in sources:
        if entry["protocol"] != "modbus":
            continue
        options = entry["options"]
        transport = options.get("transport", "tcp")
        unit = devices.setdefault(transport, {}).setdefault(str(options.get("unit", 1)), {})
        for register in options.get("registers", []):
            width = {"32": 2, "64": 4}.get(register.get("type", "")[-2:], 1)
            table = unit.setdefault(register.get("table", "holding"), {"0": []})["0"]
            table.extend([0] * max(0, register["address"] + width - len(table)))
    peers = {transport: ModbusPeer(transport, units, tmp_path) for transport, units in devices.items()}
    try:
        for entry in sources:
            if entry["protocol"] == "modbus":
                options = entry["options"]
                options.update(peers[options.get("transport", "tcp")].options)
                options["parity"] = "none"  # all a pseudo-terminal keeps
                options["poll_interval_us"] = min(options.get("poll_interval_us", 1000000), 100000)
        yield peers
    finally:
        for peer in peers.values():
            peer.close()


@pytest.mark.parametrize("config", example_configurations())
def test_example_configuration_runs(config, tmp_path):
    # Constructed as printed; started with every port and bus replaced by a
    # pseudo-terminal or an emulated bus (never the machine's real devices),
    # each source must deliver a message without a warning or an error.
    OrvixRuntime(json.dumps(config))
    # The chips the I2C examples name are the emulation's models of them.
    runnable = json.loads(json.dumps(config))
    i2c, spi, lines, models = {}, {}, {}, []
    for n, entry in enumerate(runnable["sources"]):
        if entry["protocol"] == "serial":
            lines[entry["id"]] = "1"
            options = entry["options"]
            for key, kept in (("data_bits", 8), ("parity", "none")):  # all a pseudo-terminal keeps
                if key in options:
                    options[key] = kept
        else:
            path = f"/busemu/doc-{entry['protocol']}-{n}"
            options = entry["options"]
            options["bus"] = path
            (i2c if entry["protocol"] == "i2c" else spi)[path] = ""
            kind = options.get("sensor_type")
            if entry["protocol"] == "i2c" and kind in ("bmp280", "mpu6050", "mpu9250"):
                registers = BMP280_REGISTERS if kind == "bmp280" else MPU_REGISTERS
                models.append([path, options.get("device_address", 104) & 0xFF, kind, registers])
    with modbus_peers(runnable["sources"], tmp_path):
        result = run_on_emulated_devices(runnable, i2c=i2c, spi=spi, lines=lines, models=models)
    silent = [e["id"] for e in config["sources"] if not result["messages"].get(e["id"])]
    assert not silent, f"no message from {silent}; log: {result['logs']}"
    complaints = [line for line in result["logs"] if line[0] != "info"]
    assert not complaints
    assert all(d["running"] and d["errors"] == 0 for d in result["stats"]["drivers"])


SERIAL_PAYLOADS = ["Options", "Line received", "Payload"]
BUS_PAYLOADS = ["Protocol", "sensor_type", "Bytes read (hex)", "Payload"]


def test_worked_payloads():
    text = page("payloads.md")
    serial_rows = table_rows(text, SERIAL_PAYLOADS)
    bus_rows = table_rows(text, BUS_PAYLOADS)
    assert serial_rows and bus_rows
    sources, i2c, spi, lines, expected = [], {}, {}, {}, {}
    for n, (options, line, payload) in enumerate(serial_rows):
        source_id = f"serial-{n}"
        sources.append({"id": source_id, "protocol": "serial", "options": json.loads(code(options))})
        lines[source_id] = code(line)
        expected[source_id] = ["serial", code(payload)]
    for n, (protocol, sensor_type, data, payload) in enumerate(bus_rows):
        protocol, data = code(protocol), bytes.fromhex(code(data))
        source_id, path = f"{protocol}-{n}", f"/busemu/payload-{protocol}-{n}"
        options = {"bus": path, "sensor_type": code(sensor_type).strip('"'), "poll_interval_us": 2000}
        if protocol == "i2c":
            options.update(register_address=0, read_length=len(data))
            i2c[path] = data.hex()
        else:
            assert len(data) == 4, "an SPI poll reads exactly 4 bytes"
            spi[path] = data.hex()
        sources.append({"id": source_id, "protocol": protocol, "options": options})
        expected[source_id] = [protocol, code(payload)]
    result = run_on_emulated_devices({"sources": sources}, i2c=i2c, spi=spi, lines=lines)
    wrong = {sid: (want, result["messages"][sid][:1]) for sid, want in expected.items()
             if result["messages"][sid][:1] != [want]}
    assert not wrong, f"payloads.md says (want, got): {wrong}"


MODBUS_PAYLOADS = ["Entry", "Registers (or bit) read", "Value"]


def test_worked_modbus_payloads(tmp_path):
    # Each row: one unit holding the row's registers (or bit) at address 0,
    # read by a source with the row's entry.
    rows = table_rows(page("payloads.md"), MODBUS_PAYLOADS)
    assert rows
    units, sources, expected = {}, [], {}
    for n, (entry, held, value) in enumerate(rows):
        entry = {**json.loads(code(entry)), "address": 0}
        held = code(held.split(" (")[0]) if held.startswith("`") else held
        table = entry.get("table", "holding")
        data = [1] if held == "bit 1" else [int(w, 16) for w in held.split()]
        units[str(n + 1)] = {table: {"0": data}}
        sources.append({"id": f"row-{n}", "protocol": "modbus",
                        "options": {"unit": n + 1, "poll_interval_us": 50000, "registers": [entry]}})
        expected[f"row-{n}"] = ["modbus", json.dumps({entry["name"]: json.loads(code(value))},
                                                    separators=(",", ":"))]
    peer = ModbusPeer("tcp", units, tmp_path)
    try:
        for s in sources:
            s["options"].update(peer.options)
        result = run_on_emulated_devices({"sources": sources})
    finally:
        peer.close()
    wrong = {sid: (want, result["messages"][sid][:1]) for sid, want in expected.items()
             if result["messages"][sid][:1] != [want]}
    assert not wrong, f"payloads.md says (want, got): {wrong}"


COMPENSATED = ["Calibration 0x88..0x9F (hex)", "Bytes read (hex)", "Payload"]


def test_worked_compensation():
    rows = table_rows(page("payloads.md"), COMPENSATED)
    assert rows
    sources, i2c, expected = [], {}, {}
    for n, (calibration, data, payload) in enumerate(rows):
        calibration, data = bytes.fromhex(code(calibration)), bytes.fromhex(code(data))
        assert len(calibration) == 24
        source_id, path = f"bmp280-{n}", f"/busemu/compensated-{n}"
        sources.append({"id": source_id, "protocol": "i2c", "options": {
            "bus": path, "sensor_type": "bmp280", "compensate": True, "register_address": 0,
            "read_length": len(data), "poll_interval_us": 2000}})
        i2c[path] = (data.ljust(0x88, b"\0") + calibration).hex()
        expected[source_id] = ["i2c", code(payload)]
    result = run_on_emulated_devices({"sources": sources}, i2c=i2c)
    wrong = {sid: (want, result["messages"][sid][:1]) for sid, want in expected.items()
             if result["messages"][sid][:1] != [want]}
    assert not wrong, f"payloads.md says (want, got): {wrong}"


def test_shared_memory_library_example(pty_line):
    # The example reads the segment of a live runtime (its own name in place
    # of the default) and prints what its comment says.
    name = f"orvix_docs_{os.getpid()}"
    code_text = re.search(r"As a library.*?```python\n(.*?)```", page("shared-memory.md"), re.S).group(1)
    assert '"orvix_shm"' in code_text
    line = pty_line()
    with OrvixRuntime(json.dumps({"shm_name": name, "sources": [serial_source("thermo", line, parser="csv",
                                                                              csv_fields=["t", "h"])]})) as rt:
        assert wait_for(line.raw)
        line.write(b"21.5,40\n")
        assert wait_for(lambda: rt.get_messages())
        run = subprocess.run([sys.executable, "-c", code_text.replace('"orvix_shm"', repr(name))], cwd=ROOT,
                             capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ['thermo 17 {"h":40,"t":21.5}']


# --- statistics keys -----------------------------------------------------

def all_keys(value, into):
    """Every key of every object nested in `value` (lists walked too)."""
    if isinstance(value, dict):
        for key, item in value.items():
            into.add(key)
            all_keys(item, into)
    elif isinstance(value, list):
        for item in value:
            all_keys(item, into)
    return into


def test_every_statistics_key_is_documented(pty_line):
    line = pty_line()
    sources = [serial_source("s", line, **OPT_IN_DRIVER_OPTIONS["serial"]),
               {"id": "i", "protocol": "i2c", "options": {"bus": "/nonexistent/i2c-9",
                                                          **OPT_IN_DRIVER_OPTIONS["i2c"]}},
               {"id": "p", "protocol": "spi", "options": {"bus": "/nonexistent/spidev9.9",
                                                          **OPT_IN_DRIVER_OPTIONS["spi"]}},
               {"id": "m", "protocol": "modbus", "options": {"tcp_port": free_port(),
                                                             "registers": [{"name": "a", "address": 0}],
                                                             **OPT_IN_DRIVER_OPTIONS["modbus"]}}]
    states = {key: pty_line() for key in OPT_IN_STATES}
    sources += [serial_source(key, states[key], **options) for key, (_, options, _) in OPT_IN_STATES.items()]
    rt = OrvixRuntime(json.dumps({**OPT_IN_TOP_LEVEL, "sources": sources}))
    rt.start()
    assert wait_for(line.raw) and all(wait_for(states[key].raw) for key, (_, _, action) in OPT_IN_STATES.items()
                                      if action is not None)
    for k, (key, (_, _, action)) in enumerate(OPT_IN_STATES.items()):
        if action is not None:
            getattr(states[key], action)()
        place = len(sources) - len(states) + k
        assert wait_for(lambda: key in stats_of(rt)["drivers"][place]), key
    stats = stats_of(rt)
    rt.stop()

    text = page("statistics.md")
    runtime_part = section(text, "The runtime")
    every_driver = section(text, "Every driver")
    drivers = stats.pop("drivers")
    missing = [f"runtime: {k}" for k in sorted(all_keys(stats, set()) | {"drivers"})
               if not mentions(runtime_part, k)]
    assert [d["protocol"] for d in drivers] == list(PROTOCOLS) + [p for p, _, _ in OPT_IN_STATES.values()]
    for driver in drivers:
        own = protocol_section(text, driver["protocol"])
        missing += [f"{driver['protocol']}: {k}" for k in sorted(all_keys(driver, set()))
                    if not (mentions(every_driver, k) or mentions(own, k))]
    assert not missing, f"statistics.md does not document these keys: {missing}"


# --- the Python interface ------------------------------------------------

# Attributes every class has that are not part of its interface.
NOT_INTERFACE = {"__doc__", "__module__", "__new__", "__init__", "__dict__", "__weakref__",
                 "__qualname__", "__firstlineno__", "__static_attributes__"}


def public_names():
    """{name: kind} of the module's public names, and {class: members}: the
    public attributes plus the special methods each class defines itself."""
    names = {n: getattr(_orvix_core, n) for n in dir(_orvix_core) if not n.startswith("_")}
    members = {n: sorted({m for m in dir(obj) if not m.startswith("_")}
                         | {m for m in vars(obj) if m.startswith("__") and m not in NOT_INTERFACE})
               for n, obj in names.items() if isinstance(obj, type)}
    return names, members


def test_every_public_name_is_documented():
    names, members = public_names()
    text = page("python-api.md")
    missing = [n for n in names if not mentions(text, n)]
    for cls, attrs in members.items():
        body = section(text, f"`{cls}`")
        missing += [f"{cls}.{m}" for m in attrs if not mentions(body, m)]
    assert not missing, f"python-api.md does not document {missing}"


def test_documented_members_exist():
    names, members = public_names()
    text = page("python-api.md")
    for cls, attrs in members.items():
        headed = re.findall(r"^### `(?:\w+\.)?(\w+)", section(text, f"`{cls}`"), re.M)
        stale = set(headed) - set(attrs) - {cls}
        assert not stale, f"python-api.md documents {cls} members that do not exist: {stale}"


def test_documented_dictionary_keys():
    text = page("python-api.md")
    keys = set(_orvix_core.SensorBuffer().stats()) | set(_orvix_core.benchmark_buffer(1))
    keys |= set(_orvix_core.SensorMessage().to_dict())
    missing = sorted(k for k in keys if not mentions(text, k))
    assert not missing, f"python-api.md does not document these dictionary keys: {missing}"


# --- log lines -----------------------------------------------------------

SPDLOG_LEVELS = {"trace": "trace", "debug": "debug", "info": "info", "warn": "warning",
                 "error": "error", "critical": "critical"}
# A log call with its format string: spdlog's own, or a helper that hands
# its literal argument to spdlog at a fixed level (or, for the log queue's
# own record, makes the record at that level).
LOG_CALL = re.compile(r'\b(?:spdlog::(\w+)|(fail_open|warning_record))\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
LOG_HELPER_LEVELS = {"fail_open": "error", "warning_record": "warning"}


def log_formats():
    """{(level, format string)} of every log call in the sources."""
    found = set()
    for _, text in source_files("core", "drivers", "runtime", "python"):
        for level, helper, literals in LOG_CALL.findall(text):
            fmt = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals)).replace('\\"', '"')
            found.add((SPDLOG_LEVELS[level] if level else LOG_HELPER_LEVELS[helper], fmt))
    return found


def test_every_log_line_is_documented():
    formats = log_formats()
    assert len(formats) > 10
    rows = table_rows(page("logging.md"), ["Level", "Line", "Meaning"])
    documented = {(level, code(line)) for level, line, _ in rows}
    missing = sorted(formats - documented)
    assert not missing, f"logging.md does not list these (level, line): {missing}"
    stale = sorted(documented - formats)
    assert not stale, f"logging.md lists lines no code writes: {stale}"


# --- the orvix command and the orvix_core package -------------------------

def command_options():
    """{command: its options} of every orvix subcommand, from its parser."""
    import argparse
    from orvix_core.cli import build_parser
    def options_of(parser):
        found = {o for action in parser._actions for o in action.option_strings
                 if o.startswith("--") and o != "--help"}
        for action in parser._actions:  # a command's own sub-commands (orvix modbus read)
            if isinstance(action, argparse._SubParsersAction):
                for sub in action.choices.values():
                    found |= options_of(sub)
        return found
    commands = next(a for a in build_parser()._actions if isinstance(a, argparse._SubParsersAction))
    return {name: sorted(options_of(parser)) for name, parser in commands.choices.items()}


def test_every_command_option_is_documented():
    text = page("command-line.md")
    options = command_options()
    assert set(options) == {"run", "read", "follow", "demo", "check", "modbus"}
    missing = [f"orvix {name} {o}" for name, found in options.items() for o in found
               if not mentions(section(text, f"`orvix {name}`") if name != "run" else text, o)]
    assert not missing, f"command-line.md does not document {missing}"


def package_names():
    """Public names each pure-Python module defines (or names in __all__)."""
    import importlib
    found = {}
    for module_name in ("orvix_core.records", "orvix_core.sinks", "orvix_core.shm", "orvix_core.stream",
                        "orvix_core.follow", "orvix_core.exits", "orvix_core.modbus", "orvix_core.checking",
                        "orvix_core.sinks.naming", "orvix_core.sinks.outputs", "orvix_core.notify",
                        "orvix_core.metrics"):
        module = importlib.import_module(module_name)
        names = getattr(module, "__all__", None) or [
            n for n, v in vars(module).items() if not n.startswith("_")
            and getattr(v, "__module__", module_name) == module_name and not isinstance(v, type(module))
            and n not in ("annotations",)]
        found[module_name] = sorted(names)
    return found


def test_every_package_name_is_documented():
    body = section(page("python-api.md"), "`orvix_core` package")
    missing = [f"{m}.{n}" for m, names in package_names().items() for n in names if not mentions(body, n)]
    assert not missing, f"python-api.md does not document {missing}"


# --- querying the Parquet files ---------------------------------------------

# Pure Python and third-party readers: the main interpreter's pass only.
@pytest.mark.one_interpreter
def test_query_examples_run(tmp_path):
    # Every Python block of "Querying your readings" runs against files the
    # Parquet sink wrote in the layout the block names, and prints each
    # source's mean temperature. In the columns layout a key that appears
    # later starts a second file, which the examples must join by name.
    from orvix_core.sinks import ParquetSink
    blocks = re.findall(r"```python\n(.*?)```", section(page("command-line.md"), "Querying your readings"), re.S)
    assert len(blocks) == 4
    folders = {}
    for layout in ("columns", "payload"):
        folder = folders[layout] = tmp_path / layout
        folder.mkdir()
        sink = ParquetSink(str(folder / "readings.parquet"), layout=layout)
        sink.write(sink_batch(*[{"temp": 20.0 + k % 4} for k in range(8)], source="thermo"))
        sink.tick(1e9)  # written out: the next records' new key starts the next file
        sink.write(sink_batch(*[{"temp": 18.5 + k % 2, "hum": 40 + k} for k in range(4)], source="room"))
        sink.close()
    assert len(list(folders["columns"].glob("readings*.parquet"))) == 2
    for block in blocks:
        layout = re.match(r"# --parquet-layout (\w+)\n", block)[1]
        done = subprocess.run([sys.executable, "-c", block.replace("/data/", f"{folders[layout]}/")],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, block + done.stderr
        for source, mean in (("thermo", "21.5"), ("room", "19.0")):
            assert re.search(rf"{source}\s*│?\s*{re.escape(mean)}\b", done.stdout), block + done.stdout
