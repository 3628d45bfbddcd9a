"""The csv options through the runtime and a pseudo-terminal: field types,
strict reading, delimiters, header lines, and the values that end a source."""

import itertools
import json

import pytest

from _orvix_core import OrvixRuntime
from orvix_process import segment_name
from support import collect, serial_source, stats_of, wait_for

SOURCE_IDS = itertools.count()

TYPED = {"csv_fields": ["time", "t", "n", "id"],
         "csv_types": {"time": "text", "t": "number", "n": "integer", "id": "auto"}}


def row(time, t, n, id):
    return {"time": time, "t": t, "n": n, "id": id}


@pytest.mark.parametrize("options, lines, payloads, counts", [
    # each type: text as sent, whole numbers only (spaces trimmed, a '+'
    # allowed), today's rule for "auto"; what is refused is null and counted
    (TYPED, ["2026-12-17T21:22:02,21.5,40,7x", " 2026, +21.5 ,+40 ,12", "x,-0,-0,1.50",
             "x,1E2,9223372036854775807,"],
     [row("2026-12-17T21:22:02", 21.5, 40, 7), row(" 2026", 21.5, 40, 12), row("x", -0.0, 0, 1.5),
      row("x", 100.0, 9223372036854775807, "")], {"parse_errors": 0}),
    (TYPED, ["a,21.5abc,4.0,1", "b,nan,0x1F,1", "c,1e999,9223372036854775808,1", "d,,,1", "e,.5,1e2,1",
             "f,007,1_000,1", "g,+-1, 1 2,1"],
     [row(k, None, None, 1) for k in "abcdefg"], {"parse_errors": 14}),
    # a type by position, and fields without a name
    ({"csv_types": {"field_1": "text", "field_2": "integer"}}, ["007,1.50,3"],
     [{"field_0": 7, "field_1": "1.50", "field_2": 3}], {"parse_errors": 0}),
    # strict: a number only when the whole field is one; a typed field keeps its type
    ({"csv_strict": True, "csv_types": {"field_3": "auto"}},
     ["2026-12-17T21:22:02,21.5, 40 ,12abc,1e3,+5,0x1F,"],
     [{"field_0": "2026-12-17T21:22:02", "field_1": 21.5, "field_2": 40, "field_3": 12, "field_4": 1000.0,
       "field_5": 5, "field_6": "0x1F", "field_7": ""}], {"parse_errors": 0}),
    # other delimiters; commas are then text like any other byte
    ({"csv_delimiter": ";"}, ["21.5;40;a,b"], [{"field_0": 21.5, "field_1": 40, "field_2": "a,b"}],
     {"parse_errors": 0}),
    ({"csv_delimiter": "\t", "csv_fields": ["t", "h"]}, ["21.5\t40"], [{"t": 21.5, "h": 40}], {"parse_errors": 0}),
    ({"csv_delimiter": "|", "csv_strict": True}, ["1|2.5|x"],
     [{"field_0": 1, "field_1": 2.5, "field_2": "x"}], {"parse_errors": 0}),
    # a header: the tail of a line before it is dropped, it names the fields
    # (over "csv_fields"), and when the device prints it again it is skipped
    ({"csv_header": True, "csv_fields": ["a", "b"], "csv_types": {"time": "text"}, "csv_delimiter": ";"},
     ["12:00:01;99", "time;t;h", "2026-12-17T21:22:02;21.5;40", "time;t;h", "2026-12-17T21:22:03;21.6;41;x"],
     [{"time": "2026-12-17T21:22:02", "t": 21.5, "h": 40},
      {"time": "2026-12-17T21:22:03", "t": 21.6, "h": 41, "field_3": "x"}], {"parse_errors": 0, "header_missing": 0}),
    # a board that resets when its port opens sends its header as the very
    # first line: it is taken, since it reads as one above a reading
    ({"csv_header": True}, ["t,h", "21.5,40", "t,h", "21.6,41"], [{"t": 21.5, "h": 40}, {"t": 21.6, "h": 41}],
     {"header_missing": 0}),
    # a port opened while the device sends: the first line (maybe a tail) is
    # dropped, and no reading is ever taken for the header; the lines are
    # named field_<i> and counted until one comes
    ({"csv_header": True}, ["39,48", "18.40,49", "18.41,50"],
     [{"field_0": 18.4, "field_1": 49}, {"field_0": 18.41, "field_1": 50}], {"header_missing": 2}),
    ({"csv_header": True}, ["Booting", "21.5,40", "21.6,41"],
     [{"field_0": 21.5, "field_1": 40}, {"field_0": 21.6, "field_1": 41}], {"header_missing": 2}),
    ({"csv_header": True}, [".5,x", "21.5,y", "22.5,z"],
     [{"field_0": 21.5, "field_1": "y"}, {"field_0": 22.5, "field_1": "z"}], {"header_missing": 2}),
    # the board prints its header later: it names the lines after it, is no
    # reading, and is skipped when printed again
    ({"csv_header": True}, ["39,48", "18.40,49", "t,h", "18.41,50", "t,h", "18.42,51"],
     [{"field_0": 18.4, "field_1": 49}, {"t": 18.41, "h": 50}, {"t": 18.42, "h": 51}], {"header_missing": 1}),
    # until then "csv_fields" names the fields, and types given by the
    # header's names do not apply
    ({"csv_header": True, "csv_fields": ["a", "b"], "csv_types": {"t": "text"}}, ["1,2", "3,4", "t,h", "5,6"],
     [{"a": 3, "b": 4}, {"t": "5", "h": 6}], {"header_missing": 1}),
    # a first line of text above another line of text is no header
    ({"csv_header": True}, ["a,b", "t,h", "21.5,40"], [{"t": 21.5, "h": 40}], {"header_missing": 0}),
    # what a failed reading prints is no header
    ({"csv_header": True}, ["t,h", "21.5,40", "nan,nan", "21.6,41"],
     [{"t": 21.5, "h": 40}, {"t": "nan", "h": "nan"}, {"t": 21.6, "h": 41}], {"header_missing": 0}),
])
def test_csv_options(pty_line, logs, options, lines, payloads, counts):
    line = pty_line()
    # An id of its own: the header seen is kept for a source and its port,
    # and pseudo-terminal names come round again.
    source = serial_source(f"c{next(SOURCE_IDS)}", line, parser="csv", **options)
    runtime = OrvixRuntime(json.dumps({"shm_name": segment_name("csv"), "sources": [source]}))
    runtime.start()
    try:
        assert wait_for(line.raw), "driver never configured its port"
        line.write("".join(f"{text}\n" for text in lines).encode())
        # In order: a header recorded by mistake would push the last line out.
        got = collect(runtime, len(payloads))
        assert [json.loads(m.payload) for m in got] == payloads
        stats = stats_of(runtime)["drivers"][0]
        assert {key: stats.get(key) for key in counts} == counts
        assert ("header_missing" in stats) == bool(options.get("csv_header"))
    finally:
        runtime.stop()
    naming = 'by "csv_fields"' if options.get("csv_fields") else "field_<i>"
    said = ("warning", f"Serial port {line.path}: no header seen yet; fields named {naming}")
    assert logs().count(said) == (1 if counts.get("header_missing") else 0)


