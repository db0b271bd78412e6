"""The native part of pelorin_remote: import pelorin_remote, which re-exports what is public."""

import asyncio
import os
from types import TracebackType
from typing import Any, Literal, TypedDict, final, type_check_only

__all__ = [
    "connect",
    "Pelorin",
    "PelorinError",
    "ConnectError",
    "InvalidURL",
    "OpenTimeout",
    "ConnectionClosed",
    "GatewayError",
    "GraphQLError",
    "ProtocolError",
    "PelorinSystemInfo",
    "Script",
    "PlayingSequence",
]

__version__: str

# connect()'s keyword-only options, as the module declares them: (name,
# annotation, default, docstring entry), in signature order. The signatures
# below write them out for type checkers (checked against this table).
_connect_options: tuple[tuple[str, str, object, str], ...]
# The names of those that only pelorin_remote.connect's `async for` reads;
# Pelorin._connect_blocking does not take them.
_reconnect_options: tuple[str, ...]

# The operations of Pelorin, in method order, one dict each, which
# pelorin_remote._catalogue reads (the methods below are written from it).
_operations: tuple[dict[str, Any], ...]

# pelorin_remote.connect wraps this one and documents the options.
def connect(
    url: str,
    auth_token: str,
    *,
    open_timeout: float | None = 10.0,
    ping_interval: float | None = 20.0,
    ping_timeout: float | None = 20.0,
    close_timeout: float | None = 5.0,
    verify: bool | str | os.PathLike[str] = True,
    max_message_size: int = 67108864,
    max_in_flight: int = 1,
    name: str | None = None,
    reconnect_wait: float = 1.0,
    max_reconnect_wait: float = 60.0,
) -> asyncio.Future[Pelorin]:
    """Starts connecting and returns a future of the connected Pelorin
    (see pelorin_remote.connect)."""

@final
class Pelorin:
    """A remote Pelorin system"""

    # Each method starts its operation at once and returns a future of the
    # running event loop; a connected object writes its requests in call order,
    # and awaits the answers of max_in_flight of them at once (1: one at a time).
    # <generated operations: written by tools/generate_operations.py>
    def query_system_info(self, *, timeout: float | None = None) -> asyncio.Future[PelorinSystemInfo]:
        """Asks the system for its identity: serial number, name and software version.
        Returns an awaitable of a PelorinSystemInfo."""
    def start_script(self, script_path: str, *, timeout: float | None = None) -> asyncio.Future[Script]:
        """Starts the script at script_path on the system.
        Returns an awaitable of a Script, with the status the system reports."""
    def stop_script(self, script_path: str, *, timeout: float | None = None) -> asyncio.Future[Script]:
        """Stops the script at script_path on the system.
        Returns an awaitable of a Script, with the status the system reports."""
    def play_sequence(self, project_path: str, *, timeout: float | None = None) -> asyncio.Future[PlayingSequence]:
        """Plays the sequence of the project at project_path on the system.
        Returns an awaitable of a PlayingSequence, which names the sequence."""
    # </generated operations>
    def close(self) -> asyncio.Future[None]:
        """Closes the connection: sends a close frame, fails every call that waits or is
        queued, waits up to close_timeout seconds (an option of connect(), 5 by
        default) for the gateway's close frame and closes the socket.
        Returns an awaitable; calling it again is harmless."""
    def set_auth_token(self, token: str) -> None:
        """Replaces the authentication token (a JWT, as a str) without reconnecting:
        every call made after this returns carries the new token; one made before
        carries the old or the new one. No token the object has carried (its last 32)
        shows in a failure's text or a log line. Returns None; nothing is sent. On a
        closed object, or one inherited through fork(), it is accepted and changes
        nothing: later calls fail when awaited, as they would have."""
    # True once close() was called or the connection ended for any reason.
    @property
    def closed(self) -> bool: ...
    # What pelorin_remote.sync wraps: connect() and the methods above, waited
    # for on the calling thread; the last argument is a timeout in seconds.
    @staticmethod
    def _connect_blocking(
        url: str,
        auth_token: str,
        *,
        open_timeout: float | None = 10.0,
        ping_interval: float | None = 20.0,
        ping_timeout: float | None = 20.0,
        close_timeout: float | None = 5.0,
        verify: bool | str | os.PathLike[str] = True,
        max_message_size: int = 67108864,
        max_in_flight: int = 1,
        name: str | None = None,
    ) -> Pelorin:
        """connect() for pelorin_remote.sync: blocks the calling thread (the GIL released)
        until connected and returns the Pelorin. Ctrl-C abandons the connect as
        cancelling connect() does; open_timeout bounds it."""
    # <generated blocking operations: written by tools/generate_operations.py>
    def _query_system_info_blocking(self, timeout: float | None, /) -> PelorinSystemInfo:
        """query_system_info(), waited for: returns the PelorinSystemInfo."""
    def _start_script_blocking(self, script_path: str, timeout: float | None, /) -> Script:
        """start_script(), waited for: returns the Script."""
    def _stop_script_blocking(self, script_path: str, timeout: float | None, /) -> Script:
        """stop_script(), waited for: returns the Script."""
    def _play_sequence_blocking(self, project_path: str, timeout: float | None, /) -> PlayingSequence:
        """play_sequence(), waited for: returns the PlayingSequence."""
    # </generated blocking operations>
    def _close_blocking(self, timeout: float | None, /) -> None:
        """close(), waited for: returns None once closed."""
    def __aenter__(self) -> asyncio.Future[Pelorin]:
        """Returns an awaitable of the connected object itself, for `async with`."""
    def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> asyncio.Future[None]:
        """Closes the connection as close() does and lets any exception through."""

