"""``orvix modbus``: find a device's registers and units through the Modbus
sources' own native framing (``_orvix_core.modbus_read`` and
``_orvix_core.modbus_value``), without writing a configuration.

    orvix modbus read (--tcp HOST[:PORT] | --rtu PORT ...) [--unit U] [--table T] ADDRESS [COUNT]
    orvix modbus scan (--tcp HOST[:PORT] | --rtu PORT ...) [--units LIST] [--address A]

Exit status: 0 answered, 1 no answer (a timeout, an exception answer to
``read``, a line that cannot be opened; no unit answered ``scan``, which
says so), 2 usage. Each read opens the line for itself, so a scan whose
connection a gateway drops goes on with the next unit over a new one.
"""

from __future__ import annotations

import argparse
import json
import math
from typing import Any

from .exits import EXIT_FAILED, EXIT_OK, EXIT_USAGE, CommandError

ORDERS = ("ABCD", "CDAB", "BADC", "DCBA")
TABLES = ("holding", "input", "coil", "discrete")
_WIDE_TYPES = {2: ("uint32", "int32", "float32"), 4: ("uint64", "int64", "float64")}


def _units_list(text: str) -> list[int]:
    """"1-247", "1,3,10-20": the units in the order given."""
    units: list[int] = []
    try:
        for part in text.split(","):
            first, _, last = part.strip().partition("-")
            low, high = int(first), int(last or first)
            if low > high:
                raise ValueError
            units.extend(range(low, high + 1))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is no list of units (e.g. 1-247 or 1,3,10-20)") from None
    return units


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """`read` and `scan` as sub-commands of `parser`."""
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)
    read = commands.add_parser(
        "read", help="read registers and show them in every type and order",
        description="Reads COUNT registers (or bits) from ADDRESS (the protocol address, "
                    "0-based) once and prints each in hex, uint16 and int16, and every pair and "
                    "quadruple as 32- and 64-bit integers and floats in all four orders.")
    _line_arguments(read, timeout_ms=1000)
    read.add_argument("--unit", type=int, default=1, help="the unit (slave) id (default 1)")
    read.add_argument("--table", choices=TABLES, default="holding",
                      help="the table (default holding)")
    read.add_argument("--json", action="store_true", help="one JSON object instead of the table")
    read.add_argument("address", metavar="ADDRESS", type=int)
    read.add_argument("count", metavar="COUNT", type=int, nargs="?", default=1)
    scan = commands.add_parser(
        "scan", help="find the units that answer on a line",
        description="Asks each unit for one register at --address and prints those that answer, an "
                    "exception answer included (the unit is there).")
    _line_arguments(scan, timeout_ms=100)
    scan.add_argument("--units", type=_units_list, default=list(range(1, 248)), metavar="LIST",
                      help="units to ask: ranges and lists, 1-247 or 1,3,10-20 (default 1-247)")
    scan.add_argument("--table", choices=TABLES, default="holding",
                      help="the table (default holding)")
    scan.add_argument("--address", type=int, default=0, help="the register asked for (default 0)")
    read.set_defaults(modbus=_command_read)
    scan.set_defaults(modbus=_command_scan)


def _line_arguments(parser: argparse.ArgumentParser, timeout_ms: int) -> None:
    line = parser.add_mutually_exclusive_group(required=True)
    line.add_argument("--tcp", metavar="HOST[:PORT]", help="Modbus TCP server (default port 502)")
    line.add_argument("--rtu", metavar="PORT", help="serial device of the RS-485 line")
    parser.add_argument("--baudrate", type=int, default=9600, help="RTU line rate (default 9600)")
    parser.add_argument("--parity", choices=("none", "even", "odd"), default="none",
                        help="RTU parity (default none)")
    parser.add_argument("--stop-bits", type=int, choices=(1, 2), default=1,
                        help="RTU stop bits (default 1)")
    parser.add_argument("--timeout-ms", type=int, default=timeout_ms,
                        help=f"how long to wait for each answer (default {timeout_ms})")


def _line_options(args: argparse.Namespace, unit: int) -> dict[str, Any]:
    """A Modbus source's options for the line the arguments name."""
    options: dict[str, Any] = {"unit": unit, "timeout_ms": args.timeout_ms}
    if args.tcp is not None:
        host, port = args.tcp, 502
        if args.tcp.count(":") == 1:
            host, _, text = args.tcp.partition(":")
            port = int(text)
        options.update(transport="tcp", host=host.strip("[]"), tcp_port=port)
    else:
        options.update(transport="rtu", port=args.rtu, baudrate=args.baudrate, parity=args.parity,
                       stop_bits=args.stop_bits)
    return options


