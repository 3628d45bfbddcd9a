"""What the schema cannot say about option values: a whole number as the
drivers read it (true is 1, a fraction is cut toward zero, beyond 32 bits
it wraps) and then held to its range, a rate the port can run at, a Modbus
register table's names, extent and whole numbers, a serial line's framing,
Modbus sources that share a port with other line settings, the names and
size of the shared-memory objects, and a csv header whose first lines would
have no names. A value of the wrong type is the schema's finding, so each
rule here looks only at values of the right one.

`errors` are what a driver or the runtime refuses at start (the source
ends without running, or the runtime runs without its segment or stream);
`warnings` what it runs with all the same."""

from __future__ import annotations

import json
import math
import os
import stat
import termios
from typing import Any, Iterator

__all__ = ["errors", "warnings", "RATES"]

Finding = tuple[list[Any], str]

# The serial line rates the drivers know, where this platform defines them.
RATES = tuple(rate for rate in (
    50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 7200, 9600, 14400, 19200, 28800,
    38400, 57600, 76800, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000,
    2000000, 2500000, 3000000, 3500000, 4000000) if hasattr(termios, f"B{rate}"))

# A csv header is found among the lines, whenever the device prints it: what
# comes before it has no names but these.
HEADER_MISSING = ("lines before the device prints its header (every restart of a board that does not reset "
                  'on open) are named field_<i>; give "csv_fields"')

# Registers a Modbus value spans, by type.
WIDTHS = {"bool": 1, "uint16": 1, "int16": 1, "uint32": 2, "int32": 2, "float32": 2,
          "uint64": 4, "int64": 4, "float64": 4}


