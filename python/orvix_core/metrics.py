"""``orvix run --metrics HOST:PORT``: a Prometheus text endpoint served by
the ``prometheus_client`` library on a thread of its own. Every scrape
reads the runtime's statistics and the sinks' counters at that moment, so
nothing is copied between scrapes."""

from __future__ import annotations

import json
import threading
from typing import Any, Iterator, Sequence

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


class _Collector:
    """Turns the statistics into metric families at each scrape."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.runtime: Any = None
        self.sinks: list[Any] = []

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
        per_source: dict[str, dict[str, float]] = {}
        for d in stats["drivers"]:
            # Ids need not be unique; a series per id sums them.
            own = per_source.setdefault(d["source_id"], {})
            for key, value in (("records", d["messages_sent"]), ("parse_errors", d.get("parse_errors")),
                               ("errors", d["errors"]), ("reconnects", d.get("reconnects"))):
                if value is not None:
                    own[key] = own.get(key, 0) + value
            up = d["connected"] if "connected" in d else d["running"] and not d.get("hung_up")
            own["connected"] = max(own.get("connected", 0), 1 if up else 0)
        families: dict[str, Any] = {
            "records": CounterMetricFamily("orvix_source_records", "Records the source stored in the ring",
                                           labels=["source"]),
            "parse_errors": CounterMetricFamily("orvix_source_parse_errors",
                                                "Lines the source could not parse", labels=["source"]),
            "errors": CounterMetricFamily("orvix_source_errors",
                                          "Records the full ring dropped, and crashed loops",
                                          labels=["source"]),
            "reconnects": CounterMetricFamily("orvix_source_reconnects",
                                              "Reopens after a lost device (sources with reconnect)",
                                              labels=["source"]),
            "connected": GaugeMetricFamily("orvix_source_connected",
                                           "1 while the source can deliver, else 0", labels=["source"]),
        }
        for source, values in per_source.items():
            for key, value in values.items():
                families[key].add_metric([source], value)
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

    def close(self) -> None:
        with self.collector.lock:
            self.collector.runtime = None
        self._server.shutdown()
        self._server.server_close()
