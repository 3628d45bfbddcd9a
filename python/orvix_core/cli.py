"""The ``orvix`` command (also ``python -m orvix_core``): the top-level
parser, and the one place where a command's error becomes its ``orvix: ``
line and exit status.

    orvix run CONFIG [--jsonl PATH] [--parquet PATH] [--mqtt URL] [--live] ...
    orvix read [NAME] [--json] [--summary SECONDS] ...
    orvix follow [NAME] [--json] [--from-oldest]
    orvix demo [--duration SECONDS] [--busemu LIB] ...
    orvix check CONFIG [--strict]
    orvix modbus (read|scan) (--tcp HOST[:PORT] | --rtu PORT) ...

Each command is a module of this package with ``add_arguments(parser)`` and
``run(args) -> int`` (``orvix read``'s is the reader orvix_core.shm);
``run`` returns the exit status or raises ``exits.CommandError``. The
statuses are those of orvix_core.exits.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
from types import FrameType, ModuleType
from typing import Callable, NoReturn, Sequence

from .exits import EXIT_INTERRUPTED, EXIT_USAGE, CommandError


class Parser(argparse.ArgumentParser):
    """Usage errors as one "orvix: " line, exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"orvix: {message} (see {self.prog} --help)\n")


def commands() -> list[tuple[str, ModuleType, str, str]]:
    """(name, module, help, description) of every command, in the order of ``orvix --help``."""
    from . import check_command, demo, follow, modbus, run_command, shm

    return [
        ("run", run_command, "read the sources of a configuration and send their records to sinks",
         "Runs the sources of CONFIG until SIGINT, SIGTERM, --duration, a sink "
         "failure or the end of every source, and sends every record to every sink. "
         "With no sink and no --live, records go to standard output as JSON Lines."),
        ("read", shm, "print the batches a runtime exports to shared memory",
         "Reads the shared-memory segment of a runtime (its \"shm_name\") with the "
         "sequence-number protocol. Exit status: 0 printed, 1 no such segment, 2 usage, "
         "3 gave up (the writer died mid-batch or never paused), 4 printed a batch no "
         "process holds any more (its writer is gone)."),
        ("follow", follow, "print every record of a runtime's record stream as it is written",
         "Follows the record stream of a runtime configured with \"stream\" (default "
         "orvix_shm_stream): every record in order, as orvix read prints them or, with "
         "--json, as orvix run --jsonl writes them; records missed and writers that come "
         "and go on standard error. Runs until SIGINT, SIGTERM or SIGHUP. Exit status: 0 stopped, "
         "1 standard output failed or the stream could not be opened, 2 usage, 3 a stream of "
         "another layout."),
        ("demo", demo, "the live demonstration on simulated sensors",
         "Runs three simulated serial sensors (and, with the project's bus emulation, "
         "emulated I2C and SPI sensors) through one runtime and shows them live."),
        ("check", check_command, "check a configuration without starting anything",
         "Checks CONFIG against the configuration's JSON Schema and prints each problem "
         "with its place: errors (what the runtime refuses or what cannot start) and "
         "warnings (what runs but is likely a mistake: an unknown key, a boolean or a "
         "fraction for a whole number, an unknown parser, protocol or sensor type). "
         "Exit status: 0 fine (warnings printed), 2 errors or a file it cannot read."),
        ("modbus", modbus, "read a Modbus device's registers, find the units on a line",
         "Diagnosis of Modbus devices through the Modbus sources' own code: read registers "
         "in every type and order, or scan a line for the units that answer. Exit status: "
         "0 answered, 1 no answer, 2 usage."),
    ]


def build_parser() -> Parser:
    parser = Parser(prog="orvix", description="Run sensor sources without writing Python: "
                                              "record, forward and watch their readings.")
    parser.add_argument("--version", action="version", version=_version())
    subparsers = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)
    for name, module, summary, description in commands():
        command = subparsers.add_parser(name, help=summary, description=description)
        module.add_arguments(command)
        command.set_defaults(command=module.run)
    return parser


def _version() -> str:
    from . import __version__
    return f"orvix {__version__}"


def call(command: Callable[[argparse.Namespace], int], args: argparse.Namespace) -> int:
    """Runs `command` on `args` as the ``orvix`` command does and returns its
    exit status: a CommandError becomes its line on standard error."""
    try:
        return command(args)
    except CommandError as e:
        from .runner import say
        say(e.message)
        return e.status
    except KeyboardInterrupt:
        # A SIGINT before the command has taken over the signals (while
        # `orvix run -` still reads its configuration, say) ends it as Unix
        # tools end on Ctrl-C: status 130, no traceback.
        return EXIT_INTERRUPTED


def end_interrupted(signum: int, frame: FrameType | None) -> None:
    """SIGINT while nothing has been started: status 130 and no traceback,
    as Unix tools end on Ctrl-C. At once, rather than by an exception: one
    raised while a module loads (the native one, say) comes out as an
    ImportError with a traceback."""
    os._exit(EXIT_INTERRUPTED)


def _take_closed_standard_descriptors() -> None:
    """A standard descriptor that whoever started us closed (``>&-``) would
    be handed to the next file or socket opened, and records written to
    "standard output" would land there. /dev/null opened read-only holds its
    place: a write to it fails plainly (Bad file descriptor)."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            held = os.open(os.devnull, os.O_RDONLY)
            if held != fd:
                os.dup2(held, fd)
                os.close(held)


def main(argv: Sequence[str] | None = None) -> int:
    from . import run_command

    signal.signal(signal.SIGINT, end_interrupted)
    _take_closed_standard_descriptors()
    try:
        args = build_parser().parse_args(argv)
        # `orvix run` has started nothing until it takes the signals over
        # itself (runner.Stopper): till then, a Ctrl-C ends it at once (while
        # `orvix run -` still reads its configuration, say). The other
        # commands handle KeyboardInterrupt where they need to.
        if args.command is not run_command.run:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        return call(args.command, args)
    finally:
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, end_interrupted)


if __name__ == "__main__":
    sys.exit(main())
