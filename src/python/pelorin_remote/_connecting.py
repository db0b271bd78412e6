"""connect(): awaited once, used with `async with`, or iterated with
`async for` to reconnect after the connection ends."""

from __future__ import annotations

import asyncio
import inspect
import os
import random
from typing import TYPE_CHECKING, Any, AsyncIterator, Awaitable, Optional, Union

from . import _native
from ._native import ConnectError, InvalidURL, OpenTimeout, Pelorin

# Reconnection's waits: the first within about a second, each next one
# longer, up to about a minute; each wait is drawn between half and all of
# its step, so that clients that lost the same gateway do not come back in
# step. A connection that stayed open this long starts the steps again.
_FIRST_STEP = 1.0
_GROWTH = 2.0
_LONGEST_STEP = 60.0
_LIVED = 10.0


class Connecting(asyncio.Future):  # type: ignore[type-arg]  # Future[Pelorin], which 3.9 can't subscript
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

    async def _connections(self) -> AsyncIterator[Pelorin]:
        attempt = self._take()
        steps = _Backoff()
        loop = asyncio.get_running_loop()
        while True:
            try:
                system = await attempt
            except ConnectError as error:
                if not _may_heal(error):
                    raise
                await asyncio.sleep(steps.next_wait())
                attempt = _native.connect(*self._args, **self._kwargs)
                continue
            opened = loop.time()
            try:
                yield system
            finally:
                # Breaking out of the loop, or an exception that leaves it,
                # ends this generator here as well.
                await system.close()
            if loop.time() - opened >= _LIVED:
                steps = _Backoff()
            else:
                await asyncio.sleep(steps.next_wait())
            attempt = _native.connect(*self._args, **self._kwargs)


class _Backoff:
    __slots__ = ("_step",)

    def __init__(self) -> None:
        self._step = _FIRST_STEP

    def next_wait(self) -> float:
        wait = self._step * random.uniform(0.5, 1.0)
        self._step = min(self._step * _GROWTH, _LONGEST_STEP)
        return wait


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
        verify: Union[bool, str, os.PathLike[str]] = True,
        max_message_size: int = 67108864,
        max_in_flight: int = 1,
        name: Optional[str] = None,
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
    longer after each failure (from about 1 s up to about 1 min, with
    jitter); a failure that retrying can't mend (InvalidURL, TLS, an HTTP
    answer other than 500, 502, 503 or 504) ends the loop by raising.
    Catch ConnectionClosed in the loop's body and `continue` to go on after
    the connection ended.
  The first `async with` or `async for` takes the connection that connect()
  started; each later one on the same object opens a new one (`await` always
  gives the first).
Raises: TypeError or ValueError for a wrong argument and RuntimeError without
  a running event loop, at once; when awaited, ConnectError (or its kinds
  InvalidURL, OpenTimeout) if unable to connect."""
)
