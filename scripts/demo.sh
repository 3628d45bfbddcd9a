#!/usr/bin/env bash
# The main job: sets up a fresh machine, builds the module and the bus
# emulation, and runs the demonstration (orvix demo) with emulated I2C and
# SPI sensors beside the simulated serial ones.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
echo "== building the bus emulation"
busemu="$(python busemu/emulated_buses.py)"
exec orvix demo --busemu "$busemu" "$@"
