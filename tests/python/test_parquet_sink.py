"""ParquetSink in this process, fed records made here: the typed columns
layout (names, types, widening into a new file), and what a start does with
the files a crash left (a journal cut at a message boundary or inside a
message, a rebuild that was cut short, files that cannot be read back)."""

import json
import os
import shutil

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from orvix_core.sinks import ParquetSink
from orvix_core.sinks.parquet_journal import journal_path
from support import sink_batch as records

# Pure Python over pyarrow: once, on the main interpreter, is enough.
pytestmark = pytest.mark.one_interpreter

LATER = 1e9  # a tick this far on finds every wait over


def files_of(path):
    """Every finished file of `path` in order, then `path`: {name: table}."""
    folder = os.path.dirname(path)
    stem = os.path.basename(path).split(".")[0]
    numbered = sorted((int(n.split(".")[1]), n) for n in os.listdir(folder)
                      if n.startswith(stem + ".") and n.endswith(".parquet") and n.count(".") == 2)
    names = [n for _, n in numbered] + [os.path.basename(path)]
    return {n: pq.read_table(os.path.join(folder, n)) for n in names if os.path.exists(os.path.join(folder, n))}


def test_columns_take_their_names_and_types(tmp_path):
    path = str(tmp_path / "r.parquet")
    sink = ParquetSink(path, layout="columns")
    sink.write(records(
        {"t": 21.5, "n": 4, "ok": True, "name": "a", "list": [1, 2.5], "obj": {"b": 1}, "none": None,
         "timestamp": 7, "T": 1, "payload": "p", "PROTOCOL": "x"},
        [1, 2], "plain", {"raw": "$GPGGA,1"}, b'{"t":1' + b"x" * 506))
    sink.close()
    table = pq.read_table(path)
    types = {f.name: str(f.type) for f in table.schema}
    # Clashes with the layout's own columns, or with another key but for
    # case (the later in the payload's byte order), get the prefix; a key
    # only ever null has no column yet.
    assert types == {"source_id": "dictionary<values=string, indices=int32, ordered=0>",
                     "protocol": "string", "timestamp": "timestamp[us, tz=UTC]",
                     "payload_PROTOCOL": "string", "T": "double", "list": "string", "n": "double",
                     "name": "string", "obj": "string", "ok": "bool", "payload_payload": "string",
                     "payload_t": "double", "payload_timestamp": "double", "payload": "string"}
    rows = table.to_pylist()
    assert {k: v for k, v in rows[0].items() if k not in ("source_id", "protocol", "timestamp")} == {
        "payload_PROTOCOL": "x", "T": 1.0, "list": "[1,2.5]", "n": 4.0, "name": "a", "obj": '{"b":1}',
        "ok": True, "payload_payload": "p", "payload_t": 21.5, "payload_timestamp": 7.0, "payload": None}
    # Whatever is not a flat object of readings keeps its JSON text, as in
    # the payload layout; its key columns are null.
    assert [r["payload"] for r in rows[1:]] == ["[1,2]", '"plain"', '{"raw":"$GPGGA,1"}',
                                                '{"t":1' + "x" * 506]
    assert all(r["payload_t"] is None and r["ok"] is None for r in rows[1:])


def test_a_second_key_that_differs_but_for_case_and_its_clash(tmp_path):
    path = str(tmp_path / "r.parquet")
    sink = ParquetSink(path, layout="columns")
    sink.write(records({"t": 1.0, "payload_T": 2.0, "T": 3.0}))
    sink.close()
    assert pq.read_table(path).to_pylist()[0] | {"timestamp": None} == {
        "source_id": "s", "protocol": "serial", "timestamp": None, "T": 3.0, "payload_T": 2.0,
        "payload_payload_t": 1.0}


def test_a_wider_schema_finishes_the_file_and_types_never_narrow(tmp_path):
    path = str(tmp_path / "r.parquet")
    said = []
    sink = ParquetSink(path, layout="columns", info=said.append)
    batches = [[{"v": 1.5}], [{"v": 2, "ok": True}], [{"v": "ERR"}], [{"v": 3.5}, {"v": "ERR"}, {"v": 4}],
               [{"v": 5.0, "ok": 1}]]
    for n, payloads in enumerate(batches):
        sink.write(records(*payloads, start=10 * n))
        sink.tick(LATER)  # into the journal (and a row group) now
    sink.close()
    tables = files_of(path)
    assert [(name, [str(f.type) for f in t.schema][3:], t.column("v").to_pylist()) for name, t in tables.items()] == [
        ("r.1.parquet", ["double"], [1.5]),
        ("r.2.parquet", ["double", "bool"], [2.0]),
        # A value flipping between a number and "ERR" costs one new file.
        ("r.3.parquet", ["string", "bool"], ["ERR", "3.5", "ERR", "4"]),
        ("r.parquet", ["string", "string"], ["5.0"]),
    ]
    assert tables["r.parquet"].column("ok").to_pylist() == ["1"]
    assert said == [
        f"parquet {path}: new column ok (bool); finished {tmp_path}/r.1.parquet, the next file has the wider schema",
        f"parquet {path}: column v from double to string; finished {tmp_path}/r.2.parquet, "
        "the next file has the wider schema",
        f"parquet {path}: column ok from bool to string; finished {tmp_path}/r.3.parquet, "
        "the next file has the wider schema"]
    assert sink.files == 4 and sink.records == 7


