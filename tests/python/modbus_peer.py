"""pymodbus's server in a process of its own, as the independent peer of the
Modbus tests: over TCP on a free loopback port, or over RTU on one end of a
socat pty pair whose other end the driver opens. Beside it HostilePeer, a
Modbus TCP server written with plain sockets that sends what no well-behaved
server sends.

Run as a program it serves the devices given as JSON and prints "ready" once
it listens; ModbusPeer starts and stops it from a test."""

import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
from pathlib import Path

from support import wait_for


def _serve(transport: str, where: str, devices: dict) -> None:
    import asyncio

    from pymodbus import FramerType
    from pymodbus.exceptions import NoSuchIdException
    from pymodbus.server import ModbusSerialServer, ModbusTcpServer
    from pymodbus.simulator import DataType, SimData, SimDevice

    def blocks(cells, bits):
        kind = DataType.BITS if bits else DataType.REGISTERS
        made = [SimData(int(addr), values=[bool(v) for v in values] if bits else values, datatype=kind)
                for addr, values in sorted(cells.items(), key=lambda item: int(item[0]))]
        # pymodbus wants every table to hold something: one cell far away.
        return made or [SimData(65535, values=[0], datatype=kind)]

    sims = [SimDevice(int(unit), simdata=(blocks(d.get("coil", {}), True),
                                           blocks(d.get("discrete", {}), True),
                                           blocks(d.get("holding", {}), False),
                                           blocks(d.get("input", {}), False)))
            for unit, d in devices.items()]

    async def run():
        if transport == "tcp":
            server = ModbusTcpServer(sims, address=("127.0.0.1", int(where)), ignore_missing_devices=True)
        else:
            server = ModbusSerialServer(sims, framer=FramerType.RTU, port=where, baudrate=115200,
                                        ignore_missing_devices=True)
        # pymodbus 3.15.0's device store answers a unit it does not have with
        # exception 4 whatever ignore_missing_devices says; the server stays
        # silent for the error the option is meant for.
        answer = server.context.async_getValues

        async def only_known_units(device_id, func_code, address, count=1):
            if device_id not in server.context.devices:
                raise NoSuchIdException(f"no unit {device_id}")
            return await answer(device_id, func_code, address, count)

        server.context.async_getValues = only_known_units
        await server.serve_forever(background=True)
        print("ready", flush=True)
        await server.serving

    asyncio.run(run())


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ModbusPeer:
    """The server process, and for RTU the socat pty pair: `options` are
    those a Modbus source needs to reach it (its transport, host and
    tcp_port, or port and baudrate)."""

    def __init__(self, transport: str, devices: dict, tmp_path: Path, port: int | None = None):
        self.transport = transport
        self.devices = devices
        self.socat = None
        if transport == "tcp":
            self.port = port or free_port()
            self.where = str(self.port)
            self.options = {"transport": "tcp", "host": "127.0.0.1", "tcp_port": self.port}
        else:
            self.driver_end = str(tmp_path / "ttyDRIVER")
            peer_end = str(tmp_path / "ttyPEER")
            self.socat = subprocess.Popen(
                [shutil.which("socat") or "socat", "-d", f"pty,raw,echo=0,link={self.driver_end}",
                 f"pty,raw,echo=0,link={peer_end}"], stderr=subprocess.DEVNULL)
            assert wait_for(lambda: os.path.exists(self.driver_end) and os.path.exists(peer_end)), \
                "socat made no pty pair"
            self.where = peer_end
            self.options = {"transport": "rtu", "port": self.driver_end, "baudrate": 115200}
        self.server = None
        self.start()

    def start(self):
        self.server = subprocess.Popen(
            [sys.executable, __file__, self.transport, self.where, json.dumps(self.devices)],
            stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(__file__))
        line = self.server.stdout.readline()
        assert line.strip() == "ready", f"the Modbus peer did not start: {line!r}"

    def stop_server(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            self.server.wait(timeout=30)

    def close(self):
        self.stop_server()
        if self.socat and self.socat.poll() is None:
            self.socat.terminate()
            self.socat.wait(timeout=30)


def wait_until_listening(port: int) -> bool:
    def connects():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    return wait_for(connects)


def mbap_answer(transaction: int, unit: int, words: list[int], function: int = 3) -> bytes:
    """A Modbus TCP answer to a register read carrying `words`."""
    pdu = bytes([function, 2 * len(words)]) + b"".join(w.to_bytes(2, "big") for w in words)
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


class HostilePeer:
    """A Modbus TCP server in a thread of the test, one connection at a time,
    answering register reads of the units in `units` (register i holds
    100 + i, any table), and misbehaving as asked:

    - `on_accept`: bytes sent the moment a connection is accepted, before any
      request (a gateway passing on a stale answer);
    - `next_id`: after every answer, a second one with the next transaction
      id, every register 0xDEAD (a server that answers ahead);
    - `close_after`: the connection closed after every answer;
    - `drop_unknown`: the connection closed at a request for another unit
      (a gateway whose line has no such unit).

    `requests` counts the requests read, `connections` the accepted ones."""

    STRAY = 0xDEAD

    def __init__(self, units=(1,), on_accept=b"", next_id=False, close_after=False, drop_unknown=False):
        self.units, self.on_accept = set(units), on_accept
        self.next_id, self.close_after, self.drop_unknown = next_id, close_after, drop_unknown
        self.requests = self.connections = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.options = {"transport": "tcp", "host": "127.0.0.1", "tcp_port": self.port}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done.is_set():
            if not select.select([self.listener], [], [], 0.05)[0]:
                continue
            conn, _ = self.listener.accept()
            self.connections += 1
            with conn:
                if self.on_accept:
                    conn.sendall(self.on_accept)
                self._answer(conn)

    def _answer(self, conn):
        pending = b""
        while not self.done.is_set():
            if not select.select([conn], [], [], 0.05)[0]:
                continue
            try:
                got = conn.recv(4096)
            except OSError:
                return
            if not got:
                return
            pending += got
            while len(pending) >= 12:
                request, pending = pending[:12], pending[12:]
                self.requests += 1
                transaction, _, _, unit, function, address, count = struct.unpack(">HHHBBHH", request)
                if unit not in self.units:
                    if self.drop_unknown:
                        return
                    continue
                words = [100 + address + i for i in range(count)]
                answer = mbap_answer(transaction, unit, words, function)
                if self.next_id:
                    answer += mbap_answer((transaction + 1) & 0xFFFF, unit, [self.STRAY] * count, function)
                try:
                    conn.sendall(answer)
                except OSError:
                    return
                if self.close_after:
                    return

    def close(self):
        self.done.set()
        self.thread.join(timeout=10)
        self.listener.close()


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2], json.loads(sys.argv[3]))
