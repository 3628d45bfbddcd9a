"""OrvixRuntime construction, configuration walk, statistics text and the
context-manager protocol. Sources here need no device: an I2C source whose bus
does not exist starts a driver that ends at once."""

import json

import pytest

from _orvix_core import OrvixRuntime, check_config
from support import stats_of, wait_for

EMPTY_STATS = '{"buffer_size":0,"drivers":[],"ipc_written":0,"total_dropped":0,"total_pushed":0}'


def i2c(source_id):
    return {"id": source_id, "protocol": "i2c", "options": {"bus": "/nonexistent/i2c-9"}}


def messages_of(lines, level):
    return [msg for lvl, msg in lines if lvl == level]


def test_new_runtime_stats_text():
    rt = OrvixRuntime("{}")
    assert rt.get_stats() == EMPTY_STATS


def test_config_json_argument():
    assert OrvixRuntime(config_json="{}").get_stats() == EMPTY_STATS
    for bad in (b"{}", None, 5):
        with pytest.raises(TypeError):
            OrvixRuntime(bad)


NOT_PARSED = ["", "{", "// c\n{}", "{} /* c */", "{} x", '{"a": 1,}', b"\xff".decode("latin-1"),
              '{"sources": [{"id": "\\ud800x"}]}', '{"id": "\\udc00"}', "[" * 513 + "]" * 513]


@pytest.mark.parametrize("text", NOT_PARSED)
def test_text_that_is_not_json_gives_an_empty_configuration(text, logs):
    # check_config() refuses exactly what the runtime refuses, with its reason.
    with pytest.raises(ValueError) as refused:
        check_config(text)
    rt = OrvixRuntime(text)
    errors = messages_of(logs(), "error")
    assert errors == [f"Failed to parse config: {refused.value}"]
    assert errors[0].startswith(("Failed to parse config: [json.exception.parse_error.",
                                 "Failed to parse config: configuration nested 513 levels deep"))
    rt.start()
    assert logs() == [("warning", "No sources configured")]
    assert rt.get_stats() == EMPTY_STATS


@pytest.mark.parametrize("number", ["1e999", "-1e999", "9" * 4301])
def test_number_overflow_fails_construction(number):
    text = f'{{"sources": [], "x": {number}}}'
    with pytest.raises(RuntimeError) as e:
        OrvixRuntime(text)
    assert str(e.value) == f"[json.exception.out_of_range.406] number overflow parsing '{number}'"
    with pytest.raises(ValueError) as refused:
        check_config(text)
    assert str(refused.value) == str(e.value)


@pytest.mark.parametrize("text", ["{}", "[]", '"x"', '{"id": "\\ud83d\\ude00", "n": 18446744073709551615}',
                                  "[" * 512 + "]" * 512])
def test_check_config_accepts_what_the_runtime_parses(text, logs):
    assert check_config(text) is None
    assert check_config(config_json=text) is None
    assert logs() == [], "a check logs nothing"
    with pytest.raises(TypeError):
        check_config(text.encode())


@pytest.mark.parametrize("text", ["{}", "[]", "42", '"s"', "null", '{"other": 1}'])
def test_no_sources(text, logs):
    rt = OrvixRuntime(text)
    logs()
    rt.start()
    rt.start()
    assert logs() == [("warning", "No sources configured")] * 2


@pytest.mark.parametrize("sources", [[], None])
def test_empty_sources_start_nothing(sources, logs):
    rt = OrvixRuntime(json.dumps({"sources": sources}))
    logs()
    rt.start()
    assert logs() == [("info", "Started 0 drivers")]
    assert stats_of(rt)["drivers"] == []


def test_entry_defaults_and_unknown_protocols(logs):
    rt = OrvixRuntime(json.dumps({"sources": [
        {}, {"id": "a", "protocol": "Serial"}, {"id": "b", "protocol": "SPI"}, i2c("ok")]}))
    logs()
    rt.start()
    lines = logs()
    assert messages_of(lines, "warning") == ["Unknown protocol: mock", "Unknown protocol: Serial",
                                             "Unknown protocol: SPI"]
    assert ("info", "Started driver: ok (i2c)") in lines
    # The driver's own line about its missing bus may come at any point.
    assert [m for m in messages_of(lines, "info") if m.endswith(" drivers")] == ["Started 1 drivers"]
    rt.stop()


