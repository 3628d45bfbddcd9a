"""How records become the rows of a Parquet file: the two layouts of
``--parquet-layout``.

``payload`` (the default, what stored files and their readers rely on):
source_id, protocol, timestamp and the payload's JSON text.

``columns``: source_id, protocol and timestamp, then one nullable column per
key of a flat payload, typed:

- a JSON number is a double, unless the configuration declares the key an
  integer (csv ``"integer"``, Modbus integer registers without scale or
  offset, chip counts, the decoder's integer NMEA keys): int64, and uint64
  for a Modbus ``"uint64"``;
- a boolean is bool, a string is a string, an array or object its JSON text;
- a key equal to a column of the layout's own (``source_id``, ``protocol``,
  ``timestamp``, ``payload``, ``payload_rest``) or to another key but for
  case is written as ``payload_<key>``;
- past 1000 key columns, further keys go into ``payload_rest``, a JSON object
  of them per row;
- a payload that is not a flat object of readings (any other JSON value, a
  line the source kept as ``{"raw": ...}``, a payload cut at 512 bytes) goes
  into ``payload``, as in the other layout.

Columns only ever widen (int64 and uint64 to double, double and bool to
string) and never narrow within a run; a batch that needs a wider schema says
so, and the sink finishes its file and starts the next with that schema, so a
file never holds two types in one column.
"""

from __future__ import annotations

import json
from itertools import repeat
from typing import Any, Iterable, Sequence

from ..records import PAYLOAD_FIELD, Source

LAYOUTS = ("payload", "columns")
BASE_COLUMNS = ("source_id", "protocol", "timestamp")
PAYLOAD = "payload"
REST = "payload_rest"
# Key columns a file holds at most; keys beyond them share payload_rest.
MAX_KEY_COLUMNS = 1000
# What a column's name gets in front when it would clash.
CLASH_PREFIX = "payload_"

INT64_RANGE = (-(1 << 63), (1 << 63) - 1)
UINT64_RANGE = (0, (1 << 64) - 1)
NUMBERS = frozenset((int, float))
NONE = type(None)

_dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode


def wider(a: str | None, b: str | None) -> str | None:
    """The narrowest kind that holds values of kinds `a` and `b`."""
    if a is None or a == b:
        return b
    if b is None:
        return a
    if a in ("int64", "uint64", "double") and b in ("int64", "uint64", "double"):
        return "double"
    return "string"


def arrow_type(pa: Any, kind: str) -> Any:
    return {"bool": pa.bool_(), "int64": pa.int64(), "uint64": pa.uint64(), "double": pa.float64(),
            "string": pa.string()}[kind]


class _SourceIds:
    """source_id as a dictionary column: each id gets its index once per run."""

    def __init__(self, pa: Any) -> None:
        self._pa = pa
        self._index: dict[str, int] = {}
        self._ids: list[str] = []
        self.type = pa.dictionary(pa.int32(), pa.string())

    def array(self, sources: Sequence[Source]) -> Any:
        index = self._index
        for source in set(sources):
            if source.source_id not in index:
                index[source.source_id] = len(self._ids)
                self._ids.append(source.source_id)
        indices = [index[s.source_id] for s in sources]
        pa = self._pa
        return pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), pa.array(self._ids, pa.string()))


def _payload_texts(payloads: list[bytes]) -> list[str]:
    """Each payload as text, bytes that are not UTF-8 replaced. A payload
    is compact JSON, a cut one a piece of it: none holds a line feed, so
    they are decoded together (a replacement never swallows the ASCII line
    feed after a cut character)."""
    texts = b"\n".join(payloads).decode("utf-8", errors="replace").split("\n")
    if len(texts) != len(payloads):
        texts = [p.decode("utf-8", errors="replace") for p in payloads]
    return texts


