"""``orvix check CONFIG [--strict]``: the configuration checked as ``orvix
run`` checks it before anything starts, each problem printed with its
place; nothing is started. Exit status 0 fine (warnings printed), 2 errors
or a file it cannot read."""

from __future__ import annotations

import argparse
from typing import Any

from .exits import EXIT_OK, EXIT_USAGE, CommandError


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The command's options, on `parser`."""
    parser.add_argument("config", metavar="CONFIG", help="the configuration file (- for standard input)")
    parser.add_argument("--strict", action="store_true", help="treat warnings as errors")


def report(config: Any, where: str, *, strict: bool = False) -> bool:
    """Prints every problem of the parsed `config` (`where` names its file)
    on standard error; True when one of them is an error."""
    from . import checking, runner

    problems = checking.check(config, strict=strict)
    for problem in problems:
        runner.say(problem.line(where))
    return any(p.severity == "error" for p in problems)


def run(args: argparse.Namespace) -> int:
    """Checks the configuration `args` names; returns the exit status."""
    from . import config

    where = "standard input" if args.config == "-" else args.config
    try:
        parsed = config.parse(config.read_text(args.config), where)
    except config.ConfigError as e:
        raise CommandError(str(e), EXIT_USAGE) from None
    if report(parsed, where, strict=args.strict):
        return EXIT_USAGE
    try:
        config.check_sources(parsed, where)
    except config.ConfigError as e:
        raise CommandError(str(e), EXIT_USAGE) from None
    return EXIT_OK
