"""What ``orvix run`` makes of its sources' statistics, looked at twice a
second: which sources can still deliver, their state changes (said on
standard error whatever the module's log level, since a service's log must
show an outage and its end), and what the summary says of each.

A source cannot deliver once its driver's loop has ended, and also while a
serial port without "reconnect" is hung up (``"hung_up": true``): its
worker still runs, but nothing will ever come. One that ended because its
driver refused its configuration (``"configuration_refused": true``) is
said as such; when every source has ended and one of them so, restarting
the command would not help.

A Modbus unit is answering when a request finished since the last look was
answered (an exception answer counts), and silent when requests finished
since then and none was answered (timeouts, bad frames): a look spans about
one poll at the default rate of one a second."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

# A driver is "running" from start() until its loop ends; this long after
# start(), one still running without a "connected" statistic has opened its
# device (without "reconnect" a failed open ends the loop at once).
START_GRACE = 1.0
# How often the command looks (runner.WATCH_EVERY): an outage shorter than
# that can fall between two looks.
WATCH_EVERY = 0.5


@dataclass
class SourceState:
    """What has been seen of one driver (by its place in "drivers")."""

    source_id: str
    protocol: str
    seen_running: bool = False
    opened: bool = False
    ended: bool = False
    waiting_said: bool = False
    offline_since: float | None = None
    offline_seconds: float = 0.0
    reconnects_seen: int = 0
    refused: bool = False
    # A Modbus unit: answers and failed requests seen so far, whether its
    # latest finished requests were answered (None before any finished),
    # and since when it has been silent.
    responses_seen: int = 0
    failures_seen: int = 0
    answering: bool | None = None
    silent_since: float | None = None

    @property
    def name(self) -> str:
        return f"source {self.source_id} ({self.protocol})"


class SourceWatch:
    """Reports each source that stops delivering, once, and each change of
    a device's state, through `say` (the command's own lines)."""

    def __init__(self, started: float, say: Callable[[str], None]) -> None:
        self._started = started
        self._say = say
        self.states: list[SourceState] = []

    @property
    def refused(self) -> bool:
        """True when a source ended because its driver refused its configuration."""
        return any(state.refused for state in self.states)

    def look(self, stats: dict[str, Any], now: float) -> bool:
        """Reports what changed; True while any source can deliver (or may
        still be starting)."""
        alive = False
        for k, d in enumerate(stats["drivers"]):
            if k == len(self.states):
                self.states.append(SourceState(d["source_id"], d["protocol"]))
            state = self.states[k]
            if d["running"]:
                state.seen_running = True
            # Without "reconnect" a driver that cannot open its device ends
            # at once, so one still running after the grace has opened it.
            if d.get("connected") or d.get("hung_up") or d.get("messages_sent") or (
                    d["running"] and "connected" not in d and now - self._started >= START_GRACE):
                state.opened = True
            if state.ended:
                continue
            if d.get("hung_up"):
                self._end(state, 'its port hung up and "reconnect" is off')
            elif not d["running"] and d.get("configuration_refused"):
                state.refused = True
                self._end(state, "its configuration was refused (the module's log line says why)")
            elif not d["running"] and (state.seen_running or now - self._started >= START_GRACE):
                self._end(state, "it could not open its device or it stopped "
                                 "(the module's log line says why)")
            else:
                alive = True
                if "connected" in d:
                    self._follow_device(state, bool(d["connected"]), d.get("reconnects", 0), now)
                if "responses" in d:
                    self._follow_unit(state, d, now)
        return alive

    def _end(self, state: SourceState, reason: str) -> None:
        state.ended = True
        self._say(f"{state.name} is not running: {reason}")

    def _follow_device(self, state: SourceState, connected: bool, reconnects: int, now: float) -> None:
        missed = reconnects - state.reconnects_seen
        state.reconnects_seen = reconnects
        if connected:
            if state.offline_since is None and missed > 0:
                # Gone and back between two looks: said as such.
                self._say(f"{state.name} lost its device and had it back within {WATCH_EVERY} s")
            elif state.offline_since is not None:
                away = now - state.offline_since
                state.offline_seconds += away
                state.offline_since = None
                self._say(f"{state.name} is back after {away:.1f} s")
            state.opened = True
            return
        if state.offline_since is not None:
            return
        if state.opened:
            state.offline_since = now
            self._say(f"{state.name} lost its device; waiting for it")
        elif now - self._started >= START_GRACE and not state.waiting_said:
            state.waiting_said = True
            state.offline_since = self._started
            self._say(f"{state.name} is waiting for its device")

    def _follow_unit(self, state: SourceState, d: dict[str, Any], now: float) -> None:
        responses = d["responses"]
        failures = d.get("timeouts", 0) + d.get("frame_errors", 0)
        answered = responses > state.responses_seen
        failed = failures > state.failures_seen
        state.responses_seen, state.failures_seen = responses, failures
        if answered:
            if state.silent_since is not None:
                self._say(f"{state.name} answers again after {now - state.silent_since:.1f} s")
                state.silent_since = None
            state.answering = True
        elif failed and state.answering is not False:
            state.answering = False
            state.silent_since = now
            self._say(f"{state.name} is not answering")

    def offline(self, state: SourceState, now: float) -> float:
        """Seconds `state`'s device was away so far (an outage still going included)."""
        going = 0.0 if state.offline_since is None else now - state.offline_since
        return state.offline_seconds + going


