"""A stand-in for the payment gateway's RPC side, on loopback, for tests.

`FakeGateway` plays the gateway with the independent `websockets` package; `RawGateway` speaks
WebSocket by hand over a plain socket so that it can split frames across many small, slow TCP
writes, or accept a connection and never answer the upgrade. Both run in a background thread,
serve every connection with the scripted behaviour and record what each client sent.

As a program (for the host build's unit tests): `gateway_server.py SCENARIO` prints
"port N", serves one connection, then prints one JSON line {"received": [...], "events": [...]}.
"""
from __future__ import annotations

import asyncio
import base64
import hashlib
import json
import socket
import struct
import sys
import threading
import time

import websockets

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def gateway_hello(call_id="g1") -> dict:
    return {"kind": "CALL", "id": call_id, "name": "prpc.hello",
            "args": {"app": {"server": "gateway"}, "prpc_version": 0}}


def payment(kind, txn, channel, cents=None) -> dict:
    record = {"kind": kind, "txn": txn, "channel": channel}
    if cents is not None:
        record["amount_cents"] = cents
    return record


class Session:
    """What one client connection sent, parsed, and what happened on it."""

    def __init__(self):
        self.received: list = []
        self.events: list[str] = []


class FakeGateway:
    """The gateway's RPC interface on 127.0.0.1, played with the websockets package.

    Behaviour (attributes, changeable between connections):
      records: the records of the answer to gw.query (default: none, the gateway is idle)
      send_hello: whether the gateway sends its own prpc.hello (default True)
      calls_before_hello: calls sent on connect, before the gateway's hello
      hello_reply: the reply to the client's hello (default {"kind": "OK", "data": {}})
      calls_during_query: calls sent after the query arrived, before its answer
      ping: a ping (payload b"mid") sent before the answer to the query; its pong is awaited
      query_reply: the whole reply to the query, in place of the records
      raw_text: a text frame sent in place of the answer to the query
    """

    def __init__(self, **behaviour):
        self.records: list = []
        self.send_hello = True
        self.calls_before_hello: list = []
        self.hello_reply: dict = {"kind": "OK", "data": {}}
        self.calls_during_query: list = []
        self.ping = False
        self.query_reply: dict | None = None
        self.raw_text: str | None = None
        for key, value in behaviour.items():
            if not hasattr(self, key):
                raise TypeError(f"unknown behaviour {key}")
            setattr(self, key, value)
        self.sessions: list[Session] = []
        self.port = 0
        self._loop = None
        self._thread = None
        self._ready = threading.Event()
        self._ended = threading.Condition()

    @property
    def addr(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self) -> "FakeGateway":
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the fake gateway did not start")
        return self

    def stop(self) -> None:
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
            self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_sessions(self, count: int = 1, timeout: float = 20) -> list[Session]:
        """Waits until `count` connections have ended; returns every session."""
        with self._ended:
            self._ended.wait_for(lambda: sum(1 for s in self.sessions if "end" in s.events) >= count,
                                 timeout)
        return self.sessions

    def _run(self):
        self._loop = asyncio.new_event_loop()
        self._loop.run_until_complete(self._serve())

    async def _serve(self):
        self._stop = asyncio.Event()
        async with websockets.serve(self._handle, "127.0.0.1", 0) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stop.wait()

    async def _handle(self, ws, path=None):
        session = Session()
        self.sessions.append(session)
        try:
            for call in self.calls_before_hello:
                await ws.send(compact(call))
            if self.send_hello:
                await ws.send(compact(gateway_hello()))
            async for raw in ws:
                msg = json.loads(raw)
                session.received.append(msg)
                if msg.get("kind") != "CALL":
                    continue
                if msg.get("name") == "prpc.hello":
                    await ws.send(compact(dict(self.hello_reply, id=msg.get("id"))))
                elif msg.get("name") == "gw.query":
                    await self._answer_query(ws, msg, session)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._ended:
                session.events.append("end")
                self._ended.notify_all()

    async def _answer_query(self, ws, msg, session):
        for call in self.calls_during_query:
            await ws.send(compact(call))
        if self.ping:
            waiter = await ws.ping(b"mid")
            try:
                await asyncio.wait_for(waiter, 5)
                session.events.append("pong")
            except asyncio.TimeoutError:
                session.events.append("no pong")
        if self.raw_text is not None:
            await ws.send(self.raw_text)
        elif self.query_reply is not None:
            await ws.send(compact(self.query_reply))
        else:
            await ws.send(compact({"kind": "OK", "id": msg.get("id"),
                                   "data": {"records": self.records}}))


