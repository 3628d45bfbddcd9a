"""The ``orvix`` command (also ``python -m orvix_core``).

    orvix run CONFIG [--jsonl PATH] [--parquet PATH] [--mqtt URL] [--live] ...
    orvix read [NAME] [--json] [--summary SECONDS] ...
    orvix follow [NAME] [--json] [--from-oldest]
    orvix demo [--duration SECONDS] [--busemu LIB] ...
    orvix modbus (read|scan) (--tcp HOST[:PORT] | --rtu PORT) ...

Exit status: 0 done (also after SIGINT or SIGTERM, and when standard output
was closed by its reader), 1 a sink failed or no source is running any more,
2 a usage or configuration error (nothing was started), 130 a second SIGINT.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, NoReturn, Sequence

LOG_LEVELS = ("trace", "debug", "info", "warning", "warn", "error", "critical", "off")
EXIT_USAGE = 2


class Parser(argparse.ArgumentParser):
    """Usage errors as one "orvix: " line, exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"orvix: {message} (see {self.prog} --help)\n")


class UsageError(Exception):
    """Options that do not go together, or a sink that cannot be set up."""


def _positive(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
    return value


def _not_negative(text: str) -> float:
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {text}")
    return value


def _log_level(text: str) -> str:
    if text.lower() not in LOG_LEVELS:
        raise argparse.ArgumentTypeError(f"{text!r} is none of {', '.join(LOG_LEVELS)}")
    return text.lower()


def _at_least_one(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {text}")
    return value


def add_run_parser(commands: Any) -> None:
    run = commands.add_parser(
        "run", help="read the sources of a configuration and send their records to sinks",
        description="Runs the sources of CONFIG until SIGINT, SIGTERM, --duration, a sink "
                    "failure or the end of every source, and sends every record to every sink. "
                    "With no sink and no --live, records go to standard output as JSON Lines.")
    run.add_argument("config", metavar="CONFIG", help="the configuration file (- for standard input)")
    run.add_argument("--duration", type=_positive, metavar="SECONDS",
                     help="stop after this long (sources that end do not stop the run then)")
    run.add_argument("--log-level", type=_log_level, metavar="LEVEL",
                     help="the module's log level: " + ", ".join(LOG_LEVELS) + " (default info)")
    run.add_argument("--live", action="store_true",
                     help="show every source live in the terminal (a line every 10 s without one)")
    out = run.add_argument_group("JSON Lines")
    out.add_argument("--jsonl", metavar="PATH", help="append one JSON object per record (- for standard output)")
    out.add_argument("--rotate-mb", type=_positive, metavar="N",
                     help="start PATH.1, PATH.2, ... when the file would grow past N MiB")
    pq = run.add_argument_group("Parquet (pip install 'orvix-core[parquet]')")
    pq.add_argument("--parquet", metavar="PATH", help="write the records to a Parquet file")
    mq = run.add_argument_group("MQTT (pip install 'orvix-core[mqtt]')")
    mq.add_argument("--mqtt", metavar="URL", help="publish each record to mqtt[s]://HOST[:PORT][/PREFIX] "
                                                  "on topic PREFIX/SOURCE_ID (default prefix orvix)")
    mq.add_argument("--mqtt-qos", type=int, choices=(0, 1), default=1, help="QoS of each message (default 1)")
    mq.add_argument("--mqtt-client-id", metavar="ID", help="the client id (default: the broker assigns one)")
    mq.add_argument("--mqtt-user", metavar="USER", help="user name; the password comes from "
                                                        "$ORVIX_MQTT_PASSWORD or --mqtt-password-file")
    mq.add_argument("--mqtt-password-file", metavar="PATH", help="a file whose first line is the password")
    mq.add_argument("--mqtt-ca", metavar="PATH", help="CA certificates to check the broker with (mqtts)")
    mq.add_argument("--mqtt-cert", metavar="PATH", help="client certificate (mqtts)")
    mq.add_argument("--mqtt-key", metavar="PATH", help="client certificate's key (mqtts)")
    mq.add_argument("--mqtt-queue", type=_at_least_one, default=100000, metavar="N",
                    help="records kept while the broker is away; past it the oldest are dropped "
                         "(default 100000)")
    mq.add_argument("--mqtt-flush-timeout", type=_not_negative, default=5.0, metavar="SECONDS",
                    help="at exit, wait at most this long for queued records (default 5)")
    run.set_defaults(command=command_run)


def _check_run_options(args: argparse.Namespace) -> None:
    if args.rotate_mb is not None and args.jsonl in (None, "-"):
        raise UsageError("--rotate-mb needs --jsonl with a file (standard output cannot be rotated)")
    if args.live and args.jsonl == "-":
        raise UsageError("--live and --jsonl - both want the terminal; write the records to a file")
    if args.mqtt is None:
        given = [f"--{name.replace('_', '-')}" for name in ("mqtt_client_id", "mqtt_user", "mqtt_password_file",
                                                           "mqtt_ca", "mqtt_cert", "mqtt_key")
                 if getattr(args, name) is not None]
        if given:
            raise UsageError(f"{given[0]} needs --mqtt")


def _make_sinks(args: argparse.Namespace, report: Any) -> list[Any]:
    from . import runner
    from .sinks import JsonLinesSink, MissingExtra, MqttSink, ParquetSink, SinkError
    from .sinks.mqtt import read_password

    sinks: list[Any] = []
    try:
        jsonl = args.jsonl
        if jsonl is None and args.parquet is None and args.mqtt is None and not args.live:
            jsonl = "-"
        if args.mqtt is not None:
            try:
                password = read_password(args.mqtt_password_file)
            except OSError as e:
                raise UsageError(f"cannot read {args.mqtt_password_file}: {e.strerror or e}") from None
            sinks.append(MqttSink(args.mqtt, qos=args.mqtt_qos, client_id=args.mqtt_client_id,
                                  user=args.mqtt_user, password=password, ca=args.mqtt_ca,
                                  cert=args.mqtt_cert, key=args.mqtt_key, queue_size=args.mqtt_queue,
                                  flush_timeout=args.mqtt_flush_timeout, report=report))
        if args.parquet is not None:
            sinks.insert(0, ParquetSink(args.parquet))
        if jsonl is not None:
            sinks.insert(0, JsonLinesSink(jsonl, args.rotate_mb))
    except (MissingExtra, ValueError, SinkError) as e:
        runner.close_quietly(sinks)
        raise UsageError(str(e)) from None
    except BaseException:
        runner.close_quietly(sinks)
        raise
    return sinks


def command_run(args: argparse.Namespace) -> int:
    from . import config, runner

    try:
        _check_run_options(args)
        text, names = config.load(args.config)
    except (UsageError, config.ConfigError) as e:
        runner.say(str(e))
        return EXIT_USAGE
    runner.route_module_logs(args.log_level)
    # From here on a signal asks for a clean stop, also while sinks and
    # drivers are still being set up.
    stopper = runner.Stopper(names)
    try:
        return _run_with(args, text, stopper)
    finally:
        stopper.close()


def _run_with(args: argparse.Namespace, text: str, stopper: Any) -> int:
    import _orvix_core

    from . import runner

    try:
        sinks = _make_sinks(args, runner.say)
    except UsageError as e:
        runner.say(str(e))
        return EXIT_USAGE
    try:
        runtime = _orvix_core.OrvixRuntime(text)
        try:
            runtime.start()
        except RuntimeError:
            runtime.stop()
            raise
    except RuntimeError as e:
        runner.close_quietly(sinks)
        runner.say(str(e))
        return EXIT_USAGE
    view = None
    if args.live:
        from .live import LiveView
        view = LiveView(runtime, sinks=sinks)
    try:
        return runner.run(runtime, sinks, stopper, duration=args.duration, view=view)
    finally:
        if view is not None:
            view.close()


def add_read_parser(commands: Any) -> None:
    from . import shm

    read = commands.add_parser(
        "read", help="print the batches a runtime exports to shared memory",
        description="Reads the shared-memory segment of a runtime (its \"shm_name\") with the "
                    "sequence-number protocol. Exit status: 0 printed, 1 no such segment, 2 usage, "
                    "3 gave up (the writer died mid-batch or never paused), 4 printed a batch no "
                    "process holds any more (its writer is gone).")
    shm.add_arguments(read)
    read.set_defaults(command=command_read)


def command_read(args: argparse.Namespace) -> int:
    from . import shm
    return shm.run(args)


def add_follow_parser(commands: Any) -> None:
    from . import follow

    parser = commands.add_parser(
        "follow", help="print every record of a runtime's record stream as it is written",
        description="Follows the record stream of a runtime configured with \"stream\" (default "
                    "orvix_shm_stream): every record in order, as orvix read prints them or, with "
                    "--json, as orvix run --jsonl writes them; records missed and writers that come "
                    "and go on standard error. Runs until SIGINT or SIGTERM. Exit status: 0 stopped, "
                    "1 standard output failed or the stream could not be opened, 2 usage, 3 a stream of "
                    "another layout.")
    follow.add_arguments(parser)
    parser.set_defaults(command=command_follow)


def command_follow(args: argparse.Namespace) -> int:
    from . import follow
    return follow.run(args)


def add_demo_parser(commands: Any) -> None:
    from . import demo

    parser = commands.add_parser(
        "demo", help="the live demonstration on simulated sensors",
        description="Runs three simulated serial sensors (and, with the project's bus emulation, "
                    "emulated I2C and SPI sensors) through one runtime and shows them live.")
    demo.add_arguments(parser)
    parser.set_defaults(command=command_demo)


def command_demo(args: argparse.Namespace) -> int:
    from . import demo
    return demo.command_demo(args)


def add_modbus_parser(commands: Any) -> None:
    from . import modbus

    parser = commands.add_parser(
        "modbus", help="read a Modbus device's registers, find the units on a line",
        description="Diagnosis of Modbus devices through the Modbus sources' own code: read registers "
                    "in every type and order, or scan a line for the units that answer. Exit status: "
                    "0 answered, 1 no answer, 2 usage.")
    modbus.add_arguments(parser)
    parser.set_defaults(command=command_modbus)


def command_modbus(args: argparse.Namespace) -> int:
    from . import modbus
    return modbus.run(args)


def build_parser() -> Parser:
    parser = Parser(prog="orvix", description="Run sensor sources without writing Python: "
                                              "record, forward and watch their readings.")
    parser.add_argument("--version", action="version", version=_version())
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)
    add_run_parser(commands)
    add_read_parser(commands)
    add_follow_parser(commands)
    add_demo_parser(commands)
    add_modbus_parser(commands)
    return parser


def _version() -> str:
    from . import __version__
    return f"orvix {__version__}"


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        status: int = args.command(args)
    except KeyboardInterrupt:
        # A SIGINT before the command has taken over the signals (while
        # `orvix run -` still reads its configuration, say) ends it as Unix
        # tools end on Ctrl-C: status 130, no traceback.
        from .runner import EXIT_INTERRUPTED
        return EXIT_INTERRUPTED
    return status


if __name__ == "__main__":
    sys.exit(main())
