"""``python -m orvix_core``: the same entry point as the ``orvix`` command."""

import os
import signal
import sys

# Before anything else is loaded: a Ctrl-C from here on ends the command
# at once, without a traceback (main() takes over from this).
signal.signal(signal.SIGINT, lambda signum, frame: os._exit(130))

from .cli import main  # noqa: E402

sys.exit(main())
