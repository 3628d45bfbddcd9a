"""``orvix check CONFIG [--strict]``: the configuration checked as ``orvix
run`` checks it before anything starts, each problem printed with its
place; nothing is started. Exit status 0 fine (warnings printed), 2 errors
or a file it cannot read."""

from __future__ import annotations

import argparse
from typing import Any

EXIT_OK = 0
EXIT_USAGE = 2


def add_check_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "check", help="check a configuration without starting anything",
        description="Checks CONFIG against the configuration's JSON Schema and prints each problem "
                    "with its place: errors (what the runtime refuses or what cannot start) and "
                    "warnings (what runs but is likely a mistake: an unknown key, a boolean or a "
                    "fraction for a whole number, an unknown parser, protocol or sensor type). "
                    "Exit status: 0 fine (warnings printed), 2 errors or a file it cannot read.")
    parser.add_argument("config", metavar="CONFIG", help="the configuration file (- for standard input)")
    parser.add_argument("--strict", action="store_true", help="treat warnings as errors")
    parser.set_defaults(command=command_check)


def report(config: Any, where: str, *, strict: bool = False) -> bool:
    """Prints every problem of the parsed `config` (`where` names its file)
    on standard error; True when one of them is an error."""
    from . import checking, runner

    problems = checking.check(config, strict=strict)
    for problem in problems:
        runner.say(problem.line(where))
    return any(p.severity == "error" for p in problems)


def command_check(args: argparse.Namespace) -> int:
    from . import config, runner

    where = "standard input" if args.config == "-" else args.config
    try:
        parsed = config.parse(config.read_text(args.config), where)
    except config.ConfigError as e:
        runner.say(str(e))
        return EXIT_USAGE
    if report(parsed, where, strict=args.strict):
        return EXIT_USAGE
    try:
        config.check_sources(parsed, where)
    except config.ConfigError as e:
        runner.say(str(e))
        return EXIT_USAGE
    return EXIT_OK
