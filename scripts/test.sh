#!/usr/bin/env bash
# Sets up a fresh machine, then runs the test stages named, in the order
# given, or every stage in the order below:
#
#   lint     ruff and mypy over the Python package (python/orvix_core),
#            mypy reading the native module through its generated stub
#   native   GoogleTest through CTest, plain build
#   tsan     the same under ThreadSanitizer
#   asan     the same under AddressSanitizer with UBSan, then the Python
#            suite against a module built with them
#   python   pytest against the installed module, on every CPython 3.12+
#            the machine has
#   wheels   the source distribution and repaired wheels, each installed
#            into a clean venv (tests/wheel)
#   fuzz     a bounded run of each fuzz target
#   bench    every benchmark once with tiny sizes (bench/run.sh --smoke): a
#            broken benchmark fails here; no figure is judged
#
#   scripts/test.sh                  every stage
#   scripts/test.sh native tsan      only those
#
# A stage is a function stage_<name> below and its name in STAGES. Every
# build here treats a warning in our code as an error (ORVIX_WERROR=OFF to
# relax).
set -euo pipefail

STAGES=(lint native tsan asan python wheels fuzz bench)

stage_lint() {
    echo "== ruff and mypy over python/orvix_core"
    python -m ruff check python/orvix_core
    python -m mypy
}

stage_native() {
    echo "== native tests"
    cmake -S . -B build/native -G Ninja -DORVIX_TESTS=ON -DORVIX_MODULE=OFF \
        -DORVIX_WERROR="$ORVIX_WERROR" >/dev/null
    cmake --build build/native -j "$JOBS"
    ctest --test-dir build/native --output-on-failure -j "$JOBS"
}

stage_tsan() {
    echo "== native tests under ThreadSanitizer"
    cmake -S . -B build/tsan -G Ninja -DORVIX_TESTS=ON -DORVIX_MODULE=OFF \
        -DCMAKE_CXX_COMPILER=clang++ -DORVIX_SANITIZE=thread -DORVIX_WERROR="$ORVIX_WERROR" >/dev/null
    cmake --build build/tsan -j "$JOBS"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j "$JOBS"
}

stage_asan() {
    echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    cmake -S . -B build/asan -G Ninja -DORVIX_TESTS=ON -DORVIX_MODULE=OFF \
        -DCMAKE_CXX_COMPILER=clang++ -DORVIX_SANITIZE=address,undefined -DORVIX_WERROR="$ORVIX_WERROR" >/dev/null
    cmake --build build/asan -j "$JOBS"
    ASAN_OPTIONS="detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1" \
    UBSAN_OPTIONS="print_stacktrace=1" \
        ctest --test-dir build/asan --output-on-failure -j "$JOBS"

    # The module built with AddressSanitizer and UBSan in a venv of its own;
    # the interpreter is not instrumented, so the runtime is preloaded into
    # it (and into every interpreter a test starts) and Python's allocator
    # hands every allocation to malloc, where ASan sees it. Leak detection is
    # off: the interpreter keeps much of its memory to the end on purpose.
    # nanobind's own check of instances still alive at exit aborts instead
    # (ORVIX_ABORT_ON_LEAK), which fails the run or the test whose child
    # interpreter leaked. The bus emulation is the one built above.
    echo "== python tests against the module built with AddressSanitizer and UBSan"
    make_venv "$ROOT/.venv-asan" "$PYTHON" -C build-dir=build/asan-module \
        -C cmake.define.CMAKE_CXX_COMPILER=clang++ \
        -C cmake.define.ORVIX_SANITIZE=address,undefined -C cmake.define.ORVIX_ABORT_ON_LEAK=ON
    LD_PRELOAD="$(clang -print-file-name="libclang_rt.asan-$(uname -m).so")" \
    PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS="print_stacktrace=1" \
    ORVIX_BUSEMU="$ROOT/build/asan/busemu/libbusemu.so" ORVIX_SECONDARY_PASS=1 \
        run_pytest "$ROOT/.venv-asan/bin/python"
}

stage_python() {
    echo "== python tests ($(python --version))"
    run_pytest "$VENV/bin/python"
    # The same suite on every other CPython 3.12+ the machine has, each in its own venv.
    local py minor
    for py in "${PYTHONS[@]:1}"; do
        minor="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
        make_venv "$ROOT/.venv-$minor" "$py"
        echo "== python tests ($("$ROOT/.venv-$minor/bin/python" --version))"
        ORVIX_SECONDARY_PASS=1 run_pytest "$ROOT/.venv-$minor/bin/python"
    done
}

stage_wheels() {
    echo "== source distribution and repaired wheels, each installed into a clean venv"
    "$ROOT/scripts/wheel.sh"
    python -m pytest -q tests/wheel
}

stage_fuzz() {
    echo "== fuzzing, one minute per target"
    tests/fuzz/run.sh 60
}

stage_bench() {
    echo "== every benchmark once, tiny sizes"
    ORVIX_SET_UP=1 bench/run.sh --smoke
}

# The Python suite under interpreter `$1` (further arguments go to pytest),
# spread over ORVIX_TEST_WORKERS worker processes (3 by default: the tests
# mostly wait on devices, brokers and other processes) where each worker can
# have a /dev/shm of its own (scripts/private-shm), since many tests use the
# default segment name; else in one process. Tests that share anything else
# stay in one worker (--dist loadfile keeps a file together). The bus
# emulation is built once beforehand unless ORVIX_BUSEMU names one.
run_pytest() {
    local py="$1" workers="${ORVIX_TEST_WORKERS:-3}"
    shift
    if [ -z "${ORVIX_BUSEMU:-}" ]; then
        ORVIX_BUSEMU="$(env -u LD_PRELOAD "$VENV/bin/python" "$ROOT/busemu/emulated_buses.py")"
        export ORVIX_BUSEMU
    fi
    if [ "$workers" -gt 1 ] && env -u LD_PRELOAD "$ROOT/scripts/private-shm" true 2>/dev/null; then
        "$py" -m pytest -q -p xdist --dist loadfile --tx "$workers*popen//python=$ROOT/scripts/private-shm $py" "$@"
    else
        "$py" -m pytest -q "$@"
    fi
}

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${STAGES[@]}")
for stage in "${selected[@]}"; do
    if [[ " ${STAGES[*]} " != *" $stage "* ]]; then
        echo "unknown stage: $stage (stages: ${STAGES[*]})" >&2
        exit 2
    fi
done

export ORVIX_WERROR="${ORVIX_WERROR:-ON}"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
JOBS="$(nproc)"

started=$SECONDS
for stage in "${selected[@]}"; do
    stage_started=$SECONDS
    "stage_$stage"
    echo "== $stage took $((SECONDS - stage_started)) s (all so far: $((SECONDS - started)) s)"
done
