"""connect(): awaited once, used with `async with`, or iterated with
`async for` to reconnect after the connection ends."""

from __future__ import annotations

import asyncio
import inspect
import logging
import os
import random
import re
import sys
from typing import TYPE_CHECKING, Any, AsyncIterator, Awaitable, Optional, Union
from urllib.parse import urlsplit

from . import _native, _otel
from ._native import ConnectError, InvalidURL, OpenTimeout, Pelorin

# Reconnection's waits: the first step (reconnect_wait), each next one
# twice as long, up to max_reconnect_wait; each wait is drawn between half
# and all of its step, so that clients that lost the same gateway do not
# come back in step. A connection that stayed open this long starts the
# steps again.
_GROWTH = 2.0
_LIVED = 10.0

# The options' defaults are the native table's.
_DEFAULTS = {name: default for name, _annotation, default, _doc in _native._connect_options}

_log = logging.getLogger("pelorin_remote")

# A URL's scheme (RFC 3986) and the ones a gateway speaks; the native
# connect compares them without regard to case too.
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*):")
_SUPPORTED_SCHEMES = ("ws", "wss")
# As the native connect says it of such a URL.
_UNSUPPORTED_SCHEME = "Communication error: URL error: URL scheme not supported"

if TYPE_CHECKING:
    # Awaiting it gives a Pelorin; 3.9's asyncio.Future can't be subscripted
    # at run time.
    _PelorinFuture = asyncio.Future[Pelorin]
else:
    _PelorinFuture = asyncio.Future


