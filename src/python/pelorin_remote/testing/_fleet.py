"""SimulatedFleet: many simulated gateways, one per system, served by one
thread and one event loop, so that a test of a thousand systems costs one
thread, not a thousand."""

from __future__ import annotations

import asyncio
import ssl
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Iterable, Iterator, Mapping

from ._endpoint import SimulatedEndpoint
from ._loop_thread import LoopThread

if TYPE_CHECKING:
    from pelorin_remote import System


class SimulatedFleet:
    """`count` simulated systems, each a gateway of its own on loopback (its
    own port, URL, secret, token, records and faults), all served from one
    thread. Use it as a context manager, or call start() and stop().

        with SimulatedFleet(100, scripts={"scripts/lights": "LOADED"}) as sims:
            sims[3].go_silent()
            outcomes = pelorin_remote.sync.Fleet(sims.systems()).start_script("scripts/lights")

    fleet[i] is the i-th system's gateway, with every method and property of
    SimulatedGateway but start() and stop(); system i is named
    "sim-0001" (from 1, as wide as the count needs), with that name and the
    serial "SIM-0001". scripts, projects, host, tls and latency are as
    SimulatedGateway's, for every system."""

    def __init__(
        self,
        count: int,
        *,
        scripts: Mapping[str, str] | None = None,
        projects: Iterable[str] = (),
        version: str = "1.0.0",
        host: str = "127.0.0.1",
        tls: ssl.SSLContext | None = None,
        latency: float = 0.0,
    ) -> None:
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError(f"count must be an int, 1 or more, not {count!r}")
        width = max(4, len(str(count)))
        self._names = [f"sim-{number:0{width}d}" for number in range(1, count + 1)]
        projects = tuple(projects)
        self._gateways = [
            SimulatedEndpoint(serial=f"SIM-{number:0{width}d}", name=name, version=version, scripts=scripts,
                              projects=projects, host=host, tls=tls, latency=latency)
            for number, name in enumerate(self._names, 1)
        ]
        self._runner = LoopThread("pelorin-simulated-fleet", "the simulated fleet")
        for gateway in self._gateways:
            gateway._runner = self._runner

    # Life cycle

    def start(self) -> SimulatedFleet:
        """Starts every system's gateway; returns once all listen. Raises OSError when one cannot."""
        # A start of many may take longer than one's: about a millisecond each.
        self._runner.start(self._listen, self._stop_listening, timeout=10.0 + len(self._gateways) / 100)
        return self

    def stop(self) -> None:
        """Closes every connection (code 1001) and stops; returns once its thread has ended."""
        self._runner.stop(timeout=5.0 + len(self._gateways) / 100)

    def __enter__(self) -> SimulatedFleet:
        return self.start()

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.stop()

    # What a test reads

    def __len__(self) -> int:
        return len(self._gateways)

    def __getitem__(self, index: int) -> SimulatedEndpoint:
        return self._gateways[index]

    def __iter__(self) -> Iterator[SimulatedEndpoint]:
        return iter(self._gateways)

    @property
    def names(self) -> list[str]:
        return list(self._names)

    def systems(self) -> list[System]:
        """The systems as pelorin_remote.Fleet takes them: each its name, URL and a token it accepts."""
        from pelorin_remote import System

        return [System(name, gateway.url, gateway.token()) for name, gateway in zip(self._names, self._gateways)]

    def write_inventory(self, path: str | Path, tags: Mapping[str, Iterable[str]] | None = None) -> Path:
        """Writes an inventory file of the systems (as `pelorin-remote fleet` reads it) and,
        in the folder `<path>.tokens` beside it, one token file per system; tags: name -> its tags."""
        path = Path(path)
        tokens = path.with_name(path.name + ".tokens")
        tokens.mkdir(exist_ok=True)
        lines: list[str] = []
        for name, gateway in zip(self._names, self._gateways):
            (tokens / name).write_text(gateway.token() + "\n", encoding="utf-8")
            tagged = ", ".join(f'"{tag}"' for tag in (tags or {}).get(name, ()))
            lines += ["[[system]]", f'name = "{name}"', f'url = "{gateway.url}"',
                      f'token_file = "{tokens.name}/{name}"', f"tags = [{tagged}]", ""]
        path.write_text("\n".join(lines), encoding="utf-8")
        return path

    # On the serving thread

    async def _listen(self) -> None:
        await asyncio.gather(*(gateway._listen() for gateway in self._gateways))

    async def _stop_listening(self) -> None:
        await asyncio.gather(*(gateway._stop_listening() for gateway in self._gateways))