class PayloadLayout:
    """source_id (dictionary-encoded string), protocol (string), timestamp
    (timestamp[us, UTC]) and payload (the JSON text, bytes that are not
    UTF-8 replaced)."""

    name = "payload"

    def __init__(self, pa: Any) -> None:
        self._pa = pa
        self._ids = _SourceIds(pa)
        self.schema = pa.schema([("source_id", self._ids.type), ("protocol", pa.string()),
                                 ("timestamp", pa.timestamp("us", tz="UTC")), (PAYLOAD, pa.string())])

    def batch(self, sources: Sequence[Source], micros: list[int], payloads: list[bytes]) -> tuple[Any, str]:
        """The records as one record batch, and what changed in the schema
        for it (never anything here)."""
        pa = self._pa
        return pa.record_batch([
            self._ids.array(sources),
            pa.array([s.protocol for s in sources], pa.string()),
            pa.array(micros, self.schema.field("timestamp").type),
            pa.array(_payload_texts(payloads), pa.string()),
        ], schema=self.schema), ""


class Column:
    """One payload key's column: its name in the file, its kind ("bool",
    "int64", "uint64", "double" or "string") and the metadata of its field
    (empty today: the place for what a reader should know of a column)."""

    __slots__ = ("key", "name", "kind", "metadata")

    def __init__(self, key: str, name: str, kind: str) -> None:
        self.key = key
        self.name = name
        self.kind = kind
        self.metadata: dict[bytes, bytes] = {}

    def field(self, pa: Any) -> Any:
        return pa.field(self.name, arrow_type(pa, self.kind), nullable=True, metadata=self.metadata or None)


def _reading(value: Any) -> dict[str, Any] | None:
    """A parsed payload as a flat object of readings, or None when it is not
    one (another JSON value, a line kept as {"raw": ...})."""
    if type(value) is not dict or (len(value) == 1 and type(value.get("raw")) is str):
        return None
    return value


_NOT_JSON = object()


def _parse_one(payload: bytes) -> Any:
    try:
        return json.loads(payload)
    except ValueError:  # a payload cut at 512 bytes; UnicodeDecodeError included
        return _NOT_JSON


def _parsed(payloads: list[bytes]) -> list[Any]:
    """Each payload's JSON value (_NOT_JSON for a cut one). A payload
    shorter than its 512-byte field is whole JSON, so those are parsed as
    one array: the parser's per-call cost is most of a short payload's."""
    whole = [p for p in payloads if len(p) < PAYLOAD_FIELD]
    try:
        values = json.loads(b"[" + b",".join(whole) + b"]") if whole else []
    except ValueError:
        values = []
    if len(values) != len(whole):
        return [_parse_one(p) for p in payloads]
    if len(whole) == len(payloads):
        return values
    taken = iter(values)
    return [next(taken) if len(p) < PAYLOAD_FIELD else _parse_one(p) for p in payloads]


def _kind_of(types: set[type], values: list[Any], declared: str | None) -> str:
    """The kind a column needs for `values` (whose types other than None are
    `types`), in a column of kind `declared` (None: a new column)."""
    if types == {bool}:
        return "bool"
    if types <= NUMBERS:
        if float in types:
            return "double"
        if declared in ("int64", "uint64"):
            low, high = INT64_RANGE if declared == "int64" else UINT64_RANGE
            present = [v for v in values if v is not None]
            if low <= min(present) and max(present) <= high:
                return declared
        return "double"
    return "string"


def _array(pa: Any, kind: str, values: list[Any], types: set[type]) -> Any:
    if kind == "double" and int in types:
        values = [float(v) if type(v) is int else v for v in values]
    elif kind == "string" and not types <= {str}:
        values = [v if type(v) is str or v is None else _dumps(v) for v in values]
    return pa.array(values, arrow_type(pa, kind))