def test_sources_object_is_walked_in_key_order(logs):
    rt = OrvixRuntime(json.dumps({"sources": {"zz": i2c("third"), "a": i2c("first"), "m": i2c("second")}}))
    logs()
    rt.start()
    started = [m for m in messages_of(logs(), "info") if m.startswith("Started driver")]
    assert started == ["Started driver: first (i2c)", "Started driver: second (i2c)",
                       "Started driver: third (i2c)"]
    assert [d["source_id"] for d in stats_of(rt)["drivers"]] == ["first", "second", "third"]
    rt.stop()


TYPE_ERRORS = [
    ({"sources": "abc"}, "[json.exception.type_error.306] cannot use value() with string"),
    ({"sources": 5}, "[json.exception.type_error.306] cannot use value() with number"),
    ({"sources": True}, "[json.exception.type_error.306] cannot use value() with boolean"),
    ({"sources": [None]}, "[json.exception.type_error.306] cannot use value() with null"),
    ({"sources": [[1]]}, "[json.exception.type_error.306] cannot use value() with array"),
    ({"sources": ["s"]}, "[json.exception.type_error.306] cannot use value() with string"),
    ({"sources": [{"id": 5}]}, "[json.exception.type_error.302] type must be string, but is number"),
    ({"sources": [{"id": None}]}, "[json.exception.type_error.302] type must be string, but is null"),
    ({"sources": [{"protocol": 1.5}]}, "[json.exception.type_error.302] type must be string, but is number"),
    ({"sources": [{"protocol": "serial", "options": None}]},
     "[json.exception.type_error.306] cannot use value() with null"),
    ({"sources": [{"protocol": "i2c", "options": []}]},
     "[json.exception.type_error.306] cannot use value() with array"),
    ({"sources": [{"protocol": "spi", "options": {"bus": 5}}]},
     "[json.exception.type_error.302] type must be string, but is number"),
    ({"sources": [{"protocol": "serial", "options": {"baudrate": "9600"}}]},
     "[json.exception.type_error.302] type must be number, but is string"),
    ({"sources": [{"protocol": "serial", "options": {"reconnect": "yes"}}]},
     "[json.exception.type_error.302] type must be boolean, but is string"),
    ({"sources": [{"protocol": "i2c", "options": {"reconnect": 1}}]},
     "[json.exception.type_error.302] type must be boolean, but is number"),
    ({"sources": [{"protocol": "spi", "options": {"reconnect": None}}]},
     "[json.exception.type_error.302] type must be boolean, but is null"),
    ({"sources": [{"protocol": "serial", "options": {"nmea_require_checksum": "no"}}]},
     "[json.exception.type_error.302] type must be boolean, but is string"),
    ({"sources": [{"protocol": "serial", "options": {"csv_types": ["t", "number"]}}]},
     "[json.exception.type_error.302] type must be object, but is array"),
    ({"sources": [{"protocol": "serial", "options": {"csv_types": {"t": 1}}}]},
     "[json.exception.type_error.302] type must be string, but is number"),
    ({"sources": [{"protocol": "serial", "options": {"csv_strict": 1}}]},
     "[json.exception.type_error.302] type must be boolean, but is number"),
    ({"sources": [{"protocol": "serial", "options": {"csv_delimiter": 59}}]},
     "[json.exception.type_error.302] type must be string, but is number"),
    ({"sources": [{"protocol": "serial", "options": {"csv_header": "yes"}}]},
     "[json.exception.type_error.302] type must be boolean, but is string"),
]


