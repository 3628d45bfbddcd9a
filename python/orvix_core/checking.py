"""A configuration checked against the package's JSON Schema
(``config.schema.json``, draft 2020-12), each problem with its place.

Errors are what the runtime refuses or what cannot start: the schema
accepts everything the runtime runs, so its findings are errors, and so are
those of option_values (a value out of its range, a Modbus register table
the driver refuses). What runs but is likely a mistake is found by a pass
of its own over the parsed text, and is a warning: a key nothing reads
(with the nearest known one), a boolean or a fraction where a whole number
is read, a protocol, parser or sensor type that is none of those the schema
lists under "examples", and a serial rate the port cannot run at."""

from __future__ import annotations

import difflib
import functools
import importlib.resources
import json
import math
from dataclasses import dataclass
from typing import Any, Iterable, Iterator

__all__ = ["Problem", "check", "errors", "warnings", "schema", "schema_path"]

SCHEMA_FILE = "config.schema.json"
INT32 = "#/$defs/int32_number"
DOUBLE = "#/$defs/double_number"


@dataclass(frozen=True)
class Problem:
    """One finding: `severity` "error" or "warning", `place` such as
    ``sources[0] ("gps") options.baudrate`` (empty for the whole text), and
    `message`."""

    severity: str
    place: str
    message: str

    def line(self, where: str) -> str:
        """The line the command prints after "orvix: ", `where` naming the file."""
        place = f" {self.place}:" if self.place else ""
        warning = "warning: " if self.severity == "warning" else ""
        return f"{where}:{place} {warning}{self.message}"


@functools.cache
def schema() -> dict[str, Any]:
    """The configuration's JSON Schema, as shipped in the package."""
    text = importlib.resources.files(__package__).joinpath(SCHEMA_FILE).read_text(encoding="utf-8")
    value: dict[str, Any] = json.loads(text)
    return value


def schema_path() -> str:
    """Where the schema file lies (for an editor's ``"$schema"``)."""
    return str(importlib.resources.files(__package__).joinpath(SCHEMA_FILE))


def resolve(node: dict[str, Any]) -> dict[str, Any]:
    """`node` with a local ``$ref`` followed."""
    while "$ref" in node:
        target: Any = schema()
        for part in node["$ref"].removeprefix("#/").split("/"):
            target = target[part]
        node = target
    return node


def protocol_options() -> dict[str, dict[str, Any]]:
    """{protocol: schema of its "options"}, from the source's if/then branches."""
    found = {}
    for branch in schema()["$defs"]["source"]["allOf"]:
        protocol = branch["if"]["properties"]["protocol"]["const"]
        found[protocol] = resolve(branch["then"]["properties"]["options"])
    return found


def _a(kind: str) -> str:
    return {"array": "an array", "object": "an object", "null": "null", "integer": "a whole number",
            "boolean": "a boolean (true or false)"}.get(kind, f"a {kind}")


def _expected(kinds: str | list[str]) -> str:
    kinds = [kinds] if isinstance(kinds, str) else kinds
    if "number" in kinds:
        # A boolean is taken for a number (true is 1) but is no number to ask for.
        kinds = [k for k in kinds if k != "boolean"]
    names = [_a(k) for k in kinds]
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " or " + names[-1]


