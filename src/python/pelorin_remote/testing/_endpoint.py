"""One simulated gateway: its system, its tokens, its faults, its records
and its server, whichever thread serves it (_loop_thread.py).

SimulatedGateway is one of them on a thread of its own; SimulatedFleet
serves many on one thread. What a test calls here is safe from any thread.
"""

from __future__ import annotations

import asyncio
import functools
import secrets
import ssl
import time
from typing import Any, Iterable, Mapping, Sequence

import jwt
from websockets.asyncio.server import Server, serve
from websockets.frames import EXTERNAL_CLOSE_CODES

from ._auth import TokenPolicy
from ._connection import silenceable_connection
from ._faults import Faults, QueuedFailure, graphql_error
from ._loop_thread import LoopThread
from ._records import ReceivedRequest, RequestLog
from ._schema import build_gateway_schema
from ._server import Gateway, listening_url, log
from ._system import ScriptStatus, SimulatedSystem, SystemIdentity

# How long the closing handshake may take per connection.
CLOSE_TIMEOUT_SECONDS = 2.0
DEFAULT_SUBJECT = "pelorin-remote-test"


class SimulatedEndpoint:
    """A simulated Pelorin gateway on loopback: what SimulatedGateway is, and
    what each system of a SimulatedFleet is, without the thread that serves it.

    Its keyword arguments are SimulatedGateway's (see there)."""

    def __init__(
        self,
        *,
        serial: str = "SIM-0001",
        name: str | None = "Pelorin Simulator",
        version: str = "1.0.0",
        scripts: Mapping[str, str] | None = None,
        projects: Iterable[str] = (),
        host: str = "127.0.0.1",
        port: int = 0,
        secret: str | bytes | None = None,
        audience: str | None = None,
        issuer: str | None = None,
        tls: ssl.SSLContext | None = None,
        latency: float = 0.0,
    ) -> None:
        if secret is None:
            secret = secrets.token_hex(32)
        self._secret = secret.encode() if isinstance(secret, str) else bytes(secret)
        self._tokens = TokenPolicy(self._secret, audience=audience, issuer=issuer)
        statuses = {path: _script_status(status) for path, status in (scripts or {}).items()}
        self._system = SimulatedSystem(SystemIdentity(serial, version, name), statuses, frozenset(projects))
        self._faults = Faults(_seconds(latency))
        self._received = RequestLog()
        self._gateway = Gateway(_schema(), self._system, self._tokens, self._faults, self._received)
        self._host, self._port, self._tls = host, port, tls
        self._url: str | None = None
        self._server: Server | None = None
        # The thread that serves it, once it is given one.
        self._runner: LoopThread | None = None

    # What a test reads

    @property
    def url(self) -> str:
        """ws://HOST:PORT (wss:// with tls), once started."""
        if self._url is None:
            raise RuntimeError("the simulated gateway is not started: it has no URL yet")
        return self._url

    @property
    def secret(self) -> bytes:
        """The HS256 secret that signs the tokens it accepts."""
        return self._secret

    def token(self, **claims: Any) -> str:
        """A token the gateway accepts: HS256 with its secret, subject "pelorin-remote-test",
        expiring in an hour, naming its audience and issuer if it has them.

        Claims given override those; a claim given as None is left out. So
        token(exp=time.time() - 60) is an expired token, token(exp=None) one
        without an expiry, which the gateway refuses as well.
        """
        payload: dict[str, Any] = {"sub": DEFAULT_SUBJECT, "exp": int(time.time()) + 3600}
        if self._tokens.audience is not None:
            payload["aud"] = self._tokens.audience
        if self._tokens.issuer is not None:
            payload["iss"] = self._tokens.issuer
        payload.update(claims)
        return jwt.encode({k: v for k, v in payload.items() if v is not None}, self._secret, algorithm="HS256")

    @property
    def requests(self) -> list[ReceivedRequest]:
        """The requests received so far, in the order they arrived (a copy)."""
        return self._received.snapshot()

    def clear_requests(self) -> None:
        self._received.clear()

    @property
    def scripts(self) -> dict[str, str]:
        """Each script's status now, path -> LOADED, RUNNING or ERROR (a copy)."""
        return {path: status.value for path, status in list(self._system.scripts.items())}

    # Faults

    def fail_next(self, text: str, *, times: int = 1) -> None:
        """The next `times` requests are refused with this gateway error text
        (GatewayError with `text` as its message), whatever they ask."""
        self._faults.queue(QueuedFailure(gateway_error=str(text)), _times(times))

    def fail_next_graphql(self, message: str, *, path: Sequence[str | int] | None = None,
                          extensions: Mapping[str, Any] | None = None, times: int = 1) -> None:
        """The next `times` requests are answered with one GraphQL error
        (GraphQLError) with this message, and path and extensions if given."""
        error = graphql_error(str(message), path, extensions)
        self._faults.queue(QueuedFailure(graphql_error=error), _times(times))

    def set_latency(self, seconds: float) -> None:
        """Every answer from now on waits this long before it goes out (0: none)."""
        self._faults.latency_seconds = _seconds(seconds)

    def go_silent(self) -> None:
        """The gateway keeps reading but writes nothing: no answers, no pongs,
        no close frames, no handshake answers to new connections. Requests
        that arrive meanwhile are recorded and never answered."""
        self._faults.silent = True

    def resume(self) -> None:
        """Ends go_silent(): answers go out again (for requests that arrive from now on)."""
        self._faults.silent = False

    def reject_tokens(self, reason: str = "Signature has expired") -> None:
        """Every request is refused as one with a bad token is:
        GatewayError "unauthorized: <reason>"."""
        self._faults.token_rejection = str(reason)

    def accept_tokens(self) -> None:
        """Ends reject_tokens(): tokens are checked again."""
        self._faults.token_rejection = None

    def clear_faults(self) -> None:
        """Back to a healthy gateway: no queued failures, no latency, not silent, tokens checked."""
        self._faults.clear()

    def close_connections(self, code: int = 1001, reason: str = "") -> None:
        """Closes every open connection with this close code and reason, and
        returns once they are closed. New connections are accepted as before."""
        if not (code in EXTERNAL_CLOSE_CODES or 3000 <= code < 5000):
            raise ValueError(f"close code {code} cannot be sent in a close frame")
        if len(reason.encode()) > 123:
            raise ValueError("a close reason is at most 123 bytes long (UTF-8)")
        if self._runner is None or not self._runner.running:
            raise RuntimeError("the simulated gateway is not running")
        self._runner.call(self._close_connections(code, reason), timeout=CLOSE_TIMEOUT_SECONDS + 3)

    # On the serving thread

    async def _listen(self) -> None:
        # No compression, as with a real gateway; no pings of its own, so that
        # only the client's keep-alive decides about a silent gateway.
        self._server = await serve(
            self._gateway.serve_connection, self._host, self._port, compression=None, ssl=self._tls,
            ping_interval=None, close_timeout=CLOSE_TIMEOUT_SECONDS,
            create_connection=silenceable_connection(self._faults),
        )
        self._url = listening_url(self._server, self._tls)

    async def _close_connections(self, code: int, reason: str) -> None:
        connections = list(self._gateway.connections)
        await asyncio.gather(*(connection.close(code, reason) for connection in connections))

    async def _stop_listening(self) -> None:
        server, self._server = self._server, None
        self._faults.silent = False  # so that the close frames go out
        self._gateway.stop_answering()
        if server is None:
            return
        server.close()
        try:
            await asyncio.wait_for(server.wait_closed(), CLOSE_TIMEOUT_SECONDS + 1)
        except asyncio.TimeoutError:
            log.warning("connections still open when the simulated gateway stopped")


# One schema serves every simulated gateway of the process: it is only read.
_schema = functools.lru_cache(maxsize=None)(build_gateway_schema)


def _script_status(status: str) -> ScriptStatus:
    try:
        return ScriptStatus(status)
    except ValueError:
        raise ValueError(
            f"script status must be one of {', '.join(s.value for s in ScriptStatus)}, not {status!r}"
        ) from None


def _seconds(seconds: float) -> float:
    if not seconds >= 0 or seconds == float("inf"):
        raise ValueError(f"seconds must be a finite number, 0 or more, not {seconds!r}")
    return float(seconds)


def _times(times: int) -> int:
    if isinstance(times, bool) or not isinstance(times, int) or times < 1:
        raise ValueError(f"times must be an int, 1 or more, not {times!r}")
    return times