@pytest.mark.parametrize("config, message", TYPE_ERRORS)
def test_configuration_type_errors(config, message, logs):
    rt = OrvixRuntime(json.dumps(config))
    logs()
    with pytest.raises(RuntimeError) as e:
        rt.start()
    assert str(e.value) == message
    assert not any(m.startswith("Started ") and m.endswith(" drivers") for _, m in logs())
    assert stats_of(rt)["drivers"] == []


def test_failed_start_keeps_the_drivers_made_before_it(logs):
    rt = OrvixRuntime(json.dumps({"sources": [i2c("one"), i2c("two"), {"id": 7}, i2c("never")]}))
    with pytest.raises(RuntimeError, match="type must be string, but is number"):
        rt.start()
    assert [d["source_id"] for d in stats_of(rt)["drivers"]] == ["one", "two"]
    logs()
    rt.stop()
    assert stats_of(rt)["drivers"] == []


def test_stop_without_drivers_is_silent(logs):
    rt = OrvixRuntime("{}")
    logs()
    rt.stop()
    rt.stop()
    assert logs() == []


def test_bus_sources_report_their_keys_and_end_when_the_bus_is_missing():
    rt = OrvixRuntime(json.dumps({"sources": [
        {"id": "imu", "protocol": "i2c", "options": {"bus": "/nonexistent/i2c-1", "device_address": 360}},
        {"id": "tc", "protocol": "spi", "options": {"bus": "/nonexistent/spidev0.0", "speed_hz": -1}}]}))
    rt.start()
    drivers = wait_for(lambda: [d for d in stats_of(rt)["drivers"] if not d["running"]] == stats_of(rt)["drivers"]
                       and stats_of(rt)["drivers"])
    assert drivers
    text = rt.get_stats()
    i2c_text = text[text.index('{"bus":"/nonexistent/i2c-1"'):]
    assert i2c_text.startswith('{"bus":"/nonexistent/i2c-1","device_address":104,"errors":0,"i2c_errors":0,'
                               '"messages_sent":0,"protocol":"i2c","reads":0,"running":false,"source_id":"imu"}')
    spi_text = text[text.index('{"bus":"/nonexistent/spidev0.0"'):]
    assert spi_text.startswith('{"bus":"/nonexistent/spidev0.0","errors":0,"messages_sent":0,"protocol":"spi",'
                               '"running":false,"source_id":"tc","speed_hz":4294967295,"spi_errors":0,'
                               '"transfers":0}')
    rt.stop()


def test_stats_text_is_compact():
    rt = OrvixRuntime(json.dumps({"sources": [{"id": "größe ☃", "protocol": "i2c",
                                               "options": {"bus": "/nonexistent/x"}}]}))
    rt.start()
    text = rt.get_stats()
    rt.stop()
    assert "\n" not in text
    assert text.replace('"größe ☃"', "").count(" ") == 0
    assert "größe ☃" in text  # raw UTF-8, not \u escapes
    assert list(json.loads(text)) == ["buffer_size", "drivers", "ipc_written", "total_dropped", "total_pushed"]


def test_with_block_returns_the_object_and_stops(logs):
    rt = OrvixRuntime(json.dumps({"sources": [i2c("w")]}))
    with rt as entered:
        assert entered is rt
        assert len(stats_of(rt)["drivers"]) == 1
    assert stats_of(rt)["drivers"] == []
    assert ("info", "Started 1 drivers") in logs()


def test_with_block_exception_propagates_after_stop():
    rt = OrvixRuntime(json.dumps({"sources": [i2c("w")]}))
    with pytest.raises(KeyError, match="boom"):
        with rt:
            raise KeyError("boom")
    assert stats_of(rt)["drivers"] == []
    assert rt.__exit__(None, None, None) is None
    assert rt.__exit__(ValueError, ValueError("x"), None) is None


def test_failed_start_in_with_block_does_not_enter():
    rt = OrvixRuntime(json.dumps({"sources": [i2c("kept"), {"id": []}]}))
    body_ran = False
    with pytest.raises(RuntimeError):
        with rt:
            body_ran = True
    assert not body_ran
    assert [d["source_id"] for d in stats_of(rt)["drivers"]] == ["kept"]
    rt.stop()