class Connecting(_PelorinFuture):
    """What connect() returns: a future of the caller's event loop, done when
    the connection is open (or failed); the connection is under way already.

    `await` it for the connected Pelorin; use it with `async with` to close
    the connection when the block ends; iterate it with `async for` to get a
    new connection each time the previous one ended (see connect). The
    first `async with` or `async for` takes the connection it started; each
    later one opens a new one."""

    __slots__ = ("_args", "_kwargs", "_attempt", "_taken", "_entered")

    def __init__(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        # Starts connecting at once: argument errors and a missing event loop
        # raise here, in the caller's frame, as the native connect says them.
        attempt: asyncio.Future[Pelorin] = _native.connect(*args, **kwargs)
        super().__init__(loop=attempt.get_loop())
        self._args = args
        self._kwargs = kwargs
        self._attempt = attempt
        self._taken = False
        # What each `async with` entered, to close at its exit (innermost last).
        self._entered: list[Pelorin] = []
        attempt.add_done_callback(self._settle)

    def _settle(self, attempt: asyncio.Future[Pelorin]) -> None:
        if attempt.cancelled():
            if not self.done():
                super().cancel()
            return
        error = attempt.exception()
        if self.done():
            # Cancelled after the attempt had succeeded, before this ran: the
            # connection is nobody's.
            if error is None:
                attempt.result().close()
            return
        if error is not None:
            self.set_exception(error)
        else:
            self.set_result(attempt.result())

    def cancel(self, *args: Any, **kwargs: Any) -> bool:
        # Abandons the attempt as cancelling the native future does.
        self._attempt.cancel()
        return super().cancel(*args, **kwargs)

    def _take(self) -> Awaitable[Pelorin]:
        # The connection this object started goes to the first `async with`
        # or `async for`; a later one, which would find it closed, connects
        # again, as a new connect() would.
        if self._taken:
            return _native.connect(*self._args, **self._kwargs)
        self._taken = True
        return self

    async def __aenter__(self) -> Pelorin:
        system = await self._take()
        self._entered.append(system)
        return system

    async def __aexit__(self, *exc_info: object) -> None:
        if self._entered:
            await self._entered.pop().close()

    def __aiter__(self) -> AsyncIterator[Pelorin]:
        return self._connections()

    def _option(self, name: str) -> Any:
        return self._kwargs.get(name, _DEFAULTS[name])

    async def _connections(self) -> AsyncIterator[Pelorin]:
        url = self._args[0] if self._args else self._kwargs["url"]
        if not _scheme_supported(url):
            # No attempt can ever succeed, and one with a port would reach
            # the network first: the loop ends before any, and abandons the
            # one it takes as a cancelled connect is abandoned.
            if not self._taken:
                self._taken = True
                if not self.cancel() and not self.cancelled():
                    self.exception()  # it failed already; the loop's failure says why
            raise _unsupported_scheme()
        attempt = self._take()
        first, longest = _seconds(self._option("reconnect_wait")), _seconds(self._option("max_reconnect_wait"))
        steps = _Backoff(first, longest)
        loop = asyncio.get_running_loop()
        name = self._option("name")
        outage = _Outage(url, name, since=loop.time(), reconnecting=False)
        reconnecting = False
        while True:
            try:
                system = await attempt
            except ConnectError as error:
                if not _may_heal(error):
                    raise
                wait = steps.next_wait()
                outage.failed(error, wait)
                await asyncio.sleep(wait)
                attempt = _native.connect(*self._args, **self._kwargs)
                continue
            opened = loop.time()
            outage.ended(opened)
            if reconnecting:
                _otel.reconnected(*_host_and_port(url), self._option("name"))
            try:
                yield system
            finally:
                # Breaking out of the loop, or an exception that leaves it,
                # ends this generator here as well.
                await system.close()
            outage = _Outage(url, name, since=loop.time(), reconnecting=True)
            reconnecting = True
            if outage.since - opened >= _LIVED:
                steps = _Backoff(first, longest)
            else:
                await asyncio.sleep(steps.next_wait())
            attempt = _native.connect(*self._args, **self._kwargs)


class _Backoff:
    __slots__ = ("_step", "_longest")

    def __init__(self, first: float, longest: float) -> None:
        self._step = min(first, longest)
        self._longest = longest

    def next_wait(self) -> float:
        wait = self._step * random.uniform(0.5, 1.0)
        self._step = min(self._step * _GROWTH, self._longest)
        return wait


class _Outage:
    """The time `async for` spends without a connection, from the start (or
    from the end of the connection it gave) to the next one that opens: it
    logs each failed attempt, the first at WARNING and the others at INFO,
    and, at its end, how long it lasted."""

    __slots__ = ("since", "_reconnecting", "_failures", "_where", "_extra")

    def __init__(self, url: str, name: Optional[str], since: float, reconnecting: bool) -> None:
        self.since = since
        self._reconnecting = reconnecting
        self._failures = 0
        host, port = _host_and_port(url)
        # Named as the connection's own records name it, with the same fields.
        self._where = name if name else f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        self._extra = {"pelorin_host": host, "pelorin_port": port, "pelorin_name": name, "request_id": None,
                       "operation": None, "duration_ms": None, "outcome": None}

    def failed(self, error: ConnectError, wait: float) -> None:
        self._failures += 1
        level = logging.WARNING if self._failures == 1 else logging.INFO
        _log.log(level, "connect to %s failed: %s: %s; next try in %.2f s", self._where, type(error).__name__, error,
                 wait, extra=self._extra)

    def ended(self, now: float) -> None:
        if not (self._reconnecting or self._failures):
            return  # the first connection, at the first attempt
        failures = f" ({self._failures} failed attempt{'s' if self._failures != 1 else ''})" if self._failures else ""
        _log.info("%s to %s after an outage of %.2f s%s", "reconnected" if self._reconnecting else "connected",
                  self._where, now - self.since, failures, extra=self._extra)


def _host_and_port(url: str) -> tuple[str, Optional[int]]:
    """The host and port a URL names, for log lines (never its user info);
    the native connect parsed it already, this only shows it."""
    try:
        parts = urlsplit(url)
        port = parts.port or (443 if parts.scheme.lower() == "wss" else 80)
        return parts.hostname or "", port
    except ValueError:
        return "", None


def _scheme_supported(url: str) -> bool:
    scheme = _SCHEME.match(url)
    return scheme is not None and scheme.group(1).lower() in _SUPPORTED_SCHEMES


def _unsupported_scheme() -> InvalidURL:
    error = InvalidURL(_UNSUPPORTED_SCHEME)
    # What the native connect sets on each ConnectError it raises.
    error.status, error.errno, error.network_failure = None, None, False
    return error


def _seconds(value: float) -> float:
    # The native check took any finite int; one beyond a float is no limit.
    return float(min(value, sys.float_info.max))


# Failures to connect that come again however often one retries: the URL,
# TLS (certificate, CA file, a server that does not speak it), an HTTP answer
# other than a proxy's "the gateway is not there right now", a server that is
# not a gateway. The network's failures (resolution, TCP, a connection reset
# or closed by the peer during a handshake) and the open timeout may pass.
_RETRIED_HTTP_STATUSES = frozenset({500, 502, 503, 504})


def _may_heal(error: ConnectError) -> bool:
    if isinstance(error, InvalidURL):
        return False
    return isinstance(error, OpenTimeout) or error.network_failure or error.status in _RETRIED_HTTP_STATUSES


if TYPE_CHECKING:

    # The options as the native module's table declares them (checked by
    # tests/python/test_connect_options.py).
    def connect(
        url: str,
        auth_token: str,
        *,
        open_timeout: Optional[float] = 10.0,
        ping_interval: Optional[float] = 20.0,
        ping_timeout: Optional[float] = 20.0,
        close_timeout: Optional[float] = 5.0,
        verify: Union[bool, str, os.PathLike[str]] = True,
        max_message_size: int = 67108864,
        max_in_flight: int = 1,
        name: Optional[str] = None,
        reconnect_wait: float = 1.0,
        max_reconnect_wait: float = 60.0,
    ) -> Connecting: ...

else:

    def connect(*args, **kwargs):
        return Connecting(args, kwargs)

    # The native connect checks the arguments (its texts are the module's);
    # this one shows its signature.
    connect.__signature__ = inspect.signature(_native.connect)
    connect.__module__ = "pelorin_remote"

# The options' entries come from the native module's table.
connect.__doc__ = (
    """\
Connects to the given remote Pelorin system using a WebSocket (ws://) or a
WebSocket over TLS (wss://).

Arguments:
  - url: the gateway's URL: ws://host:port/path (plain WebSocket, port 80 by
    default) or wss://host:port/path (WebSocket over TLS, port 443 by default)
  - auth_token: the JWT that every request carries (see Pelorin.set_auth_token)
Options (keyword only):
"""
    + "".join(
        f"  - {name}: " + doc.replace("\n", "\n    ") + "\n" for name, _type, _default, doc in _native._connect_options
    )
    + """\
Returns: at once, with the connection under way, an object that is
  - awaited: `system = await connect(...)` gives the connected Pelorin;
  - an async context manager: `async with connect(...) as system:` closes the
    connection when the block ends;
  - an async iterator: `async for system in connect(...):` gives a connected
    Pelorin, and each next iteration closes it and connects again, waiting
    longer after each failure (from about reconnect_wait up to about
    max_reconnect_wait, with jitter); a failure that retrying can't mend
    (InvalidURL, a scheme other than ws or wss among them, TLS, an HTTP
    answer other than 500, 502, 503 or 504) ends the loop by raising. Each
    failed attempt is logged (logger "pelorin_remote": the first of an
    outage at WARNING, the next at INFO), and so is the reconnection, with
    how long the outage lasted (INFO).
    Catch ConnectionClosed in the loop's body and `continue` to go on after
    the connection ended.
  The first `async with` or `async for` takes the connection that connect()
  started; each later one on the same object opens a new one (`await` always
  gives the first).
Raises: TypeError or ValueError for a wrong argument and RuntimeError without
  a running event loop, at once; when awaited, ConnectError (or its kinds
  InvalidURL, OpenTimeout) if unable to connect."""
)
