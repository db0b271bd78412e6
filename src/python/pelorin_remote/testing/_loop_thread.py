"""An asyncio event loop in a thread of its own, serving until stopped.

The simulated gateways run on it, so that the code under test may block its
own thread, or run any event loop, while they go on answering: one gateway
(SimulatedGateway), or many on one loop (SimulatedFleet).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import threading
from typing import Any, Awaitable, Callable, Coroutine, TypeVar

from ._server import log

T = TypeVar("T")

START_TIMEOUT_SECONDS = 10.0
STOP_TIMEOUT_SECONDS = 5.0


class LoopThread:
    """start(open, close): runs open() on a new loop in a new thread and returns
    once it has; stop() then runs close() there and ends the thread."""

    def __init__(self, thread_name: str, what: str) -> None:
        self._thread_name = thread_name
        self._what = what  # how errors name what runs on it
        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop_requested: asyncio.Event | None = None

    @property
    def running(self) -> bool:
        return self._loop is not None and self._thread is not None and self._thread.is_alive()

    def start(self, open: Callable[[], Awaitable[None]], close: Callable[[], Awaitable[None]],
              timeout: float = START_TIMEOUT_SECONDS) -> None:
        """Raises what open() raised (OSError when it cannot listen)."""
        if self._thread is not None:
            raise RuntimeError(f"{self._what} was started already")
        started: concurrent.futures.Future[None] = concurrent.futures.Future()
        self._thread = threading.Thread(target=self._run, args=(open, close, started), name=self._thread_name,
                                        daemon=True)
        self._thread.start()
        try:
            started.result(timeout=timeout)
        except BaseException:
            self._thread.join(STOP_TIMEOUT_SECONDS)
            raise

    def stop(self, timeout: float = STOP_TIMEOUT_SECONDS) -> None:
        """Returns once the thread has ended; stopping what does not run does nothing."""
        thread, loop, stop_requested = self._thread, self._loop, self._stop_requested
        if thread is None or not thread.is_alive() or loop is None or stop_requested is None:
            return
        try:
            loop.call_soon_threadsafe(stop_requested.set)
        except RuntimeError:  # the loop closed in the meantime
            pass
        thread.join(timeout)
        if thread.is_alive():
            raise RuntimeError(f"{self._what} did not stop within {timeout:g} s")

    def call(self, work: Coroutine[Any, Any, T], timeout: float) -> T:
        """Runs a coroutine on the loop, from another thread; returns its result."""
        loop = self._loop
        if loop is None or not self.running:
            work.close()
            raise RuntimeError(f"{self._what} is not running")
        return asyncio.run_coroutine_threadsafe(work, loop).result(timeout=timeout)

    def _run(self, open: Callable[[], Awaitable[None]], close: Callable[[], Awaitable[None]],
             started: concurrent.futures.Future[None]) -> None:
        # An event loop of asyncio's own, whatever loop the test runs on.
        loop = asyncio.SelectorEventLoop()
        self._loop = loop
        try:
            loop.run_until_complete(self._serve(open, close, started))
        except BaseException as error:
            if started.done():
                log.exception("%s failed", self._what)
            else:  # it could not start: start() raises it
                started.set_exception(error)
        finally:
            _cancel_remaining_tasks(loop)
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    async def _serve(self, open: Callable[[], Awaitable[None]], close: Callable[[], Awaitable[None]],
                     started: concurrent.futures.Future[None]) -> None:
        self._stop_requested = asyncio.Event()
        try:
            await open()
        except BaseException:
            await close()
            raise
        started.set_result(None)
        try:
            await self._stop_requested.wait()
        finally:
            await close()


def _cancel_remaining_tasks(loop: asyncio.AbstractEventLoop) -> None:
    tasks = asyncio.all_tasks(loop)
    for task in tasks:
        task.cancel()
    if tasks:
        loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