def read_int32(value: Any) -> int | None:
    """`value` as the drivers read a whole-number option; None for a value
    that is no number (the schema's finding)."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            return 0
        value = math.trunc(value)
    if not isinstance(value, int):
        return None
    low: int = value & 0xFFFFFFFF
    return low - (1 << 32) if low >= 1 << 31 else low


def _shown(value: Any) -> str:
    text = f"the number {json.dumps(value)}" if not isinstance(value, bool) else json.dumps(value)
    read = read_int32(value)
    return text if isinstance(value, int) and not isinstance(value, bool) and read == value \
        else f"{text} (it reads as {read})"


def _entries(config: Any) -> Iterator[tuple[list[Any], dict[str, Any], dict[str, Any]]]:
    sources = config.get("sources") if isinstance(config, dict) else None
    pairs = (enumerate(sources) if isinstance(sources, list)
             else sources.items() if isinstance(sources, dict) else ())
    for index, entry in pairs:
        if isinstance(entry, dict) and isinstance(entry.get("options"), dict):
            yield ["sources", index, "options"], entry, entry["options"]


def _range(options: dict[str, Any], place: list[Any], key: str, low: int, high: int | None) -> Iterator[Finding]:
    if key not in options:
        return
    read = read_int32(options[key])
    if read is not None and (read < low or (high is not None and read > high)):
        wanted = f"from {low} to {high}" if high is not None else f"of {low} or more"
        yield place + [key], f"expected a value {wanted}, got {_shown(options[key])}"


def _rate(options: dict[str, Any]) -> str | None:
    """How a "baudrate" no port can run at is named, with the nearest rate
    that it can; None for a rate it can (or a value of another type)."""
    read = read_int32(options.get("baudrate"))
    if read is None or read in RATES:
        return None
    nearest = min(RATES, key=lambda rate: abs(rate - read))
    return f"{_shown(options['baudrate'])} (the nearest rate is {nearest})"


def _modbus(place: list[Any], options: dict[str, Any]) -> Iterator[Finding]:
    yield from _modbus_line(place, options)
    registers = options.get("registers")
    if isinstance(registers, list):
        yield from _registers(place + ["registers"], registers)


def _modbus_line(place: list[Any], options: dict[str, Any]) -> Iterator[Finding]:
    """The options a Modbus driver refuses before it claims its line."""
    rtu = options.get("transport") == "rtu"
    if rtu:
        rate = _rate(options)
        if rate is not None:
            yield place + ["baudrate"], f"expected a rate the port can run at, got {rate}"
        yield from _range(options, place, "unit", 1, 247)
    else:
        yield from _range(options, place, "tcp_port", 1, 65535)
        yield from _range(options, place, "unit", 0, 255)
    yield from _range(options, place, "stop_bits", 1, 2)
    yield from _range(options, place, "timeout_ms", 1, None)
    yield from _range(options, place, "merge_gap", 0, None)


def _registers(place: list[Any], registers: list[Any]) -> Iterator[Finding]:
    first: dict[str, int] = {}
    for index, entry in enumerate(registers):
        if not isinstance(entry, dict):
            continue
        name = entry.get("name")
        if isinstance(name, str) and name:
            if name in first:
                yield place + [index, "name"], f"repeats the name {json.dumps(name)} of registers[{first[name]}]"
            else:
                first[name] = index
        decimals = entry.get("decimals")
        if isinstance(decimals, float) and decimals.is_integer():
            yield place + [index, "decimals"], f"expected a whole number, got the number {json.dumps(decimals)}"
        address = entry.get("address")
        if isinstance(address, float) and address.is_integer():
            # JSON Schema takes 5.0 for a whole number; the driver does not.
            yield place + [index, "address"], f"expected a whole number, got the number {json.dumps(address)}"
            continue
        kind = entry.get("type", "bool" if entry.get("table") in ("coil", "discrete") else "uint16")
        if isinstance(address, int) and not isinstance(address, bool) and 0 <= address <= 65535 \
                and isinstance(kind, str) and address + WIDTHS.get(kind, 1) - 1 > 65535:
            yield place + [index, "address"], f"{kind} at {address} runs past 65535"


# What the Modbus driver reads when a line setting is not given.
LINE_DEFAULTS = {"baudrate": 9600, "parity": "none", "stop_bits": 1, "rs485": False}


def _line_settings(options: dict[str, Any]) -> dict[str, Any] | None:
    """An RTU source's line settings as its driver reads them; None where
    one is of the wrong type (the runtime then refuses the whole start)."""
    settings = {key: options.get(key, default) for key, default in LINE_DEFAULTS.items()}
    for key in ("baudrate", "stop_bits"):
        settings[key] = read_int32(settings[key])
    if None in settings.values() or not isinstance(settings["parity"], str) \
            or not isinstance(settings["rs485"], bool):
        return None
    return settings


def _device_of(port: str) -> tuple[Any, ...]:
    """What tells one device from another, as the driver tells them: the
    device number of a character device (so a /dev/serial/by-id/ link and
    the node it names are one), a file's identity, or, for a path that is
    not there (the check may run on another machine), its text."""
    try:
        found = os.stat(port)
    except OSError:
        return ("path", os.path.normpath(port))
    if stat.S_ISCHR(found.st_mode):
        return ("device", found.st_rdev)
    return ("file", found.st_dev, found.st_ino)


def _shared_lines(config: Any) -> Iterator[Finding]:
    """Modbus RTU sources on one port with other line settings than the
    first source there: the driver of each later one refuses to run."""
    from .checking import place_of

    first: dict[tuple[Any, ...], tuple[list[Any], dict[str, Any]]] = {}
    for place, entry, options in _entries(config):
        port = options.get("port")
        if entry.get("protocol") != "modbus" or options.get("transport") != "rtu" \
                or not isinstance(port, str) or not port:
            continue
        settings = _line_settings(options)
        if settings is None or next(_modbus_line(place, options), None) is not None:
            continue  # refused before it would claim the line
        device = _device_of(port)
        if device not in first:
            first[device] = (place, settings)
            continue
        theirs_place, theirs = first[device]
        differ = [f"{key} {json.dumps(settings[key])} against {json.dumps(theirs[key])}"
                  for key in LINE_DEFAULTS if settings[key] != theirs[key]]
        if differ:
            yield place + ["port"], (f"the port of {place_of(config, theirs_place[:2])} with other line "
                                     f"settings ({', '.join(differ)}); sources on one port must agree")


def _serial(place: list[Any], options: dict[str, Any]) -> Iterator[Finding]:
    """The line's framing the serial driver refuses at start."""
    yield from _range(options, place, "data_bits", 5, 8)
    yield from _range(options, place, "stop_bits", 1, 2)