class ColumnsLayout:
    """The typed layout. `declared` are the (key, kind) pairs a
    configuration declares (see `declared_columns`), in the file from the
    start; `payload` puts the payload column there from the start too."""

    name = "columns"

    def __init__(self, pa: Any, declared: Iterable[tuple[str, str]] = (), *, payload: bool = False) -> None:
        self._pa = pa
        self._ids = _SourceIds(pa)
        self._columns: dict[str, Column] = {}
        # Names taken, as a case-insensitive reader (DuckDB, SQL) sees them.
        self._taken = {name.casefold() for name in (*BASE_COLUMNS, PAYLOAD, REST)}
        self._payload = payload
        self._rest = False
        for key, kind in declared:
            column = self._columns.get(key)
            if column is not None:
                column.kind = wider(column.kind, kind) or kind
            elif len(self._columns) < MAX_KEY_COLUMNS:
                self._add(key, kind)
        self.schema = self._schema()

    def _add(self, key: str, kind: str) -> Column:
        name = key
        while name.casefold() in self._taken:
            name = CLASH_PREFIX + name
        self._taken.add(name.casefold())
        column = self._columns[key] = Column(key, name, kind)
        return column

    def columns(self) -> list[Column]:
        """The key columns, in the order of the file's schema."""
        return list(self._columns.values())

    def _schema(self) -> Any:
        pa = self._pa
        fields = [pa.field("source_id", self._ids.type), pa.field("protocol", pa.string()),
                  pa.field("timestamp", pa.timestamp("us", tz="UTC"))]
        fields += [c.field(pa) for c in self._columns.values()]
        if self._rest:
            fields.append(pa.field(REST, pa.string()))
        if self._payload:
            fields.append(pa.field(PAYLOAD, pa.string()))
        return pa.schema(fields)

    def batch(self, sources: Sequence[Source], micros: list[int], payloads: list[bytes]) -> tuple[Any, str]:
        """The records as one record batch in the layout's schema, and what
        that schema gained for them ("" when nothing: the batch fits the
        file being written)."""
        pa = self._pa
        count = len(payloads)
        readings = list(map(_reading, _parsed(payloads)))
        rows = [r if r is not None else {} for r in readings]
        keys = set().union(*rows)
        changes: list[str] = []
        values: dict[str, tuple[list[Any], set[type]]] = {}
        rest: set[str] = set()
        for key in sorted(keys):
            column_values = list(map(dict.get, rows, repeat(key)))
            types = set(map(type, column_values))
            types.discard(NONE)
            column = self._columns.get(key)
            if not types:
                continue  # only nulls: nothing to say of the key yet
            if column is None:
                if len(self._columns) >= MAX_KEY_COLUMNS:
                    rest.add(key)
                    continue
                column = self._add(key, _kind_of(types, column_values, None))
                changes.append(f"new column {column.name} ({column.kind})")
            else:
                kind = wider(column.kind, _kind_of(types, column_values, column.kind)) or column.kind
                if kind != column.kind:
                    changes.append(f"column {column.name} from {column.kind} to {kind}")
                    column.kind = kind
            values[key] = (column_values, types)
        if rest and not self._rest:
            self._rest = True
            changes.append(f"new column {REST}")
        if None in readings and not self._payload:
            self._payload = True
            changes.append(f"new column {PAYLOAD}")
        if changes:
            self.schema = self._schema()

        arrays = [self._ids.array(sources), pa.array([s.protocol for s in sources], pa.string()),
                  pa.array(micros, pa.timestamp("us", tz="UTC"))]
        for column in self._columns.values():
            found = values.get(column.key)
            if found is None:
                arrays.append(pa.nulls(count, arrow_type(pa, column.kind)))
            else:
                arrays.append(_array(pa, column.kind, found[0], found[1]))
        if self._rest:
            arrays.append(pa.array([_dumps({k: r[k] for k in r if k in rest}) if rest.intersection(r) else None
                                    for r in rows] if rest else [None] * count, pa.string()))
        if self._payload:
            arrays.append(pa.array([t if r is None else None for t, r in zip(_payload_texts(payloads), readings)]
                                   if None in readings else [None] * count, pa.string()))
        return pa.record_batch(arrays, schema=self.schema), ", ".join(changes)


# --- the columns a configuration declares ---------------------------------

# The keys the nmea parser writes, with their kinds (the decoder's integers
# stay integers).
NMEA_KEYS = (("talker", "string"), ("type", "string"), ("time", "string"), ("time_s", "double"),
             ("date", "string"), ("lat", "double"), ("lon", "double"), ("fix_quality", "int64"),
             ("satellites", "int64"), ("hdop", "double"), ("altitude_m", "double"),
             ("geoid_separation_m", "double"), ("valid", "bool"), ("mode", "string"), ("speed_kn", "double"),
             ("speed_kmh", "double"), ("course_deg", "double"), ("fix_type", "int64"),
             ("satellite_ids", "string"), ("pdop", "double"), ("vdop", "double"), ("tz_offset_min", "int64"),
             ("fields", "string"))
