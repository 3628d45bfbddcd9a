"""SensorBuffer, version() and benchmark_buffer() from Python."""

import importlib.metadata
import math
import time

import pytest

import _orvix_core
from _orvix_core import SensorBuffer, SensorMessage


def make(i):
    msg = SensorMessage()
    msg.source_id = f"s{i}"
    msg.protocol = "mock"
    msg.timestamp = float(i)
    msg.payload = str(i).encode()
    return msg


def test_module_surface():
    assert _orvix_core.version() == "0.1.0"
    # Built from the one version line that the package metadata also reads.
    assert importlib.metadata.version("orvix-core") == _orvix_core.version()
    names = [n for n in vars(_orvix_core) if not n.startswith("_")]
    assert names == ["SensorMessage", "SensorBuffer", "OrvixRuntime", "check_config", "version",
                     "benchmark_buffer", "set_log_level", "get_log_level", "set_log_target", "log_lines_dropped",
                     "log_fileno", "take_log_records", "modbus_read", "modbus_value", "MqttClient", "RECORD_SIZE",
                     "RECORD_FIELDS"]


def test_new_buffer():
    buf = SensorBuffer()
    assert buf.stats() == {"size": 0, "total_pushed": 0, "total_dropped": 0}
    assert list(buf.stats()) == ["size", "total_pushed", "total_dropped"]
    assert buf.drain() == []
    assert buf.empty() and buf.size() == 0


@pytest.mark.parametrize("args, kwargs", [((), {}), ((5,), {}), ((), {"capacity": 0})])
def test_capacity_is_ignored(args, kwargs):
    buf = SensorBuffer(*args, **kwargs)
    msg = make(0)
    assert all(buf.push(msg) for _ in range(16383))
    assert buf.push(msg) is False
    assert buf.stats() == {"size": 16383, "total_pushed": 16384, "total_dropped": 1}


@pytest.mark.parametrize("bad", [-1, 1.5, None, "big"])
def test_bad_capacity(bad):
    with pytest.raises(TypeError):
        SensorBuffer(bad)


@pytest.mark.parametrize("bad", [None, 42, b"msg"])
def test_push_refuses_non_messages(bad):
    buf = SensorBuffer()
    with pytest.raises(TypeError):
        buf.push(bad)
    with pytest.raises(TypeError):
        buf.push(msg=bad)
    assert buf.total_pushed() == 0 and buf.size() == 0


def test_push_copies_and_drain_returns_independent_copies():
    buf = SensorBuffer()
    msgs = [make(i) for i in range(5)]
    for m in msgs:
        assert buf.push(msg=m)
    msgs[0].source_id = "changed after push"
    out = buf.drain()
    assert [m.source_id for m in out] == ["s0", "s1", "s2", "s3", "s4"]
    assert [m.payload for m in out] == [b"0", b"1", b"2", b"3", b"4"]
    assert all(isinstance(m, SensorMessage) for m in out)
    out[1].payload = b"mutated"
    assert out[2].payload == b"2"
    assert buf.drain() == []
    assert (buf.total_pushed(), buf.total_dropped(), buf.size()) == (5, 0, 0)


def test_order_across_wrap_around():
    buf = SensorBuffer()
    seen = []
    n = 0
    for _ in range(6):
        for _ in range(7001):
            buf.push(make(n))
            n += 1
        seen.extend(int(m.payload) for m in buf.drain())
    assert seen == list(range(n))


BENCH_KEYS = [("iterations", int), ("push_time_us", int), ("drain_time_us", int),
              ("push_rate_mhz", float), ("drain_rate_mhz", float), ("messages_drained", int)]


@pytest.mark.parametrize("iterations, drained", [(0, 0), (100, 100), (20000, 16383)])
def test_benchmark_buffer(iterations, drained):
    start = time.perf_counter_ns()
    result = _orvix_core.benchmark_buffer(iterations)
    wall_us = (time.perf_counter_ns() - start) / 1000
    assert [(k, type(v)) for k, v in result.items()] == BENCH_KEYS
    assert result["iterations"] == iterations
    assert result["messages_drained"] == drained
    # Both timings are microseconds spent inside the call: together no more
    # than the call took, as the caller's own clock saw it.
    assert 0 <= result["push_time_us"] and 0 <= result["drain_time_us"]
    assert result["push_time_us"] + result["drain_time_us"] <= wall_us
    for time_key, rate_key, count in [("push_time_us", "push_rate_mhz", iterations),
                                      ("drain_time_us", "drain_rate_mhz", drained)]:
        rate = result[rate_key]
        if result[time_key] == 0:
            # Under a microsecond: the documented inf, or nan for nothing done.
            assert math.isnan(rate) if count == 0 else math.isinf(rate) and rate > 0
        else:
            # Records per microsecond: at most all of them in the one
            # microsecond, at least all of them spread over the whole call.
            assert count / wall_us <= rate <= count


def test_benchmark_buffer_by_keyword():
    assert _orvix_core.benchmark_buffer(iterations=3)["messages_drained"] == 3


@pytest.mark.parametrize("args", [(), (-5,), (1.0,), (None,)])
def test_benchmark_buffer_refuses(args):
    with pytest.raises(TypeError):
        _orvix_core.benchmark_buffer(*args)