def test_declared_integers_stay_integers_until_a_value_is_not_one(tmp_path):
    path = str(tmp_path / "r.parquet")
    config = {"sources": [
        {"id": "c", "protocol": "serial", "options": {"parser": "csv", "csv_fields": ["n", "t", "big"],
                                                      "csv_types": {"n": "integer", "big": "integer"}}},
        {"id": "m", "protocol": "modbus", "options": {"registers": [
            {"name": "count", "type": "uint64"}, {"name": "kwh", "type": "uint32", "scale": 0.1},
            {"name": "relay", "table": "coil"}]}}]}
    sink = ParquetSink(path, layout="columns", config=config)
    assert [(f.name, str(f.type)) for f in sink.schema][3:] == [
        ("n", "int64"), ("t", "double"), ("big", "int64"), ("count", "uint64"), ("kwh", "double"),
        ("relay", "bool")]
    sink.write(records({"n": 4, "t": 21, "big": -2 ** 63}, {"count": 2 ** 64 - 1, "kwh": 1.5, "relay": False}))
    sink.tick(LATER)
    sink.write(records({"n": 4.5, "big": 2 ** 63}))
    sink.close()
    tables = files_of(path)
    first, last = tables["r.1.parquet"].to_pylist(), tables["r.parquet"]
    assert [(r["n"], r["t"], r["big"], r["count"], r["relay"]) for r in first] == [
        (4, 21.0, -2 ** 63, None, None), (None, None, None, 2 ** 64 - 1, False)]
    assert str(last.schema.field("n").type) == str(last.schema.field("big").type) == "double"
    assert last.column("big").to_pylist() == [float(2 ** 63)]


def test_past_a_thousand_key_columns_the_rest_share_one(tmp_path):
    path = str(tmp_path / "r.parquet")
    sink = ParquetSink(path, layout="columns")
    sink.write(records(*({f"k{n:04}": n, "common": 1.0} for n in range(1005))))
    sink.close()
    table = pq.read_table(path)
    names = table.schema.names
    assert len(names) == 3 + 1000 + 1 and names[-1] == "payload_rest"
    assert "k0998" in names and "k0999" not in names  # "common" took a column, in key order
    rest = table.column("payload_rest").to_pylist()
    assert rest[:999] == [None] * 999
    assert [json.loads(r) for r in rest[999:]] == [{f"k{n:04}": n} for n in range(999, 1005)]


# --- what a start does with what a crash left --------------------------------

def crashed_run(tmp_path, batches=4, layout="payload"):
    """A sink's files as a SIGKILL would leave them after `batches` batches
    went into the journal, one of them into a row group: copied aside while
    the sink runs. Returns (the copy's PATH, the journal's size after each
    batch, the payloads in order)."""
    live = tmp_path / "live"
    live.mkdir()
    sink = ParquetSink(str(live / "r.parquet"), layout=layout)
    journal = journal_path(str(live / "r.parquet"))
    sizes, sent = [], []
    for n in range(batches):
        payloads = [{"n": 10 * n + k, "t": 20.5} for k in range(10)]
        sent += payloads
        sink.write(records(*payloads, start=10 * n))
        sink.tick(LATER)
        sizes.append(os.path.getsize(journal))
    left = tmp_path / "left"
    shutil.copytree(live, left)
    sink.close()
    return str(left / "r.parquet"), sizes, sent


