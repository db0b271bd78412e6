"""SimulatedGateway: the simulated gateway in a thread of its own, for tests.

The gateway runs its own asyncio event loop in its own thread, so the code
under test may be synchronous, or run on any event loop (asyncio's, uvloop),
and may block its thread while the gateway goes on answering. Everything a
test calls here is safe from any thread.
"""

from __future__ import annotations

from types import TracebackType

from ._endpoint import SimulatedEndpoint
from ._loop_thread import LoopThread



class SimulatedGateway(SimulatedEndpoint):
    """A simulated Pelorin gateway on loopback, for tests of code that uses pelorin_remote.

    It answers the four operations for a simulated system (identity,
    scripts, projects), checks each request's HS256 token against its
    secret, records what it receives, and fails on demand. Use it as a
    context manager, or call start() and stop().

        with SimulatedGateway(scripts={"scripts/lights": "LOADED"}) as gateway:
            run_my_code(gateway.url, gateway.token())
            assert gateway.requests[0].operation == "ManuallyTriggerScript"

    Keyword arguments: the system's serial, name (None: no name) and
    version; scripts, path -> status (LOADED, RUNNING or ERROR); projects,
    the paths whose sequence can be played; host and port to listen on (port
    0: a free one); secret, the HS256 signing secret (at least 32 bytes;
    default: a random one); audience and issuer, which tokens must then name;
    tls, an ssl.SSLContext with the server's certificate, for wss://;
    latency, seconds every answer waits.
    """

    # Life cycle

    def start(self) -> SimulatedGateway:
        """Starts listening; returns once the URL is known. Raises OSError when it cannot listen."""
        if self._runner is None:
            self._runner = LoopThread("pelorin-simulated-gateway", "the simulated gateway")
        self._runner.start(self._listen, self._stop_listening)
        return self

    def stop(self) -> None:
        """Closes every connection (code 1001) and stops; returns once its thread has ended.

        Answers still due are dropped. Stopping a gateway that is not running does nothing.
        """
        if self._runner is not None:
            self._runner.stop()

    def __enter__(self) -> SimulatedGateway:
        return self.start()

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.stop()
