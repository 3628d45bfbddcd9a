"""Adds to repaired wheels the licence texts of the libraries that
auditwheel bundled into them (``orvix_core.libs/``), as
``<dist-info>/licenses/bundled/<library>.txt``: the Debian package's
copyright file, followed by every licence text of
/usr/share/common-licenses it refers to.

    python scripts/bundled_licences.py dist/orvix_core-*.whl

Each library is traced to the file the system's loader resolves it to, and
that file to its Debian package (dpkg -S). A library whose licence cannot be
found fails the script: a wheel must not ship code without its licence.
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import zipfile
from pathlib import PurePosixPath


def system_library(stem: str) -> str:
    """The real path of the system's library `stem` (e.g. libssl), from the loader's cache."""
    cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for name, path in re.findall(r"^\s*(\S+) \([^)]*\) => (\S+)$", cache, re.M):
        if name.startswith(stem + ".so"):
            return os.path.realpath(path)
    raise SystemExit(f"no system library {stem} to take the licence of")


def package_of(path: str) -> str:
    for candidate in (path, path.replace("/usr/lib/", "/lib/", 1), path.replace("/lib/", "/usr/lib/", 1)):
        found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0]
    raise SystemExit(f"{path} belongs to no Debian package")


def licence_text(package: str) -> str:
    copyright_file = f"/usr/share/doc/{package}/copyright"
    if not os.path.exists(copyright_file):
        raise SystemExit(f"{package} has no {copyright_file}")
    with open(copyright_file, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for name in sorted(set(re.findall(r"/usr/share/common-licenses/([\w.+-]+)", text))):
        with open(f"/usr/share/common-licenses/{name}", encoding="utf-8", errors="replace") as f:
            text += f"\n\n===== /usr/share/common-licenses/{name} =====\n\n" + f.read()
    return text


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add_licences(wheel: str) -> list[str]:
    with zipfile.ZipFile(wheel) as whl:
        entries = [(info, whl.read(info)) for info in whl.infolist()]
    names = [info.filename for info, _ in entries]
    dist_info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/RECORD"))
    stems = sorted({PurePosixPath(n).name.split("-")[0].split(".so")[0] for n in names
                    if n.startswith("orvix_core.libs/") and not n.endswith("/")})
    added = {f"{dist_info}/licenses/bundled/{stem}.txt": licence_text(package_of(system_library(stem))).encode()
             for stem in stems}
    record = f"{dist_info}/RECORD"
    old = next(data for info, data in entries if info.filename == record).decode()
    rows = [line for line in old.splitlines() if line and line.split(",")[0] not in (record, *added)]
    rows += [record_line(name, data) for name, data in added.items()] + [f"{record},,"]
    temporary = wheel + ".new"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as out:
        for info, data in entries:
            if info.filename == record or info.filename in added:
                continue
            out.writestr(info, data)
        for name, data in added.items():
            out.writestr(name, data)
        out.writestr(record, "\n".join(rows) + "\n")
    os.replace(temporary, wheel)
    return stems


def main() -> int:
    for wheel in sys.argv[1:]:
        print(f"{os.path.basename(wheel)}: licences of {', '.join(add_licences(wheel))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
