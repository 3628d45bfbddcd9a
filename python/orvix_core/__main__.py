"""``python -m orvix_core``: the same entry point as the ``orvix`` command."""

import sys

from .cli import main

sys.exit(main())
