"""What the schema cannot say about option values: a whole number as the
drivers read it (true is 1, a fraction is cut toward zero, beyond 32 bits
it wraps) and then held to its range, a rate the port can run at, a
Modbus register table's names and extent, and a csv header whose first
lines would have no names. A value of the wrong type is the
schema's finding, so each rule here looks only at values of the right one.

`errors` are what a driver refuses at start (the source ends without
running); `warnings` what it runs with all the same."""

from __future__ import annotations

import json
import math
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
    registers = options.get("registers")
    if isinstance(registers, list):
        yield from _registers(place + ["registers"], registers)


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
        address = entry.get("address")
        if isinstance(address, float) and address.is_integer():
            # JSON Schema takes 5.0 for a whole number; the driver does not.
            yield place + [index, "address"], f"expected a whole number, got the number {json.dumps(address)}"
            continue
        kind = entry.get("type", "bool" if entry.get("table") in ("coil", "discrete") else "uint16")
        if isinstance(address, int) and not isinstance(address, bool) and 0 <= address <= 65535 \
                and isinstance(kind, str) and address + WIDTHS.get(kind, 1) - 1 > 65535:
            yield place + [index, "address"], f"{kind} at {address} runs past 65535"


def errors(config: Any) -> list[Finding]:
    """(place, message) of each value a driver refuses at start."""
    found: list[Finding] = []
    for place, entry, options in _entries(config):
        if entry.get("protocol") == "modbus":
            found += _modbus(place, options)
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
