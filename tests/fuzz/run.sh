#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) and runs each
# for a bounded time, starting from its seed corpus in tests/fuzz/corpus/.
#
#   tests/fuzz/run.sh [seconds per target, default 60] [target...]
#
# Targets: serial_line, bus_decoding, runtime_config, payload_writers,
# nmea_sentence, modbus_answer (all by default). Inputs that find new coverage are kept in build/fuzz/corpus/<target>/ for the next
# run, never in the repository. A failing input is written to
# build/fuzz/artifacts/ and the script fails, printing the report.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$ROOT/build/fuzz"
SECONDS_EACH="${1:-60}"
[ $# -gt 0 ] && shift
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(serial_line bus_decoding runtime_config payload_writers nmea_sentence modbus_answer)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DORVIX_FUZZ=ON -DORVIX_MODULE=OFF \
    -DCMAKE_CXX_COMPILER=clang++ ${ORVIX_WERROR:+-DORVIX_WERROR="$ORVIX_WERROR"} >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

# The configuration target creates and removes the shared-memory segment
# "orvix_shm". Where this user may, it gets a /dev/shm of its own, so it
# cannot disturb a program using that name at the same time.
private_shm() {
    if unshare -m sh -c 'mount -t tmpfs tmpfs /dev/shm' 2>/dev/null; then
        unshare -m sh -c 'mount -t tmpfs tmpfs /dev/shm && exec "$@"' sh "$@"
    else
        "$@"
    fi
}

mkdir -p "$BUILD/artifacts"
for target in "${TARGETS[@]}"; do
    corpus="$BUILD/corpus/$target"
    log="$BUILD/$target.log"
    mkdir -p "$corpus"
    options=(-max_total_time="$SECONDS_EACH" -timeout=30 -print_final_stats=1
             -artifact_prefix="$BUILD/artifacts/$target-")
    [ -f "$ROOT/tests/fuzz/$target.dict" ] && options+=(-dict="$ROOT/tests/fuzz/$target.dict")
    echo "== fuzzing $target for ${SECONDS_EACH}s"
    if ! private_shm "$BUILD/tests/fuzz/fuzz_$target" "${options[@]}" \
            "$corpus" "$ROOT/tests/fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "fuzz_$target failed; its log is $log" >&2
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log"
done