CSV_KINDS = {"integer": "int64", "number": "double", "text": "string", "auto": "double"}
MODBUS_INTEGERS = {"uint16": "int64", "int16": "int64", "uint32": "int64", "int32": "int64", "int64": "int64",
                   "uint64": "uint64"}
# A generic bus read of this many bytes or fewer always keeps every key (each
# byte costs up to 14 bytes of the 512).
WHOLE_GENERIC_BYTES = 37
I2C_DEFAULT_READ_LENGTH = 6
SPI_BYTES = 4


def _options(source: Any) -> dict[str, Any]:
    options = source.get("options") if isinstance(source, dict) else None
    return options if isinstance(options, dict) else {}


def _strings(value: Any) -> list[str]:
    return [v for v in value if isinstance(v, str)] if isinstance(value, list) else []


def _serial_columns(options: dict[str, Any]) -> tuple[list[tuple[str, str]], bool]:
    parser = options.get("parser", "json")
    if parser == "json":
        return [], False
    if parser == "nmea":
        # A line that is no sentence is kept as {"raw": ...}: the payload column.
        return list(NMEA_KEYS), True
    if parser != "csv":
        return [], True
    given = options.get("csv_types")
    types: dict[str, Any] = given if isinstance(given, dict) else {}
    names = [] if options.get("csv_header") is True else _strings(options.get("csv_fields"))
    names += [n for n in types if n not in names]
    return [(n, CSV_KINDS.get(str(types.get(n)), "double")) for n in names], False


def _bus_count(options: dict[str, Any], key: str, default: int) -> int:
    value = options.get(key, default)
    return value if isinstance(value, int) and not isinstance(value, bool) else default


def _i2c_columns(options: dict[str, Any]) -> list[tuple[str, str]]:
    sensor = options.get("sensor_type", "generic")
    length = _bus_count(options, "read_length", I2C_DEFAULT_READ_LENGTH)
    if sensor == "bmp280":
        keys = [("pressure_raw", "int64")] if length >= 3 else []
        if length >= 6:
            keys.append(("temperature_raw", "int64"))
            if options.get("compensate") is True:
                keys += [("temperature_c", "double"), ("pressure_pa", "double")]
        return keys
    if sensor in ("mpu6050", "mpu9250"):
        axes = ("accel_x", "accel_y", "accel_z") + (
            ("gyro_x", "gyro_y", "gyro_z") if options.get("fifo") is True or length >= 12 else ())
        return [(a, "double") for a in axes] if options.get("fifo") is True or length >= 6 else []
    return [(f"byte_{i}", "int64") for i in range(length)] if length <= WHOLE_GENERIC_BYTES else []


def _modbus_columns(options: dict[str, Any]) -> list[tuple[str, str]]:
    keys = []
    registers = options.get("registers")
    for entry in registers if isinstance(registers, list) else []:
        if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
            continue
        if "scale" in entry or "offset" in entry:
            kind = "double"
        elif entry.get("table") in ("coil", "discrete"):
            kind = "bool"
        else:
            kind = MODBUS_INTEGERS.get(entry.get("type", "uint16"), "double")
        keys.append((entry["name"], kind))
    return keys


def declared_columns(config: Any) -> tuple[list[tuple[str, str]], bool]:
    """What a configuration (the parsed JSON) says of its payloads before
    any arrives: the (key, kind) pairs its sources declare, in order, and
    whether a source's payloads go into the payload column (raw lines). A
    json source and a csv one naming its fields from a header declare
    nothing: their keys are learned from the payloads."""
    declared: list[tuple[str, str]] = []
    payload = False
    sources = config.get("sources") if isinstance(config, dict) else None
    for source in sources if isinstance(sources, list) else []:
        options = _options(source)
        protocol = source.get("protocol") if isinstance(source, dict) else None
        if protocol == "serial":
            keys, raw = _serial_columns(options)
            declared += keys
            payload = payload or raw
        elif protocol == "i2c":
            declared += _i2c_columns(options)
        elif protocol == "spi":
            if options.get("sensor_type", "generic") == "max31855":
                declared += [("internal_temp_c", "double"), ("temperature_c", "double"), ("fault", "bool")]
            else:
                declared += [(f"byte_{i}", "int64") for i in range(SPI_BYTES)]
        elif protocol == "modbus":
            declared += _modbus_columns(options)
    return declared, payload
