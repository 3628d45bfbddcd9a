#!/usr/bin/env bash
# What a user installs without a compiler: the source distribution and, built
# from it, one binary wheel per CPython 3.12+ on this machine, each repaired
# by auditwheel. Repair copies the shared libraries the module needs beyond
# the C and C++ runtime (spdlog, fmt, libmosquitto with its OpenSSL) into the
# wheel, points the module at them through an $ORIGIN-relative RPATH, and
# tags the wheel with the oldest manylinux tag that the symbols it uses
# allow; each bundled library's licence text is then added to the wheel
# (scripts/bundled_licences.py). Everything lands in dist/:
#   dist/orvix_core-<version>.tar.gz
#   dist/orvix_core-<version>-cp3XY-cp3XY-manylinux_2_NN_<arch>.whl
# Building each wheel from the source distribution, not from the tree, proves
# the source distribution holds everything its build reads. Sets up the
# machine first (scripts/setup.sh); tests/wheel/ installs the wheels into
# clean environments (scripts/test.sh runs both), with the extras' wheels
# that this script downloads into build/wheel/extras/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

DIST="$ROOT/dist"
WORK="$ROOT/build/wheel"
rm -rf "$WORK/raw" "$WORK/logs"
mkdir -p "$WORK/raw" "$WORK/logs" "$DIST"
rm -f "$DIST"/orvix_core-*

# Runs a step quietly; on failure shows its output and stops.
quietly() {
    local log="$WORK/logs/$1.log"
    shift
    "$@" >"$log" 2>&1 || { cat "$log"; echo "failed: $*" >&2; exit 1; }
}

echo "== source distribution"
quietly sdist python -m build --sdist --no-isolation --outdir "$DIST" .
sdist="$(ls "$DIST"/orvix_core-*.tar.gz)"

werror=()
[ -n "${ORVIX_WERROR:-}" ] && werror=(-C "cmake.define.ORVIX_WERROR=$ORVIX_WERROR")
for py in "${PYTHONS[@]}"; do
    minor="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    # The build tools of that interpreter (the module is not needed there).
    builder="$VENV"
    if [ "$py" != "$PYTHON" ]; then
        builder="$WORK/tools-$minor"
        [ -x "$builder/bin/python" ] || "$py" -m venv "$builder"
        quietly "tools-$minor" "$builder/bin/python" -m pip install --disable-pip-version-check \
            -r "$ROOT/requirements-dev.txt"
    fi
    echo "== wheel for $("$builder/bin/python" --version), built from $(basename "$sdist")"
    quietly "wheel-$minor" "$builder/bin/python" -m pip wheel --disable-pip-version-check \
        --no-deps --no-build-isolation "${werror[@]}" -w "$WORK/raw" "$sdist"
done

# The extras' own wheels (pyarrow, zstandard; the mqtt extra is empty) and the package's dependencies,
# for tests/wheel to install the package with its extras from a local folder only.
echo "== the extras' wheels, for the tests of the installed command"
grep -E '^(pyarrow|zstandard|jsonschema|prometheus_client)==' "$ROOT/requirements-dev.txt" >"$WORK/extras.txt"
mkdir -p "$WORK/extras"
for py in "${PYTHONS[@]}"; do
    minor="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    builder="$VENV"
    [ "$py" != "$PYTHON" ] && builder="$WORK/tools-$minor"
    quietly "extras-$minor" "$builder/bin/python" -m pip download --disable-pip-version-check \
        --only-binary=:all: -d "$WORK/extras" -r "$WORK/extras.txt"
done

echo "== repairing with auditwheel $(auditwheel --version | head -n 1 | awk '{print $2}')"
for raw in "$WORK"/raw/*.whl; do
    quietly "repair-$(basename "$raw" .whl)" auditwheel repair --wheel-dir "$DIST" "$raw"
done
echo "== the bundled libraries' licences"
python "$ROOT/scripts/bundled_licences.py" "$DIST"/orvix_core-*.whl

# Each repaired wheel must be what auditwheel itself calls consistent with
# the tag in its name.
for whl in "$DIST"/orvix_core-*.whl; do
    name="$(basename "$whl")"
    tag="${name%.whl}"
    tag="${tag##*-}"
    tag="${tag%%.*}"  # the first of several tags, where auditwheel gives aliases
    case "$tag" in manylinux_*) ;; *) echo "$name: no manylinux tag" >&2; exit 1 ;; esac
    auditwheel show "$whl" >"$WORK/logs/show-$name.log" 2>&1
    # (Its report is wrapped to the terminal's width: join the lines first.)
    tr -s ' \n' ' ' <"$WORK/logs/show-$name.log" |
        grep -q "consistent with the following platform tag: \"$tag\"" || {
        cat "$WORK/logs/show-$name.log"
        echo "$name: auditwheel show does not confirm $tag" >&2
        exit 1
    }
    echo "$name  $(du -k "$whl" | cut -f1) KiB"
done
echo "$(basename "$sdist")  $(du -k "$sdist" | cut -f1) KiB"
