#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) and runs each
# for a bounded time, starting from its seed corpus in tests/fuzz/corpus/.
#
#   tests/fuzz/run.sh [seconds per target, default 60] [target...]
#
# Targets: serial_line, bus_decoding, runtime_config, payload_writers,
# nmea_sentence, modbus_answer (all by default), as many at once as there
# are processors. Inputs that find new coverage are kept in
# build/fuzz/corpus/<target>/ for the next run, never in the repository. A
# failing input is written to build/fuzz/artifacts/ and the script fails
# after the others have run, printing each failing target's report.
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

# One target: its log in build/fuzz/<target>.log, its status its own.
fuzz_one() {
    local target="$1" corpus="$BUILD/corpus/$1" options
    mkdir -p "$corpus"
    options=(-max_total_time="$SECONDS_EACH" -timeout=30 -print_final_stats=1
             -artifact_prefix="$BUILD/artifacts/$target-")
    [ -f "$ROOT/tests/fuzz/$target.dict" ] && options+=(-dict="$ROOT/tests/fuzz/$target.dict")
    private_shm "$BUILD/tests/fuzz/fuzz_$target" "${options[@]}" \
        "$corpus" "$ROOT/tests/fuzz/corpus/$target" >"$BUILD/$target.log" 2>&1
}

# The targets share nothing (each its corpus, artifacts and /dev/shm), so
# as many run at once as there are processors.
declare -A pids=()
failed=()
finish_one() {
    local target="$1"
    if wait "${pids[$target]}"; then
        echo "== fuzzed $target for ${SECONDS_EACH}s"
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$BUILD/$target.log"
    else
        tail -n 80 "$BUILD/$target.log"
        echo "fuzz_$target failed; its log is $BUILD/$target.log" >&2
        failed+=("$target")
    fi
    unset "pids[$target]"
}
started=()
for target in "${TARGETS[@]}"; do
    while [ ${#pids[@]} -ge "$(nproc)" ]; do
        finish_one "${started[0]}"
        started=("${started[@]:1}")
    done
    fuzz_one "$target" &
    pids[$target]=$!
    started+=("$target")
done
for target in "${started[@]}"; do
    finish_one "$target"
done
[ ${#failed[@]} -eq 0 ]