class PelorinError(Exception):
    """An expected failure of pelorin_remote: its one argument is a readable text.
    Each kind of failure is a subclass (ConnectError, ConnectionClosed,
    GatewayError, GraphQLError, ProtocolError, ...); one that fits none is a
    plain PelorinError. When the connection had ended, __cause__ says why. What
    the text leaves out is in a note (__notes__, which tracebacks show from
    Python 3.11 on): the GraphQL errors' messages and paths, why the connection
    ended, where connecting tried."""

# The kinds of failure; the text (str(error), error.args) is the same as a
# plain PelorinError's would be. A kind's attributes are set on what the
# module raises.
class ConnectError(PelorinError, ConnectionError):
    """connect() failed: the connection was refused, the name did not resolve, the
    server's answer to the handshake was not a gateway's, or TLS failed. status:
    the HTTP status of a refused handshake, or None; errno: the OS error number
    of an IO failure, or None; network_failure: True when the network failed it
    (the name did not resolve, TCP did not connect, the connection was reset or
    closed during a handshake), which may pass on a later attempt; host, port:
    where it tried to connect (the URL's host, and its port or the scheme's), or
    None when the URL named no place that can be used."""

    status: int | None
    errno: int | None
    network_failure: bool
    host: str | None
    port: int | None

class InvalidURL(ConnectError, ValueError):
    """connect() failed because the URL can't be used (scheme, host, port or
    syntax); nothing was resolved or connected."""

class OpenTimeout(ConnectError, TimeoutError):
    """connect() failed because the open timeout expired."""

class ConnectionClosed(PelorinError, ConnectionError):
    """A call failed because its connection had ended or was closed. reason: why
    (the text of __cause__), or None; code: the gateway's close code, or None;
    sent: True when the request had been written to the connection, so the
    gateway may have acted on it, False when it never left."""

    reason: str | None
    code: int | None
    sent: bool

class GatewayError(PelorinError):
    """The gateway refused the call with an error text: message."""

    message: str

# One GraphQL error; a field the answer did not carry is None. Types only:
# the module has no attributes of these names.
@type_check_only
class GraphQLErrorEntry(TypedDict):
    message: str
    locations: list[GraphQLErrorLocation] | None
    path: list[str | int] | None
    extensions: dict[str, Any] | None

@type_check_only
class GraphQLErrorLocation(TypedDict):
    line: int
    column: int

class GraphQLError(PelorinError):
    """The system's answer carries GraphQL errors: errors, a tuple of dicts with
    message, locations, path and extensions, each None where absent."""

    errors: tuple[GraphQLErrorEntry, ...]

class ProtocolError(PelorinError):
    """The answer can't serve the call: no data, no script object, or a result
    that can't be decoded."""

# A fault of the module itself: neither is a PelorinError, and InternalError
# passes `except Exception`.
class InternalError(BaseException):
    """Raised when pelorin_remote's own code fails unexpectedly. It derives from
    BaseException, so that `except Exception` lets it pass. Created once per
    process."""

class OperationCrashError(Exception): ...

def _restore_error(*args: object) -> PelorinError: ...

# The results of the methods above. Only the module makes them (the classes
# can't be called); they are read-only values: equal (and hashing alike) when
# their fields are, shown as
# PelorinSystemInfo(serial='SN-0001', name='Main hall', version='2.4.1'), and
# pickled by value.

@final
class PelorinSystemInfo:
    """The system's identity, as query_system_info() answers: serial, its serial
    number; name, its name, or None when it has none; version, its software
    version."""

    @property
    def serial(self) -> str: ...
    @property
    def name(self) -> str | None: ...
    @property
    def version(self) -> str: ...

@final
class Script:
    """A script as start_script() and stop_script() leave it: status, "LOADED",
    "RUNNING" or "ERROR" as the system reports it, or None when it reports
    none."""

    # None when the system reported no status.
    @property
    def status(self) -> Literal["LOADED", "RUNNING", "ERROR"] | None: ...

@final
class PlayingSequence:
    """The sequence that play_sequence() started: id, the system's identifier for it."""

    @property
    def id(self) -> str: ...

# What unpickling a result calls: the class and its fields in attribute order.
def _restore_result(
    cls: type[PelorinSystemInfo | Script | PlayingSequence], values: tuple[str | None, ...], /
) -> PelorinSystemInfo | Script | PlayingSequence: ...
