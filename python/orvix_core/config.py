"""The configuration text ``orvix run`` is given, checked before a runtime
sees it. The runtime logs text it cannot parse and carries on with an empty
configuration; a command started by hand or by a service manager should
instead refuse to start and say where the text is wrong."""

from __future__ import annotations

import json
import sys
from collections.abc import Iterator
from typing import Any, NoReturn

import _orvix_core

# The deepest nesting of arrays and objects the runtime accepts.
MAX_NESTING = 512
PROTOCOLS = ("serial", "i2c", "spi", "modbus")
CONSTANTS = ("-Infinity", "Infinity", "NaN")


class ConfigError(Exception):
    """A configuration that ``orvix run`` refuses, with the one line that says why."""


def _outside_strings(text: str) -> Iterator[tuple[int, str]]:
    """Each character of JSON text outside its strings (their quotes
    counted as inside), with its index."""
    in_string = escaped = False
    for at, c in enumerate(text):
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        else:
            yield at, c


def nesting_depth(text: str) -> int:
    """How deeply arrays and objects nest, brackets inside strings not
    counted (exact for JSON text), found without recursing."""
    depth = deepest = 0
    for _, c in _outside_strings(text):
        if c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}" and depth:
            depth -= 1
    return deepest


def _constant_at(text: str) -> tuple[str, int]:
    """The first NaN or Infinity outside a string, and where it starts.
    Python's parser accepts them and reports no position, so they are
    looked for once the text has parsed."""
    for at, _ in _outside_strings(text):
        for name in CONSTANTS:
            if text.startswith(name, at):
                return name, at
    return "NaN", 0


def _line_column(text: str, at: int) -> tuple[int, int]:
    line = text.count("\n", 0, at) + 1
    return line, at - (text.rfind("\n", 0, at) + 1) + 1


class _Constant(Exception):
    pass


def _refuse_constant(name: str) -> NoReturn:
    raise _Constant(name)


def read_text(path: str) -> str:
    """The text at `path` (``-``: standard input)."""
    try:
        if path == "-":
            raw = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                raw = f.read()
    except OSError as e:
        raise ConfigError(f"cannot read {path}: {e.strerror or e}") from None
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ConfigError(f"{path} is not JSON: byte {e.start} is not UTF-8") from None


def _check_as_the_runtime(text: str, path: str) -> None:
    """ConfigError for a text the runtime's own parser refuses (it would log
    it and run with nothing, or fail to construct), with the runtime's reason."""
    try:
        _orvix_core.check_config(text)
    except ValueError as e:
        raise ConfigError(f"{path}: {e}") from None


def parse(text: str, path: str) -> Any:
    """The parsed configuration; ConfigError for text that is not JSON, nests
    deeper than the runtime accepts, or that the runtime's parser refuses
    where Python's accepts it (a lone surrogate escape, 1e999)."""
    depth = nesting_depth(text)
    if depth > MAX_NESTING:
        raise ConfigError(f"{path}: configuration nested {depth} levels deep; "
                          f"at most {MAX_NESTING} levels are accepted")
    try:
        config = json.loads(text, parse_constant=_refuse_constant)
    except json.JSONDecodeError as e:
        raise ConfigError(f"{path} is not JSON: {e.msg} (line {e.lineno}, column {e.colno})") from None
    except _Constant:
        name, at = _constant_at(text)
        line, column = _line_column(text, at)
        raise ConfigError(f"{path} is not JSON: {name} is not a JSON value "
                          f"(line {line}, column {column})") from None
    except ValueError as e:
        # Python's own limits (an integer of more than 4300 digits): the
        # runtime's reason where it refuses the text too, else Python's.
        _check_as_the_runtime(text, path)
        raise ConfigError(f"{path}: {e}") from None
    _check_as_the_runtime(text, path)
    return config


def check_sources(config: Any, path: str) -> None:
    """ConfigError unless some entry of "sources" names a protocol that has a driver."""
    sources = config.get("sources") if isinstance(config, dict) else None
    if not isinstance(sources, list) or not any(
            isinstance(entry, dict) and entry.get("protocol") in PROTOCOLS for entry in sources):
        raise ConfigError(f'{path}: no source to run (no entry of "sources" has '
                          f'"protocol" serial, i2c, spi or modbus)')


DEFAULT_SEGMENT = "orvix_shm"


def shared_memory_names(config: Any) -> list[str]:
    """The names of the shared-memory objects a runtime of `config` creates:
    its segment and, with "stream", its record stream."""
    segment = config.get("shm_name", DEFAULT_SEGMENT) if isinstance(config, dict) else DEFAULT_SEGMENT
    segment = segment if isinstance(segment, str) else DEFAULT_SEGMENT
    names = [segment]
    stream = config.get("stream") if isinstance(config, dict) else None
    if isinstance(stream, dict):
        name = stream.get("name", segment + "_stream")
        if isinstance(name, str):
            names.append(name)
    return names


def load(path: str) -> tuple[str, list[str]]:
    """The configuration text at `path` (``-``: standard input), checked,
    and the names of the shared-memory objects its runtime will create
    (see shared_memory_names); ConfigError otherwise."""
    text = read_text(path)
    where = "standard input" if path == "-" else path
    config = parse(text, where)
    check_sources(config, where)
    return text, shared_memory_names(config)
