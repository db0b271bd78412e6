"""Fleet: one operation on many systems at once, one outcome per system.

A run opens at most `concurrency` connections at a time, keeps them open for
the next run of the same Fleet (opening again one that has ended), retries a
system only where its error says a retry can help, and never raises for a
system that failed: its outcome carries the error.
"""

from __future__ import annotations

import asyncio
import hashlib
import math
import os
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Generic, Iterable, Optional, TypeVar, Union

from ._catalogue import OPERATIONS, Operation
from ._connecting import _Backoff, _may_heal, connect
from ._inventory import System, load_inventory
# <generated result imports: written by tools/generate_operations.py>
from ._native import PelorinSystemInfo, PlayingSequence, Script
# </generated result imports>
from ._native import ConnectError, ConnectionClosed, Pelorin

T = TypeVar("T")

DEFAULT_CONCURRENCY = 64
DEFAULT_RETRIES = 2
DEFAULT_RETRY_WAIT = 0.5
# The longest wait between two attempts, in steps of retry_wait.
_LONGEST_WAIT_STEPS = 8

_BY_NAME: dict[str, Operation] = {operation.name: operation for operation in OPERATIONS}


@dataclass(frozen=True)
class Outcome(Generic[T]):
    """What one operation gave on one system: its result, or the error that
    ended its last attempt; how long it took (seconds, from its first
    attempt, waits between attempts included) and how many attempts it had."""

    name: str
    url: str
    result: Optional[T]
    error: Optional[Exception]
    seconds: float
    attempts: int

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class Progress:
    """Where a run stands: of `total` systems, `done` have their outcome
    (`failed` of them an error), `in_flight` are connecting or calling."""

    total: int
    done: int
    failed: int
    in_flight: int
    seconds: float

    @property
    def rate(self) -> float:
        """Outcomes per second so far."""
        return self.done / self.seconds if self.seconds > 0 else 0.0


ProgressCallback = Callable[[Progress], None]


class DeadlinePassed(TimeoutError):
    """The outcome of a system that had none when the run's deadline passed."""


def retry_may_help(error: BaseException) -> bool:
    """A failure to connect that may pass (the rule of connect's `async for`),
    or a connection that ended before the request was sent."""
    if isinstance(error, ConnectError):
        return _may_heal(error)
    return isinstance(error, ConnectionClosed) and not error.sent