def _connection(options: dict[str, Any]) -> str:
    """HOST:PORT over TCP, the port's path over RTU, as the log lines say it."""
    if options["transport"] == "tcp":
        return f"{options['host']}:{options['tcp_port']}"
    return str(options["port"])


def _number(value: int | float) -> int | float | None:
    return None if isinstance(value, float) and not math.isfinite(value) else value


def interpretations(words: list[int]) -> dict[str, Any]:
    """What --json prints for the words of a register read."""
    import _orvix_core

    out: dict[str, Any] = {"registers": words, "uint16": words,
                           "int16": [_orvix_core.modbus_value([w], "int16", "ABCD") for w in words]}
    for size, types in _WIDE_TYPES.items():
        if len(words) >= size:
            for type_name in types:
                out[type_name] = {
                    order: _number(_orvix_core.modbus_value(words[:size], type_name, order))
                    for order in ORDERS}
    return out


def _print_table(words: list[int], address: int, bits: bool) -> None:
    import _orvix_core

    if bits:
        print("address  value")
        for i, bit in enumerate(words):
            print(f"{address + i:<8} {bit}")
        return
    print("address  hex     uint16  int16")
    for i, word in enumerate(words):
        signed = _orvix_core.modbus_value([word], "int16", "ABCD")
        print(f"{address + i:<8} 0x{word:04x}  {word:<7} {signed}")
    for size, types in _WIDE_TYPES.items():
        for start in range(len(words) - size + 1):
            print(f"registers {address + start}-{address + start + size - 1}:")
            for order in ORDERS:
                values = [f"{t} {_orvix_core.modbus_value(words[start:start + size], t, order)!r}"
                          for t in types]
                print(f"  {order}  " + "  ".join(values))


def _command_read(args: argparse.Namespace) -> int:
    import _orvix_core

    options = _line_options(args, args.unit)
    try:
        words, exception = _orvix_core.modbus_read(json.dumps(options), args.table, args.address,
                                                   args.count)
    except ValueError as e:
        raise CommandError(str(e), EXIT_USAGE) from None
    except RuntimeError as e:
        raise CommandError(str(e), EXIT_FAILED) from None
    if exception:
        last = args.address + args.count - 1
        raise CommandError(f"Modbus unit {args.unit} on {_connection(options)} answered {exception} to a "
                           f"read of {args.table} {args.address}-{last}", EXIT_FAILED)
    bits = args.table in ("coil", "discrete")
    if args.json:
        print(json.dumps({"registers": words} if bits else interpretations(words)))
    else:
        _print_table(words, args.address, bits)
    return EXIT_OK


def _units_text(units: list[int]) -> str:
    """"unit 4", "units 1, 2, 4", runs of three or more as "10-20"."""
    runs: list[list[int]] = []
    for unit in units:
        if runs and unit == runs[-1][-1] + 1:
            runs[-1].append(unit)
        else:
            runs.append([unit])
    parts = [f"{run[0]}-{run[-1]}" if len(run) > 2 else ", ".join(map(str, run)) for run in runs]
    return ("units " if len(units) > 1 else "unit ") + ", ".join(parts)


def _command_scan(args: argparse.Namespace) -> int:
    import _orvix_core

    from .runner import say

    answered = 0
    lost: list[int] = []
    why = ""
    for unit in args.units:
        options = _line_options(args, unit)
        try:
            _words, exception = _orvix_core.modbus_read(json.dumps(options), args.table,
                                                        args.address, 1)
        except ValueError as e:
            raise CommandError(str(e), EXIT_USAGE) from None
        except RuntimeError as e:
            text = str(e)
            if "did not answer" in text or "bad frame" in text:
                continue
            if text.startswith("Modbus connection ") and " lost: " in text:
                # A gateway may drop the connection for a unit its line lacks;
                # the next read connects anew.
                lost.append(unit)
                why = why or text.partition(" lost: ")[2]
                continue
            raise CommandError(text, EXIT_FAILED) from None  # the line itself cannot be used
        answered += 1
        print(f"unit {unit}: answered" + (f" {exception}" if exception else ""), flush=True)
    conn = _connection(_line_options(args, 0))
    if lost:
        say(f"the connection to {conn} was lost while asking {_units_text(lost)} ({why}); "
            "the scan reconnected and went on")
    if not answered:
        asked = len(args.units)
        raise CommandError(f"no unit answered on {conn} ({asked} unit{'s' if asked != 1 else ''} asked for "
                           f"{args.table} {args.address}, {args.timeout_ms} ms each)", EXIT_FAILED)
    return EXIT_OK


def run(args: argparse.Namespace) -> int:
    """Runs the sub-command the arguments chose; returns the exit status."""
    status: int = args.modbus(args)
    return status
