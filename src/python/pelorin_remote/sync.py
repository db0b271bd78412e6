"""Blocking use of a remote Pelorin system, for programs without an event loop.

    from pelorin_remote import sync

    with sync.connect("ws://10.0.0.5:8080", token) as system:
        info = system.query_system_info(timeout=5)
        system.start_script("scripts/intro")

The calls are those of pelorin_remote's Pelorin, with the same results and
the same errors, but each returns only once its outcome is there. The work
runs on the module's background threads while the calling thread waits
without holding the GIL: other Python threads, an asyncio loop among them,
run meanwhile. One object may be used from many threads at once; its calls
reach the system in the order in which they were made, one at a time unless
connect()'s max_in_flight lets more await their answers at once.

A waiting call on the main thread ends at once on Ctrl-C with
KeyboardInterrupt, and a call whose `timeout` (seconds; None: no limit)
expires raises TimeoutError; either way the call is abandoned as cancelling
the awaitable of the asynchronous API abandons it.
"""

from __future__ import annotations

import os
from types import TracebackType
from typing import Optional, Union

from . import _native
from ._sync_fleet import Fleet
# <generated result imports: written by tools/generate_operations.py>
from ._native import PelorinSystemInfo, PlayingSequence, Script
# </generated result imports>

__all__ = ["connect", "Pelorin", "Fleet"]


class Pelorin:
    """A connected remote Pelorin system whose calls block until done.

    connect() of this module makes one; it wraps an asynchronous
    pelorin_remote.Pelorin, which it may also be given (the two then share
    the connection and its order of calls)."""

    __slots__ = ("_system",)

    def __init__(self, system: _native.Pelorin) -> None:
        self._system = system

    # <generated operations: written by tools/generate_operations.py>
    def query_system_info(self, timeout: Optional[float] = None) -> PelorinSystemInfo:
        """Asks the system for its identity: serial number, name and software version.
        Returns a PelorinSystemInfo."""
        return self._system._query_system_info_blocking(timeout)

    def start_script(self, script_path: str, timeout: Optional[float] = None) -> Script:
        """Starts the script at script_path on the system.
        Returns a Script, with the status the system reports."""
        return self._system._start_script_blocking(script_path, timeout)

    def stop_script(self, script_path: str, timeout: Optional[float] = None) -> Script:
        """Stops the script at script_path on the system.
        Returns a Script, with the status the system reports."""
        return self._system._stop_script_blocking(script_path, timeout)

    def play_sequence(self, project_path: str, timeout: Optional[float] = None) -> PlayingSequence:
        """Plays the sequence of the project at project_path on the system.
        Returns a PlayingSequence, which names the sequence."""
        return self._system._play_sequence_blocking(project_path, timeout)
    # </generated operations>

    def close(self, timeout: Optional[float] = None) -> None:
        """Closes the connection: sends a close frame, fails every call that waits or is
        queued, waits up to close_timeout seconds (an option of connect(), 5 by
        default) for the gateway's close frame and closes the socket;
        returns once closed. Calling it again is harmless."""
        self._system._close_blocking(timeout)

    @property
    def closed(self) -> bool:
        """True once close() was called or the connection ended for any reason."""
        return self._system.closed

    def set_auth_token(self, token: str) -> None:
        """Replaces the authentication token without reconnecting, as
        pelorin_remote.Pelorin.set_auth_token does: every call made after this
        returns carries the new token."""
        self._system.set_auth_token(token)

    def __enter__(self) -> Pelorin:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<{__name__}.Pelorin of {self._system!r}>"


# The options as the native module's table declares them, written out for
# type checkers, editors and help() (checked by
# tests/python/test_connect_options.py, the forwarding below too).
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
) -> Pelorin:
    """Connects to the given remote Pelorin system and returns it once connected.

    The arguments and options are those of pelorin_remote.connect (see there),
    and so are its errors: ConnectError (or its kinds InvalidURL, OpenTimeout)
    if unable to connect, TypeError or ValueError for a wrong argument.
    open_timeout bounds the wait; Ctrl-C abandons it with KeyboardInterrupt.
    Use the result with `with` to close the connection when the block ends."""
    return Pelorin(
        _native.Pelorin._connect_blocking(
            url,
            auth_token,
            open_timeout=open_timeout,
            ping_interval=ping_interval,
            ping_timeout=ping_timeout,
            close_timeout=close_timeout,
            verify=verify,
            max_message_size=max_message_size,
            max_in_flight=max_in_flight,
            name=name,
        )
    )
