"""``orvix run``: the sources of a configuration, their records sent to
sinks (the loop itself is orvix_core.runner's).

    orvix run CONFIG [--jsonl PATH] [--parquet PATH] [--mqtt URL] [--live] ...

Exit status: 0 done (also after SIGINT, SIGTERM or SIGHUP, and when standard
output was closed by its reader), 1 a sink failed or no source is running any more,
2 a usage or configuration error (nothing was started), 130 a second SIGINT.
"""

from __future__ import annotations

import argparse
from typing import Any

from .exits import EXIT_USAGE, CommandError

LOG_LEVELS = ("trace", "debug", "info", "warning", "warn", "error", "critical", "off")
# Defaults of --mqtt-queue, --mqtt-spool-mb and --mqtt-spool-sync.
MQTT_QUEUE = 100000
SPOOL_MB = 1024.0
SPOOL_SYNC = 1.0


class UsageError(CommandError):
    """Refused before anything ran (exit status 2): options that do not go
    together, a configuration, a sink that cannot be set up."""

    def __init__(self, message: str) -> None:
        super().__init__(message, EXIT_USAGE)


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


def add_arguments(run: argparse.ArgumentParser) -> None:
    """The command's options, on `run` (its parser)."""
    run.add_argument("config", metavar="CONFIG", help="the configuration file (- for standard input)")
    run.add_argument("--duration", type=_positive, metavar="SECONDS",
                     help="stop after this long (sources that end do not stop the run then)")
    run.add_argument("--log-level", type=_log_level, metavar="LEVEL",
                     help="the module's log level: " + ", ".join(LOG_LEVELS) + " (default info)")
    run.add_argument("--live", action="store_true",
                     help="show every source live in the terminal (a line every 10 s without one)")
    run.add_argument("--strict", action="store_true",
                     help="refuse to start on a warning about the configuration too (see orvix check)")
    run.add_argument("--metrics", metavar="HOST:PORT",
                     help="serve Prometheus metrics at http://HOST:PORT/metrics")
    out = run.add_argument_group("JSON Lines")
    out.add_argument("--jsonl", metavar="PATH", help="write one JSON object per record (- for standard output)")
    files = run.add_argument_group(
        "files (--jsonl PATH and --parquet PATH)",
        "PATH is the file being written; a finished file, and a PATH found at start, is renamed "
        "once to STEM.N.SUFFIX (N one more than the largest present)")
    files.add_argument("--rotate-mb", type=_positive, metavar="N",
                       help="finish the file and start a new PATH when it would grow past N MiB")
    files.add_argument("--rotate-minutes", type=_positive, metavar="M",
                       help="finish the file and start a new PATH when it is M minutes old")
    files.add_argument("--keep", type=_at_least_one, metavar="N",
                       help="remove the oldest finished files beyond the newest N")
    pq = run.add_argument_group("Parquet (pip install 'orvix-core[parquet]')")
    pq.add_argument("--parquet", metavar="PATH", help="write the records to a Parquet file")
    mq = run.add_argument_group("MQTT")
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
    mq.add_argument("--mqtt-queue", type=_at_least_one, metavar="N",
                    help="records kept in memory while the broker is away; past it the oldest are dropped "
                         f"(default {MQTT_QUEUE}; not with --mqtt-spool)")
    mq.add_argument("--mqtt-spool", metavar="DIR",
                    help="keep records on disk in DIR, not in memory, until the broker has them; the next "
                         "run with DIR publishes what is left first")
    mq.add_argument("--mqtt-spool-mb", type=_positive, metavar="N",
                    help=f"the spool's size; past it the oldest records are dropped (default {SPOOL_MB:g})")
    mq.add_argument("--mqtt-spool-sync", type=_not_negative, metavar="SECONDS",
                    help=f"sync the spool to disk this often: a power cut loses at most this long "
                         f"(default {SPOOL_SYNC:g}; 0: every batch)")
    mq.add_argument("--mqtt-status-topic", nargs="?", const="", metavar="TOPIC",
                    help="publish online (retained) at every connect, offline as the retained last "
                         "will and at a clean stop; TOPIC defaults to the prefix itself")
    mq.add_argument("--mqtt-retain", action="store_true", help="publish records retained")
    mq.add_argument("--mqtt-flush-timeout", type=_not_negative, default=5.0, metavar="SECONDS",
                    help="at exit, wait at most this long for queued records (default 5)")


