"""The "nmea" parser mode through the runtime and a pseudo-terminal, checked
against an independent decoder (pynmea2) over sentences as several kinds of
receiver send them, and with the lines a noisy line or an old receiver gives."""

import json
import math
from functools import reduce

import pynmea2
import pytest

from _orvix_core import OrvixRuntime
from orvix_process import segment_name
from support import PtyLine, collect, serial_source, stats_of, wait_for


def sentence(body, start="$"):
    """`body` framed with its checksum, as a receiver sends it."""
    checksum = reduce(lambda sum, byte: sum ^ byte, body.encode(), 0)
    return f"{start}{body}*{checksum:02X}"


# Sentences as receivers of several makes and ages write them: minutes with
# two to five decimals, empty fields, multi-constellation talkers, NMEA 2.3
# and 4.1 additions, and the sentences left undecoded.
TABLE = [sentence(body) for body in [
    "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
    "GNGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,",
    "GPGGA,172814.0,3723.46,S,12202.27,W,2,6,1.2,18.893,M,-25.669,M,2.0,0031",
    "GPGGA,161229.487,3723.2475,N,12158.3416,W,1,07,1.0,9.0,M,,,,0000",
    "GPGGA,002153.000,,,,,0,00,,,M,,M,,",
    "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",
    "GPRMC,225446.33,A,4916.45,N,12311.12,W,000.5,054.7,171226,020.3,E,A",
    "GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A,V",
    "GNRMC,,V,,,,,,,,,,N",
    "GPGLL,4916.45,N,12311.12,W,225444,A,",
    "GNGLL,4717.11364,N,00833.91565,E,092321.00,A,A",
    "GPGLL,3751.65,S,14507.36,E",
    "GPVTG,054.7,T,034.4,M,005.5,N,010.2,K",
    "GNVTG,77.52,T,,M,0.004,N,0.008,K,A",
    "GPVTG,,T,,M,0.00,N,0.00,K,N",
    "GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1",
    "GNGSA,A,3,80,71,73,79,69,,,,,,,,1.83,1.09,1.47,2",
    "GPGSA,A,1,,,,,,,,,,,,,,,",
    "GPZDA,201530.00,04,07,2002,00,00",
    "GPZDA,160012.71,11,03,2004,-1,00",
    "GPZDA,050306,17,12,2026,-03,30",
    "GNZDA,082710.00,16,09,2002,,",
    "GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00",
    "GNGNS,014035.00,4332.69262,S,17235.48549,E,RR,13,0.9,25.63,11.24,,",
    "GPTXT,01,01,02,u-blox ag - www.u-blox.com",
    "PGRME,15.0,M,45.0,M,25.0,M",
    "PUBX,00,081350.00,4717.113210,N,00833.915187,E,546.589,G3,2.1,2.0,0.007,77.52,0.007,,0.92,1.19,"
    "0.77,9,0,0",
    "PMTK001,604,3",
]] + [sentence("AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0", start="!")]


def seconds(t):
    return t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6


def zone_minutes(msg, raw):
    magnitude = abs(msg.local_zone) * 60 + (msg.local_zone_minutes or 0)
    return -magnitude if raw("local_zone").startswith("-") else magnitude


