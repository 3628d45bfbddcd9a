"""SensorMessage: the record rules as Python sees them, and argument conversion."""

import pytest

from _orvix_core import SensorMessage


def test_new_record_is_empty():
    msg = SensorMessage()
    assert (msg.source_id, msg.protocol, msg.timestamp, msg.payload, msg.payload_size) == (
        "", "", 0.0, b"", 0)
    d = msg.to_dict()
    assert list(d) == ["source_id", "protocol", "timestamp", "payload"]
    assert d == {"source_id": "", "protocol": "", "timestamp": 0.0, "payload": b""}


@pytest.mark.parametrize(
    "field, written, read_back",
    [
        ("source_id", "a" * 100, "a" * 63),
        ("source_id", "b" * 63, "b" * 63),
        ("source_id", "c" * 64, "c" * 63),
        ("source_id", "ab\0de", "ab"),
        ("source_id", "é" * 31 + "x", "é" * 31 + "x"),  # 63 bytes, a whole cut
        ("protocol", "p" * 40, "p" * 31),
        ("protocol", "serial", "serial"),
    ],
)
def test_text_fields_are_cut_by_bytes(field, written, read_back):
    msg = SensorMessage()
    setattr(msg, field, written)
    assert getattr(msg, field) == read_back
    assert msg.to_dict()[field] == read_back


@pytest.mark.parametrize("field, prefix", [("source_id", "a" * 62), ("protocol", "a" * 30)])
def test_cut_inside_a_character_cannot_be_read(field, prefix):
    msg = SensorMessage()
    setattr(msg, field, prefix + "é")
    with pytest.raises(UnicodeDecodeError):
        getattr(msg, field)
    with pytest.raises(UnicodeDecodeError):
        msg.to_dict()
    setattr(msg, field, "ok")  # the record is still usable
    assert getattr(msg, field) == "ok"


def test_payload_rules():
    msg = SensorMessage()
    msg.payload = bytes(range(256)) * 2 + b"tail" * 22  # 600 bytes
    assert msg.payload_size == 512
    assert msg.payload == (bytes(range(256)) * 2)

    msg.payload = b"\xff" * 10
    msg.payload = b"\x01\x02\x03"
    assert (msg.payload_size, msg.payload) == (3, b"\x01\x02\x03")
    msg.payload_size = 10
    assert msg.payload == b"\x01\x02\x03" + b"\xff" * 7
    assert msg.to_dict()["payload"] == msg.payload

    msg.payload = b""
    assert (msg.payload_size, msg.payload) == (0, b"")


def test_payload_size_above_512_reads_the_whole_array():
    msg = SensorMessage()
    msg.payload = b"x" * 512
    msg.payload_size = 4294967295
    assert msg.payload_size == 4294967295
    assert msg.payload == b"x" * 512
    assert msg.to_dict()["payload"] == b"x" * 512


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


class BytesChild(bytes):
    pass


# (attribute, value, what reads back); every row is accepted.
ACCEPTED = [
    ("source_id", "sensor", "sensor"),
    ("protocol", "i2c", "i2c"),
    ("timestamp", 1.5, 1.5),
    ("timestamp", 3, 3.0),
    ("timestamp", Floaty(), 2.5),
    ("timestamp", Indexy(), 7.0),
    ("payload_size", 0, 0),
    ("payload_size", 4294967295, 4294967295),
    ("payload_size", Indexy(), 7),
    ("payload_size", "12", 12),
    ("payload_size", True, 1),
    ("payload", b"ab", b"ab"),
    ("payload", BytesChild(b"xyz"), b"xyz"),
]

# (attribute, value); every row raises TypeError and changes nothing.
REFUSED = [
    ("source_id", b"bytes"),
    ("source_id", 5),
    ("source_id", None),
    ("source_id", "lone \ud800 surrogate"),
    ("protocol", b"serial"),
    ("protocol", object()),
    ("timestamp", None),
    ("timestamp", "1.5"),
    ("timestamp", "3"),
    ("timestamp", object()),
    ("payload_size", 1.0),
    ("payload_size", -1),
    ("payload_size", 4294967296),
    ("payload_size", None),
    ("payload", bytearray(b"ab")),
    ("payload", memoryview(b"ab")),
    ("payload", "ab"),
    ("payload", None),
]


@pytest.mark.parametrize("attr, value, expected", ACCEPTED)
def test_conversion_accepted(attr, value, expected):
    msg = SensorMessage()
    setattr(msg, attr, value)
    assert getattr(msg, attr) == expected
    assert type(getattr(msg, attr)) is type(expected)


@pytest.mark.parametrize("attr, value", REFUSED)
def test_conversion_refused(attr, value):
    msg = SensorMessage()
    msg.source_id, msg.protocol, msg.timestamp, msg.payload = "keep", "keep", 9.0, b"keep"
    before = msg.to_dict(), msg.payload_size
    with pytest.raises(TypeError):
        setattr(msg, attr, value)
    assert (msg.to_dict(), msg.payload_size) == before


def test_assigning_payload_sets_size():
    msg = SensorMessage()
    msg.payload = b"hi"
    assert msg.payload_size == 2
