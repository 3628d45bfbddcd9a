"""``orvix run --metrics HOST:PORT``: a Prometheus text endpoint served by
the ``prometheus_client`` library on a thread of its own. Every scrape
reads the runtime's statistics and the sinks' counters at that moment, so
nothing is copied between scrapes."""

from __future__ import annotations

import json
import threading
import time
from typing import Any, Iterator, Sequence

from .watch import as_recorded

__all__ = ["MetricsServer", "MetricsError"]


class MetricsError(Exception):
    """An address that is malformed or cannot be bound."""


def parse_address(text: str) -> tuple[str, int]:
    """(host, port) of HOST:PORT (``[::1]:9464`` for IPv6); MetricsError if malformed."""
    host, colon, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not colon or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise MetricsError(f"--metrics {text}: expected HOST:PORT (e.g. 127.0.0.1:9464)")
    return host, int(port)


# The counters of each source, by the driver statistic they are read from
# (summed over the sources of one id; none for a source without it).
COUNTERS = {
    "records": ("messages_sent", "Records the source stored in the ring"),
    "parse_errors": ("parse_errors", "Lines the source could not parse"),
    "errors": ("errors", "Records the full ring dropped, and crashed loops"),
    "reconnects": ("reconnects", "Reopens after a lost device (sources with reconnect)"),
    "timeouts": ("timeouts", "Modbus requests not answered in time"),
    "exceptions": ("exceptions", "Modbus exception answers"),
    "frame_errors": ("frame_errors", "Modbus answers that could not be used"),
    "checksum_errors": ("checksum_errors", "NMEA sentences whose checksum was wrong"),
    "i2c_errors": ("i2c_errors", "Failed I2C transfers"),
    "spi_errors": ("spi_errors", "Failed SPI transfers"),
    "fifo_resets": ("fifo_resets", "MPU FIFO overflows emptied"),
}


class _Collector:
    """Turns the statistics into metric families at each scrape."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.runtime: Any = None
        self.sinks: list[Any] = []
        # The run's RecordTaker and SourceWatch, once its loop has them.
        self.taker: Any = None
        self.watch: Any = None

    def describe(self) -> list[Any]:
        # No families up front: the registry must not collect (and read a
        # runtime not yet there) when the collector is registered.
        return []

    def collect(self) -> Iterator[Any]:
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

        with self.lock:
            runtime, sinks = self.runtime, list(self.sinks)
            if runtime is None:
                return
            stats = json.loads(runtime.get_stats())
            states = list(self.watch.states) if self.watch is not None else []
            taken = list(self.taker.sources) if self.taker is not None else []
        now = time.monotonic()
        # Records name their source by the first 63 bytes of its id.
        newest: dict[tuple[str, str], float] = {}
        for source in taken:
            if source.last_taken is not None:
                named = (source.source_id, source.protocol)
                newest[named] = max(newest.get(named, source.last_taken), source.last_taken)
        per_source: dict[str, dict[str, float]] = {}
        for k, d in enumerate(stats["drivers"]):
            # Ids need not be unique; a series per id sums them.
            own = per_source.setdefault(d["source_id"], {})
            for key, (statistic, _) in COUNTERS.items():
                if statistic in d:
                    own[key] = own.get(key, 0) + d[statistic]
            up = d["connected"] if "connected" in d else d["running"] and not d.get("hung_up")
            if "responses" in d:
                # A Modbus unit: up while its latest finished requests were answered.
                up = up and d["running"] and k < len(states) and bool(states[k].answering)
            own["connected"] = max(own.get("connected", 0), 1 if up else 0)
            last = newest.get((as_recorded(d["source_id"], 63), as_recorded(d["protocol"], 31)))
            if last is not None:
                own["last_record_age"] = min(own.get("last_record_age", now - last), now - last)
        families: dict[str, Any] = {
            key: CounterMetricFamily(f"orvix_source_{key}", text, labels=["source"])
            for key, (_, text) in COUNTERS.items()}
        families["connected"] = GaugeMetricFamily(
            "orvix_source_connected", "1 while the source can deliver (a Modbus unit: while it answers), else 0",
            labels=["source"])
        families["last_record_age"] = GaugeMetricFamily(
            "orvix_source_last_record_age_seconds", "Seconds since the newest record taken from the source",
            labels=["source"])
        for source_id, values in per_source.items():
            for key, value in values.items():
                families[key].add_metric([source_id], value)
        yield from families.values()
        yield CounterMetricFamily("orvix_ring_pushed", "Pushes into the ring", value=stats["total_pushed"])
        yield CounterMetricFamily("orvix_ring_dropped", "Pushes the full ring refused",
                                  value=stats["total_dropped"])
        written = CounterMetricFamily("orvix_sink_records", "Records the sink has written or published",
                                      labels=["sink"])
        for sink in sinks:
            count = getattr(sink, "published", getattr(sink, "records", None))
            if count is not None:
                written.add_metric([sink.name], count)
        yield written
        for sink in sinks:
            if hasattr(sink, "waiting") and hasattr(sink, "dropped"):
                yield GaugeMetricFamily("orvix_mqtt_queued", "Records waiting for the broker",
                                        value=sink.waiting())
                yield CounterMetricFamily("orvix_mqtt_dropped", "Records the full queue dropped",
                                          value=sink.dropped)
            counts = sink.stats() if hasattr(sink, "stats") else {}
            if "spool_bytes" in counts:
                yield GaugeMetricFamily("orvix_mqtt_spool_bytes", "Bytes of the spool's segment files",
                                        value=counts["spool_bytes"])
                yield GaugeMetricFamily("orvix_mqtt_spool_records", "Records in the spool not yet published",
                                        value=counts["spool_records"])
                yield CounterMetricFamily("orvix_mqtt_spool_dropped",
                                          "Records dropped because the spool was full",
                                          value=counts["dropped"] + counts["earlier_dropped"])


class MetricsServer:
    """The endpoint, bound at construction (MetricsError when it cannot
    be); ``watch()`` names what it reports, ``close()`` stops it."""

    def __init__(self, address: str) -> None:
        from prometheus_client import CollectorRegistry, start_http_server

        host, port = parse_address(address)
        self.collector = _Collector()
        registry = CollectorRegistry(auto_describe=False)
        registry.register(self.collector)
        try:
            self._server, self._thread = start_http_server(port, host, registry=registry)
        except OSError as e:
            raise MetricsError(f"--metrics {address}: cannot listen there: {e.strerror or e}") from None
        self.port = self._server.server_address[1]

    def watch(self, runtime: Any, sinks: Sequence[Any]) -> None:
        with self.collector.lock:
            self.collector.runtime = runtime
            self.collector.sinks = list(sinks)

    def follow(self, taker: Any, watch: Any) -> None:
        """The run's RecordTaker (when each source's newest record was
        taken) and SourceWatch (whether a Modbus unit answers)."""
        with self.collector.lock:
            self.collector.taker = taker
            self.collector.watch = watch

    def close(self) -> None:
        with self.collector.lock:
            self.collector.runtime = None
        self._server.shutdown()
        self._server.server_close()
