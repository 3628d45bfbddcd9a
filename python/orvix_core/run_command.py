"""``orvix run``: the sources of a configuration, their records sent to
sinks (the loop itself is orvix_core.runner's).

    orvix run CONFIG [--jsonl PATH] [--parquet PATH] [--mqtt URL] [--live] ...

Exit status: 0 done (also after SIGINT, SIGTERM or SIGHUP, and when standard
output was closed by its reader), 1 a sink failed or no source is running any more,
2 a usage or configuration error, or an output or port another process holds
(nothing was started), or every source ended and a driver refused its
configuration; 130 a second SIGINT.
"""

from __future__ import annotations

import argparse
import json
import os
from typing import Any

from .exits import EXIT_OK, EXIT_USAGE, CommandError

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
    out.add_argument("--compress", choices=("zstd", "gzip"),
                     help="compress each finished file in the background, to STEM.N.jsonl.zst or .gz (zstd: "
                          "pip install 'orvix-core[zstd]'); Parquet files compress their columns themselves")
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
    files.add_argument("--keep-days", type=_positive, metavar="D",
                       help="remove finished files last modified more than D days ago")
    files.add_argument("--keep-mb", type=_positive, metavar="M",
                       help="remove the oldest finished files while they take more than M MiB in all")
    pq = run.add_argument_group("Parquet (pip install 'orvix-core[parquet]')")
    pq.add_argument("--parquet", metavar="PATH", help="write the records to a Parquet file")
    pq.add_argument("--parquet-layout", choices=("payload", "columns"),
                    help="payload: each payload as its JSON text (the default); columns: a typed column "
                         "per payload key, for querying")
    pq.add_argument("--parquet-flush-seconds", type=_positive, metavar="S",
                    help="write each record to the journal beside the file at most S seconds after it was "
                         "taken: a crash loses no older record (default 5)")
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
        for name in ("rotate_mb", "rotate_minutes", "keep", "keep_days", "keep_mb"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} needs --jsonl with a file or --parquet "
                                 "(standard output cannot be rotated)")
    if args.compress is not None and args.jsonl in (None, "-"):
        raise UsageError("--compress needs --jsonl with a file (Parquet files compress their columns themselves)")
    if args.live and args.jsonl == "-":
        raise UsageError("--live and --jsonl - both want the terminal; write the records to a file")
    if args.parquet is None:
        for name in ("parquet_layout", "parquet_flush_seconds"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} needs --parquet")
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


def _info_lines(args: argparse.Namespace, report: Any) -> Any:
    """`report` for the command's info lines, or nothing where --log-level
    asks for warnings and above only."""
    if args.log_level in (None, "trace", "debug", "info"):
        return report
    return lambda line: None


def _make_sinks(args: argparse.Namespace, report: Any, waits: Any, text: str) -> list[Any]:
    from . import runner
    from .sinks import JsonLinesSink, MissingExtra, MqttSink, ParquetSink, SinkError
    from .sinks.mqtt import read_password

    sinks: list[Any] = []
    try:
        if args.compress is not None:
            # A codec whose package is missing refuses the start before any sink touches a file.
            from .sinks.compress import compressor
            compressor(args.compress)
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
            from .sinks.parquet import FLUSH_SECONDS
            sinks.insert(0, ParquetSink(args.parquet, rotate_mb=args.rotate_mb,
                                        rotate_minutes=args.rotate_minutes, keep=args.keep,
                                        keep_days=args.keep_days, keep_mb=args.keep_mb, report=report,
                                        layout=args.parquet_layout or "payload",
                                        flush_seconds=args.parquet_flush_seconds or FLUSH_SECONDS,
                                        config=json.loads(text), info=_info_lines(args, report), waits=waits))
        if jsonl == "-":
            sinks.insert(0, JsonLinesSink(jsonl, waits=waits))
        elif jsonl is not None:
            sinks.insert(0, JsonLinesSink(jsonl, args.rotate_mb, rotate_minutes=args.rotate_minutes,
                                          keep=args.keep, keep_days=args.keep_days, keep_mb=args.keep_mb,
                                          compress=args.compress, report=report, waits=waits))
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
    # drivers are still being set up, and --duration counts.
    stopper = runner.Stopper(names)
    if args.duration is not None:
        stopper.deadline = stopper.started + args.duration
    try:
        held = _take_locks(args, text)
        try:
            return _run_with(args, text, stopper)
        finally:
            for fd in held:
                os.close(fd)
    finally:
        stopper.close()


def _take_locks(args: argparse.Namespace, text: str) -> list[int]:
    """Before anything touches an output or a port, or the runtime takes its
    shared-memory names: the lock of each regular-file output (held until
    the end; their descriptors are returned), and each port of the
    configuration made sure to be free. orvix_core.locks.Held otherwise."""
    import json

    from . import locks
    from .sinks import naming

    held: list[int] = []
    taken: dict[str, str] = {}
    try:
        for option, path in (("--jsonl", args.jsonl), ("--parquet", args.parquet)):
            if path is None or path == "-":
                continue
            try:
                target = naming.resolve(path)
                if naming.special(target):
                    continue
            except OSError:
                continue  # the sink says what is wrong with it
            name = locks.lock_path(os.path.abspath(target))
            if name in taken:
                raise UsageError(f"{taken[name]} and {option} name the same file, {path}")
            taken[name] = option
            fd = locks.hold_output(target, path)
            if fd is not None:
                held.append(fd)
        for port in locks.ports(json.loads(text)):
            locks.check_port(port)
    except BaseException:
        for fd in held:
            os.close(fd)
        raise
    return held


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
    notifier = Notifier(report=runner.say)
    try:
        return _run_served(args, text, stopper, metrics, notifier)
    finally:
        notifier.close()
        if metrics is not None:
            metrics.close()


def _run_served(args: argparse.Namespace, text: str, stopper: Any, metrics: Any, notifier: Any) -> int:
    import _orvix_core

    from . import runner
    from .sinks.outputs import Stopped

    try:
        sinks = _make_sinks(args, runner.say, stopper, text)
    except Stopped as e:
        # A signal or --duration while a FIFO had no reader yet: nothing was started.
        runner.say(str(e))
        return EXIT_OK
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
        return runner.run(runtime, sinks, stopper, duration=args.duration, view=view, notifier=notifier,
                          metrics=metrics)
    finally:
        if view is not None:
            view.close()
