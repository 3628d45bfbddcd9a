#!/usr/bin/env bash
# Sets up the machine and the venv (scripts/setup.sh), builds the native
# benchmarks (Release, -O2) and runs each in turn, then the Python ones with
# the venv's interpreter.
#   bench/run.sh                                every benchmark, default settings
#   bench/run.sh ring_throughput serial_ingest  only the ones named
#   (stream_cost and stream_follower: the record stream's cost per record and
#   the C follower against a writer paced at 1 M records/s)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"

# Every benchmark, in the order they run: programs built by
# bench/CMakeLists.txt, then scripts bench/<name>.py.
native=(ring_throughput stream_cost stream_follower)
python=(serial_ingest take_records orvix_command)

# shellcheck disable=SC1091
source "$root/scripts/setup.sh"
python -m pip install -q --disable-pip-version-check -r "$root/bench/requirements.txt"

cmake -S "$root" -B "$build" -G Ninja \
  -DORVIX_BENCH=ON -DORVIX_MODULE=OFF -DORVIX_TESTS=OFF -DORVIX_C_READER=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  ${ORVIX_WERROR:+-DORVIX_WERROR="$ORVIX_WERROR"} >/dev/null
cmake --build "$build" -j2

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${native[@]}" "${python[@]}")
for name in "${selected[@]}"; do
  echo
  echo "=== $name"
  if [[ " ${python[*]} " == *" $name "* ]]; then
    python "$root/bench/$name.py"
  elif [[ " ${native[*]} " == *" $name "* ]]; then
    "$build/bench/$name"
  else
    echo "unknown benchmark: $name (have: ${native[*]} ${python[*]})" >&2
    exit 2
  fi
done
