#!/usr/bin/env bash
# Sets up the machine and the venv (scripts/setup.sh), builds the native
# benchmarks (Release, -O2) and runs each in turn, then the Python ones with
# the venv's interpreter.
#   bench/run.sh                                every benchmark, default settings
#   bench/run.sh ring_throughput serial_ingest  only the ones named
#   (stream_cost and stream_follower: the record stream's cost per record and
#   the C and Python followers against a writer paced at 1 M records/s;
#   modbus_poll: a Modbus source against libmodbus's and pymodbus's clients;
#   parquet_sink: the Parquet sink's CPU per record in both layouts against
#   plain pyarrow; compress_files: --compress's zstd and gzip against their
#   commands, and the record loop's wake-ups meanwhile; mqtt_publish: orvix
#   run --mqtt against libmosquitto's client in a C loop)
#   bench/run.sh --smoke [name...]              each once with tiny sizes: the
#                                               harness works, no figure means
#                                               anything (scripts/test.sh bench)
# A benchmark whose harness fails (a child that dies or stalls, records that
# never arrive) exits non-zero, and so does this script; a figure below its
# target does not. With ORVIX_SET_UP=1 in the environment the set-up is
# skipped: the caller (scripts/test.sh) has run it and activated the venv.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"

# Every benchmark, in the order they run: programs built by
# bench/CMakeLists.txt, then scripts bench/<name>.py.
native=(ring_throughput payload_writers stream_cost stream_follower)
python=(serial_ingest take_records orvix_command modbus_poll parquet_sink compress_files mqtt_publish)

# The sizes of a smoke run, per benchmark.
declare -A smoke=(
  [ring_throughput]="--seconds 0.05 --reps 1"
  [payload_writers]="--readings 5000 --reps 1"
  [stream_cost]="--records-per-sample 20000 --reps 1"
  [stream_follower]="--seconds 0.2 --reps 1"
  [serial_ingest]="--reps 1 --lines 3000 --idle-seconds 0.3 --stops 2 --drain-samples 1"
  [take_records]="--samples 1"
  [orvix_command]="--lines 3000 --rounds 1"
  [modbus_poll]="--reads 300 --reps 1"
  [parquet_sink]="--records 3000 --rounds 1 --per-flush 1000"
  [compress_files]="--megabytes 1 --rounds 1"
  [mqtt_publish]="--lines 2000 --rounds 1 --sustain-rate 5000 --sustain-seconds 0.5"
)
sizes=0
if [ "${1:-}" = "--smoke" ]; then
  sizes=1
  shift
fi

# scripts/test.sh has set up already when it runs the benchmarks.
if [ -z "${ORVIX_SET_UP:-}" ]; then
  # shellcheck disable=SC1091
  source "$root/scripts/setup.sh"
fi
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
  args=()
  [ "$sizes" = 1 ] && read -r -a args <<<"${smoke[$name]:-}"
  # The Python follower runs beside the C one, under the venv's interpreter.
  [ "$name" = stream_follower ] && args+=(--python "$(command -v python)")
  if [[ " ${python[*]} " == *" $name "* ]]; then
    python "$root/bench/$name.py" "${args[@]}"
  elif [[ " ${native[*]} " == *" $name "* ]]; then
    "$build/bench/$name" "${args[@]}"
  else
    echo "unknown benchmark: $name (have: ${native[*]} ${python[*]})" >&2
    exit 2
  fi
done
