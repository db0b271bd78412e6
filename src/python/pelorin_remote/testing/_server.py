"""The WebSocket side: one connection per client, one answer per request.

Each request is handled in a task of its own, so answers may overtake each
other as they do on a real gateway (noticeable with a latency set). A
message without a readable request_id cannot be answered; the connection is
closed with a reason instead, so the client fails its waiting requests
rather than waiting forever.

The faults a test asked for (_faults.py) are applied here, per request:
a queued failure answers in place of the real answer, a token rejection
refuses every token, a latency delays every answer, and while the gateway
is silent no answer goes out (_connection.py keeps pongs back too).
"""

from __future__ import annotations

import asyncio
import json
import logging
import ssl
import time
from dataclasses import dataclass, field

from graphql import GraphQLSchema
from websockets.asyncio.server import Server, ServerConnection
from websockets.exceptions import ConnectionClosed
from websockets.frames import CloseCode

from ._auth import TokenPolicy
from ._execution import run_document
from ._faults import Faults
from ._protocol import Request, UnreadableRequest, data_answer, error_answer, graphql_request, read_request
from ._records import ReceivedRequest, RequestLog
from ._system import SimulatedSystem

# Not under "pelorin_remote": a handler there for the client's records
# should not get the gateway's too when both run in one process.
LOGGER_NAME = "pelorin_simulated_gateway"
log = logging.getLogger(LOGGER_NAME)


@dataclass
class Gateway:
    schema: GraphQLSchema
    system: SimulatedSystem
    tokens: TokenPolicy
    faults: Faults = field(default_factory=Faults)
    # What was received, when someone looks at it (a long-running gateway keeps nothing).
    received: RequestLog | None = None
    connections: set[ServerConnection] = field(default_factory=set, init=False)
    _answers: set[asyncio.Task[None]] = field(default_factory=set, init=False)
    _stopping: bool = field(default=False, init=False)

    async def serve_connection(self, connection: ServerConnection) -> None:
        peer = _peer(connection)
        log.debug("%s connected", peer)
        self.connections.add(connection)
        # Answers still due when the client goes are not cancelled: each ends
        # with its log line ("answer dropped"), so every request has one.
        pending: set[asyncio.Task[None]] = set()
        try:
            async for message in connection:
                if isinstance(message, bytes):
                    log.info("%s binary message refused; closing", peer)
                    await connection.close(CloseCode.UNSUPPORTED_DATA, _reason("binary messages are not supported"))
                    break
                try:
                    request = read_request(message)
                except UnreadableRequest as error:
                    log.info("%s unreadable request (%s); closing", peer, error)
                    await connection.close(CloseCode.POLICY_VIOLATION, _reason(f"unreadable request: {error}"))
                    break
                if self.received is not None:
                    self.received.append(ReceivedRequest.of(request))
                task = asyncio.create_task(self._answer(connection, peer, request))
                for tasks in (pending, self._answers):
                    tasks.add(task)
                    task.add_done_callback(tasks.discard)
        except ConnectionClosed:
            pass
        finally:
            self.connections.discard(connection)
        log.debug("%s disconnected", peer)
        if pending:
            await asyncio.gather(*pending, return_exceptions=True)

    def stop_answering(self) -> None:
        """Drops the answers still due, and those of requests still to come: the gateway is stopping."""
        self._stopping = True
        for task in list(self._answers):
            task.cancel()

    async def _answer(self, connection: ServerConnection, peer: str, request: Request) -> None:
        started = time.perf_counter()
        answer, operation, outcome = self._respond(request)
        outcome += await self._deliver(connection, answer)
        elapsed_ms = (time.perf_counter() - started) * 1000
        log.info("%s request_id=%d operation=%s %s %.1fms", peer, request.request_id, operation, outcome, elapsed_ms)

    async def _deliver(self, connection: ServerConnection, answer: str) -> str:
        """Sends the answer after the latency asked for; what became of it for the log line ("" when sent)."""
        try:
            latency_seconds = self.faults.latency_seconds
            if latency_seconds and not self._stopping:
                await asyncio.sleep(latency_seconds)
            if self._stopping:
                return " (gateway stopping, answer dropped)"
            if self.faults.silent:
                return " (silent, answer dropped)"
            await connection.send(answer)
            return ""
        except ConnectionClosed:
            return " (client gone, answer dropped)"
        except asyncio.CancelledError:  # stop_answering()
            return " (gateway stopping, answer dropped)"

    def _respond(self, request: Request) -> tuple[str, str, str]:
        """The answer to send, the operation's name and the outcome, for the log line."""
        request_id = request.request_id
        failure = self.faults.next_failure()
        if failure is not None:
            answer, outcome = failure.answer(request_id)
            return answer, "-", outcome
        rejection = self.faults.token_rejection or self.tokens.rejection(request.auth_token)
        if rejection is not None:
            return error_answer(request_id, f"unauthorized: {rejection}"), "-", f"unauthorized: {rejection}"
        parsed = graphql_request(request)
        if isinstance(parsed, str):
            return error_answer(request_id, f"bad request: {parsed}"), "-", f"bad request: {parsed}"
        result = run_document(self.schema, self.system, parsed.document, parsed.variables)
        errors = result.response.get("errors")
        # Messages may echo client text: quoted, so that a log line stays one line.
        outcome = f"graphql errors: {json.dumps([e['message'] for e in errors])}" if errors else "ok"
        return data_answer(request_id, result.response), result.operation, outcome


def listening_url(server: Server, tls: ssl.SSLContext | None) -> str:
    """ws://HOST:PORT (wss:// with TLS) of the server's first socket, an IPv6 host in brackets."""
    host, port = next(iter(server.sockets)).getsockname()[:2]
    shown_host = f"[{host}]" if ":" in host else host
    return f"{'wss' if tls else 'ws'}://{shown_host}:{port}"


def _peer(connection: ServerConnection) -> str:
    address = connection.remote_address
    return f"{address[0]}:{address[1]}" if address else "?"


def _reason(text: str) -> str:
    """A close reason cut to the 123 bytes a close frame can carry."""
    return text.encode()[:123].decode(errors="ignore")
