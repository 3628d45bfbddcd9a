"""The Python side of orvix: what runs around the native ``_orvix_core``.

``_orvix_core`` is the acquisition engine (drivers, ring, segment) and stays
importable on its own; this package holds what users would otherwise write
themselves on top of it, and names the engine's public classes, functions
and constants too: ``from orvix_core import OrvixRuntime`` is
``from _orvix_core import OrvixRuntime``.

Importing the package loads no native code. ``__version__`` comes from the
installed distribution's metadata, and the engine's names are looked up in
``_orvix_core`` only when first used, so the standard-library readers
(``orvix_core.shm``, ``orvix_core.stream``) stay free of the native module,
its logger and its exit hook.
"""

from __future__ import annotations

import importlib
from importlib import metadata
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from _orvix_core import (
        RECORD_FIELDS,
        RECORD_SIZE,
        MqttClient,
        OrvixRuntime,
        SensorBuffer,
        SensorMessage,
        benchmark_buffer,
        check_config,
        get_log_level,
        log_fileno,
        log_lines_dropped,
        modbus_read,
        modbus_value,
        set_log_level,
        set_log_target,
        take_log_records,
        version,
    )

__all__ = [
    "__version__",
    # The public names of _orvix_core, resolved on first use (__getattr__).
    "OrvixRuntime",
    "SensorMessage",
    "SensorBuffer",
    "RECORD_SIZE",
    "RECORD_FIELDS",
    "version",
    "benchmark_buffer",
    "check_config",
    "set_log_level",
    "get_log_level",
    "set_log_target",
    "log_fileno",
    "log_lines_dropped",
    "take_log_records",
    "modbus_read",
    "modbus_value",
    "MqttClient",
]
_NATIVE_NAMES = frozenset(__all__) - {"__version__"}

try:
    __version__: str = metadata.version("orvix-core")
except metadata.PackageNotFoundError:
    # Imported from a source tree, not installed: the version the module was
    # built with is the one there is (looked up on first use, see below).
    pass


def __getattr__(name: str) -> Any:
    if name in _NATIVE_NAMES or name == "__version__":
        native = importlib.import_module("_orvix_core")
        value = native.version() if name == "__version__" else getattr(native, name)
        globals()[name] = value  # looked up once
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
