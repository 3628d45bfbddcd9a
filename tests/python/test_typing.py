"""The installed stubs describe the module: a typed program that uses every
class and function passes mypy --strict, a wrong use fails it, and the
program runs."""

import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "typed_usage.py"


def mypy(*args):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *args],
                          capture_output=True, text=True, timeout=300)


def test_typed_example_passes_mypy_and_runs():
    result = mypy(str(EXAMPLE))
    assert result.returncode == 0, result.stdout + result.stderr
    run = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1].startswith("0.1.0 100 ")


def test_wrong_use_is_caught(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text("import _orvix_core\n"
                   "m = _orvix_core.SensorMessage()\n"
                   "m.payload = 'text'\n"
                   "n: str = _orvix_core.SensorBuffer().size()\n")
    result = mypy(str(bad))
    assert result.returncode == 1
    assert 'Incompatible types in assignment (expression has type "str", variable has type "bytes")' in result.stdout
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in result.stdout


def test_wrong_use_through_the_package_is_caught(tmp_path):
    # The package's names carry the module's types, not Any.
    bad = tmp_path / "bad.py"
    bad.write_text("import orvix_core\n"
                   "from orvix_core import OrvixRuntime\n"
                   "r = OrvixRuntime(5)\n"
                   "n: str = orvix_core.RECORD_SIZE\n")
    result = mypy(str(bad))
    assert result.returncode == 1
    assert 'Argument 1 to "OrvixRuntime" has incompatible type "int"; expected "str"' in result.stdout
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in result.stdout
