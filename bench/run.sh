#!/usr/bin/env bash
# Builds the native benchmarks (Release, -O2) and runs each in turn.
#   bench/run.sh                  every benchmark, default settings
#   bench/run.sh ring_throughput  only the ones named
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"

# Every benchmark built by bench/CMakeLists.txt, in the order they run.
all=(ring_throughput)

cmake -S "$root" -B "$build" -G Ninja \
  -DORVIX_BENCH=ON -DORVIX_MODULE=OFF -DORVIX_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j2

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${all[@]}")
for name in "${selected[@]}"; do
  echo
  echo "=== $name"
  "$build/bench/$name"
done
