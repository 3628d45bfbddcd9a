"""The package orvix_core as a whole: what importing it loads, the engine's
names it hands on, and the code its standalone readers carry twice."""

import ast
import importlib.metadata
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

import _orvix_core
import orvix_core
from orvix_core import shm, stream


def run_child(code):
    """Runs `code` in a fresh interpreter; what it printed, as JSON."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# A child where _orvix_core cannot be found, as on a machine that has the
# package's readers but not the native module.
WITHOUT_NATIVE = """
    import importlib.abc, json, sys

    class NoNative(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == "_orvix_core":
                raise ModuleNotFoundError("No module named '_orvix_core'", name=name)
            return None

    sys.meta_path.insert(0, NoNative())
"""


@pytest.mark.parametrize("reader", ["orvix_core.shm", "orvix_core.stream"])
def test_standalone_readers_import_without_the_native_module(reader):
    seen = run_child(WITHOUT_NATIVE + f"""
    import importlib
    module = importlib.import_module({reader!r})
    import orvix_core
    try:
        orvix_core.OrvixRuntime
        engine = "found"
    except ModuleNotFoundError as e:
        engine = e.name
    print(json.dumps({{"loaded": "_orvix_core" in sys.modules, "version": orvix_core.__version__,
                      "engine": engine, "lock": module.writer_lock_held(0)}}))
    """)
    assert seen["loaded"] is False
    assert seen["version"] == importlib.metadata.version("orvix-core") == _orvix_core.version()
    assert seen["engine"] == "_orvix_core"
    # Standard input is no segment: nobody holds a lock on it.
    assert seen["lock"] in (False, None)


def test_engine_names_load_the_module_on_first_use():
    seen = run_child("""
    import json, sys
    import orvix_core
    before = "_orvix_core" in sys.modules
    listed = "OrvixRuntime" in dir(orvix_core)
    from orvix_core import OrvixRuntime, RECORD_SIZE
    import _orvix_core
    print(json.dumps({"before": before, "listed": listed, "same": OrvixRuntime is _orvix_core.OrvixRuntime,
                      "size": RECORD_SIZE == _orvix_core.RECORD_SIZE}))
    """)
    assert seen == {"before": False, "listed": True, "same": True, "size": True}


def test_all_names_every_public_name_of_the_module():
    public = {name for name in dir(_orvix_core) if not name.startswith("_")}
    assert set(orvix_core.__all__) == public | {"__version__"}
    for name in public:
        assert getattr(orvix_core, name) is getattr(_orvix_core, name), name
    assert set(orvix_core.__all__) <= set(dir(orvix_core))
    with pytest.raises(AttributeError, match="no attribute 'nonesuch'"):
        orvix_core.nonesuch  # noqa: B018


def _body(function):
    """The function's code without its docstring, as a syntax tree."""
    tree = ast.parse(textwrap.dedent(inspect.getsource(function))).body[0]
    assert isinstance(tree, ast.FunctionDef)
    statements = tree.body
    if statements and isinstance(statements[0], ast.Expr) and isinstance(statements[0].value, ast.Constant):
        statements = statements[1:]
    return ast.dump(ast.Module(body=statements, type_ignores=[])), ast.dump(tree.args), ast.dump(tree.returns)


def test_both_readers_ask_the_writer_lock_the_same_way():
    # Each reader file stands alone, so each carries its own copy.
    assert _body(shm.writer_lock_held) == _body(stream.writer_lock_held)
    assert shm.FLOCK.format == stream.FLOCK.format