@pytest.mark.parametrize("layout", ["payload", "columns"])
@pytest.mark.parametrize("cut", ["none", "boundary", "mid-message"])
def test_a_start_rebuilds_the_journal(tmp_path, layout, cut):
    path, sizes, sent = crashed_run(tmp_path, layout=layout)
    journal = journal_path(path)
    # The row group the sink wrote lies in PATH, which has no footer.
    with pytest.raises(Exception):
        pq.read_metadata(path)
    keep = {"none": 4, "boundary": 2, "mid-message": 3}[cut]
    length = {"none": sizes[3], "boundary": sizes[1], "mid-message": (sizes[2] + sizes[3]) // 2}[cut]
    with open(journal, "r+b") as f:
        f.truncate(length)
    said = []
    sink = ParquetSink(path, layout=layout, report=said.append)
    sink.close()
    recovered = path.replace("r.parquet", "r.1.parquet")
    assert said == [f"recovered {10 * keep} records of {path} into {recovered}"]
    table = pq.read_table(recovered)
    got = table.column("payload").to_pylist() if layout == "payload" else table.column("n").to_pylist()
    assert got == ([json.dumps(p, separators=(",", ":"), sort_keys=True) for p in sent[:10 * keep]]
                   if layout == "payload" else [float(p["n"]) for p in sent[:10 * keep]])
    assert not os.path.exists(journal) and pq.read_table(path).num_rows == 0  # the new PATH
    assert sorted(os.listdir(os.path.dirname(path))) == ["r.1.parquet", "r.parquet"]


@pytest.mark.parametrize("cut", ["named", "writing"])
def test_a_rebuild_cut_short_is_done_once(tmp_path, cut):
    # A start killed after the rebuilt file took its name, before it removed
    # the journal: the next start sees the journal was rebuilt already and
    # only tidies up. One killed while it wrote the rebuilt file (a piece of
    # it under the hidden name) starts over.
    path, _, sent = crashed_run(tmp_path)
    folder = os.path.dirname(path)
    journal = journal_path(path)
    saved = {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}
    ParquetSink(path).close()
    rebuilt = open(os.path.join(folder, "r.1.parquet"), "rb").read()
    os.unlink(path)
    if cut == "writing":
        os.unlink(os.path.join(folder, "r.1.parquet"))
    for name, data in saved.items():
        open(os.path.join(folder, name), "wb").write(data)
    open(os.path.join(folder, ".r.parquet.recovery"), "wb").write(rebuilt[:100])
    said = []
    ParquetSink(path, report=said.append).close()
    assert said == [f"recovered 40 records of {path} into {folder}/r.1.parquet"]
    assert sorted(os.listdir(folder)) == ["r.1.parquet", "r.parquet"] and not os.path.exists(journal)
    assert pq.read_table(os.path.join(folder, "r.1.parquet")).num_rows == len(sent)


@pytest.mark.parametrize("left, after, line", [
    # PATH as earlier versions left it at a crash: row groups, no footer, no journal.
    ({"r.parquet": "footerless"}, ["r.1.parquet", "r.3.parquet.broken"],
     "{path} cannot be read back (it has no Parquet footer and no journal to rebuild it from); "
     "kept as {folder}/r.3.parquet.broken"),
    # A file opened and killed before any record reached it.
    ({"r.parquet": b"PAR1"}, ["r.1.parquet"], None),
    ({"r.parquet": b"", ".r.parquet.journal": b""}, ["r.1.parquet"], None),
    # A journal that is no Arrow stream.
    ({"r.parquet": b"PAR1", ".r.parquet.journal": b"\x01" * 64}, ["r.1.parquet", "r.3.parquet.broken"],
     "{folder}/.r.parquet.journal cannot be read back ("),
    # A complete PATH, and the journal its finish had no time to remove:
    # finished as it is (the oldest good file goes, as --keep 1 says).
    ({"r.parquet": "complete", ".r.parquet.journal": "journal"}, ["r.3.parquet"],
     "{path} was there already; kept as {folder}/r.3.parquet"),
], ids=["footerless", "magic-only", "empty", "not-a-stream", "complete"])
def test_what_a_start_does_with_what_cannot_or_need_not_be_rebuilt(tmp_path, left, after, line):
    crashed, _, _ = crashed_run(tmp_path)
    complete = tmp_path / "complete.parquet"
    pq.write_table(pa.table({"n": [1]}), complete)
    contents = {"footerless": open(crashed, "rb").read(), "complete": complete.read_bytes(),
                "journal": open(journal_path(crashed), "rb").read()}
    folder = tmp_path / "next"
    folder.mkdir()
    path = str(folder / "r.parquet")
    # A broken file keeps its number, and retention never counts or removes it.
    (folder / "r.1.parquet").write_bytes(complete.read_bytes())
    (folder / "r.2.parquet.broken").write_bytes(b"x")
    left = {name: contents[data] if isinstance(data, str) else data for name, data in left.items()}
    for name, data in left.items():
        (folder / name).write_bytes(data)
    said = []
    ParquetSink(path, report=said.append, keep=1).close()
    assert sorted(os.listdir(folder)) == sorted(["r.2.parquet.broken", "r.parquet", *after])
    if line is None:
        assert said == []
    else:
        assert len(said) == 1 and said[0].startswith(line.format(path=path, folder=folder)), said
        kept = folder / after[-1]
        assert said[0].endswith(f"; kept as {kept}")
        # Kept byte for byte: the journal when it is what cannot be read.
        assert kept.read_bytes() == left[".r.parquet.journal" if line.startswith("{folder}/.r") else "r.parquet"]

