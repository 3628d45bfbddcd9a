"""``orvix check`` (and ``orvix run``, which checks the same way before
anything starts): each problem with its place, errors against warnings,
--strict, and the schema the package ships."""

import json

import pytest

from orvix_process import orvix

GPS = {"id": "gps", "protocol": "serial", "options": {"port": "/dev/ttyUSB0", "baudrate": 9600}}


def gps(**options):
    return {"sources": [{**GPS, "options": {**GPS["options"], **options}}]}


def meter(**options):
    registers = [{"name": "v", "address": 0}]
    return {"sources": [{"id": "meter", "protocol": "modbus",
                         "options": {"host": "127.0.0.1", "registers": registers, **options}}]}


def rtu_unit(source_id, port, **options):
    return {"id": source_id, "protocol": "modbus",
            "options": {"transport": "rtu", "port": port, "registers": [{"name": "a", "address": 0}], **options}}


CASES = [
    # (case, configuration, status, lines after "orvix: sensors.json: ")
    ("valid", {"shm_name": "x", "stream": {"records": 1024},
               "sources": [GPS, {"id": "t", "protocol": "i2c", "options": {"sensor_type": "bmp280",
                                                                          "init_writes": [[244, 39]]}}]}, 0, []),
    ("wrong type", gps(baudrate="9600"), 2,
     ['sources[0] ("gps") options.baudrate: expected a number, got the string "9600"']),
    ("wrong type in a list", gps(csv_fields=["t", 1]), 2,
     ['sources[0] ("gps") options.csv_fields[1]: expected a string, got the number 1']),
    ("entry of the wrong type", {"sources": [GPS, None]}, 2, ["sources[1]: expected an object, got null"]),
    ("top-level key", {"shm_name": 5, "sources": [GPS]}, 2, ["shm_name: expected a string, got the number 5"]),
    ("unknown option", gps(baud=9600), 0,
     ['sources[0] ("gps") options.baud: warning: unknown option "baud" (did you mean "baudrate"?): '
      "nothing reads it"]),
    # An option of another protocol: unknown here, whatever its type.
    ("wrong place", gps(bus="/dev/i2c-1", reconnect=True), 0,
     ['sources[0] ("gps") options.bus: warning: unknown option "bus": nothing reads it']),
    ("unknown key of an entry", {"sources": [{**GPS, "option": {}}]}, 0,
     ['sources[0] ("gps") option: warning: unknown key "option" (did you mean "options"?): nothing reads it']),
    ("fraction and boolean", gps(baudrate=9600.5, reconnect=True, parser="CSV"), 0,
     ['sources[0] ("gps") options.baudrate: warning: 9600.5 has a fraction; it reads as 9600',
      'sources[0] ("gps") options.parser: warning: unknown parser "CSV" (did you mean "csv"?); '
      'each line is sent as {"raw": line}']),
    ("boolean for a number", {"sources": [{"id": "a", "protocol": "spi", "options": {"mode": True}}]}, 0,
     ['sources[0] ("a") options.mode: warning: true where a number is read (it reads as 1)']),
    ("unknown protocol", {"sources": [GPS, {"protocol": "serail"}]}, 0,
     ['sources[1] protocol: warning: unknown protocol "serail" (did you mean "serial"?); the entry is skipped']),
    ("pair of the wrong length", {"sources": [{"protocol": "i2c", "options": {"init_writes": [[244]]}}]}, 2,
     ["sources[0] options.init_writes[0]: expected a [register, value] pair, got 1 item"]),
    ("csv options", gps(parser="nmea", csv_types={"t": "number", "n": 1}, csv_header="yes"), 2,
     ['sources[0] ("gps") options.csv_header: expected a boolean (true or false), got the string "yes"',
      'sources[0] ("gps") options.csv_types.n: expected one of "number", "integer", "text", "auto", '
      "got the number 1"]),
    ("csv values", gps(parser="csv", csv_types={"t": "float"}, csv_delimiter=",,"), 2,
     ['sources[0] ("gps") options.csv_delimiter: expected one byte other than a line end, got the string ",,"',
      'sources[0] ("gps") options.csv_types.t: expected one of "number", "integer", "text", "auto", '
      'got the string "float"']),
    ("serial rate", gps(baudrate=9601), 0,
     ['sources[0] ("gps") options.baudrate: warning: the number 9601 (the nearest rate is 9600) is no rate '
      "the port can run at; it runs at 115200"]),
    ("csv header without names", gps(parser="csv", csv_header=True), 0,
     ['sources[0] ("gps") options.csv_header: warning: lines before the device prints its header (every restart '
      'of a board that does not reset on open) are named field_<i>; give "csv_fields"']),
    ("csv header with names", gps(parser="csv", csv_header=True, csv_fields=["t", "h"]), 0, []),
    ("modbus valid", meter(unit=3.5, registers=[{"name": "on", "table": "coil", "address": 0},
                                                {"name": "kw", "type": "float32", "order": "CDAB",
                                                 "address": 12, "scale": 0.1}]), 0,
     ['sources[0] ("meter") options.unit: warning: 3.5 has a fraction; it reads as 3']),
    ("modbus register address", meter(registers=[{"name": "v", "address": "40001"}]), 2,
     ['sources[0] ("meter") options.registers[0].address: expected a whole number, got the string "40001"']),
    ("modbus register table", meter(registers=[{"name": "v", "address": 65536, "table": "holdings"},
                                               {"address": 2}, {"name": "c", "table": "coil",
                                                                "type": "uint16", "address": 1}]), 2,
     ['sources[0] ("meter") options.registers[0].address: expected a value from 0 to 65535, '
      "got the number 65536",
      'sources[0] ("meter") options.registers[0].table: expected one of "holding", "input", "coil", '
      '"discrete", got the string "holdings"',
      'sources[0] ("meter") options.registers[1]: missing "name"',
      'sources[0] ("meter") options.registers[2].type: expected "bool", got the string "uint16"']),
    ("modbus rtu values", meter(transport="rtu", port="/dev/ttyUSB0", baudrate=9601, parity="mark", stop_bits=3,
                                unit=0, timeout_ms=0.5, merge_gap=-1), 2,
     ['sources[0] ("meter") options.baudrate: expected a rate the port can run at, got the number 9601 '
      "(the nearest rate is 9600)",
      'sources[0] ("meter") options.merge_gap: expected a value of 0 or more, got the number -1',
      'sources[0] ("meter") options.parity: expected one of "none", "even", "odd", got the string "mark"',
      'sources[0] ("meter") options.stop_bits: expected a value from 1 to 2, got the number 3',
      'sources[0] ("meter") options.timeout_ms: expected a value of 1 or more, got the number 0.5 (it reads as 0)',
      'sources[0] ("meter") options.unit: expected a value from 1 to 247, got the number 0',
      'sources[0] ("meter") options.timeout_ms: warning: 0.5 has a fraction; it reads as 0']),
    ("modbus tcp values", meter(transport="udp", tcp_port=70000, unit=True), 2,
     ['sources[0] ("meter") options.tcp_port: expected a value from 1 to 65535, got the number 70000',
      'sources[0] ("meter") options.transport: expected one of "tcp", "rtu", got the string "udp"',
      'sources[0] ("meter") options.unit: warning: true where a number is read (it reads as 1)']),
    ("modbus register names and extent", meter(registers=[
        {"name": "v", "address": 0}, {"name": "v", "address": 5.0}, {"name": "w", "type": "float32", "address": 65535},
        {"name": "x", "address": 65535}, {"name": "c", "table": "coil", "address": 65535}]), 2,
     ['sources[0] ("meter") options.registers[1].address: expected a whole number, got the number 5.0',
      'sources[0] ("meter") options.registers[1].name: repeats the name "v" of registers[0]',
      'sources[0] ("meter") options.registers[2].address: float32 at 65535 runs past 65535']),
    ("modbus register decimals", meter(registers=[
        {"name": "a", "address": 0, "decimals": 16}, {"name": "b", "address": 1, "decimals": 2.0},
        {"name": "c", "address": 2, "decimals": "2"}, {"name": "d", "address": 3, "decimals": 2.5},
        {"name": "e", "address": 4, "decimals": 15, "scale": 0.1}]), 2,
     ['sources[0] ("meter") options.registers[0].decimals: expected a value from 0 to 15, got the number 16',
      'sources[0] ("meter") options.registers[1].decimals: expected a whole number, got the number 2.0',
      'sources[0] ("meter") options.registers[2].decimals: expected a whole number, got the string "2"',
      'sources[0] ("meter") options.registers[3].decimals: expected a whole number, got the number 2.5']),
    ("modbus empty table", meter(registers=[]), 2,
     ['sources[0] ("meter") options.registers: expected at least one entry, got an empty array']),
    ("modbus option misspelt", meter(timeout=500, host=None), 2,
     ['sources[0] ("meter") options.host: expected a string, got null',
      'sources[0] ("meter") options.timeout: warning: unknown option "timeout" (did you mean "timeout_ms"?): '
      "nothing reads it"]),
    # What the runtime refuses when it starts (the source never runs, or the
    # runtime runs without its stream), and one line per wrong value.
    ("serial without port", {"sources": [{"id": "gps", "protocol": "serial", "options": {"baudrate": 9600}}]}, 2,
     ['sources[0] ("gps") options: missing "port"']),
    ("serial empty port", gps(port=""), 2,
     ['sources[0] ("gps") options.port: expected a non-empty string, got the string ""']),
    ("serial without options", {"sources": [{"id": "gps", "protocol": "serial"}]}, 2,
     ['sources[0] ("gps"): missing "options"']),
    ("modbus without registers", {"sources": [{"id": "meter", "protocol": "modbus", "options": {"host": "h"}}]},
     2, ['sources[0] ("meter") options: missing "registers"']),
    ("modbus rtu without port", meter(transport="rtu"), 2, ['sources[0] ("meter") options: missing "port"']),
    ("register without name and address", meter(registers=[{"type": "uint32"}]), 2,
     ['sources[0] ("meter") options.registers[0]: missing "name"',
      'sources[0] ("meter") options.registers[0]: missing "address"']),
    ("register type said once", meter(registers=[{"name": "v", "address": 0, "type": "float"},
                                                 {"name": "c", "address": 0, "table": "coil", "type": "float"},
                                                 {"name": "w", "address": 70000.0}]), 2,
     ['sources[0] ("meter") options.registers[0].type: expected one of "uint16", "int16", "uint32", "int32", '
      '"float32", "uint64", "int64", "float64", got the string "float"',
      'sources[0] ("meter") options.registers[1].type: expected "bool", got the string "float"',
      'sources[0] ("meter") options.registers[2].address: expected a value from 0 to 65535, '
      "got the number 70000.0"]),
    # One device under two names: /dev/null and /dev/./null.
    ("modbus rtu line settings", {"sources": [
        rtu_unit("fast", "/dev/null", baudrate=19200), rtu_unit("other", "/dev/zero"),
        rtu_unit("slow", "/dev/./null", parity="even"), rtu_unit("same", "/dev/null", baudrate=19200, unit=2)]}, 2,
     ['sources[2] ("slow") options.port: the port of sources[0] ("fast") with other line settings (baudrate 9600 '
      'against 19200, parity "even" against "none"); sources on one port must agree']),
    ("stream records", {"stream": {"records": 1000}, "sources": [GPS]}, 2,
     ["stream.records: expected a power of two from 1024 to 1048576, got the number 1000"]),
    ("stream and segment names", {"shm_name": "plant/line1", "stream": {"name": "/" + "s" * 256, "records": 2048.0},
                                  "sources": [GPS]}, 2,
     ['shm_name: expected a name with no slash after its first character and no NUL, got the string "plant/line1"',
      'stream.name: expected a name of at most 255 bytes (a leading slash aside), got the string '
      f'"/{"s" * 256}"']),
    ("stream named as the segment", {"shm_name": "plant", "stream": {"name": "/plant"}, "sources": [GPS]}, 2,
     ['stream.name: names the segment itself ("shm_name" "plant"); the stream needs a name of its own']),
    ("i2c values", {"sources": [{"id": "t", "protocol": "i2c", "options": {"read_length": 0,
                                                                           "init_writes": [[107, 1], [26, 3.0]]}},
                                {"id": "imu", "protocol": "i2c", "options": {"read_length": 0, "fifo": True,
                                                                             "sensor_type": "mpu6050"}}]}, 2,
     ['sources[0] ("t") options.init_writes[1][1]: expected a whole number, got the number 3.0',
      'sources[0] ("t") options.read_length: expected a value of 1 or more, got the number 0']),
]


