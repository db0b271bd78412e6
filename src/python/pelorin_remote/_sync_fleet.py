"""sync.Fleet: the fleet for programs without an event loop.

Its connections live on an event loop of its own, run in the calling thread
for each operation: the same loop every time, so that they stay open from
one operation to the next.
"""

from __future__ import annotations

import asyncio
import os
from types import TracebackType
from typing import Any, Coroutine, Iterable, Optional, TypeVar, Union

from . import _fleet
from ._fleet import DEFAULT_CONCURRENCY, DEFAULT_RETRIES, DEFAULT_RETRY_WAIT, Outcome, ProgressCallback
from ._inventory import System, load_inventory
# <generated result imports: written by tools/generate_operations.py>
from ._native import PelorinSystemInfo, PlayingSequence, Script
# </generated result imports>

T = TypeVar("T")


class Fleet:
    """pelorin_remote.Fleet whose operations block until every system has its
    outcome (see there); use it with `with` to close the connections at the
    end. Not for a thread that runs an event loop."""

    __slots__ = ("_fleet", "_loop", "_owns_loop")

    def __init__(self, systems: Iterable[System], *, retries: int = DEFAULT_RETRIES,
                 retry_wait: float = DEFAULT_RETRY_WAIT) -> None:
        self._fleet = _fleet.Fleet(systems, retries=retries, retry_wait=retry_wait)
        self._loop = asyncio.new_event_loop()
        self._owns_loop = True

    @classmethod
    def from_file(cls, path: Union[str, os.PathLike[str]], *, retries: int = DEFAULT_RETRIES,
                  retry_wait: float = DEFAULT_RETRY_WAIT) -> Fleet:
        """The fleet an inventory file lists (InventoryError when it can't be used)."""
        return cls(load_inventory(path), retries=retries, retry_wait=retry_wait)

    @classmethod
    def _over(cls, fleet: _fleet.Fleet, loop: asyncio.AbstractEventLoop) -> Fleet:
        part = cls.__new__(cls)
        part._fleet, part._loop, part._owns_loop = fleet, loop, False
        return part

    @property
    def systems(self) -> tuple[System, ...]:
        return self._fleet.systems

    def __len__(self) -> int:
        return len(self._fleet)

    def __repr__(self) -> str:
        return f"<pelorin_remote.sync.Fleet of {len(self)} system{'s' if len(self) != 1 else ''}>"

    def select(self, names: Optional[Iterable[str]] = None, tags: Optional[Iterable[str]] = None) -> Fleet:
        """As pelorin_remote.Fleet.select; the smaller fleet shares the connections."""
        return Fleet._over(self._fleet.select(names, tags), self._loop)

    def shard(self, index: int, count: int) -> Fleet:
        """As pelorin_remote.Fleet.shard; the smaller fleet shares the connections."""
        return Fleet._over(self._fleet.shard(index, count), self._loop)

    def _wait(self, work: Coroutine[Any, Any, T]) -> T:
        if self._loop.is_closed():
            work.close()
            raise RuntimeError("the fleet is closed")
        task = self._loop.create_task(work)
        try:
            return self._loop.run_until_complete(task)
        except BaseException:
            # Ctrl-C: the run's pending calls end before it propagates.
            task.cancel()
            try:
                self._loop.run_until_complete(task)
            except BaseException:
                pass
            raise

    def run(self, operation: str, *arguments: str, concurrency: int = DEFAULT_CONCURRENCY,
            deadline: Optional[float] = None, timeout: Optional[float] = None,
            progress: Optional[ProgressCallback] = None) -> list[Outcome[Any]]:
        """As pelorin_remote.Fleet.run."""
        return self._wait(self._fleet.run(operation, *arguments, concurrency=concurrency, deadline=deadline,
                                          timeout=timeout, progress=progress))

    # <generated operations: written by tools/generate_operations.py>
    def query_system_info(self, *, concurrency: int = DEFAULT_CONCURRENCY,
                          deadline: Optional[float] = None,
                          timeout: Optional[float] = None,
                          progress: Optional[ProgressCallback] = None) -> list[Outcome[PelorinSystemInfo]]:
        """On every system: asks the system for its identity: serial number, name and software version.
        Returns one Outcome per system, in the fleet's order; a result is a PelorinSystemInfo."""
        return self._wait(self._fleet.query_system_info(
            concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress))

    def start_script(self, script_path: str, *, concurrency: int = DEFAULT_CONCURRENCY,
                     deadline: Optional[float] = None,
                     timeout: Optional[float] = None,
                     progress: Optional[ProgressCallback] = None) -> list[Outcome[Script]]:
        """On every system: starts the script at script_path on the system.
        Returns one Outcome per system, in the fleet's order; a result is a Script, with the status the system reports."""
        return self._wait(self._fleet.start_script(
            script_path, concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress))

    def stop_script(self, script_path: str, *, concurrency: int = DEFAULT_CONCURRENCY,
                    deadline: Optional[float] = None,
                    timeout: Optional[float] = None,
                    progress: Optional[ProgressCallback] = None) -> list[Outcome[Script]]:
        """On every system: stops the script at script_path on the system.
        Returns one Outcome per system, in the fleet's order; a result is a Script, with the status the system reports."""
        return self._wait(self._fleet.stop_script(
            script_path, concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress))

    def play_sequence(self, project_path: str, *, concurrency: int = DEFAULT_CONCURRENCY,
                      deadline: Optional[float] = None,
                      timeout: Optional[float] = None,
                      progress: Optional[ProgressCallback] = None) -> list[Outcome[PlayingSequence]]:
        """On every system: plays the sequence of the project at project_path on the system.
        Returns one Outcome per system, in the fleet's order; a result is a PlayingSequence, which names the sequence."""
        return self._wait(self._fleet.play_sequence(
            project_path, concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress))
    # </generated operations>

    def close(self) -> None:
        """Closes the open connections of this fleet's systems; the fleet that
        select() and shard() were called on ends its smaller fleets with it."""
        if self._loop.is_closed():
            return
        self._wait(self._fleet.close())
        if self._owns_loop:
            self._loop.run_until_complete(self._loop.shutdown_asyncgens())
            self._loop.close()

    def __enter__(self) -> Fleet:
        return self

    def __exit__(self, kind: Optional[type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()