# Per decoded type: payload key, the pynmea2 field it comes from (empty:
# the key is left out), and its value from the parsed sentence.
DECODED = {
    "GGA": [("time", "timestamp", lambda m, raw: raw("timestamp")),
            ("time_s", "timestamp", lambda m, raw: seconds(m.timestamp)),
            ("lat", "lat", lambda m, raw: m.latitude), ("lon", "lon", lambda m, raw: m.longitude),
            ("fix_quality", "gps_qual", lambda m, raw: m.gps_qual),
            ("satellites", "num_sats", lambda m, raw: int(m.num_sats)),
            ("hdop", "horizontal_dil", lambda m, raw: float(m.horizontal_dil)),
            ("altitude_m", "altitude", lambda m, raw: m.altitude),
            ("geoid_separation_m", "geo_sep", lambda m, raw: float(m.geo_sep))],
    "RMC": [("time", "timestamp", lambda m, raw: raw("timestamp")),
            ("time_s", "timestamp", lambda m, raw: seconds(m.timestamp)),
            ("valid", "status", lambda m, raw: m.status == "A"),
            ("lat", "lat", lambda m, raw: m.latitude), ("lon", "lon", lambda m, raw: m.longitude),
            ("speed_kn", "spd_over_grnd", lambda m, raw: m.spd_over_grnd),
            ("speed_kmh", "spd_over_grnd", lambda m, raw: m.spd_over_grnd * 1.852),
            ("course_deg", "true_course", lambda m, raw: m.true_course),
            ("date", "datestamp",
             lambda m, raw: m.datestamp.replace(year=2000 + m.datestamp.year % 100).isoformat()),
            ("mode", "mode_indicator", lambda m, raw: raw("mode_indicator"))],
    "GLL": [("lat", "lat", lambda m, raw: m.latitude), ("lon", "lon", lambda m, raw: m.longitude),
            ("time", "timestamp", lambda m, raw: raw("timestamp")),
            ("time_s", "timestamp", lambda m, raw: seconds(m.timestamp)),
            ("valid", "status", lambda m, raw: m.status == "A"),
            ("mode", "faa_mode", lambda m, raw: raw("faa_mode"))],
    "VTG": [("course_deg", "true_track", lambda m, raw: m.true_track),
            ("speed_kn", "spd_over_grnd_kts", lambda m, raw: float(m.spd_over_grnd_kts)),
            ("speed_kmh", "spd_over_grnd_kmph", lambda m, raw: m.spd_over_grnd_kmph),
            ("mode", "faa_mode", lambda m, raw: raw("faa_mode"))],
    "GSA": [("mode", "mode", lambda m, raw: raw("mode")),
            ("fix_type", "mode_fix_type", lambda m, raw: int(m.mode_fix_type)),
            ("pdop", "pdop", lambda m, raw: float(m.pdop)), ("hdop", "hdop", lambda m, raw: float(m.hdop)),
            ("vdop", "vdop", lambda m, raw: float(m.vdop))],
    "ZDA": [("time", "timestamp", lambda m, raw: raw("timestamp")),
            ("time_s", "timestamp", lambda m, raw: seconds(m.timestamp)),
            ("date", "year", lambda m, raw: m.datestamp.isoformat()),
            ("tz_offset_min", "local_zone", zone_minutes)],
}


def expected(line):
    """The payload as pynmea2 reads the sentence."""
    text = "$" + line[1:]  # it reads '$' only; the sum is the same
    try:
        msg = pynmea2.parse(text, check=True)
    except pynmea2.SentenceTypeError:  # a type it has no class for: its own split of the sentence
        match = pynmea2.NMEASentence.sentence_re.match(text)
        address = match.group("sentence_type").rstrip(",")
        return {"talker": address[:2], "type": address[2:], "fields": match.group("data").split(",")}
    if isinstance(msg, pynmea2.ProprietarySentence):
        return {"talker": "P", "type": msg.manufacturer, "fields": msg.data}
    reading = {"talker": msg.talker, "type": msg.sentence_type}
    if msg.sentence_type not in DECODED:
        return {**reading, "fields": msg.data}

    def raw(name):
        index = msg.name_to_idx[name]
        return msg.data[index] if index < len(msg.data) else ""

    for key, field, value in DECODED[msg.sentence_type]:
        if raw(field):
            reading[key] = value(msg, raw)
    if msg.sentence_type == "GSA":
        ids = [int(raw(f"sv_id{i:02}")) for i in range(1, 13) if raw(f"sv_id{i:02}")]
        if ids:
            reading["satellite_ids"] = ids
    return reading


