#!/usr/bin/env bash
# Every test: native (GoogleTest, plain and under ThreadSanitizer) and Python
# (pytest against the installed module). Sets up a fresh machine first.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
JOBS="$(nproc)"

echo "== native tests"
cmake -S . -B build/native -G Ninja -DORVIX_TESTS=ON -DORVIX_MODULE=OFF >/dev/null
cmake --build build/native -j "$JOBS"
ctest --test-dir build/native --output-on-failure -j "$JOBS"

echo "== native tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DORVIX_TESTS=ON -DORVIX_MODULE=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DORVIX_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j "$JOBS"

echo "== python tests ($(python --version))"
python -m pytest -q

# The same suite on every other CPython 3.12+ the machine has, each in its own venv.
for py in "${PYTHONS[@]:1}"; do
    minor="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    make_venv "$ROOT/.venv-$minor" "$py"
    echo "== python tests ($("$ROOT/.venv-$minor/bin/python" --version))"
    "$ROOT/.venv-$minor/bin/python" -m pytest -q
done
