"""The ``orvix`` command's entry point, also ``python -m orvix_core``.

The command's first act, before anything that takes time is loaded: from
here on a Ctrl-C ends it at once, without a traceback, until it takes the
signals over itself (cli.main()). That is why the ``orvix`` script starts
here rather than in orvix_core.cli.
"""

import os
import signal
import sys

signal.signal(signal.SIGINT, lambda signum, frame: os._exit(130))


def command() -> int:
    """Runs the command with the process's arguments; returns its exit status."""
    from .cli import main
    return main()


if __name__ == "__main__":
    sys.exit(command())