def run_lines(pty_line, lines, **options):
    """Writes `lines` to a serial source in nmea mode; its payloads and its
    statistics once every line has come back."""
    line = pty_line()
    config = {"shm_name": segment_name("nmea"),
              "sources": [serial_source("gps", line, parser="nmea", **options),
                          serial_source("other", pty_line(), parser="csv")]}
    runtime = OrvixRuntime(json.dumps(config))
    runtime.start()
    try:
        assert wait_for(line.raw), "driver never configured its port"
        line.write("".join(f"{text}\r\n" for text in lines).encode())
        got = collect(runtime, len(lines))
        assert len(got) == len(lines)
        drivers = {d["source_id"]: d for d in stats_of(runtime)["drivers"]}
    finally:
        runtime.stop()
    return [json.loads(m.payload) for m in got], drivers


@pytest.fixture(scope="module")
def decoded():
    """Every sentence of the table through one source, by sentence."""
    lines = []

    def make():
        lines.append(PtyLine())
        return lines[-1]

    try:
        payloads, drivers = run_lines(make, TABLE)
    finally:
        for made in lines:
            made.close()
    assert drivers["gps"]["parse_errors"] == drivers["gps"]["checksum_errors"] == 0
    assert "checksum_errors" not in drivers["other"]
    return dict(zip(TABLE, payloads))


@pytest.mark.parametrize("line", TABLE)
def test_sentences_decode_as_an_independent_decoder_reads_them(decoded, line):
    got, want = decoded[line], expected(line)
    assert sorted(got) == sorted(want), line
    for key, value in want.items():
        assert type(got[key]) is type(value), (line, key)
        if isinstance(value, float):
            assert math.isclose(got[key], value, rel_tol=1e-9, abs_tol=1e-12), (line, key, got[key], value)
        else:
            assert got[key] == value, (line, key)


GOOD = sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")
BODY = GOOD[1:-3]


@pytest.mark.parametrize("require, line, payload, parse_errors, checksum_errors", [
    # wrong or damaged checksums, refused with the option or without it
    (True, GOOD[:-2] + "00", None, 1, 1),
    (False, GOOD[:-2] + "00", None, 1, 1),
    (True, GOOD.replace("4807", "4808"), None, 1, 1),
    (True, GOOD[:-1], None, 1, 1),
    (True, GOOD + "0", None, 1, 1),
    (False, GOOD[:-2] + "G1", None, 1, 1),
    # no checksum at all: refused unless the option lets it through
    (True, "$" + BODY, None, 1, 1),
    (False, "$" + BODY, "decoded", 0, 0),
    (True, GOOD[:-2] + GOOD[-2:].lower(), "decoded", 0, 0),
    # not a sentence, or a field a decoded sentence needs that is not one
    (False, "GPGGA,123519", None, 1, 0),
    (False, "$GP GGA,1", None, 1, 0),
    (False, "$GPGGAA,1", None, 1, 0),
    (False, "$GPGGA,12x519,4807.038,N", "fields", 1, 0),
    (False, "$GPRMC,123519,X", "fields", 1, 0),
    (False, "$GPGLL,4807.038,Q,01131.000,E", "fields", 1, 0),
    (False, "$GPZDA,201530,32,01,2026,,", "fields", 1, 0),
])
def test_damaged_and_unchecked_lines(pty_line, require, line, payload, parse_errors, checksum_errors):
    (got,), drivers = run_lines(pty_line, [line], nmea_require_checksum=require)
    if payload is None:
        assert got == {"raw": line}
    elif payload == "decoded":
        assert got == expected(GOOD)
    else:
        assert got == {"talker": line[1:3], "type": line[3:6], "fields": line[7:].split(",")}
    gps = drivers["gps"]
    assert (gps["parse_errors"], gps["checksum_errors"]) == (parse_errors, checksum_errors)
