"""A gateway that stops reading while the client writes a large request:
its receive window fills, then the client's send buffer, and the write
stalls with the keep-alive's ping queued behind it. The keep-alive must
still end such a connection, over ws:// and wss://, and the ending must not
wait behind the stalled write. A request that goes out slowly to a gateway
that reads it, slowly, and answers the ping once it gets there, is no dead
connection.

The gateways here are plain sockets on a thread, with the WebSocket
handshake done by hand: they read exactly as much as the test says.
"""

from __future__ import annotations

import asyncio
import json
import socket
import ssl
import struct
import threading
import time
from typing import Callable, Optional

import pytest

from certificates import Certificates
from raw_websocket import accept_websocket
from gateway import graphql_response

NO_RESPONSE = "unknown: no response"
GONE = "message sending error, reason: send failed because receiver is gone"
OP_TEXT, OP_CLOSE, OP_PING, OP_PONG = 0x1, 0x8, 0x9, 0xA
# Far more than the client's send buffer (the kernel grows it to 4 MiB) and
# the gateway's small receive buffer together hold.
STALLING_PATH = "/" + "x" * (12 << 20)


class RawGateway:
    """Accepts one connection on 127.0.0.1 (TLS with `tls`), answers the
    WebSocket handshake, then runs `script(sock, released)` on a thread of
    its own; `released` is set by close(). The listening socket's small
    receive buffer (inherited by the accepted one) makes a gateway that
    doesn't read back the client up soon. `outcome` is what the script
    returned, or the exception it raised."""

    def __init__(self, script: Callable[[socket.socket, threading.Event], object], *,
                 tls: Optional[ssl.SSLContext] = None, receive_buffer: int = 4096) -> None:
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self._listener.settimeout(10)
        scheme = "wss" if tls else "ws"
        self.url = f"{scheme}://localhost:{self._listener.getsockname()[1]}"
        self._script, self._tls = script, tls
        self.released = threading.Event()
        self.outcome: object = None
        self._thread = threading.Thread(target=self._run, name="raw-gateway", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            sock, _ = self._listener.accept()
            sock.settimeout(10)
            if self._tls:
                sock = self._tls.wrap_socket(sock, server_side=True)
            with sock:
                accept_websocket(sock)
                self.outcome = self._script(sock, self.released)
        except Exception as error:  # shown to the test through `outcome`
            self.outcome = error

    def result(self, timeout: float = 10) -> object:
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the gateway's script still runs"
        return self.outcome

    def close(self) -> None:
        self.released.set()
        self._thread.join(10)
        self._listener.close()

    def __enter__(self) -> "RawGateway":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _frame(payload: bytes, opcode: int) -> bytes:
    size = len(payload)
    if size < 126:
        head = struct.pack("!BB", 0x80 | opcode, size)
    elif size < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, size)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, size)
    return head + payload