def _frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    head = bytes([(0x80 if fin else 0) | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([127]) + struct.pack("!Q", len(payload))
    return head + payload


class RawGateway:
    """A WebSocket gateway written by hand over a plain socket.

    mode "silent": accept and never answer the upgrade.
    mode "trickle": the whole exchange, every byte written on its own (TCP_NODELAY) `gap`
      seconds apart, with one `pause` inside the answer to the query; that answer comes as
      three fragments with a ping between them, and its pong is checked.
    """

    def __init__(self, mode: str = "trickle", records=None, gap: float = 0.002,
                 pause: float = 0.5):
        self.mode = mode
        self.records = records if records is not None else []
        self.gap = gap
        self.pause = pause
        self.sessions: list[Session] = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(4)
        self.port = self._listener.getsockname()[1]
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @property
    def addr(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self) -> "RawGateway":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_sessions(self, count: int = 1, timeout: float = 20) -> list[Session]:
        self._done.wait(timeout)
        return self.sessions

    def _run(self):
        conn, _ = self._listener.accept()
        session = Session()
        self.sessions.append(session)
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.settimeout(20)
            if self.mode == "silent":
                while conn.recv(4096):
                    pass
            else:
                self._trickle(conn, session)
        except OSError as e:
            session.events.append(f"error {e}")
        finally:
            conn.close()
            session.events.append("end")
            self._done.set()

    def _write(self, conn, data: bytes, pause_at: int | None = None):
        for i in range(len(data)):
            if i == pause_at:
                time.sleep(self.pause)
            conn.sendall(data[i:i + 1])
            time.sleep(self.gap)

    def _read_frame(self, conn, buf: bytearray):
        def need(n):
            while len(buf) < n:
                chunk = conn.recv(4096)
                if not chunk:
                    raise ConnectionError("client went away")
                buf.extend(chunk)
        need(2)
        opcode = buf[0] & 0x0F
        length = buf[1] & 0x7F
        pos = 2
        if length == 126:
            need(4)
            length = struct.unpack("!H", bytes(buf[2:4]))[0]
            pos = 4
        elif length == 127:
            need(10)
            length = struct.unpack("!Q", bytes(buf[2:10]))[0]
            pos = 10
        if not buf[1] & 0x80:
            raise ConnectionError("unmasked client frame")
        need(pos + 4 + length)
        mask = buf[pos:pos + 4]
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(buf[pos + 4:pos + 4 + length]))
        del buf[:pos + 4 + length]
        return opcode, payload

    def _next_message(self, conn, buf, session):
        while True:
            opcode, payload = self._read_frame(conn, buf)
            if opcode == 0xA:
                session.events.append("pong " + payload.decode())
                continue
            if opcode == 0x8:
                session.events.append("close")
                return None
            msg = json.loads(payload)
            session.received.append(msg)
            return msg

    def _trickle(self, conn, session):
        buf = bytearray()
        while b"\r\n\r\n" not in buf:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf.extend(chunk)
        head, _, rest = bytes(buf).partition(b"\r\n\r\n")
        buf = bytearray(rest)
        key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + GUID.encode()).digest())
        answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        # The head and the gateway's hello frame in one stream of single bytes.
        self._write(conn, answer + _frame(1, compact(gateway_hello()).encode()))
        while True:
            msg = self._next_message(conn, buf, session)
            if msg is None:
                return
            if msg.get("kind") != "CALL":
                continue
            if msg.get("name") == "prpc.hello":
                self._write(conn, _frame(1, compact({"kind": "OK", "id": msg["id"], "data": {}}).encode()))
            elif msg.get("name") == "gw.query":
                text = compact({"kind": "OK", "id": msg["id"], "data": {"records": self.records}}).encode()
                third = len(text) // 3
                data = (_frame(1, text[:third], fin=False) + _frame(9, b"mid")
                        + _frame(0, text[third:2 * third], fin=False) + _frame(0, text[2 * third:]))
                self._write(conn, data, pause_at=len(data) // 2)


TWO_PAYMENTS = [payment("payment", "A17", "kasse1", 1250), payment("probe", "P1", "kasse1"),
                payment("refund", "B2", "kasse2")]

SCENARIOS = {
    "idle": {},
    "in_flight": {"records": TWO_PAYMENTS},
    "probe_enquiry": {"records": [payment("probe", "P1", "kasse1"), payment("enquiry", "E1", "kasse2", 5)]},
    "no_hello": {"send_hello": False},
    "hello_refused": {"hello_reply": {"kind": "ERR", "message": "role pay.client not allowed"}},
    "bye_in_hello": {"send_hello": False,
                     "calls_before_hello": [{"kind": "CALL", "id": "b1", "name": "prpc.bye", "args": {}}]},
    "probes": {"records": TWO_PAYMENTS, "calls_during_query": [
        {"kind": "CALL", "id": "p1", "name": "prpc.probe", "args": {}},
        {"kind": "CALL", "id": 2, "name": "prpc.probe", "args": {}},
        {"kind": "CALL", "id": "u1", "name": "gw.reboot", "args": {}}]},
    "no_records": {"query_reply": {"kind": "OK", "id": "q1", "data": {"count": 0}}},
    "query_err": {"query_reply": {"kind": "ERR", "id": "q1", "message": "busy"}},
    "not_json": {"raw_text": "not json {"},
    "ping": {"ping": True, "records": TWO_PAYMENTS},
    "silent": None,
    "trickle": None,
}


def make(scenario: str):
    if scenario == "silent":
        return RawGateway("silent")
    if scenario == "trickle":
        return RawGateway("trickle", records=TWO_PAYMENTS)
    return FakeGateway(**SCENARIOS[scenario])


def main() -> int:
    gateway = make(sys.argv[1]).start()
    print(f"port {gateway.port}", flush=True)
    sessions = gateway.wait_sessions(1, timeout=30)
    session = sessions[0] if sessions else Session()
    print(json.dumps({"received": session.received, "events": session.events}), flush=True)
    gateway.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