@pytest.mark.parametrize("config, status, lines", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_check(tmp_path, monkeypatch, config, status, lines):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sensors.json").write_text(json.dumps(config))
    got, out, err = orvix("check", "sensors.json")
    assert (got, out, err.splitlines()) == (status, b"", [f"orvix: sensors.json: {x}" for x in lines])
    # --strict: a warning is an error.
    got, _, err = orvix("check", "sensors.json", "--strict")
    assert got == (2 if lines else 0), err
    assert err.splitlines() == [f"orvix: sensors.json: {x}".replace(": warning: ", ": ") for x in lines]


def test_run_refuses_before_anything_starts(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    config = gps(baudrate="9600", baud=1)
    config["shm_name"] = f"orvix_check_{id(config)}"
    (tmp_path / "sensors.json").write_text(json.dumps(config))
    status, out, err = orvix("run", "sensors.json", "--jsonl", "r.jsonl")
    assert (status, out) == (2, b"")
    assert err.splitlines() == [
        'orvix: sensors.json: sources[0] ("gps") options.baudrate: expected a number, got the string "9600"',
        'orvix: sensors.json: sources[0] ("gps") options.baud: warning: unknown option "baud" '
        '(did you mean "baudrate"?): nothing reads it']
    assert not (tmp_path / "r.jsonl").exists()
    # A warning alone starts the run, unless --strict.
    config["sources"][0]["options"]["baudrate"] = 9600
    (tmp_path / "sensors.json").write_text(json.dumps(config))
    status, _, err = orvix("run", "sensors.json", "--jsonl", "r.jsonl", "--strict")
    assert (status, err) == (2, 'orvix: sensors.json: sources[0] ("gps") options.baud: unknown option "baud" '
                                '(did you mean "baudrate"?): nothing reads it\n')
    assert not (tmp_path / "r.jsonl").exists()
    status, _, err = orvix("run", "sensors.json", "--jsonl", "r.jsonl", "--duration", "0.5")
    assert status == 0 and err.startswith('orvix: sensors.json: sources[0] ("gps") options.baud: warning: '), err
    assert (tmp_path / "r.jsonl").exists()


def test_unreadable_file():
    status, _, err = orvix("check", "/nonexistent/sensors.json")
    assert (status, err) == (2, "orvix: cannot read /nonexistent/sensors.json: No such file or directory\n")
