"""The systemd unit of docs/command-line.md passes ``systemd-analyze
verify`` with its paths and user put to ones that exist here."""

import grp
import os
import pwd
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"


def documented_unit():
    text = (DOCS / "command-line.md").read_text()
    part = text[text.index("## As a service"):]
    return re.search(r"```ini\n(.*?)```", part, re.S).group(1)


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="no systemd-analyze here")
def test_documented_unit_verifies(tmp_path):
    unit = documented_unit()
    # What a service needs of it, said in the unit itself.
    for line in ("Type=notify", "RestartPreventExitStatus=2", "Restart=on-failure", "KillSignal=SIGTERM"):
        assert re.search(rf"^{re.escape(line)}$", unit, re.M), line
    # Only groups stock Debian has: the board-specific ones are left to the reader.
    groups = re.search(r"^SupplementaryGroups=(.*)$", unit, re.M).group(1).split()
    assert groups and all(grp.getgrnam(g) for g in groups)
    user = pwd.getpwuid(os.geteuid())
    orvix = Path(sys.executable).with_name("orvix")
    assert orvix.exists()
    unit = (unit.replace("/opt/orvix/venv/bin/orvix", str(orvix))
            .replace("User=orvix", f"User={user.pw_name}")
            .replace("Group=orvix", f"Group={grp.getgrgid(user.pw_gid).gr_name}"))
    path = tmp_path / "orvix.service"
    path.write_text(unit)
    proc = subprocess.run(["systemd-analyze", "verify", str(path)], capture_output=True, text=True,
                          timeout=60)
    # Lines about units of the host that this one does not name are not ours.
    ours = [line for line in proc.stderr.splitlines() if "orvix.service" in line]
    assert proc.returncode == 0 and not ours, proc.stderr