def as_recorded(text: str, room: int) -> str:
    """`text` as a record holds it: its first `room` bytes."""
    return text.encode()[:room].decode("utf-8", errors="replace")


def summary_lines(stats: dict[str, Any], taken: dict[tuple[str, str], int], watch: SourceWatch,
                  now: float) -> list[str]:
    """One line per configured source: records, and what else its
    statistics and the watch know (parse errors, a Modbus unit's timeouts,
    exceptions and frame errors, reconnects, time offline, a device never
    opened), then the ring's (pushed − dropped = taken, every record the
    sources stored having been taken). `taken` counts the records
    taken by (source id, protocol) as records hold them: the first 63 bytes
    of the id only, so sources whose ids share those bytes cannot be told
    apart by their records; each of those is given its driver's own count
    (`messages_sent`, read just before the stop), and what was taken of them
    beyond that is said on a line of its own."""
    lines = []
    drivers = stats.get("drivers", [])
    sharing: dict[tuple[str, str], list[int]] = {}
    for k, d in enumerate(drivers):
        key = (as_recorded(d["source_id"], 63), as_recorded(d["protocol"], 31))
        sharing.setdefault(key, []).append(k)
    for k, d in enumerate(drivers):
        state = watch.states[k] if k < len(watch.states) else SourceState(d["source_id"], d["protocol"])
        key = (as_recorded(d["source_id"], 63), as_recorded(d["protocol"], 31))
        same = sharing[key]
        count = taken.get(key, 0) if len(same) < 2 else d.get("messages_sent", 0)
        parts = [f"{count} records"]
        if "parse_errors" in d:
            parts.append(f"{d['parse_errors']} parse errors")
        for counter in ("timeouts", "exceptions", "frame_errors"):
            if counter in d:
                parts.append(f"{d[counter]} {counter.replace('_', ' ')}")
        if "reconnects" in d:
            parts.append(f"{d['reconnects']} reconnects")
        away = watch.offline(state, now)
        if away > 0:
            parts.append(f"offline {away:.1f} s")
        if not count and not state.opened:
            parts.append("never opened")
        lines.append(f"  {d['source_id']} ({d['protocol']}): " + ", ".join(parts))
        if len(same) > 1 and k == same[-1]:
            late = taken.get(key, 0) - sum(drivers[j].get("messages_sent", 0) for j in same)
            if late > 0:
                lines.append(f"  and {late} records of the {len(same)} sources above, stored while they "
                             f"stopped (their ids share the first 63 bytes that records hold)")
    lines.append(f"  ring: {stats['total_pushed']} pushed, {stats['total_dropped']} dropped "
                 f"because the ring was full, {sum(taken.values())} taken")
    return lines
