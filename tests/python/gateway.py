"""A scripted gateway for tests: a real WebSocket server (PyPI websockets) on
127.0.0.1, served from a thread of its own with its own event loop, so that it
works the same whichever loop (asyncio, uvloop, several threads) the test
drives the module from.

    with Gateway() as gateway:
        gateway.respond = lambda request, connection: graphql_response(request, data={...})
        system = await pelorin_remote.connect(gateway.url, "token")
        ...
        assert gateway.connections[0].requests[0]["request_id"] == 0

`respond(request, connection)` is called on the gateway's thread for every
text message that parses as JSON (`connection.raw` keeps every text as sent)
and returns what to do:

    None                      nothing (the request stays unanswered)
    dict / list               sent as one JSON text message
    str                       sent as a text message, unchanged
    bytes                     sent as a binary message
    Delay(seconds, reply)     the reply, later (other requests go on meanwhile)
    Close(code, reason)       a close frame
    Drop()                    the TCP connection is cut, without a close frame
    Sequence((a, b, ...))     several of these, in order

The handshake can be scripted too: `Gateway(handshake="never")` accepts TCP
connections but never answers the WebSocket handshake;
`Gateway(handshake=401)` answers it with that HTTP status, and
`Gateway(handshake=(401, "Go away"))` with that reason phrase too;
`Gateway(handshake_delay=0.5)` answers it half a second late.

`Gateway(tls=context)` serves wss:// with that ssl.SSLContext (its URL is
then wss://127.0.0.1:PORT); `connection.server_name` is the name the client
asked for (SNI), None without one. `Gateway(host="::1")` listens there, `Gateway(port=N)` on that port (a
gateway that comes back where another one was).
"""

from __future__ import annotations

import asyncio
import dataclasses
import json
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Any, Callable, Optional

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed


@dataclass(frozen=True)
class Delay:
    seconds: float
    reply: Any


@dataclass(frozen=True)
class Close:
    code: int = 1000
    reason: str = ""


@dataclass(frozen=True)
class Drop:
    pass


@dataclass(frozen=True)
class Sequence:
    replies: tuple


def graphql_response(request: dict, data: Any = None, errors: Any = None, **members: Any) -> dict:
    """The gateway's answer carrying a GraphQL response: {"data": data} plus
    "errors" when given; extra members go into the GraphQL response."""
    response: dict = {"data": data}
    if errors is not None:
        response["errors"] = errors
    response.update(members)
    return {"type": "graphql_response", "request_id": request["request_id"], "data": response}


def gateway_error(request: dict, text: str) -> dict:
    """The gateway's answer carrying an error text instead of a response."""
    return {"type": "graphql_response", "request_id": request["request_id"], "error": text}


@dataclass
class Connection:
    """One accepted TCP connection, as the gateway saw it."""

    index: int
    gateway: "Gateway"
    request_headers: dict = field(default_factory=dict)
    raw: list = field(default_factory=list)  # every text message received
    requests: list = field(default_factory=list)  # those that parsed as JSON
    closed: threading.Event = field(default_factory=threading.Event)
    close_frame_received: bool = False  # the client sent a close frame
    close_code_received: Optional[int] = None  # and its code
    server_name: Optional[str] = None  # wss://: the client's SNI
    _ws: Any = None
    _writer: Any = None

    def wait_closed(self, timeout: float = 5.0) -> bool:
        return self.closed.wait(timeout)

    def wait_requests(self, count: int, timeout: float = 5.0) -> list:
        return self.gateway._wait(lambda: len(self.requests) >= count, timeout, self.requests)

    def send(self, reply: Any) -> None:
        """Sends a reply (any form that `respond` may return) from the test."""
        self.gateway._call(self._perform(reply))

    def close(self, code: int = 1000, reason: str = "") -> None:
        self.send(Close(code, reason))

    def drop(self) -> None:
        self.send(Drop())

    def freeze(self) -> None:
        """Stops reading the connection, as a gateway whose process hangs: from
        now on nothing is answered, pings included."""
        self.gateway._call(self._freeze())

    def thaw(self) -> None:
        """Reads again what came meanwhile."""
        self.gateway._call(self._thaw())

    async def _freeze(self) -> None:
        self._ws.transport.pause_reading()

    async def _thaw(self) -> None:
        self._ws.transport.resume_reading()

    async def _perform(self, reply: Any) -> None:
        ws = self._ws
        if reply is None:
            return
        if isinstance(reply, Sequence):
            for item in reply.replies:
                await self._perform(item)
        elif isinstance(reply, Delay):
            await asyncio.sleep(reply.seconds)
            await self._perform(reply.reply)
        elif isinstance(reply, Close):
            await ws.close(reply.code, reply.reason)
        elif isinstance(reply, Drop):
            ws.transport.abort()
        elif isinstance(reply, (dict, list)):
            await ws.send(json.dumps(reply))
        elif isinstance(reply, (str, bytes)):
            await ws.send(reply)
        else:
            raise TypeError(f"unknown gateway reply {reply!r}")


