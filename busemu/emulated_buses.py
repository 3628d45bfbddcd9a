"""Builds the project's bus emulation (libbusemu.so, from busemu.cpp beside
this file) with CMake, for the tests and the demonstration (scripts/demo.sh
passes it to ``orvix demo --busemu``). What the emulated sensors answer is
programmed by orvix_core.emulated. Run on its own, it builds the library and
prints its path.
"""

import os
import shutil
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD_DIR = ROOT / "build" / "busemu"


def build_library(build_dir: Path = BUILD_DIR) -> Path:
    """Builds libbusemu.so on its own (or brings it up to date); returns its
    path. Raises RuntimeError with CMake's output when the build fails."""
    configure = ["cmake", "-S", str(HERE), "-B", str(build_dir)]
    if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if os.environ.get("ORVIX_WERROR"):
        configure.append(f"-DORVIX_WERROR={os.environ['ORVIX_WERROR']}")
    # The build tools have no use for what this process preloads (a
    # sanitizer runtime, say).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    for step in (configure, ["cmake", "--build", str(build_dir)]):
        try:
            run = subprocess.run(step, capture_output=True, text=True, env=env)
        except OSError as e:
            raise RuntimeError(f"cannot run {step[0]}: {e}") from None
        if run.returncode != 0:
            raise RuntimeError(f"{' '.join(step)} failed:\n{run.stdout}{run.stderr}")
    return build_dir / "libbusemu.so"


if __name__ == "__main__":
    print(build_library())
