#!/usr/bin/env bash
# The load tests in full: 1000 start/stop cycles, 1000 runtime lifetimes, a
# 60-second soak of four sources and the ring overflow. CI runs the same tests
# in a short form; the figures (descriptors, threads and resident memory
# before and after, lines delivered and dropped) are printed at the end.
# Arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
cd "$ROOT"
ORVIX_FULL_LOAD=1 exec python -m pytest -q tests/python/test_load.py "$@"