def _unmask(payload: bytes, mask: bytes) -> bytes:
    # One big-integer XOR: a byte loop would take seconds for megabytes.
    full = (mask * (len(payload) // 4 + 1))[: len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(full, "big")).to_bytes(len(payload), "big")


# -- what the gateways do once connected


def never_reads(sock: socket.socket, released: threading.Event) -> str:
    """Reads nothing until released, then everything until the client's
    end of the stream: "closed" when it comes (the client closed its
    socket rather than leaving it open behind the stalled write)."""
    released.wait(30)
    sock.settimeout(5)
    try:
        while sock.recv(1 << 20):
            pass
    except (ssl.SSLError, ConnectionError):
        pass  # the client's TLS ended without close_notify: its socket closed all the same
    except socket.timeout:
        return "still open"
    return "closed"


class PacedReader:
    """Reads the socket at no more than `rate` bytes a second, in parts of
    at most 64 KiB, for its first `paced` bytes; as fast as it can after."""

    def __init__(self, sock: socket.socket, rate: float, paced: int) -> None:
        self.sock, self.rate, self.paced = sock, rate, paced
        self.taken = 0
        self.started = time.monotonic()
        self.buffered = bytearray()

    def read(self, count: int) -> bytes:
        while len(self.buffered) < count:
            if self.taken < self.paced:
                ahead = self.started + self.taken / self.rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            chunk = self.sock.recv(min(1 << 16, max(count - len(self.buffered), 4096)))
            if not chunk:
                raise ConnectionError("the client closed the connection")
            self.taken += len(chunk)
            self.buffered += chunk
        data = bytes(self.buffered[:count])
        del self.buffered[:count]
        return data

    def frame(self) -> tuple[int, bytes]:
        first, second = self.read(2)
        size = second & 0x7F
        if size == 126:
            (size,) = struct.unpack("!H", self.read(2))
        elif size == 127:
            (size,) = struct.unpack("!Q", self.read(8))
        mask = self.read(4) if second & 0x80 else b"\0\0\0\0"
        return first & 0x0F, _unmask(self.read(size), mask)


def reads_slowly(rate: float, paced: int) -> Callable[[socket.socket, threading.Event], object]:
    """Reads its first `paced` bytes at `rate` bytes a second and the rest as
    fast as it can, answers pings with pongs and every request with a
    started script; returns the number of pings seen."""

    def script(sock: socket.socket, released: threading.Event) -> int:
        reader = PacedReader(sock, rate, paced)
        pings = 0
        while not released.is_set():
            try:
                opcode, payload = reader.frame()
            except (ConnectionError, OSError):
                break
            if opcode == OP_PING:
                pings += 1
                sock.sendall(_frame(payload, OP_PONG))
            elif opcode == OP_TEXT:
                request = json.loads(payload)
                data = {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}}
                sock.sendall(_frame(json.dumps(graphql_response(request, data=data)).encode(), OP_TEXT))
            elif opcode == OP_CLOSE:
                sock.sendall(_frame(payload[:2], OP_CLOSE))
                break
        return pings

    return script


@pytest.fixture(params=["ws", "wss"])
def scheme(request) -> str:
    return request.param


def gateway_for(scheme: str, certs, script, **options) -> RawGateway:
    tls = Certificates.server_context(certs.trusted) if scheme == "wss" else None
    return RawGateway(script, tls=tls, **options)


def connect_options(scheme: str, certs) -> dict:
    return {"verify": str(certs.ca)} if scheme == "wss" else {}


# -- the tests


@pytest.mark.timeout(60)
async def test_keep_alive_ends_a_connection_whose_write_stalls(pelorin_remote, certs, scheme):
    interval, timeout = 0.3, 0.5
    cause = "keep-alive timeout: no pong within 0.5 s"
    with gateway_for(scheme, certs, never_reads) as gateway:
        system = await pelorin_remote.connect(gateway.url, "token", ping_interval=interval, ping_timeout=timeout,
                                              **connect_options(scheme, certs))
        connected = time.monotonic()
        stalled = asyncio.ensure_future(system.start_script(STALLING_PATH))
        await asyncio.sleep(0.05)
        queued = asyncio.ensure_future(system.query_system_info())
        # Bounded, so that a keep-alive that never ends the connection fails
        # the test rather than hanging it.
        outcomes = await asyncio.wait_for(asyncio.gather(stalled, queued, return_exceptions=True), 10)
        ended = time.monotonic() - connected
        for outcome, text in zip(outcomes, (NO_RESPONSE, GONE)):
            assert type(outcome) is pelorin_remote.ConnectionClosed, repr(outcome)
            assert (str(outcome), outcome.reason, str(outcome.__cause__)) == (text, cause, cause)
        # The first ping is asked for after one interval, and the pong is
        # then due within the timeout; nothing comes, as nothing is read.
        assert interval + timeout - 0.1 <= ended < 5, f"the calls ended {ended:.2f} s after connecting"
        assert system.closed
        later = await asyncio.wait_for(failure_of(pelorin_remote, system.query_system_info()), 1)
        assert (str(later), str(later.__cause__)) == (GONE, cause)
        gateway.released.set()
        assert gateway.result() == "closed"


@pytest.mark.timeout(60)
async def test_a_request_that_goes_out_slowly_keeps_the_connection(pelorin_remote, certs, scheme):
    # The request takes about four seconds to go out, far longer than a ping
    # interval and its pong wait; the gateway reads it all along and answers
    # the ping once it has read its way to it. The ping goes out once the
    # whole request is in the client's send buffer (up to 4 MiB), which must
    # then drain within ping_timeout: the gateway reads the request's first
    # half slowly and the rest at its own pace, so that a slow machine (or a
    # sanitizer) cannot make the pong late.
    with gateway_for(scheme, certs, reads_slowly(1.5e6, 6 << 20), receive_buffer=1 << 16) as gateway:
        system = await pelorin_remote.connect(gateway.url, "token", ping_interval=0.3, ping_timeout=2.0,
                                              **connect_options(scheme, certs))
        started = time.monotonic()
        script = await asyncio.wait_for(system.start_script(STALLING_PATH), 30)
        took = time.monotonic() - started
        assert type(script).__name__ == "Script"
        assert took > 0.3 + 2.0, f"the request went out in {took:.2f} s: too fast to show anything"
        assert not system.closed
        await system.close()
        pings = gateway.result()
        assert isinstance(pings, int) and pings >= 1, pings


async def failure_of(module, awaitable):
    with pytest.raises(module.PelorinError) as caught:
        await awaitable
    return caught.value
