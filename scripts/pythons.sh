#!/usr/bin/env bash
# Prints every CPython 3.12 or later on the machine, newest first, one per
# minor version and one a line: ORVIX_PYTHON first when set, then pyenv's
# versions, then /usr/bin/python3.1x. The default python3 may be older, so
# each candidate's version is checked. Prints nothing when there is none.
set -euo pipefail

candidates=()
seen=" "
[ -n "${ORVIX_PYTHON:-}" ] && candidates+=("$ORVIX_PYTHON")
if command -v pyenv >/dev/null 2>&1; then
    root="$(pyenv root)"
    for v in $(ls -d "$root"/versions/3.* 2>/dev/null | sort -V -r); do
        candidates+=("$v/bin/python3")
    done
fi
candidates+=(/usr/bin/python3.14 /usr/bin/python3.13 /usr/bin/python3.12 /usr/bin/python3)
for py in "${candidates[@]}"; do
    [ -x "$py" ] || continue
    minor="$("$py" -c 'import sys, venv; assert sys.version_info >= (3, 12) and sys.implementation.name == "cpython"; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" || continue
    case "$seen" in *" $minor "*) continue ;; esac
    seen="$seen$minor "
    echo "$py"
done