@pytest.mark.parametrize("options, what", [
    ({"csv_delimiter": ",,"}, '"csv_delimiter" must be one byte other than a line end, not ",,"'),
    ({"csv_delimiter": ""}, '"csv_delimiter" must be one byte other than a line end, not ""'),
    ({"csv_delimiter": "\n"}, '"csv_delimiter" must be one byte other than a line end, not "\\n"'),
    ({"csv_delimiter": "\u00e9"}, '"csv_delimiter" must be one byte other than a line end, not "\u00e9"'),
    ({"csv_types": {"t": "float"}},
     '"float" is not a csv type ("number", "integer", "text" or "auto") for field "t"'),
])
def test_bad_csv_option_values_end_the_source(pty_line, logs, options, what):
    line = pty_line()
    runtime = OrvixRuntime(json.dumps({"shm_name": segment_name("csv"),
                                       "sources": [serial_source("c", line, parser="csv", **options)]}))
    logs()
    runtime.start()
    try:
        seen = []
        line_said = ("error", f"Invalid csv options for c: {what}")
        assert wait_for(lambda: seen.extend(logs()) or line_said in seen)
        assert wait_for(lambda: not stats_of(runtime)["drivers"][0]["running"])
        assert stats_of(runtime)["drivers"][0]["configuration_refused"] is True
        assert not line.raw()  # the port was never opened
    finally:
        runtime.stop()
    # orvix check refuses the same value, at its place.
    from orvix_core import checking
    problems = checking.errors({"sources": [serial_source("c", line, parser="csv", **options)]})
    assert problems and all(p.place.startswith('sources[0] ("c") options.csv_') for p in problems), problems
