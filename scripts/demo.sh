#!/usr/bin/env bash
# The main job: sets up a fresh machine, builds the module and runs the demonstration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
exec python examples/demo.py "$@"
