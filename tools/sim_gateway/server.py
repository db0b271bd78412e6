"""The WebSocket side: one connection per client, one answer per request.

Each request is handled in a task of its own, so answers may overtake each
other as they do on a real gateway (noticeable with a latency set). A
message without a readable request_id cannot be answered; the connection is
closed with a reason instead, so the client fails its waiting requests
rather than waiting forever.
"""

from __future__ import annotations

import asyncio
import json
import logging
import time
from dataclasses import dataclass

from graphql import GraphQLSchema
from websockets.asyncio.server import ServerConnection
from websockets.exceptions import ConnectionClosed
from websockets.frames import CloseCode

from .auth import TokenPolicy
from .execution import run_document
from .protocol import Request, UnreadableRequest, data_answer, error_answer, graphql_request, read_request
from .system import SimulatedSystem

log = logging.getLogger("sim_gateway")


@dataclass
class Gateway:
    schema: GraphQLSchema
    system: SimulatedSystem
    tokens: TokenPolicy
    latency_seconds: float = 0.0

    async def serve_connection(self, connection: ServerConnection) -> None:
        peer = _peer(connection)
        log.debug("%s connected", peer)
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
                task = asyncio.create_task(self._answer(connection, peer, request))
                pending.add(task)
                task.add_done_callback(pending.discard)
        except ConnectionClosed:
            pass
        log.debug("%s disconnected", peer)
        if pending:
            await asyncio.gather(*pending)

    async def _answer(self, connection: ServerConnection, peer: str, request: Request) -> None:
        started = time.perf_counter()
        answer, operation, outcome = self._respond(request)
        if self.latency_seconds:
            await asyncio.sleep(self.latency_seconds)
        try:
            await connection.send(answer)
        except ConnectionClosed:
            outcome += " (client gone, answer dropped)"
        elapsed_ms = (time.perf_counter() - started) * 1000
        log.info("%s request_id=%d operation=%s %s %.1fms", peer, request.request_id, operation, outcome, elapsed_ms)

    def _respond(self, request: Request) -> tuple[str, str, str]:
        """The answer to send, the operation's name and the outcome, for the log line."""
        request_id = request.request_id
        rejection = self.tokens.rejection(request.auth_token)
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


def _peer(connection: ServerConnection) -> str:
    address = connection.remote_address
    return f"{address[0]}:{address[1]}" if address else "?"


def _reason(text: str) -> str:
    """A close reason cut to the 123 bytes a close frame can carry."""
    return text.encode()[:123].decode(errors="ignore")
