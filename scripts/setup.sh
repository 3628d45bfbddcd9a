# Sourced by the other scripts: installs what the project needs on a fresh
# machine and leaves an activated venv with the module built and installed.
# Idempotent; a second run only rebuilds what changed. Each script that
# sources it states its own shell options; these are for the steps below.
# ORVIX_WERROR=ON (scripts/test.sh sets it) makes every warning in our code
# an error in the module builds here too.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

# locales: the de_DE source and charmap that the csv locale test builds a
# decimal-comma locale from (with libc-bin's localedef). libmosquitto-dev,
# libssl-dev, zlib1g-dev and pkg-config: the module's MQTT client and its
# spool. mosquitto and openssl: the MQTT tests start brokers of their own
# (plain and TLS, with a certificate they make); mosquitto-clients: the MQTT
# benchmark counts what arrives with mosquitto_sub. prometheus: a test
# scrapes `orvix run --metrics` with a server of its own. strace: the
# Parquet crash test kills the command at chosen system calls. zstd: a test
# reads compressed finished files with zstdcat, as the documentation does.
DEBIAN_PACKAGES=(nlohmann-json3-dev libspdlog-dev libfmt-dev libgtest-dev googletest
                 clang libclang-rt-14-dev libfuzzer-14-dev libboost-dev cmake ninja-build
                 locales mosquitto mosquitto-clients openssl prometheus socat libmodbus-dev
                 libmosquitto-dev libssl-dev zlib1g-dev pkg-config strace zstd)

install_debian_packages() {
    local missing=()
    for p in "${DEBIAN_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    # Debian starts the broker and the metrics server it installs as system
    # services; the tests need neither (they start and stop their own on
    # free ports).
    for service in mosquitto prometheus; do
        [[ " ${missing[*]} " == *" $service "* ]] || continue
        if [ -d /run/systemd/system ]; then
            $sudo systemctl disable --now "$service" >/dev/null 2>&1 || true
        else
            $sudo service "$service" stop >/dev/null 2>&1 || true
            $sudo update-rc.d "$service" disable >/dev/null 2>&1 || true
        fi
    done
}

# A venv at `$1` built from interpreter `$2`, with the build tools and the
# module installed into it; further arguments go to pip's build of the module
# (e.g. -C cmake.define.X=Y).
make_venv() {
    local venv="$1" py="$2"
    shift 2
    [ -n "${ORVIX_WERROR:-}" ] && set -- -C "cmake.define.ORVIX_WERROR=$ORVIX_WERROR" "$@"
    if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' 2>/dev/null; then
        echo "== creating venv $venv with $("$py" --version)"
        rm -rf "$venv"
        "$py" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt"
    echo "== building and installing _orvix_core into $venv"
    (cd "$ROOT" && "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --no-deps "$@" .)
}

install_debian_packages
# Every CPython 3.12 or later on the machine, newest first.
mapfile -t PYTHONS < <("$ROOT/scripts/pythons.sh")
PYTHON="${PYTHONS[0]:-}"
[ -n "$PYTHON" ] || {
    echo "error: no CPython 3.12 or later found (tried pyenv versions and /usr/bin/python3.1x)." >&2
    echo "       Install one, or point ORVIX_PYTHON at its interpreter." >&2
    exit 1
}
make_venv "$VENV" "$PYTHON"
# shellcheck disable=SC1091
source "$VENV/bin/activate"