def describe(value: Any) -> str:
    """A value as the messages name it: the string "9600", the number 5, null."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return "the string " + json.dumps(value, ensure_ascii=False)
    if isinstance(value, (int, float)):
        return f"the number {json.dumps(value)}"
    return "an array" if isinstance(value, list) else "an object"


def place_of(config: Any, path: Iterable[Any]) -> str:
    """``sources[0] ("gps") options.baudrate`` for the path of keys and indexes."""
    text, node, separator = "", config, ""
    for depth, step in enumerate(path):
        if isinstance(step, int):
            text += f"[{step}]"
        else:
            text += separator + str(step)
        separator = "."
        node = node[step] if isinstance(node, (list, dict)) else None
        if depth == 1 and text.startswith("sources"):
            # An entry: named by its id where it has one, its keys after a space.
            if isinstance(node, dict) and isinstance(node.get("id"), str):
                text += f" ({json.dumps(node['id'], ensure_ascii=False)})"
            separator = " "
    return text


def _error_message(error: Any) -> str:
    kind, value = error.validator, error.instance
    if kind == "type":
        return f"expected {_expected(error.validator_value)}, got {describe(value)}"
    if kind in ("minimum", "maximum"):
        low, high = error.schema.get("minimum"), error.schema.get("maximum")
        return f"expected a value from {low} to {high}, got {describe(value)}"
    if kind in ("minItems", "maxItems"):
        if error.schema.get("minItems") == error.schema.get("maxItems") == 2:
            return f"expected a [register, value] pair, got {len(value)} item{'' if len(value) == 1 else 's'}"
        return "expected at least one entry, got an empty array"
    if kind == "minLength":
        return f"expected a non-empty string, got {describe(value)}"
    if kind == "const":
        return f"expected {json.dumps(error.validator_value)}, got {describe(value)}"
    if kind == "enum":
        listed = ", ".join(json.dumps(v) for v in error.validator_value)
        return f"expected one of {listed}, got {describe(value)}"
    if kind == "pattern" and "description" in error.schema:
        wanted = error.schema["description"].rstrip(".")
        return f"expected {wanted[:1].lower()}{wanted[1:]}, got {describe(value)}"
    return str(error.message)


def _in_order(found: Iterable[tuple[list[Any], str]]) -> list[tuple[list[Any], str]]:
    """`found` ordered by place, entries by their index (stable within one place)."""
    return sorted(found, key=lambda f: [(0, p, "") if isinstance(p, int) else (1, 0, str(p)) for p in f[0]])


def _schema_errors(config: Any) -> Iterator[tuple[list[Any], str, int]]:
    """(path, message, depth) of what the schema refuses: one finding per
    missing key, the depth of the rule in the schema for the others."""
    import jsonschema  # type: ignore[import-untyped]

    validator = jsonschema.Draft202012Validator(schema())
    for error in validator.iter_errors(config):
        path = list(error.absolute_path)
        if error.validator == "required":
            # One error per missing key, none saying which: each names them all.
            for key in error.validator_value:
                if key not in error.instance:
                    yield path, f'missing "{key}"', 0
        else:
            yield path, _error_message(error), len(error.absolute_schema_path)


def errors(config: Any) -> list[Problem]:
    """What the schema refuses and what a driver or the runtime refuses at
    start (see option_values), ordered by place: one message per wrong
    value. Where several rules refuse one value (the type of a register,
    listed for every table and for its own), the deepest rule of the schema,
    the one that applies to that place, speaks for them; a value the schema
    refuses is not looked at again by option_values."""
    from . import option_values

    chosen: dict[tuple[Any, ...], tuple[list[Any], str, int]] = {}
    for path, message, depth in _schema_errors(config):
        key = (*path, message) if message.startswith("missing ") else tuple(path)
        if key not in chosen or depth > chosen[key][2]:
            chosen[key] = (path, message, depth)
    found = [(path, message) for path, message, _ in chosen.values()]
    for path, message in option_values.errors(config):
        if tuple(path) not in chosen:
            chosen[tuple(path)] = (path, message, 0)
            found.append((path, message))
    return [Problem("error", place_of(config, p), m) for p, m in _in_order(found)]


def _did_you_mean(text: str, known: Iterable[str]) -> str:
    """`` (did you mean "x"?)`` for the nearest of `known`, case aside; "" for none near."""
    by_lower = {k.lower(): k for k in known}
    near = difflib.get_close_matches(text.lower(), list(by_lower), n=1)
    return f' (did you mean "{by_lower[near[0]]}"?)' if near else ""


def _unknown(place: list[Any], key: str, known: Iterable[str], what: str) -> tuple[list[Any], str]:
    return place, f'unknown {what} "{key}"{_did_you_mean(key, known)}: nothing reads it'


def _not_listed(value: str, node: dict[str, Any], what: str, fallback: str) -> str | None:
    listed = node.get("examples")
    if not listed or value in listed:
        return None
    return f'unknown {what} "{value}"{_did_you_mean(value, listed)}; {fallback}'


def _object_warnings(value: Any, node: dict[str, Any], path: list[Any],
                     what: str) -> Iterator[tuple[list[Any], str]]:
    if not isinstance(value, dict):
        return
    properties = node.get("properties", {})
    for key, item in value.items():
        if key not in properties:
            yield _unknown(path + [key], key, properties, what)
            continue
        ref = properties[key].get("$ref")
        if isinstance(item, bool) and ref in (INT32, DOUBLE):
            yield path + [key], f"{describe(item)} where a number is read (it reads as {int(item)})"
        elif isinstance(item, float) and ref == INT32 and math.isfinite(item) and item != int(item):
            yield path + [key], f"{json.dumps(item)} has a fraction; it reads as {int(item)}"


FALLBACKS = {"protocol": "the entry is skipped",
             "parser": 'each line is sent as {"raw": line}',
             "sensor_type": "the bytes are decoded as generic"}


def warnings(config: Any) -> list[Problem]:
    """What runs but is likely a mistake (see the module's text)."""
    from . import option_values

    top = schema()
    found = list(_object_warnings(config, top, [], "key"))
    if isinstance(config, dict):
        stream = top["properties"]["stream"]
        found += _object_warnings(config.get("stream"), stream, ["stream"], "key")
        sources = config.get("sources")
        entries = (list(enumerate(sources)) if isinstance(sources, list)
                   else list(sources.items()) if isinstance(sources, dict) else [])
        source = top["$defs"]["source"]
        options_of = protocol_options()
        for index, entry in entries:
            if not isinstance(entry, dict):
                continue
            path: list[Any] = ["sources", index]
            found += _object_warnings(entry, source, path, "key")
            protocol = entry.get("protocol", "mock")
            if isinstance(protocol, str):
                text = _not_listed(protocol, source["properties"]["protocol"], "protocol",
                                   FALLBACKS["protocol"])
                if text:
                    found.append((path + ["protocol"], text))
            options = options_of.get(protocol) if isinstance(protocol, str) else None
            if options is None:
                continue
            given = entry.get("options")
            found += _object_warnings(given, options, path + ["options"], "option")
            if isinstance(given, dict):
                for key in ("parser", "sensor_type"):
                    node = options["properties"].get(key)
                    if node is not None and isinstance(given.get(key), str):
                        text = _not_listed(given[key], node, key.replace("_", " "), FALLBACKS[key])
                        if text:
                            found.append((path + ["options", key], text))
    found += option_values.warnings(config)
    return [Problem("warning", place_of(config, p), m) for p, m in found]


def check(config: Any, *, strict: bool = False) -> list[Problem]:
    """Every problem of the parsed `config`: the errors, then the warnings
    (errors themselves with `strict`)."""
    found = errors(config) + warnings(config)
    if strict:
        found = [Problem("error", p.place, p.message) for p in found]
    return found