class Gateway:
    def __init__(
        self,
        respond: Optional[Callable[[dict, Connection], Any]] = None,
        *,
        handshake: Any = "accept",
        handshake_delay: float = 0.0,
        tls: Optional[ssl.SSLContext] = None,
        host: str = "127.0.0.1",
        port: int = 0,
    ) -> None:
        self.respond = respond
        self.handshake = handshake
        self.handshake_delay = handshake_delay
        self.tls = tls
        self.host = host
        self._port = port
        if tls is not None:
            tls.sni_callback = self._note_server_name
        self.connections: list = []
        self.errors: list = []  # exceptions raised by `respond`
        self._changed = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="test-gateway", daemon=True)
        self._thread.start()
        self._server = self._call(self._start())
        self.port = self._server.sockets[0].getsockname()[1]
        shown_host = f"[{host}]" if ":" in host else host
        self.url = f"{'wss' if tls else 'ws'}://{shown_host}:{self.port}"

    # -- waiting, from the test's thread

    def wait_connections(self, count: int, timeout: float = 5.0) -> list:
        return self._wait(lambda: len(self.connections) >= count, timeout, self.connections)

    def wait_all_closed(self, timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + timeout
        return all(c.closed.wait(max(0.0, deadline - time.monotonic())) for c in list(self.connections))

    def open_connections(self) -> int:
        return sum(1 for c in self.connections if not c.closed.is_set())

    def _wait(self, done: Callable[[], bool], timeout: float, value: Any) -> Any:
        with self._changed:
            if not self._changed.wait_for(done, timeout):
                raise TimeoutError(f"gateway: condition not reached in {timeout} s")
        return value

    def _notify(self) -> None:
        with self._changed:
            self._changed.notify_all()

    # -- lifecycle

    def close(self) -> None:
        if self._loop.is_closed():
            return
        self._call(self._stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
        self._loop.close()

    def __enter__(self) -> "Gateway":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _call(self, coroutine: Any) -> Any:
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(10)

    # -- the server, on the gateway's thread

    async def _start(self) -> Any:
        if self.handshake == "never":
            return await asyncio.start_server(self._silent, self.host, self._port)
        return await serve(
            self._serve,
            self.host,
            self._port,
            process_request=self._process_request,
            ssl=self.tls,
            compression=None,
            ping_interval=None,
            max_size=None,
            max_queue=None,
            close_timeout=1,
        )

    async def _stop(self) -> None:
        for connection in self.connections:
            if connection._writer is not None:
                connection._writer.transport.abort()
            elif connection._ws is not None:
                connection._ws.transport.abort()
        self._server.close()
        try:
            await asyncio.wait_for(self._server.wait_closed(), 5)
        except asyncio.TimeoutError:
            pass

    @staticmethod
    def _note_server_name(tls_object: Any, name: Optional[str], context: ssl.SSLContext) -> None:
        tls_object.client_server_name = name

    def _new_connection(self) -> Connection:
        connection = Connection(index=len(self.connections), gateway=self)
        self.connections.append(connection)
        self._notify()
        return connection

    def _closed(self, connection: Connection) -> None:
        connection.closed.set()
        self._notify()

    async def _silent(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        connection = self._new_connection()
        connection._writer = writer
        try:
            while await reader.read(65536):
                pass
        except OSError:
            pass
        finally:
            writer.transport.abort()
            self._closed(connection)

    async def _process_request(self, ws: Any, request: Any) -> Any:
        if self.handshake_delay:
            await asyncio.sleep(self.handshake_delay)
        if isinstance(self.handshake, (int, tuple)):
            status, phrase = self.handshake if isinstance(self.handshake, tuple) else (self.handshake, None)
            # Counted as a connection too: the test may want to see it.
            connection = self._new_connection()
            connection.request_headers = dict(request.headers.raw_items())
            self._closed(connection)
            response = ws.respond(HTTPStatus(status), HTTPStatus(status).phrase + "\n")
            return response if phrase is None else dataclasses.replace(response, reason_phrase=phrase)
        return None

    async def _serve(self, ws: Any) -> None:
        connection = self._new_connection()
        connection._ws = ws
        connection.request_headers = dict(ws.request.headers.raw_items())
        tls_object = ws.transport.get_extra_info("ssl_object")
        connection.server_name = getattr(tls_object, "client_server_name", None)
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    continue
                connection.raw.append(message)
                try:
                    request = json.loads(message)
                except ValueError:
                    self._notify()
                    continue
                connection.requests.append(request)
                self._notify()
                respond = self.respond
                if respond is None:
                    continue
                try:
                    reply = respond(request, connection)
                except Exception as error:  # shown to the test, which fails on it
                    self.errors.append(error)
                    continue
                # Each reply in a task of its own: a delayed answer doesn't
                # hold up the requests after it.
                asyncio.ensure_future(connection._perform(reply))
        except ConnectionClosed:
            pass
        finally:
            close_rcvd = getattr(ws.protocol, "close_rcvd", None)
            connection.close_frame_received = close_rcvd is not None
            connection.close_code_received = close_rcvd.code if close_rcvd is not None else None
            self._closed(connection)


def refused_url() -> str:
    """A ws:// URL of a local port on which nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"ws://127.0.0.1:{port}"