class Fleet:
    """Many Pelorin systems, each operation run on all of them at once.

        async with pelorin_remote.Fleet.from_file("venue.toml") as fleet:
            for outcome in await fleet.select(tags=["north"]).query_system_info(deadline=30):
                print(outcome.name, outcome.result if outcome.ok else outcome.error)

    systems: the System entries, names unique; retries: how many times a
    system is tried again after a failure that retrying may mend (a
    ConnectError that may pass, as connect's `async for` tells them, or a
    ConnectionClosed whose request was not sent), waiting about retry_wait
    seconds, then twice as long each time. Connections stay open between
    runs until close() or the end of `async with`; select() and shard()
    give smaller fleets that share them."""

    __slots__ = ("_systems", "_retries", "_retry_wait", "_connections")

    def __init__(self, systems: Iterable[System], *, retries: int = DEFAULT_RETRIES,
                 retry_wait: float = DEFAULT_RETRY_WAIT) -> None:
        self._systems = tuple(systems)
        names = [system.name for system in self._systems]
        if len(set(names)) != len(names):
            taken = sorted({name for name in names if names.count(name) > 1})
            raise ValueError(f"two systems are named {taken[0]!r}: names must be unique")
        if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
            raise ValueError(f"retries must be an int, 0 or more, not {retries!r}")
        if not (isinstance(retry_wait, (int, float)) and math.isfinite(retry_wait) and retry_wait >= 0):
            raise ValueError(f"retry_wait must be a finite number of seconds, 0 or more, not {retry_wait!r}")
        self._retries = retries
        self._retry_wait = float(retry_wait)
        self._connections = _Connections()

    @classmethod
    def from_file(cls, path: Union[str, os.PathLike[str]], *, retries: int = DEFAULT_RETRIES,
                  retry_wait: float = DEFAULT_RETRY_WAIT) -> Fleet:
        """The fleet an inventory file lists (InventoryError when it can't be used)."""
        return cls(load_inventory(path), retries=retries, retry_wait=retry_wait)

    @property
    def systems(self) -> tuple[System, ...]:
        return self._systems

    def __len__(self) -> int:
        return len(self._systems)

    def __repr__(self) -> str:
        return f"<pelorin_remote.Fleet of {len(self._systems)} system{'s' if len(self._systems) != 1 else ''}>"

    # Smaller fleets

    def _part(self, systems: Iterable[System]) -> Fleet:
        part = Fleet(systems, retries=self._retries, retry_wait=self._retry_wait)
        part._connections = self._connections
        return part

    def select(self, names: Optional[Iterable[str]] = None, tags: Optional[Iterable[str]] = None) -> Fleet:
        """The systems named (any of `names`) and tagged (all of `tags`), in
        this fleet's order; ValueError for a name the fleet does not have."""
        chosen = None if names is None else set(_strings(names, "names"))
        wanted = frozenset(() if tags is None else _strings(tags, "tags"))
        if chosen is not None:
            unknown = sorted(chosen - {system.name for system in self._systems})
            if unknown:
                raise ValueError(f"the fleet has no system named {unknown[0]!r}")
        return self._part(system for system in self._systems
                          if (chosen is None or system.name in chosen) and wanted <= system.tags)

    def shard(self, index: int, count: int) -> Fleet:
        """Share `index` (1 to `count`) of `count`: each system falls in one
        share, by its name alone, whatever the order or the other systems of
        the inventory; so the outputs of all shares together cover the fleet once."""
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError(f"the number of shards must be an int, 1 or more, not {count!r}")
        if isinstance(index, bool) or not isinstance(index, int) or not 1 <= index <= count:
            raise ValueError(f"the shard must be an int from 1 to {count}, not {index!r}")
        return self._part(system for system in self._systems if shard_of(system.name, count) == index)

    # Runs

    async def run(self, operation: str, *arguments: str, concurrency: int = DEFAULT_CONCURRENCY,
                  deadline: Optional[float] = None, timeout: Optional[float] = None,
                  progress: Optional[ProgressCallback] = None) -> list[Outcome[Any]]:
        """Runs the operation of that name (query_system_info, start_script,
        ...) with these arguments on every system; the typed methods of the
        same names call this. concurrency: how many connections open at once;
        deadline: seconds for the whole run, after which each system without
        an outcome gets DeadlinePassed; timeout: each call's limit, as the
        operations take it; progress: called with a Progress at each start
        and end of a system's work."""
        entry = _BY_NAME.get(operation)
        if entry is None:
            raise ValueError(f"no operation named {operation!r}; the operations are {', '.join(_BY_NAME)}")
        if len(arguments) != len(entry.parameters):
            raise TypeError(f"{operation}() takes {len(entry.parameters)} argument(s) "
                            f"({', '.join(entry.parameters) or 'none'}), not {len(arguments)}")
        if isinstance(concurrency, bool) or not isinstance(concurrency, int) or concurrency < 1:
            raise ValueError(f"concurrency must be an int, 1 or more, not {concurrency!r}")
        if deadline is not None and not (isinstance(deadline, (int, float)) and deadline > 0):
            raise ValueError(f"deadline must be a number of seconds greater than 0, or None, not {deadline!r}")
        return await _Run(self, entry, arguments, concurrency, timeout, progress).outcomes(deadline)

    # <generated operations: written by tools/generate_operations.py>
    async def query_system_info(self, *, concurrency: int = DEFAULT_CONCURRENCY,
                                deadline: Optional[float] = None,
                                timeout: Optional[float] = None,
                                progress: Optional[ProgressCallback] = None) -> list[Outcome[PelorinSystemInfo]]:
        """On every system: asks the system for its identity: serial number, name and software version.
        Returns one Outcome per system, in the fleet's order; a result is a PelorinSystemInfo."""
        return await self.run("query_system_info",
                              concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress)

    async def start_script(self, script_path: str, *, concurrency: int = DEFAULT_CONCURRENCY,
                           deadline: Optional[float] = None,
                           timeout: Optional[float] = None,
                           progress: Optional[ProgressCallback] = None) -> list[Outcome[Script]]:
        """On every system: starts the script at script_path on the system.
        Returns one Outcome per system, in the fleet's order; a result is a Script, with the status the system reports."""
        return await self.run("start_script", script_path,
                              concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress)

    async def stop_script(self, script_path: str, *, concurrency: int = DEFAULT_CONCURRENCY,
                          deadline: Optional[float] = None,
                          timeout: Optional[float] = None,
                          progress: Optional[ProgressCallback] = None) -> list[Outcome[Script]]:
        """On every system: stops the script at script_path on the system.
        Returns one Outcome per system, in the fleet's order; a result is a Script, with the status the system reports."""
        return await self.run("stop_script", script_path,
                              concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress)

    async def play_sequence(self, project_path: str, *, concurrency: int = DEFAULT_CONCURRENCY,
                            deadline: Optional[float] = None,
                            timeout: Optional[float] = None,
                            progress: Optional[ProgressCallback] = None) -> list[Outcome[PlayingSequence]]:
        """On every system: plays the sequence of the project at project_path on the system.
        Returns one Outcome per system, in the fleet's order; a result is a PlayingSequence, which names the sequence."""
        return await self.run("play_sequence", project_path,
                              concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress)
    # </generated operations>

    # Connections

    async def close(self) -> None:
        """Closes the open connections of this fleet's systems."""
        await self._connections.close(self._systems)

    async def __aenter__(self) -> Fleet:
        return self

    async def __aexit__(self, kind: Optional[type[BaseException]], error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close()


def shard_of(name: str, count: int) -> int:
    """The share (1 to count) a system's name falls in: the same on every machine and every run."""
    digest = hashlib.sha256(name.encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big") % count + 1


def _strings(values: Iterable[str], what: str) -> list[str]:
    if isinstance(values, str):
        raise TypeError(f"{what} must be an iterable of str, not one str")
    values = list(values)
    if not all(isinstance(value, str) for value in values):
        raise TypeError(f"{what} must be an iterable of str")
    return values


class _Connections:
    """The open connection of each system, shared by a fleet and its parts."""

    __slots__ = ("_open", "_locks")

    def __init__(self) -> None:
        self._open: dict[str, Pelorin] = {}
        self._locks: dict[str, asyncio.Lock] = {}

    async def connection(self, system: System, opening: asyncio.Semaphore, started: Callable[[], None]) -> Pelorin:
        """The system's open connection, opened (within the bound) when it has none."""
        current = self._open.get(system.name)
        if current is not None and not current.closed:
            started()
            return current
        lock = self._locks.setdefault(system.name, asyncio.Lock())
        async with lock:
            current = self._open.get(system.name)
            if current is not None and not current.closed:
                started()
                return current
            async with opening:
                started()
                connection = await connect(system.url, system.token, name=system.name, **system.options)
            self._open[system.name] = connection
            return connection

    def ended(self, system: System, connection: Pelorin) -> None:
        """Forgets a connection that ended, so that the next attempt opens another."""
        if self._open.get(system.name) is connection:
            del self._open[system.name]

    async def close(self, systems: Iterable[System]) -> None:
        connections = [self._open.pop(system.name) for system in systems if system.name in self._open]
        await asyncio.gather(*(connection.close() for connection in connections), return_exceptions=True)


class _Run:
    """One operation on each system of a fleet, and the counts that progress reports."""

    def __init__(self, fleet: Fleet, operation: Operation, arguments: tuple[str, ...], concurrency: int,
                 timeout: Optional[float], progress: Optional[ProgressCallback]) -> None:
        self._fleet = fleet
        self._operation = operation
        self._arguments = arguments
        self._timeout = timeout
        self._progress = progress
        self._opening = asyncio.Semaphore(concurrency)
        self._loop = asyncio.get_running_loop()
        self._began = self._loop.time()
        self._total = len(fleet.systems)
        self._done = self._failed = self._in_flight = 0
        # Each system's first start and attempts so far, for an outcome the deadline ends.
        self._started: dict[str, float] = {}
        self._attempts: dict[str, int] = {}

    async def outcomes(self, deadline: Optional[float]) -> list[Outcome[Any]]:
        systems = self._fleet.systems
        tasks = [asyncio.ensure_future(self._outcome(system)) for system in systems]
        try:
            if tasks:
                await asyncio.wait(tasks, timeout=deadline)
        finally:
            # Past the deadline, or the run itself cancelled: every pending call ends here.
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        return [task.result() if not task.cancelled() else self._late(system, deadline)
                for system, task in zip(systems, tasks)]

    def _late(self, system: System, deadline: Optional[float]) -> Outcome[Any]:
        now = self._loop.time()
        error = DeadlinePassed(f"no outcome within the deadline of {deadline:g} s")
        began = self._started.get(system.name, now)
        return Outcome(system.name, system.url, None, error, now - began, self._attempts.get(system.name, 0))

    async def _outcome(self, system: System) -> Outcome[Any]:
        began: list[float] = []

        def started() -> None:
            if not began:
                began.append(self._loop.time())
                self._started[system.name] = began[0]
                self._in_flight += 1
                self._report()

        try:
            result, error, attempts = await self._attempts_on(system, started)
        finally:
            if began:
                self._in_flight -= 1
        now = self._loop.time()
        self._done += 1
        self._failed += error is not None
        self._report()
        return Outcome(system.name, system.url, result, error, now - (began[0] if began else now), attempts)

    async def _attempts_on(self, system: System,
                           started: Callable[[], None]) -> tuple[Any, Optional[Exception], int]:
        """The result or the error of the last attempt, and how many there were."""
        connections = self._fleet._connections
        waits = _Backoff(self._fleet._retry_wait, self._fleet._retry_wait * _LONGEST_WAIT_STEPS)
        attempts = 0
        while True:
            attempts += 1
            self._attempts[system.name] = attempts
            connection: Optional[Pelorin] = None
            try:
                connection = await connections.connection(system, self._opening, started)
                return await getattr(connection, self._operation.name)(*self._arguments, timeout=self._timeout), \
                    None, attempts
            except Exception as error:
                if connection is not None and isinstance(error, ConnectionClosed):
                    connections.ended(system, connection)
                if attempts > self._fleet._retries or not retry_may_help(error):
                    return None, error, attempts
            await asyncio.sleep(waits.next_wait())

    def _report(self) -> None:
        if self._progress is not None:
            self._progress(Progress(self._total, self._done, self._failed, self._in_flight,
                                    self._loop.time() - self._began))