def _check_run_options(args: argparse.Namespace) -> None:
    if args.jsonl in (None, "-") and args.parquet is None:
        for name in ("rotate_mb", "rotate_minutes", "keep"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} needs --jsonl with a file or --parquet "
                                 "(standard output cannot be rotated)")
    if args.live and args.jsonl == "-":
        raise UsageError("--live and --jsonl - both want the terminal; write the records to a file")
    tls_options = [f"--mqtt-{name}" for name in ("ca", "cert", "key")
                   if getattr(args, f"mqtt_{name}") is not None]
    if args.mqtt is not None and tls_options and not args.mqtt.lower().startswith("mqtts://"):
        raise UsageError(f"{tls_options[0]} needs an mqtts:// address (mqtt:// does not use TLS)")
    if args.mqtt is None:
        given = [f"--{name.replace('_', '-')}" for name in ("mqtt_client_id", "mqtt_user", "mqtt_password_file",
                                                           "mqtt_ca", "mqtt_cert", "mqtt_key",
                                                           "mqtt_status_topic", "mqtt_spool")
                 if getattr(args, name) is not None]
        given += ["--mqtt-retain"] if args.mqtt_retain else []
        if given:
            raise UsageError(f"{given[0]} needs --mqtt")
    if args.mqtt_spool is None:
        for name in ("mqtt_spool_mb", "mqtt_spool_sync"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} needs --mqtt-spool")
    elif args.mqtt_queue is not None:
        raise UsageError("--mqtt-queue and --mqtt-spool do not go together (the spool holds the records waiting)")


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
            except UnicodeDecodeError as e:
                raise UsageError(f"cannot read {args.mqtt_password_file}: it is not UTF-8 text "
                                 f"(byte {e.start} is {e.object[e.start]:#04x})") from None
            sinks.append(MqttSink(args.mqtt, qos=args.mqtt_qos, client_id=args.mqtt_client_id,
                                  user=args.mqtt_user, password=password, ca=args.mqtt_ca,
                                  cert=args.mqtt_cert, key=args.mqtt_key,
                                  queue_size=MQTT_QUEUE if args.mqtt_queue is None else args.mqtt_queue,
                                  flush_timeout=args.mqtt_flush_timeout, report=report,
                                  status_topic=args.mqtt_status_topic, retain=args.mqtt_retain,
                                  spool=args.mqtt_spool,
                                  spool_mb=SPOOL_MB if args.mqtt_spool_mb is None else args.mqtt_spool_mb,
                                  spool_sync=SPOOL_SYNC if args.mqtt_spool_sync is None else args.mqtt_spool_sync))
        if args.parquet is not None:
            sinks.insert(0, ParquetSink(args.parquet, rotate_mb=args.rotate_mb,
                                        rotate_minutes=args.rotate_minutes, keep=args.keep, report=report))
        if jsonl == "-":
            sinks.insert(0, JsonLinesSink(jsonl))
        elif jsonl is not None:
            sinks.insert(0, JsonLinesSink(jsonl, args.rotate_mb, rotate_minutes=args.rotate_minutes,
                                          keep=args.keep, report=report))
    except (MissingExtra, ValueError, SinkError) as e:
        runner.close_quietly(sinks)
        raise UsageError(str(e)) from None
    except BaseException:
        runner.close_quietly(sinks)
        raise
    return sinks


def run(args: argparse.Namespace) -> int:
    """Runs as `args` (from add_arguments) ask; returns the exit status."""
    from . import config, runner

    _check_run_options(args)
    try:
        text, names = config.load(args.config)
    except config.ConfigError as e:
        raise UsageError(str(e)) from None
    from .check_command import report
    if report(config.parse(text, args.config), "standard input" if args.config == "-" else args.config,
              strict=args.strict):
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
    from . import runner
    from .notify import Notifier

    # The metrics address is bound first: one that cannot be is refused
    # before any sink or source starts.
    metrics = None
    if args.metrics is not None:
        from .metrics import MetricsError, MetricsServer
        try:
            metrics = MetricsServer(args.metrics)
        except MetricsError as e:
            runner.say(str(e))
            return EXIT_USAGE
    notifier = Notifier()
    try:
        return _run_served(args, text, stopper, metrics, notifier)
    finally:
        notifier.close()
        if metrics is not None:
            metrics.close()


def _run_served(args: argparse.Namespace, text: str, stopper: Any, metrics: Any, notifier: Any) -> int:
    import _orvix_core

    from . import runner

    sinks = _make_sinks(args, runner.say)
    try:
        runtime = _orvix_core.OrvixRuntime(text)
        try:
            runtime.start()
        except RuntimeError:
            runtime.stop()
            raise
    except RuntimeError as e:
        runner.close_quietly(sinks)
        raise UsageError(str(e)) from None
    if metrics is not None:
        metrics.watch(runtime, sinks)
    notifier.ready()
    view = None
    if args.live:
        from .live import LiveView
        view = LiveView(runtime, sinks=sinks)
    try:
        return runner.run(runtime, sinks, stopper, duration=args.duration, view=view, notifier=notifier)
    finally:
        if view is not None:
            view.close()