def _i2c(place: list[Any], options: dict[str, Any]) -> Iterator[Finding]:
    fifo = options.get("fifo") is True and options.get("sensor_type") in ("mpu6050", "mpu9250")
    if not fifo:
        # A FIFO's frames have their own length; any other read needs a byte.
        yield from _range(options, place, "read_length", 1, None)
    writes = options.get("init_writes")
    for i, pair in enumerate(writes if isinstance(writes, list) else []):
        for j, value in enumerate(pair[:2] if isinstance(pair, list) else []):
            if isinstance(value, float) and value.is_integer() and 0 <= value <= 255:
                # JSON Schema takes 5.0 for a whole number; the driver does not.
                yield place + ["init_writes", i, j], f"expected a whole number, got the number {json.dumps(value)}"


# The runtime's default segment name, and the stream's slot counts.
SEGMENT = "orvix_shm"
STREAM_SLOTS = (1024, 1048576)
# The longest name of a shared-memory object (a file name in /dev/shm).
NAME_BYTES = 255


def _object_name(name: str) -> str | None:
    """Why `name` names no one shared-memory object; None when it does."""
    bare = name[1:] if name.startswith("/") else name
    if "\0" in name or not bare or "/" in bare:
        return "a name with no slash after its first character and no NUL"
    if len(bare.encode("utf-8", errors="surrogatepass")) > NAME_BYTES:
        return f"a name of at most {NAME_BYTES} bytes (a leading slash aside)"
    return None


def _shared_memory(config: Any) -> Iterator[Finding]:
    """The segment's and the stream's names and the stream's size: the
    runtime logs each it refuses and runs without that object."""
    if not isinstance(config, dict):
        return
    segment = config.get("shm_name", SEGMENT)
    if not isinstance(segment, str):
        return
    segment_wanted = _object_name(segment)
    if segment_wanted is not None:
        yield ["shm_name"], f"expected {segment_wanted}, got the string {json.dumps(segment, ensure_ascii=False)}"
    stream = config.get("stream")
    if not isinstance(stream, dict):
        return
    records = stream.get("records")
    if isinstance(records, (int, float)) and not isinstance(records, bool):
        whole = isinstance(records, int) or (math.isfinite(records) and records.is_integer())
        low, high = STREAM_SLOTS
        if not whole or not low <= records <= high or int(records) & (int(records) - 1):
            yield ["stream", "records"], (f"expected a power of two from {low} to {high}, "
                                          f"got the number {json.dumps(records)}")
    name = stream.get("name")
    if isinstance(name, str):
        wanted = _object_name(name)
        shown = json.dumps(name, ensure_ascii=False)
        if wanted is not None:
            yield ["stream", "name"], f"expected {wanted}, got the string {shown}"
        elif name.removeprefix("/") == segment.removeprefix("/"):
            yield ["stream", "name"], f"names the segment itself (\"shm_name\" {json.dumps(segment)}); " \
                                      "the stream needs a name of its own"
    elif "name" not in stream and segment_wanted is None and _object_name(segment + "_stream") is not None:
        yield ["stream"], (f"the stream's name {json.dumps(segment + '_stream', ensure_ascii=False)} (the "
                           f'segment\'s and "_stream") is over {NAME_BYTES} bytes; give "name"')


def errors(config: Any) -> list[Finding]:
    """(place, message) of each value a driver or the runtime refuses at start."""
    found: list[Finding] = []
    for place, entry, options in _entries(config):
        if entry.get("protocol") == "modbus":
            found += _modbus(place, options)
        elif entry.get("protocol") == "i2c":
            found += _i2c(place, options)
        elif entry.get("protocol") == "serial":
            found += _serial(place, options)
    found += _shared_lines(config)
    found += _shared_memory(config)
    return found


def warnings(config: Any) -> list[Finding]:
    """(place, message) of each value a driver runs with in its stead."""
    found: list[Finding] = []
    for place, entry, options in _entries(config):
        rate = _rate(options) if entry.get("protocol") == "serial" else None
        if rate is not None:
            found.append((place + ["baudrate"], f"{rate} is no rate the port can run at; it runs at 115200"))
        if entry.get("protocol") == "serial" and options.get("parser") == "csv" \
                and options.get("csv_header") is True and not options.get("csv_fields"):
            found.append((place + ["csv_header"], HEADER_MISSING))
    return found
